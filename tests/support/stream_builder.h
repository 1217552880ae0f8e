// A test-side writer of the compressed format, independent of the library.
//
// It builds streams with plain code: the first run-length stage, the block
// sort by prefix doubling over cyclic rotations, move-to-front over a flat
// list, bijective base-2 zero runs, canonical codes.  Unlike the library's
// encoder it can write everything the format allows: 2 to 6 tables whatever
// the alphabet, code lengths up to 20, any selector pattern, randomised
// blocks, blocks of exactly 100000 x level bytes.  RawBlock gives the fields
// directly, so tests can also write malformed ones.
#ifndef VO2_TESTS_STREAM_BUILDER_H
#define VO2_TESTS_STREAM_BUILDER_H

#include "bit_writer.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <functional>
#include <queue>
#include <random>
#include <utility>
#include <vector>

namespace vo2test {
namespace build {

using Bytes = std::vector<uint8_t>;

constexpr int kRunA = 0;
constexpr int kRunB = 1;

inline uint32_t crcOf(const Bytes &bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : bytes) {
    crc ^= static_cast<uint32_t>(b) << 24;
    for (int k = 0; k < 8; k++) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : (crc << 1);
  }
  return ~crc;
}

inline uint32_t combine(uint32_t combined, uint32_t blockCRC) {
  return ((combined << 1) | (combined >> 31)) ^ blockCRC;
}

// First run-length stage: runs of 4 to 255 equal bytes become four copies and
// a count byte (run length - 4).
inline Bytes rle1Encode(const Bytes &data) {
  Bytes out;
  size_t i = 0;
  while (i < data.size()) {
    size_t r = 1;
    while (i + r < data.size() && data[i + r] == data[i] && r < 255) r++;
    if (r < 4) {
      out.insert(out.end(), r, data[i]);
    } else {
      out.insert(out.end(), 4, data[i]);
      out.push_back(static_cast<uint8_t>(r - 4));
    }
    i += r;
  }
  return out;
}

// Reverse of the stage; ok is false when the block ends right after four
// equal bytes (the count byte missing).
inline Bytes rle1Decode(const Bytes &block, bool *ok = nullptr) {
  Bytes out;
  if (ok) *ok = true;
  size_t i = 0;
  while (i < block.size()) {
    const uint8_t c = block[i];
    size_t r = 1;
    while (r < 4 && i + r < block.size() && block[i + r] == c) r++;
    out.insert(out.end(), r, c);
    i += r;
    if (r == 4) {
      if (i == block.size()) {
        if (ok) *ok = false;
        break;
      }
      out.insert(out.end(), block[i], c);
      i++;
    }
  }
  return out;
}

// Randomisation as a reader undoes it: byte k is XOR-ed with 1 when a
// countdown, reloaded from the table whenever it is spent, has just reached 1.
inline Bytes randomise(const Bytes &block, const int32_t *rNums) {
  Bytes out = block;
  int32_t toGo = 0, pos = 0;
  for (auto &b : out) {
    if (toGo == 0) {
      toGo = rNums[pos];
      pos = (pos + 1) % 512;
    }
    toGo--;
    if (toGo == 1) b ^= 1u;
  }
  return out;
}

// Sorted order of the cyclic rotations (prefix doubling with counting sorts).
inline std::vector<int32_t> sortRotations(const Bytes &s) {
  const int32_t n = static_cast<int32_t>(s.size());
  std::vector<int32_t> p(n), c(n), pn(n), cn(n);
  std::vector<int32_t> cnt(std::max<int32_t>(256, n), 0);
  for (uint8_t b : s) cnt[b]++;
  for (int k = 1; k < 256; k++) cnt[k] += cnt[k - 1];
  for (int32_t i = n - 1; i >= 0; i--) p[--cnt[s[i]]] = i;
  int32_t classes = 1;
  c[p[0]] = 0;
  for (int32_t i = 1; i < n; i++) {
    if (s[p[i]] != s[p[i - 1]]) classes++;
    c[p[i]] = classes - 1;
  }
  for (int32_t h = 1; h < n && classes < n; h <<= 1) {
    for (int32_t i = 0; i < n; i++) pn[i] = (p[i] - h + n) % n;
    std::fill(cnt.begin(), cnt.begin() + classes, 0);
    for (int32_t i = 0; i < n; i++) cnt[c[pn[i]]]++;
    for (int32_t k = 1; k < classes; k++) cnt[k] += cnt[k - 1];
    for (int32_t i = n - 1; i >= 0; i--) p[--cnt[c[pn[i]]]] = pn[i];
    cn[p[0]] = 0;
    classes = 1;
    for (int32_t i = 1; i < n; i++) {
      const auto cur = std::make_pair(c[p[i]], c[(p[i] + h) % n]);
      const auto prev = std::make_pair(c[p[i - 1]], c[(p[i - 1] + h) % n]);
      if (cur != prev) classes++;
      cn[p[i]] = classes - 1;
    }
    c.swap(cn);
  }
  return p;
}

struct Bwt {
  Bytes last;
  uint32_t origPtr = 0;
};

inline Bwt bwtForward(const Bytes &block) {
  const auto p = sortRotations(block);
  const size_t n = block.size();
  Bwt r;
  r.last.resize(n);
  for (size_t i = 0; i < n; i++) {
    r.last[i] = block[(p[i] + n - 1) % n];
    if (p[i] == 0) r.origPtr = static_cast<uint32_t>(i);
  }
  return r;
}

// Inverse sort through the last-to-first mapping: the block whose transform
// is last with origin origPtr (for checking hand-made symbol sequences).
inline Bytes bwtInverse(const Bytes &last, uint32_t origPtr) {
  const size_t n = last.size();
  std::array<size_t, 257> start{};
  for (uint8_t b : last) start[b + 1]++;
  for (int k = 1; k <= 256; k++) start[k] += start[k - 1];
  std::vector<size_t> lf(n);
  std::array<size_t, 256> seen{};
  for (size_t i = 0; i < n; i++) lf[i] = start[last[i]] + seen[last[i]]++;
  Bytes out(n);
  size_t row = origPtr;
  for (size_t k = n; k-- > 0;) {
    out[k] = last[row];
    row = lf[row];
  }
  return out;
}

inline std::array<bool, 256> usedValues(const Bytes &bytes) {
  std::array<bool, 256> used{};
  for (uint8_t b : bytes) used[b] = true;
  return used;
}

inline int countUsed(const std::array<bool, 256> &used) {
  return static_cast<int>(std::count(used.begin(), used.end(), true));
}

// A zero run of r >= 1 as bijective base-2 digits, least significant first.
inline void appendRun(std::vector<int> &syms, uint64_t r) {
  while (r > 0) {
    if (r & 1) {
      syms.push_back(kRunA);
      r = (r - 1) / 2;
    } else {
      syms.push_back(kRunB);
      r = (r - 2) / 2;
    }
  }
}

// Move-to-front and zero-run coding of a transformed block, EOB included.
inline std::vector<int> mtfSymbols(const Bytes &last, const std::array<bool, 256> &used) {
  std::vector<uint8_t> list;
  for (int v = 0; v < 256; v++)
    if (used[v]) list.push_back(static_cast<uint8_t>(v));
  const int eob = static_cast<int>(list.size()) + 1;
  std::vector<int> syms;
  uint64_t zeros = 0;
  for (uint8_t b : last) {
    const size_t pos = static_cast<size_t>(std::find(list.begin(), list.end(), b) - list.begin());
    assert(pos < list.size());
    if (pos == 0) {
      zeros++;
      continue;
    }
    appendRun(syms, zeros);
    zeros = 0;
    list.erase(list.begin() + static_cast<long>(pos));
    list.insert(list.begin(), b);
    syms.push_back(static_cast<int>(pos) + 1);
  }
  appendRun(syms, zeros);
  syms.push_back(eob);
  return syms;
}

// ----- code lengths -----------------------------------------------------------

// Every symbol the same length, the shortest that gives each one a code.
inline std::vector<int> flatLengths(int alphaSize) {
  int len = 1;
  while ((1 << len) < alphaSize) len++;
  return std::vector<int>(alphaSize, len);
}

// A complete code whose longest codes are as close to 20 bits as the
// alphabet allows: a chain of lengths 1, 2, ..., c, then a balanced code for
// the rest below it.  order[k] is the symbol that gets the k-th length.
inline std::vector<int> deepLengths(int alphaSize, const std::vector<int> &order) {
  int bestC = 0, bestMax = 0;
  for (int c = 0; c < alphaSize - 1 && c <= 19; c++) {
    const int m = alphaSize - c;
    int d = 0;
    while ((2 << d) <= m) d++;
    const int mx = c + (((1 << d) == m) ? d : d + 1);
    if (mx <= 20 && mx > bestMax) {
      bestMax = mx;
      bestC = c;
    }
  }
  std::vector<int> byRank;
  for (int k = 0; k < bestC; k++) byRank.push_back(k + 1);
  const int m = alphaSize - bestC;
  int d = 0;
  while ((2 << d) <= m) d++;
  const int shortOnes = ((1 << d) == m) ? m : (2 << d) - m;
  for (int k = 0; k < m; k++) byRank.push_back(bestC + (k < shortOnes ? d : d + 1));
  std::vector<int> lens(alphaSize);
  for (int k = 0; k < alphaSize; k++) lens[order[k]] = byRank[k];
  return lens;
}

// An incomplete code: everything flat and one bit longer than needed, with
// the symbols in `deep` at 20 bits.
inline std::vector<int> sparseLengths(int alphaSize, const std::vector<int> &deep) {
  auto lens = flatLengths(alphaSize);
  for (auto &l : lens) l = std::min(l + 1, 20);
  for (int s : deep) lens[s] = 20;
  return lens;
}

// Huffman lengths from symbol counts (each at least 1); flat if any code
// would exceed 20 bits.
inline std::vector<int> huffmanLengths(const std::vector<int> &syms, int alphaSize) {
  std::vector<uint64_t> freq(alphaSize, 1);
  for (int s : syms) freq[s]++;
  using Node = std::pair<uint64_t, int>;
  std::priority_queue<Node, std::vector<Node>, std::greater<Node>> heap;
  std::vector<int> parent(2 * alphaSize, -1);
  for (int s = 0; s < alphaSize; s++) heap.push({freq[s], s});
  int next = alphaSize;
  while (heap.size() > 1) {
    const Node a = heap.top();
    heap.pop();
    const Node b = heap.top();
    heap.pop();
    parent[a.second] = parent[b.second] = next;
    heap.push({a.first + b.first, next++});
  }
  std::vector<int> lens(alphaSize);
  for (int s = 0; s < alphaSize; s++) {
    int d = 0;
    for (int x = s; parent[x] != -1; x = parent[x]) d++;
    lens[s] = std::max(d, 1);
    if (lens[s] > 20) return flatLengths(alphaSize);
  }
  return lens;
}

// Canonical code values: by length, then by symbol, counting up and
// doubling at each new length.
inline std::vector<uint32_t> canonicalCodes(const std::vector<int> &lens) {
  std::vector<uint32_t> codes(lens.size());
  uint32_t next = 0;
  for (int l = 1; l <= 20; l++) {
    for (size_t s = 0; s < lens.size(); s++)
      if (lens[s] == l) codes[s] = next++;
    next <<= 1;
  }
  return codes;
}

// ----- writing ------------------------------------------------------------------

inline void writeHeader(BitWriter &bw, int level) {
  bw.putByte('V');
  bw.putByte('O');
  bw.putByte('h');
  bw.putByte(static_cast<uint8_t>('0' + level));
}

inline void writeTrailer(BitWriter &bw, uint32_t combinedCRC) {
  for (uint8_t b : {0x17, 0x72, 0x45, 0x38, 0x50, 0x90}) bw.putByte(b);
  bw.putU32(combinedCRC);
}

// The fields of one block, written as given.
struct RawBlock {
  uint32_t crc = 0;
  bool randomised = false;
  uint32_t origPtr = 0;
  std::array<bool, 256> inUse{};
  int nGroups = 2;
  std::vector<int> selectors;          // table of each group (move-to-front coded when written)
  int nSelectorsField = -1;            // value of the count field; -1: selectors.size()
  std::vector<std::vector<int>> lens;  // [table][symbol]
  std::vector<int> symbols;            // coded symbols, EOB included

  // Replacements for malformed fields; each writes the field's bits itself.
  std::function<void(BitWriter &)> writeMarker;
  std::function<void(BitWriter &)> writeMaps;
  std::function<void(BitWriter &)> writeSelectors;  // count field and selectors
  std::function<void(BitWriter &)> writeLengths;
  std::function<void(BitWriter &)> writeSymbols;
};

inline void writeBlock(BitWriter &bw, const RawBlock &blk) {
  if (blk.writeMarker) {
    blk.writeMarker(bw);
  } else {
    for (uint8_t b : {0x31, 0x41, 0x59, 0x26, 0x53, 0x59}) bw.putByte(b);
  }
  bw.putU32(blk.crc);
  bw.put(1, blk.randomised ? 1 : 0);
  bw.put(24, blk.origPtr);

  if (blk.writeMaps) {
    blk.writeMaps(bw);
  } else {
    for (int i = 0; i < 16; i++) {
      bool any = false;
      for (int j = 0; j < 16; j++) any = any || blk.inUse[i * 16 + j];
      bw.put(1, any ? 1 : 0);
    }
    for (int i = 0; i < 16; i++) {
      bool any = false;
      for (int j = 0; j < 16; j++) any = any || blk.inUse[i * 16 + j];
      if (!any) continue;
      for (int j = 0; j < 16; j++) bw.put(1, blk.inUse[i * 16 + j] ? 1 : 0);
    }
  }

  bw.put(3, static_cast<uint32_t>(blk.nGroups));
  if (blk.writeSelectors) {
    blk.writeSelectors(bw);
  } else {
    const int count =
        blk.nSelectorsField >= 0 ? blk.nSelectorsField : static_cast<int>(blk.selectors.size());
    bw.put(15, static_cast<uint32_t>(count));
    std::vector<int> list(blk.nGroups);
    for (int v = 0; v < blk.nGroups; v++) list[v] = v;
    for (int k = 0; k < count; k++) {
      const int sel = k < static_cast<int>(blk.selectors.size()) ? blk.selectors[k] : 0;
      const int pos = static_cast<int>(std::find(list.begin(), list.end(), sel) - list.begin());
      for (int b = 0; b < pos; b++) bw.put(1, 1);
      bw.put(1, 0);
      list.erase(list.begin() + pos);
      list.insert(list.begin(), sel);
    }
  }

  if (blk.writeLengths) {
    blk.writeLengths(bw);
  } else {
    for (const auto &lens : blk.lens) {
      int cur = lens[0];
      bw.put(5, static_cast<uint32_t>(cur));
      for (int l : lens) {
        while (cur < l) {
          bw.put(2, 2);
          cur++;
        }
        while (cur > l) {
          bw.put(2, 3);
          cur--;
        }
        bw.put(1, 0);
      }
    }
  }

  if (blk.writeSymbols) {
    blk.writeSymbols(bw);
  } else {
    std::vector<std::vector<uint32_t>> codes;
    for (const auto &lens : blk.lens) codes.push_back(canonicalCodes(lens));
    for (size_t k = 0; k < blk.symbols.size(); k++) {
      const size_t g = k / 50;
      const int t = g < blk.selectors.size() ? blk.selectors[g] : 0;
      const int s = blk.symbols[k];
      bw.put(blk.lens[t][s], codes[t][s]);
    }
  }
}

// ----- blocks from data -----------------------------------------------------------

enum class Lengths { Flat, Huffman, Deep, Sparse };
enum class Selectors { Cycle, Random, First };

struct BlockOptions {
  int nGroups = 2;
  Lengths lengths = Lengths::Huffman;
  Selectors selectors = Selectors::Cycle;
  bool randomise = false;
  const int32_t *rNums = nullptr;  // the library's table; needed when randomising
  uint32_t seed = 1;
};

// The fields of a block whose run-length-coded bytes are rle (not empty).
inline RawBlock blockFromRle(const Bytes &rle, const BlockOptions &opt) {
  assert(!rle.empty());
  RawBlock blk;
  bool ok = true;
  blk.crc = crcOf(rle1Decode(rle, &ok));
  blk.randomised = opt.randomise;
  const Bytes sorted = opt.randomise ? randomise(rle, opt.rNums) : rle;
  const Bwt bwt = bwtForward(sorted);
  blk.origPtr = bwt.origPtr;
  blk.inUse = usedValues(sorted);
  blk.nGroups = opt.nGroups;
  blk.symbols = mtfSymbols(bwt.last, blk.inUse);

  const int alphaSize = countUsed(blk.inUse) + 2;
  const size_t nGroupsOfSymbols = (blk.symbols.size() + 49) / 50;
  std::mt19937 rng(opt.seed);
  for (size_t g = 0; g < nGroupsOfSymbols; g++) {
    switch (opt.selectors) {
      case Selectors::Cycle:
        blk.selectors.push_back(static_cast<int>(g % static_cast<size_t>(opt.nGroups)));
        break;
      case Selectors::Random:
        blk.selectors.push_back(static_cast<int>(rng() % static_cast<uint32_t>(opt.nGroups)));
        break;
      case Selectors::First:
        blk.selectors.push_back(0);
        break;
    }
  }
  for (int t = 0; t < opt.nGroups; t++) {
    // Each table ranks the symbols differently, so that decoding a group
    // with the wrong table goes wrong at once.
    std::vector<int> order(alphaSize);
    for (int k = 0; k < alphaSize; k++) order[k] = (k + 7 * t) % alphaSize;
    switch (opt.lengths) {
      case Lengths::Flat:
        blk.lens.push_back(flatLengths(alphaSize));
        break;
      case Lengths::Huffman: {
        auto lens = huffmanLengths(blk.symbols, alphaSize);
        std::vector<int> rotated(alphaSize);
        for (int k = 0; k < alphaSize; k++) rotated[order[k]] = lens[k];
        blk.lens.push_back(t == 0 ? lens : rotated);
        break;
      }
      case Lengths::Deep:
        blk.lens.push_back(deepLengths(alphaSize, order));
        break;
      case Lengths::Sparse:
        blk.lens.push_back(sparseLengths(alphaSize, {order[0], alphaSize - 1}));
        break;
    }
  }
  return blk;
}

// A stream of the given blocks (run-length-coded bytes each).
inline Bytes streamFromRleBlocks(int level, const std::vector<Bytes> &blocks,
                                 const BlockOptions &opt = BlockOptions()) {
  BitWriter bw;
  writeHeader(bw, level);
  uint32_t combined = 0;
  for (const auto &b : blocks) {
    const RawBlock blk = blockFromRle(b, opt);
    writeBlock(bw, blk);
    combined = combine(combined, blk.crc);
  }
  writeTrailer(bw, combined);
  return bw.bytes();
}

// A stream of data, cut into blocks of at most capacity run-length-coded
// bytes (default: the level's full 100000 x level).
inline Bytes streamFromData(const Bytes &data, int level, const BlockOptions &opt = BlockOptions(),
                            size_t capacity = 0) {
  if (capacity == 0) capacity = 100000u * static_cast<size_t>(level);
  std::vector<Bytes> blocks;
  Bytes cur;
  size_t i = 0;
  while (i < data.size()) {
    size_t r = 1;
    while (i + r < data.size() && data[i + r] == data[i] && r < 255) r++;
    const size_t cost = r < 4 ? r : 5;
    if (cur.size() + cost > capacity) {
      blocks.push_back(cur);
      cur.clear();
    }
    if (r < 4) {
      cur.insert(cur.end(), r, data[i]);
    } else {
      cur.insert(cur.end(), 4, data[i]);
      cur.push_back(static_cast<uint8_t>(r - 4));
    }
    i += r;
  }
  if (!cur.empty()) blocks.push_back(cur);
  return streamFromRleBlocks(level, blocks, opt);
}

}  // namespace build
}  // namespace vo2test

#endif  // VO2_TESTS_STREAM_BUILDER_H
