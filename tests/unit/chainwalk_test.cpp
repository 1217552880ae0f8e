// The chain walked on several lanes must give exactly the bytes of the
// one-step-at-a-time walk, and must leave the links untouched whenever the
// links are not one cycle.  The small layout's links turned around on lanes
// must be exactly those of the one-step walk around the cycle through the
// origin, however many other cycles there are.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "decoder.h"

namespace {

// Links in the fast layout: entry x holds its byte and, above it, the next
// position.  cycles gives the length of every cycle, which together cover
// the positions in a shuffled order; the first cycle holds position first.
struct Links {
  std::vector<UInt32> tt;
  UInt32 first = 0;
};

Links makeLinks(const std::vector<Int32> &cycles, std::mt19937 &rng, bool firstAtZero = false) {
  const Int32 n = std::accumulate(cycles.begin(), cycles.end(), 0);
  std::vector<UInt32> order(static_cast<size_t>(n));
  std::iota(order.begin(), order.end(), 0u);
  std::shuffle(order.begin(), order.end(), rng);
  if (firstAtZero) std::iter_swap(order.begin(), std::find(order.begin(), order.end(), 0u));
  Links l;
  l.tt.assign(static_cast<size_t>(n) + 8, 0xdeadbeefu);  // room beyond, as in a larger block
  // Bytes with runs, as a block after the sort would have.
  std::uniform_int_distribution<int> run(1, 6);
  Int32 at = 0;
  for (Int32 len : cycles) {
    for (Int32 i = 0; i < len; i++) {
      const UInt32 x = order[static_cast<size_t>(at + i)];
      const UInt32 next = order[static_cast<size_t>(at + (i + 1) % len)];
      l.tt[x] = (next << 8) | static_cast<UInt32>((at + i) / run(rng) % 256);
    }
    at += len;
  }
  l.first = order[0];
  return l;
}

// The bytes of n + 2 takes one step at a time from first.
std::vector<UChar> stepWalk(const std::vector<UInt32> &tt, UInt32 first, Int32 n) {
  std::vector<UChar> out;
  UInt32 x = first;
  for (Int32 i = 0; i < n + 2; i++) {
    out.push_back(static_cast<UChar>(tt[x] & 0xff));
    x = tt[x] >> 8;
  }
  return out;
}

TEST(ChainWalk, OneCycleGivesTheBytesOfTheStepWalk) {
  std::mt19937 rng(7);
  // The start also at position 0, where the walk's own spread of starts
  // begins.
  for (Int32 n : {CHAIN_WALK_MIN, CHAIN_WALK_MIN + 3, 65536, 333333, 900000}) {
    for (bool firstAtZero : {false, true}) {
      Links l = makeLinks({n}, rng, firstAtZero);
      const std::vector<UChar> want = stepWalk(l.tt, l.first, n);
      std::vector<UChar> pool(static_cast<size_t>(vo_chain_pool_size(n)));
      ASSERT_TRUE(vo_walk_chain(l.tt.data(), n, l.first, pool.data())) << n << " " << firstAtZero;
      const UChar *got = reinterpret_cast<const UChar *>(l.tt.data());
      EXPECT_TRUE(std::equal(want.begin(), want.end(), got)) << n << " " << firstAtZero;
    }
  }
}

TEST(ChainWalk, RefusesAndLeavesTheLinksOtherwise) {
  std::mt19937 rng(11);
  struct Case {
    const char *what;
    std::vector<Int32> cycles;
  };
  const std::vector<Case> cases = {
      {"too small to gain", {CHAIN_WALK_MIN - 1}},
      {"two cycles, the start's the longer", {60000, 40000}},
      {"two cycles, the start's the shorter", {5000, 95000}},
      {"a short cycle besides", {99990, 10}},
      {"a cycle of one", {1, 70000}},
      {"many cycles", std::vector<Int32>(100, 700)},
  };
  for (const Case &c : cases) {
    Links l = makeLinks(c.cycles, rng);
    const Int32 n = std::accumulate(c.cycles.begin(), c.cycles.end(), 0);
    const std::vector<UInt32> before = l.tt;
    std::vector<UChar> pool(static_cast<size_t>(vo_chain_pool_size(n)));
    EXPECT_FALSE(vo_walk_chain(l.tt.data(), n, l.first, pool.data())) << c.what;
    EXPECT_EQ(l.tt, before) << c.what;
  }

  // A link outside the block.
  Links l = makeLinks({50000}, rng);
  l.tt[l.tt[l.first] >> 8] = (50000u << 8) | 7u;
  const std::vector<UInt32> before = l.tt;
  std::vector<UChar> pool(static_cast<size_t>(vo_chain_pool_size(50000)));
  EXPECT_FALSE(vo_walk_chain(l.tt.data(), 50000, l.first, pool.data()));
  EXPECT_EQ(l.tt, before);
}

// The small layout's links of the cycles given, as makeLinks lays them out
// (the origin is the first cycle's first position), in a record of their own.
struct SmallLinks {
  std::vector<UInt16> ll16;
  std::vector<UChar> ll4;
  std::unique_ptr<DState> s = std::make_unique<DState>();
};

void setSmallLinks(SmallLinks &sl, const Links &l, Int32 n) {
  sl.ll16.assign(static_cast<size_t>(n), 0);
  sl.ll4.assign(static_cast<size_t>(n + 1) / 2, 0);
  sl.s->ll16 = sl.ll16.data();
  sl.s->ll4 = sl.ll4.data();
  sl.s->origPtr = static_cast<Int32>(l.first);
  for (Int32 x = 0; x < n; x++) SET_LL(sl.s.get(), static_cast<UInt32>(x), l.tt[static_cast<size_t>(x)] >> 8);
}

TEST(ChainWalk, SmallLayoutTurnedAroundAsByTheStepWalk) {
  std::mt19937 rng(5);
  const std::vector<std::vector<Int32>> cases = {
      {1000},                    // below the size for lanes
      {16384},                   // the smallest for lanes
      {900000},                  // a full block
      {60000, 40000},            // two cycles, either way round
      {5000, 95000},
      {1, 70000, 1},             // cycles of one
      std::vector<Int32>(40, 1700),  // many cycles, some without a start of their own
  };
  for (const auto &cycles : cases) {
    for (bool firstAtZero : {false, true}) {
      const Links l = makeLinks(cycles, rng, firstAtZero);
      const Int32 n = std::accumulate(cycles.begin(), cycles.end(), 0);
      SmallLinks want, got;
      setSmallLinks(want, l, n);
      setSmallLinks(got, l, n);

      const UInt32 origin = l.first;
      UInt32 i = origin, j = GET_LL(want.s.get(), origin);
      do {
        const UInt32 t = GET_LL(want.s.get(), j);
        SET_LL(want.s.get(), j, i);
        i = j;
        j = t;
      } while (i != origin);

      vo_reverse_small_cycle(got.s.get(), n);
      EXPECT_EQ(got.ll16, want.ll16) << cycles.size() << " cycles, " << n << " positions";
      EXPECT_EQ(got.ll4, want.ll4) << cycles.size() << " cycles, " << n << " positions";
    }
  }
}

}  // namespace
