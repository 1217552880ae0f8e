// The block encoder and the compression engine, checked through the public
// engine calls and an independent reader of the produced stream
// (stream_parser.h).  Besides round trips, the encoder's choices are checked
// against a plain model of table selection, so that the optimised paths and
// every tie rule are held to the one output a conforming encoder writes.
#include "encoder.h"
#include "format_constants.h"
#include "huffman.h"

#include "stream_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using vo2test::ParsedBlock;
using vo2test::ParsedStream;

Bytes readCorpus(const std::string &name) {
  std::ifstream f(std::string(VO2_CORPUS_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(f.good()) << name;
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

Bytes textBytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Random bytes in which no two neighbours are equal, so the run-length stage
// passes every byte through unchanged.
Bytes noEqualNeighbours(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (size_t i = 0; i < n; i++) {
    b[i] = static_cast<uint8_t>(rng());
    if (i > 0 && b[i] == b[i - 1]) b[i]++;
  }
  return b;
}

// One compression engine, ended on scope exit.
struct Engine {
  vo_stream strm{};
  int initResult;
  explicit Engine(int level = 9, int verbosity = 0, int workFactor = 0)
      : initResult(VO2_voCompressInit(&strm, level, verbosity, workFactor)) {}
  ~Engine() {
    if (strm.state != nullptr) VO2_voCompressEnd(&strm);
  }
  void input(const uint8_t *p, size_t n) {
    strm.next_in = reinterpret_cast<char *>(const_cast<uint8_t *>(p));
    strm.avail_in = static_cast<unsigned>(n);
  }
  void output(uint8_t *p, size_t n) {
    strm.next_out = reinterpret_cast<char *>(p);
    strm.avail_out = static_cast<unsigned>(n);
  }
};

size_t roomFor(size_t n) { return n + n / 100 + 600; }

// All input in one VO_FINISH call with ample output room.
Bytes compressOnce(const Bytes &in, int level = 9, int verbosity = 0) {
  Engine e(level, verbosity);
  EXPECT_EQ(e.initResult, VO_OK);
  Bytes out(roomFor(in.size()));
  e.input(in.data(), in.size());
  e.output(out.data(), out.size());
  EXPECT_EQ(VO2_voCompress(&e.strm, VO_FINISH), VO_STREAM_END);
  out.resize(out.size() - e.strm.avail_out);
  EXPECT_EQ(e.strm.total_out_lo32, out.size());
  EXPECT_EQ(e.strm.total_in_lo32, in.size());
  return out;
}

ParsedStream parse(const Bytes &z) {
  ParsedStream ps;
  std::string err;
  EXPECT_TRUE(vo2test::parseStream(z, ps, &err)) << err;
  return ps;
}

std::vector<size_t> blockSizes(const ParsedStream &ps) {
  std::vector<size_t> sizes;
  for (const ParsedBlock &b : ps.blocks) sizes.push_back(b.rle.size());
  return sizes;
}

/* ---------------------------------------------------------------------------
 * A plain model of table selection, for comparison with the encoder.
 * ------------------------------------------------------------------------- */

struct Selection {
  int nGroups = 0;
  std::vector<std::string> trace;  // the verbosity-3 lines it would print
  std::vector<int> selectors;
  std::vector<std::vector<int>> lens;
};

int expectedTables(size_t nMTF) {
  if (nMTF < 200) return 2;
  if (nMTF < 600) return 3;
  if (nMTF < 1200) return 4;
  if (nMTF < 2400) return 5;
  return 6;
}

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

Selection modelSelection(const std::vector<int> &syms, int alphaSize) {
  const int nMTF = static_cast<int>(syms.size());
  std::vector<Int32> freq(alphaSize, 0);
  for (int s : syms) freq[s]++;

  Selection m;
  m.nGroups = expectedTables(syms.size());
  std::vector<std::vector<UChar>> len(6, std::vector<UChar>(alphaSize, 15));

  int gs = 0, remF = nMTF;
  for (int nPart = m.nGroups; nPart > 0; nPart--) {
    const int tFreq = remF / nPart;
    int ge = gs - 1, aFreq = 0;
    while (aFreq < tFreq && ge < alphaSize - 1) aFreq += freq[++ge];
    const bool evenRange = (m.nGroups - nPart) % 2 == 1;
    if (ge > gs && nPart != m.nGroups && nPart != 1 && evenRange) aFreq -= freq[ge--];
    m.trace.push_back(format("      initial group %d, [%d .. %d], has %d syms (%4.1f%%)\n", nPart, gs,
                             ge, aFreq, 100.0 * aFreq / nMTF));
    for (int v = 0; v < alphaSize; v++) len[nPart - 1][v] = (v >= gs && v <= ge) ? 0 : 15;
    gs = ge + 1;
    remF -= aFreq;
  }

  for (int pass = 1; pass <= 4; pass++) {
    std::vector<std::vector<Int32>> rfreq(m.nGroups, std::vector<Int32>(alphaSize, 0));
    std::vector<int> fave(m.nGroups, 0);
    m.selectors.clear();
    int totc = 0;
    for (int g = 0; g * 50 < nMTF; g++) {
      const int end = std::min(nMTF, g * 50 + 50);
      int best = 0;
      uint16_t bestCost = 0;
      for (int t = 0; t < m.nGroups; t++) {
        uint16_t cost = 0;
        for (int i = g * 50; i < end; i++) cost = static_cast<uint16_t>(cost + len[t][syms[i]]);
        if (t == 0 || cost < bestCost) {
          best = t;
          bestCost = cost;
        }
      }
      totc += bestCost;
      fave[best]++;
      m.selectors.push_back(best);
      for (int i = g * 50; i < end; i++) rfreq[best][syms[i]]++;
    }
    std::string line = format("      pass %d: size is %d, grp uses are ", pass, totc / 8);
    for (int f : fave) line += format("%d ", f);
    m.trace.push_back(line + "\n");
    for (int t = 0; t < m.nGroups; t++)
      VO2_hbMakeCodeLengths(len[t].data(), rfreq[t].data(), alphaSize, 17);
  }
  for (int t = 0; t < m.nGroups; t++) m.lens.emplace_back(len[t].begin(), len[t].end());
  return m;
}

// Everything a reader can see of one block, against the model and the rules
// of the format as the encoder writes it.
void checkBlock(const ParsedBlock &b) {
  const int alphaSize = b.nInUse + 2;
  EXPECT_EQ(b.randomised, 0u);
  ASSERT_GE(b.symbols.size(), 2u);
  EXPECT_EQ(b.symbols.back(), b.nInUse + 1);
  const Selection m = modelSelection(b.symbols, alphaSize);
  EXPECT_EQ(b.nGroups, m.nGroups);
  EXPECT_EQ(b.selectors, m.selectors);
  EXPECT_EQ(b.lens, m.lens);
  for (int t = 0; t < b.nGroups; t++) {
    EXPECT_EQ(b.startLen[t], b.lens[t][0]) << "start length is symbol 0's length";
    for (int l : b.lens[t]) EXPECT_LE(l, ENC_MAX_CODE_LEN);
  }
}

/* ---------------------------------------------------------------------------
 * Stream framing
 * ------------------------------------------------------------------------- */

TEST(EncoderFraming, EmptyInputIsFourteenBytes) {
  for (int level = 1; level <= 9; level++) {
    const Bytes expected = {0x56, 0x4F, 0x68, static_cast<uint8_t>('0' + level), 0x17, 0x72, 0x45,
                            0x38, 0x50, 0x90, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(compressOnce({}, level), expected) << "level " << level;
  }
}

// Bits collected most significant first, for building expected streams.
struct Bits {
  std::vector<int> bits;
  void put(int n, uint64_t v) {
    for (int i = n - 1; i >= 0; i--) bits.push_back(static_cast<int>((v >> i) & 1));
  }
  void put(const std::string &s) {
    for (char c : s) bits.push_back(c == '1');
  }
  Bytes bytes() const {
    Bytes out((bits.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits.size(); i++)
      if (bits[i]) out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    return out;
  }
};

TEST(EncoderFraming, OneByteFieldByField) {
  // 'a' (0x61): nInUse 1, alphabet RUN_A, RUN_B, EOB; symbols RUN_A, EOB.
  // Initial ranges: {0} for table 1, {1, 2} for table 0; the only group costs
  // 15 in both, so table 0 wins the tie, and both tables end with lengths
  // (2, 2, 1): codes 10, 11, 0.
  const uint32_t crc = vo2test::crcOf(textBytes("a"));
  Bits b;
  b.put(32, 0x564F6839);      // "VOh9"
  b.put(48, 0x314159265359);  // block marker
  b.put(32, crc);
  b.put(1, 0);                // not randomised
  b.put(24, 0);               // origin pointer
  b.put("0000001000000000");  // range 6 (0x60..0x6F) in use
  b.put("0100000000000000");  // value 0x61
  b.put(3, 2);                // two tables
  b.put(15, 1);               // one selector
  b.put("0");                 // selector 0
  for (int t = 0; t < 2; t++) {
    b.put(5, 2);              // start length 2
    b.put("0" "0" "110");     // symbol 0: 2, symbol 1: 2, symbol 2: 1
  }
  b.put("10");                // RUN_A
  b.put("0");                 // EOB
  b.put(48, 0x177245385090);  // end-of-stream marker
  b.put(32, crc);             // combined CRC of one block
  EXPECT_EQ(compressOnce(textBytes("a")), b.bytes());
}

TEST(EncoderFraming, StreamProperties) {
  // Several blocks at level 1; the second begins where the first ended, off
  // any byte boundary, and the stream ends in zero padding.
  const Bytes in = readCorpus("alice29.txt");
  const ParsedStream ps = parse(compressOnce(in, 1));
  ASSERT_EQ(ps.blocks.size(), 2u);
  EXPECT_EQ(ps.level, 1);
  EXPECT_EQ(ps.data, in);
  EXPECT_NE(ps.blocks[1].startBit % 8, 0u);
  EXPECT_TRUE(ps.paddingZero);
}

/* ---------------------------------------------------------------------------
 * First run-length stage and block cuts
 * ------------------------------------------------------------------------- */

TEST(EncoderRunLength, BlockBytes) {
  const Bytes a4(4, 'a');
  struct Case {
    Bytes input;
    Bytes block;
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes r;
    for (const Bytes &p : parts) r.insert(r.end(), p.begin(), p.end());
    return r;
  };
  const std::vector<Case> cases = {
      {Bytes(3, 'a'), Bytes(3, 'a')},
      {Bytes(4, 'a'), cat({a4, {0}})},
      {Bytes(5, 'a'), cat({a4, {1}})},
      {Bytes(255, 'a'), cat({a4, {251}})},
      {Bytes(256, 'a'), cat({a4, {251, 'a'}})},
      {Bytes(260, 'a'), cat({a4, {251}, a4, {1}})},
      {textBytes("xxy"), textBytes("xxy")},
      {textBytes("aaaab"), cat({a4, {0, 'b'}})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("input of " + std::to_string(c.input.size()) + " bytes");
    const ParsedStream ps = parse(compressOnce(c.input));
    ASSERT_EQ(ps.blocks.size(), 1u);
    EXPECT_EQ(ps.blocks[0].rle, c.block);
    EXPECT_EQ(ps.blocks[0].crc, vo2test::crcOf(c.input));
    EXPECT_EQ(ps.data, c.input);
  }
}

// Runs of every length around four, at every place in and across the steps
// of the fast path (sixteen or eight bytes), and after pending runs of one
// to three, against a plain byte-by-byte model of the stage.
TEST(EncoderRunLength, RunsAtEveryPlaceInAStep) {
  auto model = [](const Bytes &in) {
    Bytes out;
    for (size_t i = 0; i < in.size();) {
      size_t n = 1;
      while (i + n < in.size() && in[i + n] == in[i] && n < 255) n++;
      out.insert(out.end(), std::min<size_t>(n, 4), in[i]);
      if (n >= 4) out.push_back(static_cast<uint8_t>(n - 4));
      i += n;
    }
    return out;
  };
  const Bytes filler = noEqualNeighbours(80, 3);
  for (size_t lead = 0; lead < 40; lead++) {
    for (size_t run : {1u, 2u, 3u, 4u, 5u, 7u, 17u, 40u}) {
      for (size_t before : {1u, 2u, 3u}) {
        Bytes in(filler.begin(), filler.begin() + static_cast<std::ptrdiff_t>(lead));
        in.insert(in.end(), before, 'q');
        in.insert(in.end(), filler.begin() + 40, filler.begin() + 43);
        in.insert(in.end(), run, 'r');
        in.insert(in.end(), filler.begin() + 50, filler.end());
        SCOPED_TRACE("lead " + std::to_string(lead) + ", run " + std::to_string(run) +
                     ", before " + std::to_string(before));
        const ParsedStream ps = parse(compressOnce(in, 1));
        ASSERT_EQ(ps.blocks.size(), 1u);
        EXPECT_EQ(ps.blocks[0].rle, model(in));
        EXPECT_EQ(ps.data, in);
      }
    }
  }
}

TEST(EncoderRunLength, BlockCutsAtCapacity) {
  const size_t nMax = 100000 - 19;  // level 1
  struct Case {
    size_t extra;
    bool runFirst;
    std::vector<size_t> sizes;
  };
  const std::vector<Case> cases = {
      {1, false, {nMax + 1}},  // ending the stage comes before the capacity test
      {1, true, {nMax, 1}},
      {2, false, {nMax, 2}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("nblockMAX + " + std::to_string(c.extra) + (c.runFirst ? ", VO_RUN first" : ""));
    const Bytes in = noEqualNeighbours(nMax + c.extra, 7);
    Engine e(1);
    Bytes out(roomFor(in.size()));
    e.input(in.data(), in.size());
    e.output(out.data(), out.size());
    if (c.runFirst) {
      ASSERT_EQ(VO2_voCompress(&e.strm, VO_RUN), VO_RUN_OK);
      ASSERT_EQ(e.strm.avail_in, 0u);
    }
    ASSERT_EQ(VO2_voCompress(&e.strm, VO_FINISH), VO_STREAM_END);
    out.resize(out.size() - e.strm.avail_out);
    const ParsedStream ps = parse(out);
    EXPECT_EQ(blockSizes(ps), c.sizes);
    EXPECT_EQ(ps.data, in);
  }
}

/* ---------------------------------------------------------------------------
 * Move-to-front, zero runs and table selection
 * ------------------------------------------------------------------------- */

TEST(EncoderSymbols, ZeroRunDigits) {
  // "xy": sorted rotations xy, yx; output y x; positions 1, 1 -> 2, 2, EOB 3.
  EXPECT_EQ(parse(compressOnce(textBytes("xy"))).blocks.at(0).symbols,
            (std::vector<int>{2, 2, 3}));
  // (xy)^k: the output is k times y then k times x, so each value is followed
  // by a run of k - 1 zeros, written least significant digit first.
  const std::vector<std::vector<int>> digits = {
      {0}, {1}, {0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 0, 0}, {0, 0, 0, 0}};
  const std::vector<int> runs = {1, 2, 3, 4, 5, 6, 7, 15};
  for (size_t i = 0; i < runs.size(); i++) {
    std::string in;
    for (int k = 0; k <= runs[i]; k++) in += "xy";
    std::vector<int> expected = {2};
    expected.insert(expected.end(), digits[i].begin(), digits[i].end());
    expected.push_back(2);
    expected.insert(expected.end(), digits[i].begin(), digits[i].end());
    expected.push_back(3);
    EXPECT_EQ(parse(compressOnce(textBytes(in))).blocks.at(0).symbols, expected)
        << "run of " << runs[i];
  }
}

// The two move-to-front coders (AVX2 places where the processor has them,
// the SSE2 list everywhere) write the same symbols.  The alphabet sizes
// straddle the 64-byte steps in which the places are updated, and the
// skewed draw puts many symbols both near the front and far back.
TEST(EncoderSymbols, MoveToFrontCodersAgree) {
  struct Avoid {
    explicit Avoid(bool on) { vo_mtfAvoidAvx2 = on; }
    ~Avoid() { vo_mtfAvoidAvx2 = false; }
  };
  std::vector<std::pair<std::string, Bytes>> inputs;
  for (int alphabet : {1, 2, 17, 64, 65, 128, 129, 192, 193, 256}) {
    std::mt19937 rng(static_cast<uint32_t>(alphabet));
    Bytes b(60000);
    for (uint8_t &x : b) {
      const uint32_t r = rng() % static_cast<uint32_t>(alphabet);
      x = static_cast<uint8_t>((rng() & 1) ? r : r * r % static_cast<uint32_t>(alphabet));
    }
    inputs.emplace_back("alphabet " + std::to_string(alphabet), b);
  }
  for (const char *name : {"alice29.txt", "fireworks.jpeg", "geo.protodata"})
    inputs.emplace_back(name, readCorpus(name));
  for (const auto &[name, in] : inputs) {
    SCOPED_TRACE(name);
    Bytes wide, narrow;
    {
      Avoid avoid(false);
      wide = compressOnce(in, 1);
    }
    {
      Avoid avoid(true);
      narrow = compressOnce(in, 1);
    }
    EXPECT_EQ(wide, narrow);
    EXPECT_EQ(parse(narrow).data, in);
  }
}

TEST(EncoderSymbols, TableAndSelectorCountsAtThresholds) {
  // For each symbol count, find a prefix of random data whose block has
  // exactly that many symbols.
  const Bytes pool = noEqualNeighbours(3000, 11);
  for (size_t target : {2u, 50u, 51u, 199u, 200u, 599u, 600u, 1199u, 1200u, 2399u, 2400u}) {
    SCOPED_TRACE("nMTF " + std::to_string(target));
    bool found = false;
    for (size_t n = target - 1; n + 40 > target && n > 0 && !found; n--) {
      const ParsedStream ps = parse(compressOnce(Bytes(pool.begin(), pool.begin() + n), 1));
      const ParsedBlock &b = ps.blocks.at(0);
      if (b.symbols.size() != target) continue;
      found = true;
      EXPECT_EQ(b.nGroups, expectedTables(target));
      EXPECT_EQ(static_cast<size_t>(b.nSelectors), (target + 49) / 50);
      checkBlock(b);
    }
    EXPECT_TRUE(found) << "no input found";
  }
}

// The same choices as the plain model, on real data: this holds the six-table
// fast path, the give-back rule, the 16-bit costs and the tie rules to the
// general rules.
TEST(EncoderSymbols, SelectionMatchesModelOnCorpus) {
  for (const char *name : {"alice29.txt", "fireworks.jpeg", "geo.protodata", "monkey",
                           "random_org_10k.bin", "zerosukkanooa", "10x10y"}) {
    SCOPED_TRACE(name);
    const Bytes in = readCorpus(name);
    const ParsedStream ps = parse(compressOnce(in, 1));
    EXPECT_EQ(ps.data, in);
    for (const ParsedBlock &b : ps.blocks) checkBlock(b);
  }
}

/* ---------------------------------------------------------------------------
 * Progress texts
 * ------------------------------------------------------------------------- */

std::vector<std::string> splitLines(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size() - 1;
    lines.push_back(text.substr(start, end - start + 1));
    start = end + 1;
  }
  return lines;
}

TEST(EncoderProgress, BlockLinesAtVerbosityTwo) {
  const uint32_t crc = vo2test::crcOf(textBytes("a"));
  testing::internal::CaptureStderr();
  compressOnce(textBytes("a"), 9, 2);
  const std::string text = testing::internal::GetCapturedStderr();
  EXPECT_EQ(text, format("    block 1: crc = 0x%08x, combined CRC = 0x%08x, size = 1\n", crc, crc) +
                      format("    final combined CRC = 0x%08x\n   ", crc));
}

TEST(EncoderProgress, SelectionLinesAtVerbosityThree) {
  const Bytes text = readCorpus("alice29.txt");
  const Bytes in(text.begin(), text.begin() + 30000);
  testing::internal::CaptureStderr();
  const Bytes z = compressOnce(in, 1, 3);
  const std::vector<std::string> lines = splitLines(testing::internal::GetCapturedStderr());
  const ParsedBlock b = parse(z).blocks.at(0);
  const Selection m = modelSelection(b.symbols, b.nInUse + 2);
  ASSERT_EQ(m.nGroups, 6);

  // Block line, start line, six initial ranges, four passes, sizes, final.
  // The sorter may add its own lines; the encoder's run from the start line
  // on: six initial ranges, four passes, the sizes line.
  const std::string start = format("      %zu in block, %zu after MTF & 1-2 coding, %d+2 syms in use\n",
                                   b.rle.size(), b.symbols.size(), b.nInUse);
  size_t at = 0;
  while (at < lines.size() && lines[at] != start) at++;
  ASSERT_LT(at + 1 + m.trace.size(), lines.size()) << "start line missing or output cut short";
  for (size_t i = 0; i < m.trace.size(); i++) EXPECT_EQ(lines[at + 1 + i], m.trace[i]);
  const std::string &sizes = lines[at + 1 + m.trace.size()];
  int mapping = -1, selectors = -1, lengths = -1, codes = -1;
  EXPECT_EQ(std::sscanf(sizes.c_str(), "      bytes: mapping %d, selectors %d, code lengths %d, codes %d\n",
                        &mapping, &selectors, &lengths, &codes),
            4)
      << sizes;
  EXPECT_GT(codes, 0);
  EXPECT_NEAR(mapping + selectors + lengths + codes + 4 + 6 + 4 + 4 + 6 + 4, z.size(), 3);
  // Each count is of the whole bytes out at the start of the section's
  // writes, bits held back counted later; a writer that lets bytes go
  // sooner shifts a count by one.
  EXPECT_EQ(sizes, "      bytes: mapping 21, selectors 126, code lengths 136, codes 10249\n");
}

/* ---------------------------------------------------------------------------
 * Engine calls
 * ------------------------------------------------------------------------- */

TEST(EncoderEngine, BadArguments) {
  struct Case {
    int level, workFactor, result;
  };
  for (const Case &c : std::vector<Case>{{0, 30, VO_PARAM_ERROR},
                                         {10, 30, VO_PARAM_ERROR},
                                         {9, -1, VO_PARAM_ERROR},
                                         {9, 251, VO_PARAM_ERROR},
                                         {1, 0, VO_OK},
                                         {9, 250, VO_OK}}) {
    Engine e(c.level, 0, c.workFactor);
    EXPECT_EQ(e.initResult, c.result) << "level " << c.level << " workFactor " << c.workFactor;
    EXPECT_EQ(e.strm.state != nullptr, c.result == VO_OK);
  }
  EXPECT_EQ(VO2_voCompressInit(nullptr, 9, 0, 0), VO_PARAM_ERROR);
  EXPECT_EQ(VO2_voCompress(nullptr, VO_RUN), VO_PARAM_ERROR);
  EXPECT_EQ(VO2_voCompressEnd(nullptr), VO_PARAM_ERROR);

  Engine e;
  EXPECT_EQ(VO2_voCompress(&e.strm, VO_RUN), VO_PARAM_ERROR) << "VO_RUN with nothing to do";
  EXPECT_EQ(VO2_voCompress(&e.strm, 7), VO_PARAM_ERROR);
  vo_stream moved = e.strm;
  EXPECT_EQ(VO2_voCompress(&moved, VO_FINISH), VO_PARAM_ERROR) << "a copied record";
  EXPECT_EQ(VO2_voCompressEnd(&moved), VO_PARAM_ERROR);
}

TEST(EncoderEngine, FinishWithoutRoomThenWithRoom) {
  Engine e;
  uint8_t out[32];
  e.input(nullptr, 0);
  e.output(out, 0);
  EXPECT_EQ(VO2_voCompress(&e.strm, VO_FINISH), VO_SEQUENCE_ERROR);
  e.output(out, sizeof out);
  EXPECT_EQ(VO2_voCompress(&e.strm, VO_FINISH), VO_STREAM_END);
  EXPECT_EQ(sizeof out - e.strm.avail_out, 14u);
  for (int action : {VO_RUN, VO_FLUSH, VO_FINISH})
    EXPECT_EQ(VO2_voCompress(&e.strm, action), VO_SEQUENCE_ERROR) << "after the end";
  EXPECT_EQ(VO2_voCompressEnd(&e.strm), VO_OK);
  EXPECT_EQ(e.strm.state, nullptr);
  EXPECT_EQ(VO2_voCompressEnd(&e.strm), VO_PARAM_ERROR);
}

TEST(EncoderEngine, FlushAndFinishSequenceErrors) {
  const Bytes in = readCorpus("monkey");
  for (int action : {VO_FLUSH, VO_FINISH}) {
    SCOPED_TRACE(action == VO_FLUSH ? "flush" : "finish");
    Engine e;
    uint8_t out[8];
    e.input(in.data(), in.size());
    e.output(out, sizeof out);
    const int pending = action == VO_FLUSH ? VO_FLUSH_OK : VO_FINISH_OK;
    ASSERT_EQ(VO2_voCompress(&e.strm, action), pending);
    for (int other : {VO_RUN, VO_FLUSH, VO_FINISH}) {
      if (other == action) continue;
      EXPECT_EQ(VO2_voCompress(&e.strm, other), VO_SEQUENCE_ERROR) << "switching to " << other;
    }
    e.strm.avail_in = 1;  // input offered differs from what the engine expects
    EXPECT_EQ(VO2_voCompress(&e.strm, action), VO_SEQUENCE_ERROR);
    e.strm.avail_in = 0;
    int r;
    do {
      e.output(out, sizeof out);
      r = VO2_voCompress(&e.strm, action);
    } while (r == pending);
    EXPECT_EQ(r, action == VO_FLUSH ? VO_RUN_OK : VO_STREAM_END);
  }
}

TEST(EncoderEngine, FlushEndsTheBlock) {
  Engine e;
  Bytes out(4096);
  e.output(out.data(), out.size());
  // A flush before any input: only the header's first bytes leave, the last
  // one stays in the bit buffer.
  e.input(nullptr, 0);
  ASSERT_EQ(VO2_voCompress(&e.strm, VO_FLUSH), VO_RUN_OK);
  EXPECT_EQ(out.size() - e.strm.avail_out, 3u);

  const Bytes first = textBytes("hello, hello, hello ");
  e.input(first.data(), first.size());
  ASSERT_EQ(VO2_voCompress(&e.strm, VO_FLUSH), VO_RUN_OK);
  const size_t afterFlush = out.size() - e.strm.avail_out;
  ASSERT_EQ(VO2_voCompress(&e.strm, VO_FLUSH), VO_RUN_OK) << "an empty flush";
  EXPECT_EQ(out.size() - e.strm.avail_out, afterFlush);

  const Bytes second = textBytes("world");
  e.input(second.data(), second.size());
  ASSERT_EQ(VO2_voCompress(&e.strm, VO_FINISH), VO_STREAM_END);
  out.resize(out.size() - e.strm.avail_out);

  const ParsedStream ps = parse(out);
  ASSERT_EQ(ps.blocks.size(), 2u);
  EXPECT_EQ(ps.blocks[0].data, first);
  EXPECT_EQ(ps.blocks[1].data, second);
  // Everything of the first block but the bits of an unfinished word had
  // been delivered when the flush returned.
  const uint64_t end1 = ps.blocks[1].startBit;
  EXPECT_LE(afterFlush * 8, end1);
  EXPECT_LT(end1 - afterFlush * 8, 32u);
}

// Byte-at-a-time input and output give exactly the bytes of one large call,
// also across a block cut with output pending.
TEST(EncoderEngine, OneByteBuffers) {
  const Bytes in = readCorpus("alice29.txt");
  const Bytes whole = compressOnce(in, 1);

  Engine e(1);
  Bytes out;
  uint8_t o = 0;
  size_t pos = 0;
  while (pos < in.size()) {
    e.input(&in[pos], 1);
    e.output(&o, 1);
    ASSERT_EQ(VO2_voCompress(&e.strm, VO_RUN), VO_RUN_OK);
    pos += 1 - e.strm.avail_in;
    if (e.strm.avail_out == 0) out.push_back(o);
  }
  e.input(nullptr, 0);
  int r;
  do {
    e.output(&o, 1);
    r = VO2_voCompress(&e.strm, VO_FINISH);
    if (e.strm.avail_out == 0) out.push_back(o);
  } while (r == VO_FINISH_OK);
  EXPECT_EQ(r, VO_STREAM_END);
  EXPECT_EQ(out, whole);
  EXPECT_EQ(e.strm.total_in_lo32, in.size());
  EXPECT_EQ(e.strm.total_out_lo32, whole.size());
}

TEST(EncoderEngine, TotalsCarryIntoHighHalf) {
  Engine e;
  e.strm.total_in_lo32 = 0xFFFFFFFEu;
  e.strm.total_out_lo32 = 0xFFFFFFFFu;
  const Bytes in = textBytes("abc");
  Bytes out(64);
  e.input(in.data(), in.size());
  e.output(out.data(), out.size());
  ASSERT_EQ(VO2_voCompress(&e.strm, VO_FINISH), VO_STREAM_END);
  EXPECT_EQ(e.strm.total_in_lo32, 1u);
  EXPECT_EQ(e.strm.total_in_hi32, 1u);
  EXPECT_EQ(e.strm.total_out_lo32, out.size() - e.strm.avail_out - 1);
  EXPECT_EQ(e.strm.total_out_hi32, 1u);
}

struct CountingHeap {
  int allocs = 0, frees = 0, failAt = 0;
  static void *alloc(void *opaque, int items, int size) {
    auto *h = static_cast<CountingHeap *>(opaque);
    if (++h->allocs == h->failAt) return nullptr;
    return std::malloc(static_cast<size_t>(items) * static_cast<size_t>(size));
  }
  static void release(void *opaque, void *p) {
    auto *h = static_cast<CountingHeap *>(opaque);
    if (p != nullptr) h->frees++;
    std::free(p);
  }
};

TEST(EncoderEngine, MemoryHooks) {
  for (int failAt = 0; failAt <= 4; failAt++) {
    SCOPED_TRACE("failing allocation " + std::to_string(failAt));
    CountingHeap heap;
    heap.failAt = failAt;
    vo_stream strm{};
    strm.voalloc = CountingHeap::alloc;
    strm.vofree = CountingHeap::release;
    strm.opaque = &heap;
    int marker = 0;
    strm.state = &marker;
    const int r = VO2_voCompressInit(&strm, 1, 0, 0);
    if (failAt == 0) {
      ASSERT_EQ(r, VO_OK);
      EXPECT_EQ(heap.allocs, 4);
      EXPECT_EQ(VO2_voCompressEnd(&strm), VO_OK);
    } else {
      EXPECT_EQ(r, VO_MEM_ERROR);
      EXPECT_EQ(strm.state, &marker) << "state must be left untouched";
    }
    // Once the record is there, all three arrays are asked for before a
    // failure is acted on; everything obtained is returned.
    EXPECT_EQ(heap.allocs, failAt == 1 ? 1 : 4);
    EXPECT_EQ(heap.frees, heap.allocs - (failAt == 0 ? 0 : 1));
  }
}

/* ---------------------------------------------------------------------------
 * The whole corpus
 * ------------------------------------------------------------------------- */

TEST(EncoderCorpus, RoundTripThroughIndependentReader) {
  for (const char *name :
       {"10x10y", "64x", "alice29.txt", "asyoulik.txt", "backward65536", "empty", "fireworks.jpeg",
        "geo.protodata", "html", "html_x_4", "kppkn.gtb", "lcet10.txt", "mapsdatazrh", "monkey",
        "paper-100k.pdf", "plrabn12.txt", "quickfox_repeated", "random_org_10k.bin", "ukkonooa",
        "urls.10K", "x", "xyzzy", "zeros", "zerosukkanooa"}) {
    SCOPED_TRACE(name);
    const Bytes in = readCorpus(name);
    const Bytes z = compressOnce(in, 9);
    EXPECT_LE(z.size(), roomFor(in.size()));
    const ParsedStream ps = parse(z);
    EXPECT_EQ(ps.data, in);
    EXPECT_TRUE(ps.paddingZero);
  }
}

// Compressed sizes and CRCs of a few files, recorded once the encoder agreed
// with the selection model above.  The format leaves the encoder no freedom,
// so a change here means the encoder no longer writes the defined output.
TEST(EncoderCorpus, OutputIsStable) {
  struct Case {
    const char *name;
    int level;
    size_t size;
    uint32_t crc;
  };
  for (const Case &c : std::vector<Case>{
           {"alice29.txt", 9, 43202, 0xb6497063},
           {"fireworks.jpeg", 9, 123118, 0x02fbffb1},
           {"zerosukkanooa", 1, 113, 0x0442dc72},
       }) {
    SCOPED_TRACE(c.name);
    const Bytes z = compressOnce(readCorpus(c.name), c.level);
    EXPECT_EQ(z.size(), c.size);
    EXPECT_EQ(vo2test::crcOf(z), c.crc);
  }
}

}  // namespace
