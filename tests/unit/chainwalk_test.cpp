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
#include <utility>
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

// The cycles through the positions in the order given.
Links linksInOrder(const std::vector<Int32> &cycles, const std::vector<UInt32> &order, std::mt19937 &rng) {
  const Int32 n = std::accumulate(cycles.begin(), cycles.end(), 0);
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

Links makeLinks(const std::vector<Int32> &cycles, std::mt19937 &rng, bool firstAtZero = false) {
  const Int32 n = std::accumulate(cycles.begin(), cycles.end(), 0);
  std::vector<UInt32> order(static_cast<size_t>(n));
  std::iota(order.begin(), order.end(), 0u);
  std::shuffle(order.begin(), order.end(), rng);
  if (firstAtZero) std::iter_swap(order.begin(), std::find(order.begin(), order.end(), 0u));
  return linksInOrder(cycles, order, rng);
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

namespace {

// The small layout taken on lanes without turning its links around: a block
// of the cycles given (links as makeLinks lays them out, pointing to the take
// before), bytes from a cftab of uneven ranges, and the record's arrays for
// the checkpoints and the window.
struct IndexedBlock {
  SmallLinks sl;
  Links l;
  Int32 n = 0;
  std::vector<SmallCheck> checks;
  std::vector<UChar> window;

  IndexedBlock(const std::vector<Int32> &cycles, std::mt19937 &rng, bool firstAtZero)
      : IndexedBlock(makeLinks(cycles, rng, firstAtZero), rng) {}
  IndexedBlock(Links links, std::mt19937 &rng) : l(std::move(links)) {
    n = static_cast<Int32>(l.tt.size()) - 8;
    setSmallLinks(sl, l, n);
    DState *s = sl.s.get();
    s->blockSize100k = (n + 99999) / 100000 == 0 ? 1 : (n + 99999) / 100000;
    const Int32 nMax = 100000 * s->blockSize100k;
    checks.resize(static_cast<size_t>(vo_small_checks_size(nMax)));
    window.resize(static_cast<size_t>(vo_small_window_size(nMax)));
    s->smallChecks = checks.data();
    s->smallWindow = window.data();
    // Ranges of 0 to 2 x 4096 positions, some empty, the last byte's up to n.
    std::uniform_int_distribution<Int32> width(0, 8192);
    s->cftab[0] = 0;
    for (int b = 1; b < 256; b++) s->cftab[b] = std::min(n, s->cftab[b - 1] + (b % 7 == 0 ? 0 : width(rng)));
    s->cftab[256] = n;
    for (Int32 k = 0; k <= (nMax - 1) >> SMALL_BYTE_SHIFT; k++)
      s->smallByteAt[k] = static_cast<UChar>(VO2_indexIntoF(std::min(k << SMALL_BYTE_SHIFT, n - 1), s->cftab));
  }

  // The byte of every take from 0 to 2n, the link of each take's position
  // leading to the take before.
  std::vector<UChar> takes() const {
    std::vector<UInt32> before(static_cast<size_t>(n));
    for (Int32 x = 0; x < n; x++) before[GET_LL(sl.s.get(), static_cast<UInt32>(x))] = static_cast<UInt32>(x);
    std::vector<UChar> out;
    UInt32 x = l.first;
    for (Int32 t = 0; t <= 2 * n; t++) {
      out.push_back(static_cast<UChar>(VO2_indexIntoF(static_cast<Int32>(x), sl.s->cftab)));
      x = before[x];
    }
    return out;
  }
};

TEST(ChainWalk, SmallLayoutWindowsHoldTheTakesInOrder) {
  std::mt19937 rng(3);
  for (Int32 n : {1, 2, 1000, 4096, 16387, 300000, 900000}) {
    for (int arrangement = 0; arrangement < 3; arrangement++) {
      // Shuffled, from position 0 or not; or every multiple of 4096 (where
      // the walk's stretches start) last, so that one stretch spans nearly
      // the whole block.
      const bool firstAtZero = arrangement == 1;
      std::vector<UInt32> order(static_cast<size_t>(n));
      std::iota(order.begin(), order.end(), 0u);
      std::stable_partition(order.begin(), order.end(), [](UInt32 x) { return x % 4096 != 0; });
      IndexedBlock blk = arrangement < 2 ? IndexedBlock({n}, rng, firstAtZero)
                                         : IndexedBlock(linksInOrder({n}, order, rng), rng);
      const std::vector<UInt16> ll16 = blk.sl.ll16;
      const std::vector<UChar> ll4 = blk.sl.ll4;
      DState *s = blk.sl.s.get();
      ASSERT_TRUE(vo_index_small_chain(s, n)) << n;
      EXPECT_EQ(blk.sl.ll16, ll16);
      EXPECT_EQ(blk.sl.ll4, ll4);
      const std::vector<UChar> want = blk.takes();

      // Every take once, window after window; then takes out of order and
      // beyond the end, where the cycle starts again.
      std::vector<Int32> asked;
      for (Int32 t = 1; t <= n; t = s->smallWinLo + s->smallWinLen) {
        asked.push_back(t);
        vo_fill_small_window(s, t);
        ASSERT_LE(s->smallWinLo, t) << n;
        ASSERT_GT(s->smallWinLo + s->smallWinLen, t) << n;
        ASSERT_LE(s->smallWinLen, static_cast<Int32>(blk.window.size())) << n;
        for (Int32 k = 0; k < s->smallWinLen; k++)
          ASSERT_EQ(blk.window[static_cast<size_t>(k)], want[static_cast<size_t>(s->smallWinLo + k)])
              << n << " " << firstAtZero << ": take " << s->smallWinLo + k;
      }
      EXPECT_EQ(asked.size() > 1, n + 1 > static_cast<Int32>(blk.window.size())) << n;
      for (Int32 t : {n, n / 2 + 1, 1, n + 1, 2 * n}) {
        vo_fill_small_window(s, t);
        ASSERT_LE(s->smallWinLo, t);
        ASSERT_GT(s->smallWinLo + s->smallWinLen, t);
        EXPECT_EQ(blk.window[static_cast<size_t>(t - s->smallWinLo)], want[static_cast<size_t>(t)]) << n << " " << t;
      }
    }
  }
}

TEST(ChainWalk, SmallLayoutOfSeveralCyclesIsNotIndexed) {
  std::mt19937 rng(13);
  const std::vector<std::vector<Int32>> cases = {
      {60000, 40000}, {5000, 95000}, {1, 70000, 1}, {2, 1}, std::vector<Int32>(40, 1700),
  };
  for (const auto &cycles : cases) {
    for (bool firstAtZero : {false, true}) {
      IndexedBlock blk(cycles, rng, firstAtZero);
      const std::vector<UInt16> ll16 = blk.sl.ll16;
      const std::vector<UChar> ll4 = blk.sl.ll4;
      EXPECT_FALSE(vo_index_small_chain(blk.sl.s.get(), blk.n)) << cycles.size() << " cycles";
      EXPECT_EQ(blk.sl.ll16, ll16);
      EXPECT_EQ(blk.sl.ll4, ll4);
    }
  }
}

}  // namespace
