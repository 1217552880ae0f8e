// Huffman construction: code lengths with their tie rules and length limit,
// canonical codes, and the decoder's limit/base/perm tables.
#include "format_constants.h"
#include "huffman.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <queue>
#include <random>
#include <vector>

namespace {

std::vector<int> lengthsOf(std::vector<Int32> freq, Int32 maxLen) {
  std::vector<UChar> len(freq.size(), 0xEE);
  const std::vector<Int32> before = freq;
  VO2_hbMakeCodeLengths(len.data(), freq.data(), static_cast<Int32>(freq.size()), maxLen);
  EXPECT_EQ(freq, before) << "frequencies must not change";
  return std::vector<int>(len.begin(), len.end());
}

std::vector<Int32> codesOf(std::vector<int> lens) {
  std::vector<UChar> len(lens.begin(), lens.end());
  const int minLen = *std::min_element(lens.begin(), lens.end());
  const int maxLen = *std::max_element(lens.begin(), lens.end());
  std::vector<Int32> code(lens.size(), -1);
  VO2_hbAssignCodes(code.data(), len.data(), minLen, maxLen, static_cast<Int32>(lens.size()));
  return code;
}

struct DecodeTables {
  std::vector<Int32> limit = std::vector<Int32>(MAX_ALPHA, -7);
  std::vector<Int32> base = std::vector<Int32>(MAX_ALPHA, -7);
  std::vector<Int32> perm = std::vector<Int32>(MAX_ALPHA, -7);
  int minLen = 0, maxLen = 0;
};

DecodeTables tablesOf(std::vector<int> lens) {
  DecodeTables t;
  std::vector<UChar> len(lens.begin(), lens.end());
  t.minLen = *std::min_element(lens.begin(), lens.end());
  t.maxLen = *std::max_element(lens.begin(), lens.end());
  VO2_hbCreateDecodeTables(t.limit.data(), t.base.data(), t.perm.data(), len.data(), t.minLen,
                           t.maxLen, static_cast<Int32>(lens.size()));
  return t;
}

// The decoder's procedure: minLen bits, then one more bit while above limit.
int decodeWith(const DecodeTables &t, Int32 code, int codeLen) {
  int L = t.minLen;
  Int32 v = code >> (codeLen - L);
  while (v > t.limit[L]) {
    L++;
    if (L > codeLen) return -1;
    v = (v << 1) | ((code >> (codeLen - L)) & 1);
  }
  if (L != codeLen) return -1;
  return t.perm[v - t.base[L]];
}

// Cost of an optimal (unlimited) prefix code, by the textbook merge.
long long optimalCost(const std::vector<Int32> &freq) {
  std::priority_queue<long long, std::vector<long long>, std::greater<long long>> q;
  for (Int32 f : freq) q.push(f == 0 ? 1 : f);
  long long cost = 0;
  while (q.size() > 1) {
    long long a = q.top();
    q.pop();
    long long b = q.top();
    q.pop();
    cost += a + b;
    q.push(a + b);
  }
  return cost;
}

TEST(HuffmanLengths, WorkedExamples) {
  struct Case {
    std::vector<Int32> freq;
    Int32 maxLen;
    std::vector<int> lens;
  };
  const std::vector<Case> cases = {
      {{5, 5, 5}, 17, {2, 2, 1}},
      {{0, 0, 0}, 17, {2, 2, 1}},
      {{0, 0, 0, 0, 0, 0}, 17, {3, 3, 2, 3, 2, 3}},
      {{10, 1, 1, 1, 1}, 17, {1, 3, 3, 3, 3}},
      {{1, 1, 2, 3, 5, 8, 13, 21}, 17, {7, 7, 6, 5, 4, 3, 2, 1}},
      {{1, 1, 2, 3, 5, 8, 13, 21}, 4, {4, 4, 4, 4, 3, 3, 2, 2}},
      {{1, 1, 2, 3, 5, 8, 13, 21}, 3, {3, 3, 3, 3, 3, 3, 3, 3}},
      {{0, 7}, 17, {1, 1}},
      // A lone symbol is the root itself.
      {{5}, 17, {0}},
      // Node 7 (2 + 3) and the leaves of 5 tie on frequency; the shallower
      // leaves are lighter and are merged first.
      {{2, 9, 5, 5, 11, 3}, 17, {3, 2, 3, 3, 2, 3}},
      // Three rescales: (1 7 4 4 1 1 6) -> (1 4 3 3 1 1 4) -> (1 3 2 2 1 1 3)
      // -> (1 2 2 2 1 1 2), which is the first to fit in 3 bits.
      {{1, 7, 4, 4, 0, 1, 6}, 3, {3, 3, 2, 3, 3, 3, 3}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.freq) + " maxLen " + std::to_string(c.maxLen));
    EXPECT_EQ(lengthsOf(c.freq, c.maxLen), c.lens);
  }
}

TEST(HuffmanCodes, CanonicalOrder) {
  EXPECT_EQ(codesOf({2, 2, 1}), (std::vector<Int32>{0b10, 0b11, 0b0}));
  EXPECT_EQ(codesOf({1, 3, 3, 3, 3}), (std::vector<Int32>{0b0, 0b100, 0b101, 0b110, 0b111}));
  // A gap in the lengths still doubles the counter once per length.
  EXPECT_EQ(codesOf({1, 3, 3, 2}), (std::vector<Int32>{0b0, 0b110, 0b111, 0b10}));
}

TEST(HuffmanDecodeTables, WorkedExample) {
  const DecodeTables t = tablesOf({2, 2, 1});
  EXPECT_EQ(t.perm[0], 2);
  EXPECT_EQ(t.perm[1], 0);
  EXPECT_EQ(t.perm[2], 1);
  EXPECT_EQ(t.limit[1], 0);
  EXPECT_EQ(t.limit[2], 3);
  EXPECT_EQ(t.base[1], 0);
  EXPECT_EQ(t.base[2], 1);
  for (int L = 3; L < CODE_LEN_SLOTS; L++) EXPECT_EQ(t.limit[L], 0) << "length " << L;
  EXPECT_EQ(t.perm[3], -7) << "perm written past alphaSize";
  EXPECT_EQ(t.limit[CODE_LEN_SLOTS], -7) << "limit written past its slots";
}

TEST(HuffmanDecodeTables, LengthWithoutCodes) {
  // Lengths 1 and 3 only: length 2 has no codes, so its limit is the first
  // 2-bit value (2) minus one and every 2-bit prefix goes on to 3 bits.
  const DecodeTables t = tablesOf({1, 3, 3, 3, 3});
  EXPECT_EQ(t.limit[1], 0);
  EXPECT_EQ(t.limit[2], 1);
  EXPECT_EQ(t.limit[3], 7);
  EXPECT_EQ(t.base[3], 3);
  const std::vector<Int32> code = codesOf({1, 3, 3, 3, 3});
  for (int i = 1; i < 5; i++) EXPECT_EQ(decodeWith(t, code[i], 3), i);
}

// Random tables: lengths within the limit, a complete code, as cheap as an
// optimal code when no limit bites, and every code decodes back through the
// decoder's tables.
TEST(HuffmanRoundTrip, RandomFrequencies) {
  std::mt19937 rng(20240611);
  for (int trial = 0; trial < 400; trial++) {
    const int alphaSize = 2 + static_cast<int>(rng() % (MAX_ALPHA - 1));
    std::vector<Int32> freq(alphaSize);
    const int shape = trial % 4;
    for (int i = 0; i < alphaSize; i++) {
      switch (shape) {
        case 0: freq[i] = static_cast<Int32>(rng() % 50); break;
        case 1: freq[i] = (rng() % 3 == 0) ? 0 : static_cast<Int32>(rng() % 30000); break;
        case 2: freq[i] = static_cast<Int32>(1u << (rng() % 15)); break;  // forces rescaling
        default: freq[i] = 7; break;
      }
    }
    SCOPED_TRACE("trial " + std::to_string(trial) + " alphaSize " + std::to_string(alphaSize));

    const std::vector<int> lens = lengthsOf(freq, ENC_MAX_CODE_LEN);
    double kraft = 0;
    long long cost = 0;
    for (int i = 0; i < alphaSize; i++) {
      ASSERT_GE(lens[i], 1);
      ASSERT_LE(lens[i], ENC_MAX_CODE_LEN);
      kraft += 1.0 / static_cast<double>(1u << lens[i]);
      cost += static_cast<long long>(freq[i] == 0 ? 1 : freq[i]) * lens[i];
    }
    EXPECT_DOUBLE_EQ(kraft, 1.0) << "code is not complete";
    const std::vector<int> unlimited = lengthsOf(freq, 64);
    if (unlimited == lens) {
      EXPECT_EQ(cost, optimalCost(freq));
    }

    const std::vector<Int32> code = codesOf(lens);
    const DecodeTables t = tablesOf(lens);
    for (int i = 0; i < alphaSize; i++) {
      ASSERT_LT(code[i], 1 << lens[i]);
      ASSERT_EQ(decodeWith(t, code[i], lens[i]), i) << "symbol " << i;
    }
  }
}

// The code lengths as the plain heap build gives them, one node at a time:
// weights are frequency * 256 + subtree height, the heap compares weights
// strictly both ways, the right child is taken only when strictly lighter,
// and a code too long halves every frequency (f -> 1 + f / 2) and builds
// again.  The library's build must give exactly these lengths, ties and all,
// as the encoder's output depends on which of equal symbols get which length.
std::vector<int> plainHeapLengths(const std::vector<Int32> &freq, Int32 maxLen) {
  const int n = static_cast<int>(freq.size());
  std::vector<Int32> weight(2 * n + 1), parent(2 * n + 1), depth(2 * n + 1);
  std::vector<int> heap(n + 2);
  for (int i = 0; i < n; i++) weight[i + 1] = (freq[i] == 0 ? 1 : freq[i]) << 8;
  std::vector<int> lens(n);
  while (true) {
    int nNodes = n, nHeap = 0;
    heap[0] = 0;
    weight[0] = 0;
    const auto up = [&](int z) {
      const int t = heap[z];
      while (weight[t] < weight[heap[z >> 1]]) {
        heap[z] = heap[z >> 1];
        z >>= 1;
      }
      heap[z] = t;
    };
    const auto down = [&](int z) {
      const int t = heap[z];
      while (2 * z <= nHeap) {
        int y = 2 * z;
        if (y < nHeap && weight[heap[y + 1]] < weight[heap[y]]) y++;
        if (weight[t] < weight[heap[y]]) break;
        heap[z] = heap[y];
        z = y;
      }
      heap[z] = t;
    };
    for (int i = 1; i <= n; i++) {
      heap[++nHeap] = i;
      up(nHeap);
    }
    while (nHeap > 1) {
      const int a = heap[1];
      heap[1] = heap[nHeap--];
      down(1);
      const int b = heap[1];
      heap[1] = heap[nHeap--];
      down(1);
      parent[a] = parent[b] = ++nNodes;
      weight[nNodes] = ((weight[a] & ~0xff) + (weight[b] & ~0xff)) |
                       (1 + std::max(weight[a] & 0xff, weight[b] & 0xff));
      heap[++nHeap] = nNodes;
      up(nHeap);
    }
    depth[nNodes] = 0;
    for (int k = nNodes - 1; k >= 1; k--) depth[k] = depth[parent[k]] + 1;
    bool tooLong = false;
    for (int i = 0; i < n; i++) {
      lens[i] = depth[i + 1];
      tooLong |= lens[i] > maxLen;
    }
    if (!tooLong) return lens;
    for (int i = 1; i <= n; i++) weight[i] = (1 + (weight[i] >> 8) / 2) << 8;
  }
}

// Many tables of the kinds the encoder builds (most symbols rare or unused,
// long runs of equal counts, a few heavy ones) and some that force rescaling,
// seven of one alphabet at a time, as a block's tables are built: one by one,
// and six side by side and one alone.
TEST(HuffmanLengths, SameAsPlainHeapBuild) {
  constexpr int TABLES = 7;
  std::mt19937 rng(77);
  for (int trial = 0; trial < 1000; trial++) {
    const int alphaSize = 2 + static_cast<int>(rng() % (MAX_ALPHA - 1));
    const Int32 maxLen = (trial % 3 == 0) ? 9 + static_cast<Int32>(rng() % 8) : ENC_MAX_CODE_LEN;
    std::vector<std::vector<Int32>> freq(TABLES, std::vector<Int32>(alphaSize));
    Int32 tableFreq[TABLES][MAX_ALPHA] = {};
    for (int t = 0; t < TABLES; t++) {
      const int shape = static_cast<int>(rng() % 5);
      for (int i = 0; i < alphaSize; i++) {
        switch (shape) {
          case 0: freq[t][i] = static_cast<Int32>(rng() % 3); break;
          case 1: freq[t][i] = static_cast<Int32>(rng() % 40); break;
          case 2: freq[t][i] = (rng() % 4 != 0) ? 0 : static_cast<Int32>(rng() % 100000); break;
          case 3: freq[t][i] = static_cast<Int32>(200000 / (1 + i + rng() % 8)); break;
          default: freq[t][i] = static_cast<Int32>(1u << (rng() % 16)); break;
        }
        tableFreq[t][i] = freq[t][i];
      }
    }
    UChar tableLen[TABLES][MAX_ALPHA];
    vo_makeCodeLengthsOfTables(tableLen, tableFreq, TABLES, alphaSize, maxLen);
    for (int t = 0; t < TABLES; t++) {
      SCOPED_TRACE("trial " + std::to_string(trial) + " table " + std::to_string(t) + " alphaSize " +
                   std::to_string(alphaSize) + " maxLen " + std::to_string(maxLen));
      const std::vector<int> plain = plainHeapLengths(freq[t], maxLen);
      ASSERT_EQ(lengthsOf(freq[t], maxLen), plain);
      ASSERT_EQ(std::vector<int>(tableLen[t], tableLen[t] + alphaSize), plain) << "side by side";
      ASSERT_TRUE(std::equal(freq[t].begin(), freq[t].end(), tableFreq[t])) << "counts changed";
    }
  }
}

// Every alphabet size, so every shape of heap (the walks read the children
// of the last level, whatever lies there, and where the size falls between
// powers of two decides which), with tables full of ties: all unused, only
// two counts, a few counts, and spread powers of two; one to seven tables of
// one alphabet at a time, every third alphabet with a limit tight enough to
// make most tables rescale.
TEST(HuffmanLengths, SameAsPlainHeapBuildEveryAlphabetSize) {
  constexpr int MOST_TABLES = 7;
  std::mt19937 rng(4242);
  for (int alphaSize = 2; alphaSize <= MAX_ALPHA; alphaSize++) {
    const int nTables = 1 + alphaSize % MOST_TABLES;
    Int32 fewestBits = 1;
    while ((1 << fewestBits) < alphaSize) fewestBits++;
    const Int32 maxLen = (alphaSize % 3 == 0) ? fewestBits + 1 : ENC_MAX_CODE_LEN;
    Int32 tableFreq[MOST_TABLES][MAX_ALPHA] = {};
    for (int t = 0; t < nTables; t++) {
      for (int i = 0; i < alphaSize; i++) {
        switch ((t + alphaSize) % 4) {
          case 0: tableFreq[t][i] = 0; break;
          case 1: tableFreq[t][i] = static_cast<Int32>(rng() % 2); break;
          case 2: tableFreq[t][i] = static_cast<Int32>(3 * (rng() % 4)); break;
          default: tableFreq[t][i] = static_cast<Int32>(1u << (rng() % 16)); break;
        }
      }
    }
    UChar tableLen[MOST_TABLES][MAX_ALPHA];
    vo_makeCodeLengthsOfTables(tableLen, tableFreq, nTables, alphaSize, maxLen);
    for (int t = 0; t < nTables; t++) {
      SCOPED_TRACE("alphaSize " + std::to_string(alphaSize) + " table " + std::to_string(t) +
                   " of " + std::to_string(nTables) + " maxLen " + std::to_string(maxLen));
      const std::vector<Int32> freq(tableFreq[t], tableFreq[t] + alphaSize);
      ASSERT_EQ(std::vector<int>(tableLen[t], tableLen[t] + alphaSize), plainHeapLengths(freq, maxLen));
    }
  }
}

TEST(HuffmanLengths, LargestAlphabetSkewed) {
  // 258 symbols, the first 30 with Fibonacci frequencies (a tree 29 deep),
  // the rest unused: the build must be rescaled down to 17.  The total stays
  // below 2^23, as the packed weights require.
  std::vector<Int32> freq(MAX_ALPHA, 0);
  Int32 a = 1, b = 1;
  for (int i = 0; i < 30; i++) {
    freq[i] = a;
    const Int32 next = a + b;
    a = b;
    b = next;
  }
  const std::vector<int> lens = lengthsOf(freq, ENC_MAX_CODE_LEN);
  EXPECT_EQ(*std::max_element(lens.begin(), lens.end()), ENC_MAX_CODE_LEN);
  for (int i = 0; i + 1 < 30; i++) EXPECT_GE(lens[i], lens[i + 1]) << "a rarer symbol got a shorter code";
  EXPECT_NE(lengthsOf(freq, 64), lens);
}

}  // namespace
