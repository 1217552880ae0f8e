// The block decoder and the decompression engine on valid streams: streams
// of the library's encoder (corpus and generated inputs, every level, both
// layouts, any split of input and output into calls) and streams that only
// the test-side builder writes (2 to 6 tables for any alphabet, codes up to
// 20 bits, randomised blocks, full blocks, streams back to back).  Then the
// engine's calling conventions, counters, verbose texts and memory.
#include "decoder.h"

#include "decode_driver.h"
#include "stream_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using vo2test::decode;
using vo2test::Decoded;
using vo2test::Feed;
using vo2test::kNeedsInput;
namespace build = vo2test::build;
using Bytes = std::vector<uint8_t>;

Bytes readFile(const std::filesystem::path &p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::vector<std::filesystem::path> corpusFiles() {
  std::vector<std::filesystem::path> files;
  for (const auto &e : std::filesystem::directory_iterator(VO2_CORPUS_DIR))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

Bytes compressWithLibrary(const Bytes &data, int level) {
  vo_stream s;
  std::memset(&s, 0, sizeof(s));
  EXPECT_EQ(VO2_voCompressInit(&s, level, 0, 0), VO_OK);
  Bytes out;
  std::vector<char> buf(1 << 16);
  s.next_in = const_cast<char *>(reinterpret_cast<const char *>(data.data()));
  s.avail_in = static_cast<unsigned>(data.size());
  for (;;) {
    s.next_out = buf.data();
    s.avail_out = static_cast<unsigned>(buf.size());
    const int r = VO2_voCompress(&s, VO_FINISH);
    out.insert(out.end(), buf.data(), s.next_out);
    if (r == VO_STREAM_END) break;
    if (r != VO_FINISH_OK) {
      ADD_FAILURE() << "compression failed: " << r;
      break;
    }
  }
  VO2_voCompressEnd(&s);
  return out;
}

Bytes randomBytes(size_t n, uint32_t seed, int values = 256) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto &x : b) x = static_cast<uint8_t>(rng() % static_cast<uint32_t>(values));
  return b;
}

// Random bytes in which no byte equals its predecessor, so the first
// run-length stage leaves them unchanged.
Bytes runFreeBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (size_t i = 0; i < n; i++) {
    do b[i] = static_cast<uint8_t>(rng());
    while (i > 0 && b[i] == b[i - 1]);
  }
  return b;
}

// Random run-length-coded block over the first `values` byte values, fixed
// up so that it does not end right after four equal bytes.
Bytes randomRleBlock(size_t n, uint32_t seed, int values) {
  Bytes b = randomBytes(n, seed, values);
  bool ok = false;
  build::rle1Decode(b, &ok);
  if (!ok) b.push_back(0);
  return b;
}

// Text with runs of every length from 1 to 300 between words.
Bytes runsAndText(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  const std::string words[] = {"alpha ", "beta ", "gamma ", "delta ", "\n"};
  Bytes b;
  while (b.size() < n) {
    const auto &w = words[rng() % 5];
    b.insert(b.end(), w.begin(), w.end());
    b.insert(b.end(), 1 + rng() % 300, static_cast<uint8_t>('a' + rng() % 26));
  }
  b.resize(n);
  return b;
}

Feed oneBytePerCall() {
  Feed f;
  f.inChunk = 1;
  f.outChunk = 1;
  return f;
}

Feed randomSplits(uint32_t seed) {
  Feed f;
  auto rng = std::make_shared<std::mt19937>(seed);
  f.next = [rng]() {
    return std::make_pair(static_cast<size_t>((*rng)() % 3000), static_cast<size_t>(1 + (*rng)() % 7000));
  };
  return f;
}

void expectDecodes(const Bytes &stream, const Bytes &expected, int small, const Feed &feed,
                   const std::string &what) {
  const Decoded d = decode(stream, small, feed);
  EXPECT_EQ(d.ret, VO_STREAM_END) << what << " small=" << small;
  EXPECT_TRUE(d.out == expected) << what << " small=" << small << ": " << d.out.size()
                                 << " bytes out, expected " << expected.size();
  EXPECT_EQ(d.consumed, stream.size()) << what;
  EXPECT_EQ(d.totalIn, stream.size()) << what;
  EXPECT_EQ(d.totalOut, expected.size()) << what;
}

// ----- streams of the library's encoder ---------------------------------------

class CorpusRoundTrip : public ::testing::TestWithParam<int> {};

TEST_P(CorpusRoundTrip, EveryFileInBothLayouts) {
  const int level = GetParam();
  const auto files = corpusFiles();
  ASSERT_FALSE(files.empty());
  for (const auto &f : files) {
    const Bytes data = readFile(f);
    const Bytes stream = compressWithLibrary(data, level);
    for (int small = 0; small <= 1; small++)
      expectDecodes(stream, data, small, Feed(), f.filename().string());
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, CorpusRoundTrip, ::testing::Values(1, 5, 9));

// Every split into calls gives the same bytes and result.
TEST(DecoderSplits, OneBytePerCallAndRandomSplitsMatchOneCall) {
  for (const char *name : {"alice29.txt", "fireworks.jpeg", "zerosukkanooa", "backward65536",
                           "10x10y", "x", "empty"}) {
    const Bytes data = readFile(std::filesystem::path(VO2_CORPUS_DIR) / name);
    const Bytes stream = compressWithLibrary(data, 9);
    for (int small = 0; small <= 1; small++) {
      expectDecodes(stream, data, small, oneBytePerCall(), std::string(name) + " byte per call");
      expectDecodes(stream, data, small, randomSplits(7 + small),
                    std::string(name) + " random splits");
    }
  }
}

struct Generated {
  std::string name;
  Bytes data;
};

std::vector<Generated> generatedInputs() {
  std::vector<Generated> g;
  g.push_back({"empty", {}});
  for (int v : {0, int{'a'}, 255}) g.push_back({"one byte " + std::to_string(v), Bytes(1, static_cast<uint8_t>(v))});
  for (size_t r : {2, 3, 4, 5, 8, 254, 255, 256, 259, 260, 1000, 70000})
    g.push_back({"run of " + std::to_string(r), Bytes(r, 'q')});
  Bytes all;
  for (int rep = 0; rep < 3; rep++)
    for (int v = 0; v < 256; v++) all.push_back(static_cast<uint8_t>(v));
  g.push_back({"all 256 values", all});
  g.push_back({"random", randomBytes(250000, 11)});
  g.push_back({"runs and text", runsAndText(300000, 12)});
  return g;
}

class GeneratedRoundTrip : public ::testing::TestWithParam<int> {};

TEST_P(GeneratedRoundTrip, WholeBuffersAndSmallSplits) {
  const int level = GetParam();
  for (const auto &g : generatedInputs()) {
    const Bytes stream = compressWithLibrary(g.data, level);
    for (int small = 0; small <= 1; small++) {
      expectDecodes(stream, g.data, small, Feed(), g.name);
      if (g.data.size() <= 5000) expectDecodes(stream, g.data, small, oneBytePerCall(), g.name);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, GeneratedRoundTrip, ::testing::Values(1, 5, 9));

// The encoder cuts blocks at 100000 x level - 19 run-length-coded bytes.
TEST(DecoderBlockBoundaries, SizesAroundTheEncodersBlockLimit) {
  const size_t limit = 100000 - 19;
  for (size_t n : {limit - 1, limit, limit + 1, 2 * limit, 2 * limit + 1}) {
    const Bytes data = runFreeBytes(n, static_cast<uint32_t>(n));
    const Bytes stream = compressWithLibrary(data, 1);
    for (int small = 0; small <= 1; small++) {
      expectDecodes(stream, data, small, Feed(), "size " + std::to_string(n));
      expectDecodes(stream, data, small, randomSplits(static_cast<uint32_t>(n)),
                    "size " + std::to_string(n) + " split");
    }
  }
}

// ----- streams only the test-side builder writes ---------------------------------

TEST(DecoderFormat, AnyTableCountCodeLengthsAndSelectorsForAnyAlphabet) {
  // The deep code profile really reaches the decoder's longest length.
  std::vector<int> order(258);
  for (int k = 0; k < 258; k++) order[k] = k;
  const auto deep = build::deepLengths(258, order);
  ASSERT_EQ(*std::max_element(deep.begin(), deep.end()), 20);

  const std::vector<std::pair<std::string, Bytes>> blocks = {
      {"one value", Bytes(5000, 0)},  // four zeros and a count of 0, repeated
      {"two values", randomRleBlock(3000, 1, 2)},
      {"37 values", randomRleBlock(3000, 2, 37)},
      {"256 values", randomRleBlock(3000, 3, 256)},
  };
  for (const auto &blk : blocks) {
    const Bytes expected = build::rle1Decode(blk.second);
    for (int nGroups = MIN_TABLES; nGroups <= MAX_TABLES; nGroups++) {
      for (auto lengths : {build::Lengths::Flat, build::Lengths::Huffman, build::Lengths::Deep,
                           build::Lengths::Sparse}) {
        for (auto selectors : {build::Selectors::Cycle, build::Selectors::Random}) {
          build::BlockOptions opt;
          opt.nGroups = nGroups;
          opt.lengths = lengths;
          opt.selectors = selectors;
          const Bytes stream = build::streamFromRleBlocks(1, {blk.second}, opt);
          const std::string what = blk.first + ", " + std::to_string(nGroups) + " tables, lengths " +
                                   std::to_string(static_cast<int>(lengths)) + ", selectors " +
                                   std::to_string(static_cast<int>(selectors));
          for (int small = 0; small <= 1; small++) expectDecodes(stream, expected, small, Feed(), what);
        }
      }
    }
  }

  build::BlockOptions opt;
  opt.nGroups = 6;
  opt.lengths = build::Lengths::Deep;
  opt.selectors = build::Selectors::Random;
  const Bytes stream = build::streamFromRleBlocks(1, {blocks[3].second}, opt);
  for (int small = 0; small <= 1; small++)
    expectDecodes(stream, build::rle1Decode(blocks[3].second), small, oneBytePerCall(),
                  "deep codes, byte per call");
}

// Random bytes move entries from far positions almost every time, so the
// 16 x 16 list is packed back many times; the builder uses a flat list.
TEST(DecoderFormat, MoveToFrontPackingMatchesAPlainList) {
  const Bytes rle = randomRleBlock(20000, 5, 256);
  const auto bwt = build::bwtForward(rle);
  const auto syms = build::mtfSymbols(bwt.last, build::usedValues(rle));
  const auto farMoves = std::count_if(syms.begin(), syms.end(), [](int s) { return s - 1 >= 16; });
  ASSERT_GT(farMoves, 3 * 3840);

  build::BlockOptions opt;
  opt.lengths = build::Lengths::Huffman;
  const Bytes stream = build::streamFromRleBlocks(1, {rle}, opt);
  for (int small = 0; small <= 1; small++)
    expectDecodes(stream, build::rle1Decode(rle), small, Feed(), "far moves");
}

TEST(DecoderFormat, RandomisedBlocksInBothLayouts) {
  build::BlockOptions opt;
  opt.randomise = true;
  opt.rNums = VO2_rNums;
  const std::vector<std::pair<std::string, Bytes>> inputs = {
      {"one byte", Bytes(1, 'r')},
      {"runs and text", runsAndText(250000, 21)},  // three blocks at level 1
      {"random", randomBytes(120000, 22)},
  };
  for (const auto &in : inputs) {
    const Bytes stream = build::streamFromData(in.second, 1, opt);
    for (int small = 0; small <= 1; small++) {
      expectDecodes(stream, in.second, small, Feed(), "randomised " + in.first);
      expectDecodes(stream, in.second, small, randomSplits(31), "randomised split " + in.first);
    }
  }

  // The flag matters: the same sorted bytes without it fail the block CRC.
  const Bytes rle = build::rle1Encode(runsAndText(50000, 23));
  build::RawBlock blk = build::blockFromRle(rle, opt);
  blk.randomised = false;
  vo2test::BitWriter bw;
  build::writeHeader(bw, 1);
  build::writeBlock(bw, blk);
  build::writeTrailer(bw, blk.crc);
  for (int small = 0; small <= 1; small++) EXPECT_EQ(decode(bw.bytes(), small).ret, VO_DATA_ERROR);
}

TEST(DecoderFormat, BlockOfExactlyTheLevelsCapacity) {
  // Level 1: 100000 run-free bytes in one block.
  const Bytes full = runFreeBytes(100000, 41);
  const Bytes stream1 = build::streamFromRleBlocks(1, {full});
  for (int small = 0; small <= 1; small++) expectDecodes(stream1, full, small, Feed(), "level 1 full");

  // Level 9: 900000 zeros in the block (four zeros and a count of 0, repeated).
  const Bytes zeros(900000, 0);
  const Bytes stream9 = build::streamFromRleBlocks(9, {zeros});
  for (int small = 0; small <= 1; small++)
    expectDecodes(stream9, Bytes(720000, 0), small, Feed(), "level 9 full");
}

TEST(DecoderFormat, StreamsBackToBackStopAtTheFirstTrailer) {
  const Bytes first = runsAndText(30000, 51);
  const Bytes second = randomBytes(20000, 52);
  const Bytes a = compressWithLibrary(first, 9);
  const Bytes b = compressWithLibrary(second, 3);
  const Bytes garbage = {0x42, 0x00, 0xff};
  Bytes all = a;
  all.insert(all.end(), b.begin(), b.end());
  all.insert(all.end(), garbage.begin(), garbage.end());

  for (int small = 0; small <= 1; small++) {
    const Decoded d1 = decode(all, small);
    EXPECT_EQ(d1.ret, VO_STREAM_END);
    EXPECT_TRUE(d1.out == first);
    EXPECT_EQ(d1.consumed, a.size());
    EXPECT_EQ(d1.totalIn, a.size());
    EXPECT_EQ(d1.availIn, b.size() + garbage.size());

    const Decoded d2 = decode(Bytes(all.begin() + static_cast<long>(a.size()), all.end()), small);
    EXPECT_EQ(d2.ret, VO_STREAM_END);
    EXPECT_TRUE(d2.out == second);
    EXPECT_EQ(d2.availIn, garbage.size());
  }
}

TEST(DecoderFormat, StreamWithoutBlocks) {
  const Bytes stream = {0x56, 0x4F, 0x68, 0x39, 0x17, 0x72, 0x45, 0x38, 0x50, 0x90, 0, 0, 0, 0};
  for (int small = 0; small <= 1; small++) {
    expectDecodes(stream, {}, small, Feed(), "no blocks");
    expectDecodes(stream, {}, small, oneBytePerCall(), "no blocks, byte per call");
  }
}

TEST(DecoderFormat, FourEqualBytesAndTheirCount) {
  const std::vector<std::pair<Bytes, size_t>> cases = {
      {{'k', 'k', 'k', 'k', 0}, 4},
      {{'k', 'k', 'k', 'k', 255}, 259},
      {{'k', 'k', 'k', 'k', 255, 'm', 'k', 'k', 'k'}, 263},
      {{'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 3, 'k'}, 116},  // the fifth k is a count
  };
  for (const auto &c : cases) {
    const Bytes expected = build::rle1Decode(c.first);
    ASSERT_EQ(expected.size(), c.second);
    const Bytes stream = build::streamFromRleBlocks(1, {c.first});
    for (int small = 0; small <= 1; small++) {
      expectDecodes(stream, expected, small, Feed(), "count");
      expectDecodes(stream, expected, small, oneBytePerCall(), "count, byte per call");
    }
  }
}

// A zero run's digits, least significant first: A 1, B 2, AA 3, BA 4, AB 5,
// BB 6.  The block is "b" then the run of "a"s: the transform of a^r b.
TEST(DecoderFormat, ZeroRunDigits) {
  using build::kRunA;
  using build::kRunB;
  const std::vector<std::pair<std::vector<int>, int>> cases = {
      {{kRunA}, 1}, {{kRunB}, 2}, {{kRunA, kRunA}, 3}, {{kRunB, kRunA}, 4}, {{kRunA, kRunB}, 5}, {{kRunB, kRunB}, 6},
  };
  for (const auto &c : cases) {
    const int r = c.second + 1;  // the list move puts one "a" before the run
    Bytes last = {'b'};
    last.insert(last.end(), static_cast<size_t>(r), 'a');
    const Bytes expected = build::rle1Decode(build::bwtInverse(last, 0));

    build::RawBlock blk;
    blk.inUse['a'] = blk.inUse['b'] = true;
    blk.origPtr = 0;
    blk.crc = build::crcOf(expected);
    blk.symbols = {2, 2};  // "b" from place 1, then "a" from place 1
    blk.symbols.insert(blk.symbols.end(), c.first.begin(), c.first.end());
    blk.symbols.push_back(3);  // EOB
    blk.selectors = {0};
    blk.lens = {build::flatLengths(4), build::flatLengths(4)};
    vo2test::BitWriter bw;
    build::writeHeader(bw, 1);
    build::writeBlock(bw, blk);
    build::writeTrailer(bw, blk.crc);
    for (int small = 0; small <= 1; small++)
      expectDecodes(bw.bytes(), expected, small, Feed(), "run of " + std::to_string(c.second));
  }
}

// ----- the engine's conventions ----------------------------------------------------

TEST(DecoderEngine, SetUpRejectsBadArguments) {
  vo_stream s;
  std::memset(&s, 0, sizeof(s));
  EXPECT_EQ(VO2_voDecompressInit(nullptr, 0, 0), VO_PARAM_ERROR);
  EXPECT_EQ(VO2_voDecompressInit(&s, 0, 2), VO_PARAM_ERROR);
  EXPECT_EQ(VO2_voDecompressInit(&s, 0, -1), VO_PARAM_ERROR);
  EXPECT_EQ(VO2_voDecompressInit(&s, -1, 0), VO_PARAM_ERROR);
  EXPECT_EQ(VO2_voDecompressInit(&s, 5, 1), VO_PARAM_ERROR);
  EXPECT_EQ(s.state, nullptr);
  EXPECT_EQ(VO2_voDecompressInit(&s, 4, 1), VO_OK);
  EXPECT_EQ(VO2_voDecompressEnd(&s), VO_OK);
}

TEST(DecoderEngine, CallsOnMissingOrForeignRecords) {
  vo_stream s;
  std::memset(&s, 0, sizeof(s));
  EXPECT_EQ(VO2_voDecompress(nullptr), VO_PARAM_ERROR);
  EXPECT_EQ(VO2_voDecompressEnd(nullptr), VO_PARAM_ERROR);
  EXPECT_EQ(VO2_voDecompress(&s), VO_PARAM_ERROR);
  EXPECT_EQ(VO2_voDecompressEnd(&s), VO_PARAM_ERROR);

  ASSERT_EQ(VO2_voDecompressInit(&s, 0, 0), VO_OK);
  vo_stream copy = s;  // the record points back to s, not to the copy
  EXPECT_EQ(VO2_voDecompress(&copy), VO_PARAM_ERROR);
  EXPECT_EQ(VO2_voDecompressEnd(&copy), VO_PARAM_ERROR);
  EXPECT_EQ(VO2_voDecompressEnd(&s), VO_OK);
  EXPECT_EQ(VO2_voDecompressEnd(&s), VO_PARAM_ERROR);
}

TEST(DecoderEngine, NoInputTakesNothingAndAfterTheEndComesASequenceError) {
  const Bytes stream = compressWithLibrary(Bytes(1000, 'z'), 9);
  Bytes out(2000);
  vo_stream s;
  std::memset(&s, 0, sizeof(s));
  ASSERT_EQ(VO2_voDecompressInit(&s, 0, 0), VO_OK);
  s.next_in = const_cast<char *>(reinterpret_cast<const char *>(stream.data()));
  s.avail_in = 0;
  s.next_out = reinterpret_cast<char *>(out.data());
  s.avail_out = static_cast<unsigned>(out.size());
  EXPECT_EQ(VO2_voDecompress(&s), VO_OK);
  EXPECT_EQ(s.next_in, reinterpret_cast<const char *>(stream.data()));
  EXPECT_EQ(s.total_in_lo32, 0u);
  EXPECT_EQ(static_cast<DState *>(s.state)->state, DS_SIG_1);

  s.avail_in = static_cast<unsigned>(stream.size());
  EXPECT_EQ(VO2_voDecompress(&s), VO_STREAM_END);
  EXPECT_EQ(s.total_out_lo32, 1000u);
  EXPECT_EQ(VO2_voDecompress(&s), VO_SEQUENCE_ERROR);
  EXPECT_EQ(VO2_voDecompress(&s), VO_SEQUENCE_ERROR);
  EXPECT_EQ(VO2_voDecompressEnd(&s), VO_OK);
}

// The 64-bit totals carry into the high word, both where the output is
// counted once per call (fast layout) and per byte (small layout,
// randomised blocks), and for the input.
TEST(DecoderEngine, TotalsCarryAcrossTwoToThe32) {
  const Bytes data = runsAndText(5000, 61);
  const Bytes plain = compressWithLibrary(data, 9);
  build::BlockOptions ropt;
  ropt.randomise = true;
  ropt.rNums = VO2_rNums;
  const Bytes randomised = build::streamFromData(data, 9, ropt);

  for (const Bytes *stream : {&plain, &randomised}) {
    for (int small = 0; small <= 1; small++) {
      for (bool byteByByte : {false, true}) {
        Feed f = byteByByte ? oneBytePerCall() : Feed();
        f.afterInit = [](vo_stream &s) {
          s.total_out_lo32 = 0xFFFFFFFFu - 99;
          s.total_in_lo32 = 0xFFFFFFFFu - 9;
        };
        const Decoded d = decode(*stream, small, f);
        ASSERT_EQ(d.ret, VO_STREAM_END);
        EXPECT_TRUE(d.out == data);
        EXPECT_EQ(d.totalOut, 0xFFFFFFFFull - 99 + data.size());
        EXPECT_EQ(d.totalIn, 0xFFFFFFFFull - 9 + stream->size());
      }
    }
  }
}

TEST(DecoderEngine, VerboseTexts) {
  const Bytes b1 = build::rle1Encode(runsAndText(3000, 71));
  const Bytes b2 = build::rle1Encode(randomBytes(2000, 72));
  const uint32_t c1 = build::crcOf(build::rle1Decode(b1));
  const uint32_t c2 = build::crcOf(build::rle1Decode(b2));
  const Bytes stream = build::streamFromRleBlocks(1, {b1, b2});
  char text[400];

  Feed f2;
  f2.verbosity = 2;
  testing::internal::CaptureStderr();
  EXPECT_EQ(decode(stream, 0, f2).ret, VO_STREAM_END);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "\n    [1: huff+mtf rt+rld]\n    [2: huff+mtf rt+rld]");

  Feed f3;
  f3.verbosity = 3;
  testing::internal::CaptureStderr();
  EXPECT_EQ(decode(stream, 1, f3).ret, VO_STREAM_END);
  const uint32_t combined = build::combine(build::combine(0, c1), c2);
  std::snprintf(text, sizeof(text),
                "\n    [1: huff+mtf rt+rld {0x%08x, 0x%08x}]\n    [2: huff+mtf rt+rld {0x%08x, "
                "0x%08x}]\n    combined CRCs: stored = 0x%08x, computed = 0x%08x",
                c1, c1, c2, c2, combined, combined);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), text);

  testing::internal::CaptureStderr();
  EXPECT_EQ(decode(stream, 0).ret, VO_STREAM_END);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Memory hooks that log every allocation and can refuse the n-th one.
struct AllocLog {
  std::vector<int> sizes;
  std::map<void *, int> live;
  int failAt = -1;  // 0-based index of the call to refuse
  int frees = 0;
};

void *logAlloc(void *opaque, int items, int size) {
  auto *log = static_cast<AllocLog *>(opaque);
  const int index = static_cast<int>(log->sizes.size());
  log->sizes.push_back(items * size);
  if (index == log->failAt) return nullptr;
  void *p = std::malloc(static_cast<size_t>(items) * static_cast<size_t>(size));
  log->live[p] = items * size;
  return p;
}

void logFree(void *opaque, void *p) {
  auto *log = static_cast<AllocLog *>(opaque);
  log->frees++;
  EXPECT_EQ(log->live.erase(p), 1u) << "freed a block that was not allocated";
  std::free(p);
}

int runWithLog(AllocLog &log, const Bytes &stream, int small) {
  vo_stream s;
  std::memset(&s, 0, sizeof(s));
  s.voalloc = logAlloc;
  s.vofree = logFree;
  s.opaque = &log;
  const int init = VO2_voDecompressInit(&s, 0, small);
  if (init != VO_OK) return init;
  Bytes out(64u << 10);
  s.next_in = const_cast<char *>(reinterpret_cast<const char *>(stream.data()));
  s.avail_in = static_cast<unsigned>(stream.size());
  int r;
  do {
    s.next_out = reinterpret_cast<char *>(out.data());
    s.avail_out = static_cast<unsigned>(out.size());
    r = VO2_voDecompress(&s);
  } while (r == VO_OK && s.avail_out == 0);
  EXPECT_EQ(VO2_voDecompressEnd(&s), VO_OK);
  return r;
}

TEST(DecoderEngine, AllocatesOnceForTheHeadersLevelAndReleasesEverything) {
  const Bytes data = runsAndText(300000, 81);
  const int record = static_cast<int>(sizeof(DState));
  for (int level : {1, 9}) {
    const Bytes stream = compressWithLibrary(data, level);
    const int n = 100000 * level;

    AllocLog fast;
    EXPECT_EQ(runWithLog(fast, stream, 0), VO_STREAM_END);
    EXPECT_EQ(fast.sizes, (std::vector<int>{record, 4 * n, vo_chain_pool_size(n)}));
    EXPECT_TRUE(fast.live.empty());

    AllocLog small;
    EXPECT_EQ(runWithLog(small, stream, 1), VO_STREAM_END);
    EXPECT_EQ(small.sizes,
              (std::vector<int>{record, 2 * n, (n + 1) / 2,
                                vo_small_checks_size(n) * static_cast<int>(sizeof(SmallCheck)),
                                vo_small_window_size(n)}));
    EXPECT_TRUE(small.live.empty());
  }

  // Refusals: the record at set-up, then each block array at the header.
  const Bytes stream = compressWithLibrary(data, 2);
  for (int small = 0; small <= 1; small++) {
    for (int failAt = 0; failAt <= (small ? 4 : 2); failAt++) {
      AllocLog log;
      log.failAt = failAt;
      EXPECT_EQ(runWithLog(log, stream, small), VO_MEM_ERROR) << "small " << small << " refusal " << failAt;
      EXPECT_TRUE(log.live.empty()) << "small " << small << " refusal " << failAt;
    }
  }
}

TEST(DecoderEngine, IndexIntoFFindsTheByteOfEveryPosition) {
  // Counts with empty ranges at the start, in the middle and at the end.
  std::vector<int> counts(256, 0);
  counts[3] = 5;
  counts[4] = 1;
  counts[100] = 7;
  counts[254] = 2;
  Int32 cftab[257];
  cftab[0] = 0;
  for (int b = 0; b < 256; b++) cftab[b + 1] = cftab[b] + counts[b];
  for (Int32 x = 0; x < cftab[256]; x++) {
    const Int32 b = VO2_indexIntoF(x, cftab);
    EXPECT_LE(cftab[b], x);
    EXPECT_LT(x, cftab[b + 1]);
  }
  Int32 single[257];
  for (int b = 0; b <= 256; b++) single[b] = b == 256 ? 1 : 0;
  EXPECT_EQ(VO2_indexIntoF(0, single), 255);
}

// The steps a reader that decodes blocks apart uses: a decoder readied for a
// level without the stream header and set at a block marker at any bit
// decodes the stream; an output position taken part-way through a block and
// put back after the stream's end gives the rest of the block again, in both
// layouts.  An output-stage variable missing from DOutputPos shows here.
TEST(DecoderParallelSteps, SetAtAMarkerAndOutputPositionPutBack) {
  const Bytes data = runsAndText(250000, 11);
  const Bytes z = compressWithLibrary(data, 3);
  for (int small : {0, 1}) {
    for (int lead : {0, 3, 7}) {
      SCOPED_TRACE("small " + std::to_string(small) + ", lead bits " + std::to_string(lead));
      /* The stream from its first block on, behind lead one bits. */
      Bytes in((lead + 8 * (z.size() - 4) + 7) / 8, 0);
      for (size_t b = 0; b < 8 * in.size(); b++) {
        const size_t from = b < static_cast<size_t>(lead) ? SIZE_MAX : 32 + b - lead;
        const int bit = from == SIZE_MAX ? 1 : from < 8 * z.size() ? (z[from / 8] >> (7 - from % 8)) & 1 : 0;
        in[b / 8] = static_cast<uint8_t>(in[b / 8] | (bit << (7 - b % 8)));
      }
      vo_stream strm;
      std::memset(&strm, 0, sizeof(strm));
      ASSERT_EQ(VO2_voDecompressInit(&strm, 0, small), VO_OK);
      DState *ds = static_cast<DState *>(strm.state);
      ASSERT_EQ(vo_decoder_prepare(ds, 3), VO_OK);
      size_t at = 0;
      if (lead > 0) vo_decoder_resume_at(ds, in[at++], 8 - lead, 0, 0);
      strm.next_in = reinterpret_cast<char *>(in.data() + at);
      strm.avail_in = static_cast<unsigned>(in.size() - at);

      Bytes out(data.size());
      constexpr size_t kFirst = 1000;
      strm.next_out = reinterpret_cast<char *>(out.data());
      strm.avail_out = kFirst;
      ASSERT_EQ(VO2_voDecompress(&strm), VO_OK);
      ASSERT_EQ(ds->state, DS_OUTPUT);
      const DOutputPos pos = vo_output_pos(ds);
      strm.avail_out = static_cast<unsigned>(data.size() - kFirst);
      EXPECT_EQ(VO2_voDecompress(&strm), VO_STREAM_END);
      EXPECT_TRUE(out == data);

      vo_set_output_pos(ds, pos);
      Bytes again(data.size() - kFirst);
      strm.next_out = reinterpret_cast<char *>(again.data());
      strm.avail_out = static_cast<unsigned>(again.size());
      strm.avail_in = 0;
      EXPECT_EQ(VO2_voDecompress(&strm), VO_OK);
      EXPECT_EQ(strm.avail_out, 0u);
      EXPECT_TRUE(std::equal(again.begin(), again.end(), data.begin() + kFirst));
      VO2_voDecompressEnd(&strm);
    }
  }
}

}  // namespace
