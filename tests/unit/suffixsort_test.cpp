// The suffix array by induced sorting against a plain comparison sort, on
// strings that exercise every level of the recursion (repeats of repeats),
// and its refusal when the scratch is too small.
#include "encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<UChar>;

std::vector<Int32> plainSuffixArray(const Bytes &t) {
  std::vector<Int32> sa(t.size());
  std::iota(sa.begin(), sa.end(), 0);
  std::sort(sa.begin(), sa.end(), [&](Int32 a, Int32 b) {
    return std::lexicographical_compare(t.begin() + a, t.end(), t.begin() + b, t.end());
  });
  return sa;
}

// The text goes in behind a byte of its own, which the sort may use and must
// give back.
bool inducedSuffixArray(const Bytes &t, std::vector<Int32> &sa) {
  const Int32 n = static_cast<Int32>(t.size());
  sa.assign(t.size(), -7);
  std::vector<Int32> bkt(std::max<size_t>(256, t.size() / 2 + 1));
  std::vector<UInt32> bits(t.size() / 16 + 64);
  Bytes guarded(1, 0x5a);
  guarded.insert(guarded.end(), t.begin(), t.end());
  const bool ok = vo_suffixSort(guarded.data() + 1, sa.data(), n, bkt.data(),
                                static_cast<Int32>(bkt.size()), bits.data(), static_cast<Int32>(bits.size()));
  EXPECT_EQ(guarded[0], 0x5a);
  EXPECT_TRUE(std::equal(t.begin(), t.end(), guarded.begin() + 1));
  return ok;
}

Bytes fromString(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Fibonacci and Thue-Morse words: every level's string of names repeats
// again, so the recursion goes deep.
Bytes fibonacci(size_t n) {
  std::string a = "b", b = "a";
  while (b.size() < n) {
    std::string c = b + a;
    a = b;
    b = c;
  }
  return fromString(b.substr(0, n));
}

Bytes thueMorse(size_t n) {
  Bytes t(n);
  for (size_t i = 0; i < n; i++) t[i] = static_cast<UChar>('a' + __builtin_popcountll(i) % 2);
  return t;
}

Bytes randomBytes(size_t n, unsigned seed, unsigned alphabet) {
  std::mt19937 rng(seed);
  Bytes t(n);
  for (auto &c : t) c = static_cast<UChar>(rng() % alphabet);
  return t;
}

// Words drawn from a dictionary of a thousand: the LMS substrings take
// hundreds of names, so the levels of names have alphabets above 256 and
// keep their bucket starts in the scratch.
Bytes words(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<Bytes> dictionary(1000);
  for (auto &w : dictionary) {
    w.resize(2 + rng() % 8);
    for (auto &c : w) c = static_cast<UChar>('a' + rng() % 8);
  }
  Bytes t;
  while (t.size() < n) {
    const Bytes &w = dictionary[rng() % dictionary.size()];
    t.insert(t.end(), w.begin(), w.end());
    t.push_back(' ');
  }
  t.resize(n);
  return t;
}

TEST(SuffixSort, MatchesPlainSort) {
  struct {
    const char *name;
    Bytes text;
  } const cases[] = {
      {"one byte", fromString("x")},
      {"two equal", fromString("aa")},
      {"banana", fromString("banana")},
      {"mississippi", fromString("mississippi")},
      {"descending", fromString("zyxwvutsrqponmlkjihgfedcba")},
      {"ascending", fromString("abcdefghijklmnopqrstuvwxyz")},
      {"all equal", Bytes(3000, 'q')},
      {"all equal then lower", [] { Bytes t(2000, 'b'); t.push_back('a'); return t; }()},
      {"bytes 0 and 255", [] { Bytes t; for (int i = 0; i < 999; i++) t.push_back(i % 3 ? 0 : 255); return t; }()},
      {"fibonacci", fibonacci(4000)},
      {"thue-morse", thueMorse(4096)},
      {"random binary", randomBytes(5000, 1, 2)},
      {"random 4 letters", randomBytes(5000, 2, 4)},
      {"random bytes", randomBytes(5000, 3, 256)},
      {"dictionary words", words(30000, 6)},
      {"period 7 with an edit", [] { Bytes t = fibonacci(7); Bytes r; for (int i = 0; i < 700; i++) r.insert(r.end(), t.begin(), t.end()); r[333] = 'z'; return r; }()},
      // Cases of the naming by the sorting scans: a single LMS position; suffix
      // 0 (S-type, no predecessor) equal up to the next LMS position to the
      // LMS substrings after it; the same substring ending in the last symbol;
      // a random text a third of which repeats, whose levels of names have
      // both large and small alphabets for their length.
      {"one LMS position", fromString("zzzazzz")},
      {"suffix 0 like the LMS substrings", fromString("aabxaabxaabxaabx")},
      {"repeats into the end", fromString("cabcabcabcabcabca")},
      {"random bytes, a third repeated", [] { Bytes t = randomBytes(6000, 9, 256); t.insert(t.end(), t.begin(), t.begin() + 3000); return t; }()},
      // Levels below that take their bucket starts from the naming: one
      // substring repeated to the end (two names, the level below a run of
      // one of them); few LMS positions far apart whose run lengths repeat (a
      // tiny level below); a few short pieces repeated in random bytes (the
      // level below nearly all unique names, the one below that tiny).
      {"one substring repeated", [] { Bytes t; for (int i = 0; i < 1500; i++) t.insert(t.end(), {'c', 'a', 'b'}); return t; }()},
      {"few LMS positions", [] {
         std::mt19937 rng(11);
         Bytes t;
         for (int i = 0; i < 60; i++) {
           t.insert(t.end(), 40 + rng() % 4, 'b');
           t.push_back('a');
         }
         return t;
       }()},
      {"random bytes, short pieces repeated", [] {
         Bytes t = randomBytes(20000, 12, 256);
         for (int i = 0; i < 8; i++) std::copy(t.begin() + 100 * i, t.begin() + 100 * i + 24, t.begin() + 5000 + 1700 * i);
         return t;
       }()},
  };
  for (const auto &c : cases) {
    std::vector<Int32> sa;
    ASSERT_TRUE(inducedSuffixArray(c.text, sa)) << c.name;
    EXPECT_EQ(sa, plainSuffixArray(c.text)) << c.name;
  }
}

// The types are classified, and the LMS positions read from them, 64
// positions at a time, with the type past each group carried in: runs of
// equal bytes that end on, before and across those steps, at lengths around
// them, with an odd number of 32-bit type words too.
TEST(SuffixSort, RunsAcrossTheStepsOfClassification) {
  std::mt19937 rng(5);
  for (size_t n : {63, 64, 65, 66, 95, 96, 97, 127, 128, 129, 130, 161, 1000}) {
    for (int trial = 0; trial < 30; trial++) {
      Bytes t;
      const unsigned longest = trial % 3 == 0 ? 4 : 90;
      while (t.size() < n)
        t.insert(t.end(), 1 + rng() % longest, static_cast<UChar>('a' + rng() % 3));
      t.resize(n);
      std::vector<Int32> sa;
      ASSERT_TRUE(inducedSuffixArray(t, sa));
      ASSERT_EQ(sa, plainSuffixArray(t)) << "length " << n << ", trial " << trial;
    }
  }
}

// Many short texts of two to four letters, plain and as repeats of a short
// random piece with an edit: every way the substring groups can meet at
// bucket edges and at the ends of the text.
TEST(SuffixSort, ShortTextsOfFewLetters) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 3000; trial++) {
    const size_t n = 2 + rng() % 120;
    const unsigned letters = 2 + trial % 3;
    Bytes t = randomBytes(n, rng(), letters);
    if (trial % 2 == 1) {
      const size_t period = 1 + rng() % 9;
      for (size_t i = period; i < n; i++) t[i] = t[i - period];
      t[rng() % n] = static_cast<UChar>(rng() % (letters + 1));
    }
    std::vector<Int32> sa;
    ASSERT_TRUE(inducedSuffixArray(t, sa));
    ASSERT_EQ(sa, plainSuffixArray(t)) << "trial " << trial << ": " << std::string(t.begin(), t.end());
  }
}

TEST(SuffixSort, RefusesTooLittleScratch) {
  const Bytes t = randomBytes(10000, 4, 3);
  std::vector<Int32> sa(t.size());
  std::vector<Int32> bkt(t.size() / 2 + 1);
  std::vector<UInt32> bits(t.size() / 16 + 64);
  EXPECT_FALSE(vo_suffixSort(t.data(), sa.data(), 10000, bkt.data(), 4999, bits.data(),
                             static_cast<Int32>(bits.size())));
  EXPECT_FALSE(vo_suffixSort(t.data(), sa.data(), 10000, bkt.data(),
                             static_cast<Int32>(bkt.size()), bits.data(), 300));
  EXPECT_FALSE(vo_suffixSort(t.data(), sa.data(), 0, bkt.data(), 256, bits.data(), 300));
}

}  // namespace
