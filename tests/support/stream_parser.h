// A small, independent reader of the compressed format for tests.
//
// It parses a whole stream held in memory, field by field, and keeps every
// field it read (maps, table count, selectors, code lengths, symbols) so that
// tests can look at the encoder's choices, not only at the bytes that come
// back.  It then undoes the block's stages with deliberately plain code: a
// canonical decoder that walks lengths one bit at a time, move-to-front over
// a std::vector, the inverse sort through the last-to-first mapping, and the
// run-length stage.  It shares no code with the library, so an encoder fault
// cannot hide behind the same fault in the decoder.
#ifndef VO2_TESTS_STREAM_PARSER_H
#define VO2_TESTS_STREAM_PARSER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vo2test {

class BitReader {
 public:
  BitReader(const uint8_t *data, size_t size) : data_(data), size_(size) {}

  // Reads n bits (0..32), most significant first; past the end sets failed().
  uint32_t bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++) {
      if (pos_ >= size_ * 8) {
        failed_ = true;
        return 0;
      }
      v = (v << 1) | ((data_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1u);
      pos_++;
    }
    return v;
  }
  uint64_t position() const { return pos_; }
  uint64_t totalBits() const { return static_cast<uint64_t>(size_) * 8; }
  bool failed() const { return failed_; }

 private:
  const uint8_t *data_;
  size_t size_;
  uint64_t pos_ = 0;
  bool failed_ = false;
};

inline uint32_t crcUpdate(uint32_t crc, uint8_t b) {
  crc ^= static_cast<uint32_t>(b) << 24;
  for (int k = 0; k < 8; k++) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : (crc << 1);
  return crc;
}

inline uint32_t crcOf(const std::vector<uint8_t> &bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : bytes) crc = crcUpdate(crc, b);
  return ~crc;
}

struct ParsedBlock {
  uint64_t startBit = 0;  // bit offset of the block marker in the stream
  uint32_t crc = 0;
  uint32_t randomised = 0;
  uint32_t origPtr = 0;
  uint32_t rangeMap = 0;  // field 5, first bit read in bit 15
  std::array<bool, 256> inUse{};
  int nInUse = 0;
  int nGroups = 0;
  int nSelectors = 0;
  std::vector<int> selectorMtf;     // as written
  std::vector<int> selectors;       // after undoing the move-to-front
  std::vector<int> startLen;        // 5-bit start length of each table
  std::vector<std::vector<int>> lens;  // [table][symbol]
  std::vector<int> symbols;         // all coded symbols, EOB included
  std::vector<uint8_t> bwt;         // the transformed block
  std::vector<uint8_t> rle;         // the block after the inverse sort
  std::vector<uint8_t> data;        // the block's input bytes
};

struct ParsedStream {
  int level = 0;
  std::vector<ParsedBlock> blocks;
  uint64_t trailerBit = 0;  // bit offset of the end-of-stream marker
  uint32_t combinedCRC = 0;
  uint64_t endBit = 0;      // bit offset just behind the stored CRC
  bool paddingZero = false;
  std::vector<uint8_t> data;  // all blocks' bytes
};

namespace detail {

inline bool fail(std::string *err, const std::string &what) {
  if (err) *err = what;
  return false;
}

// Canonical decoding, one bit at a time: codes of each length are consecutive
// values in symbol order, shorter lengths first.
class CanonicalDecoder {
 public:
  explicit CanonicalDecoder(const std::vector<int> &lens) {
    for (int l = 1; l <= kMaxLen; l++)
      for (size_t s = 0; s < lens.size(); s++)
        if (lens[s] == l) {
          count_[l]++;
          sorted_.push_back(static_cast<int>(s));
        }
  }
  int decode(BitReader &br) const {
    uint32_t code = 0, first = 0;
    size_t index = 0;
    for (int l = 1; l <= kMaxLen; l++) {
      code |= br.bits(1);
      if (br.failed()) return -1;
      const uint32_t cnt = count_[l];
      if (code - first < cnt) return sorted_[index + (code - first)];
      index += cnt;
      first = (first + cnt) << 1;
      code <<= 1;
    }
    return -1;
  }

 private:
  static constexpr int kMaxLen = 20;
  std::array<uint32_t, kMaxLen + 1> count_{};
  std::vector<int> sorted_;
};

inline bool parseBlock(BitReader &br, int level, ParsedBlock &b, std::string *err) {
  b.crc = br.bits(32);
  b.randomised = br.bits(1);
  b.origPtr = br.bits(24);
  b.rangeMap = br.bits(16);
  for (int i = 0; i < 16; i++) {
    if (!(b.rangeMap & (0x8000u >> i))) continue;
    const uint32_t m = br.bits(16);
    for (int j = 0; j < 16; j++)
      if (m & (0x8000u >> j)) b.inUse[16 * i + j] = true;
  }
  std::vector<int> used;
  for (int v = 0; v < 256; v++)
    if (b.inUse[v]) used.push_back(v);
  b.nInUse = static_cast<int>(used.size());
  if (br.failed()) return fail(err, "truncated block header");
  if (b.nInUse == 0) return fail(err, "no byte values in use");
  const int alphaSize = b.nInUse + 2;
  const int EOB = b.nInUse + 1;

  b.nGroups = static_cast<int>(br.bits(3));
  b.nSelectors = static_cast<int>(br.bits(15));
  if (b.nGroups < 2 || b.nGroups > 6) return fail(err, "bad table count");
  if (b.nSelectors < 1) return fail(err, "no selectors");
  std::vector<int> pos;
  for (int t = 0; t < b.nGroups; t++) pos.push_back(t);
  for (int i = 0; i < b.nSelectors; i++) {
    int m = 0;
    while (br.bits(1) == 1) {
      m++;
      if (m >= b.nGroups || br.failed()) return fail(err, "bad selector");
    }
    b.selectorMtf.push_back(m);
    const int t = pos[m];
    pos.erase(pos.begin() + m);
    pos.insert(pos.begin(), t);
    b.selectors.push_back(t);
  }

  for (int t = 0; t < b.nGroups; t++) {
    int curr = static_cast<int>(br.bits(5));
    b.startLen.push_back(curr);
    std::vector<int> lens;
    for (int v = 0; v < alphaSize; v++) {
      while (true) {
        if (curr < 1 || curr > 20 || br.failed()) return fail(err, "bad code length");
        if (br.bits(1) == 0) break;
        curr += br.bits(1) == 0 ? 1 : -1;
      }
      lens.push_back(curr);
    }
    b.lens.push_back(lens);
  }

  std::vector<CanonicalDecoder> decoders;
  for (int t = 0; t < b.nGroups; t++) decoders.emplace_back(b.lens[t]);

  const size_t maxBlock = static_cast<size_t>(level) * 100000;
  std::vector<int> mtf(used.size());
  for (size_t k = 0; k < used.size(); k++) mtf[k] = static_cast<int>(k);
  uint64_t run = 0, weight = 1;
  auto flushRun = [&]() -> bool {
    if (run == 0) return true;
    if (b.bwt.size() + run > maxBlock) return false;
    b.bwt.insert(b.bwt.end(), run, static_cast<uint8_t>(used[mtf[0]]));
    run = 0;
    weight = 1;
    return true;
  };
  while (true) {
    const size_t group = b.symbols.size() / 50;
    if (group >= static_cast<size_t>(b.nSelectors)) return fail(err, "selectors run out");
    const int sym = decoders[b.selectors[group]].decode(br);
    if (sym < 0) return fail(err, "bad code");
    b.symbols.push_back(sym);
    if (sym == EOB) break;
    if (sym <= 1) {
      run += weight << sym;
      weight <<= 1;
      if (run > maxBlock) return fail(err, "run too long");
      continue;
    }
    if (!flushRun()) return fail(err, "block too long");
    const int p = sym - 1;
    const int v = mtf[p];
    mtf.erase(mtf.begin() + p);
    mtf.insert(mtf.begin(), v);
    if (b.bwt.size() + 1 > maxBlock) return fail(err, "block too long");
    b.bwt.push_back(static_cast<uint8_t>(used[v]));
  }
  if (!flushRun()) return fail(err, "block too long");
  if (static_cast<size_t>(b.nSelectors) != (b.symbols.size() + 49) / 50)
    return fail(err, "selector count does not match symbol count");

  // Inverse sort: walk the last-to-first mapping back from origPtr.
  const size_t n = b.bwt.size();
  if (n == 0 || b.origPtr >= n) return fail(err, "bad origin pointer");
  std::array<size_t, 257> C{};
  for (uint8_t c : b.bwt) C[c + 1]++;
  for (int c = 1; c <= 256; c++) C[c] += C[c - 1];
  std::vector<size_t> lf(n);
  std::array<size_t, 256> seen{};
  for (size_t i = 0; i < n; i++) lf[i] = C[b.bwt[i]] + seen[b.bwt[i]]++;
  b.rle.assign(n, 0);
  size_t row = b.origPtr;
  for (size_t k = n; k-- > 0;) {
    b.rle[k] = b.bwt[row];
    row = lf[row];
  }

  // Run-length stage: four equal bytes are followed by a count of extras.
  for (size_t i = 0; i < n;) {
    const uint8_t c = b.rle[i];
    size_t same = 1;
    b.data.push_back(c);
    i++;
    while (i < n && same < 4 && b.rle[i] == c) {
      b.data.push_back(c);
      same++;
      i++;
    }
    if (same == 4) {
      if (i >= n) return fail(err, "missing run count");
      if (b.rle[i] > 251) return fail(err, "run count above 251");
      b.data.insert(b.data.end(), b.rle[i], c);
      i++;
    }
  }
  if (crcOf(b.data) != b.crc) return fail(err, "block CRC mismatch");
  return true;
}

}  // namespace detail

// Parses one complete stream that fills [data, data + size) exactly.
inline bool parseStream(const uint8_t *data, size_t size, ParsedStream &out,
                        std::string *err = nullptr) {
  out = ParsedStream();
  BitReader br(data, size);
  if (br.bits(8) != 0x56 || br.bits(8) != 0x4F || br.bits(8) != 0x68)
    return detail::fail(err, "bad stream magic");
  const uint32_t digit = br.bits(8);
  if (digit < 0x31 || digit > 0x39) return detail::fail(err, "bad level digit");
  out.level = static_cast<int>(digit - 0x30);

  uint32_t combined = 0;
  while (true) {
    const uint64_t start = br.position();
    const uint64_t hi = br.bits(24);
    const uint64_t lo = br.bits(24);
    if (br.failed()) return detail::fail(err, "truncated stream");
    const uint64_t magic = (hi << 24) | lo;
    if (magic == 0x177245385090ull) {
      out.trailerBit = start;
      break;
    }
    if (magic != 0x314159265359ull) return detail::fail(err, "bad block marker");
    ParsedBlock b;
    b.startBit = start;
    if (!detail::parseBlock(br, out.level, b, err)) return false;
    combined = ((combined << 1) | (combined >> 31)) ^ b.crc;
    out.data.insert(out.data.end(), b.data.begin(), b.data.end());
    out.blocks.push_back(std::move(b));
  }
  out.combinedCRC = br.bits(32);
  out.endBit = br.position();
  if (br.failed()) return detail::fail(err, "truncated trailer");
  if (out.combinedCRC != combined) return detail::fail(err, "combined CRC mismatch");
  if ((out.endBit + 7) / 8 != size) return detail::fail(err, "bytes behind the stream");
  out.paddingZero = br.bits(static_cast<int>(size * 8 - out.endBit)) == 0;
  return true;
}

inline bool parseStream(const std::vector<uint8_t> &bytes, ParsedStream &out,
                        std::string *err = nullptr) {
  return parseStream(bytes.data(), bytes.size(), out, err);
}

}  // namespace vo2test

#endif  // VO2_TESTS_STREAM_PARSER_H
