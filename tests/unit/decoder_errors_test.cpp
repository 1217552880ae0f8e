// The decoder and the engine on damaged and hostile streams: every failure
// condition answered with its code, the same code after the same input
// whatever the split into calls, in both layouts; truncation anywhere asks for more input; random
// damage never crashes and never passes wrong bytes off as a good stream.
// Input and output sit right before unreadable pages (decode_driver.h).
#include "decoder.h"

#include "decode_driver.h"
#include "stream_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <tuple>
#include <random>
#include <string>
#include <vector>

namespace {

using vo2test::BitWriter;
using vo2test::decode;
using vo2test::Decoded;
using vo2test::Feed;
using vo2test::kNeedsInput;
namespace build = vo2test::build;
using Bytes = std::vector<uint8_t>;

Bytes text(size_t n) {
  const std::string words = "the quick brown fox jumps over the lazy dog; ";
  Bytes b;
  while (b.size() < n) b.insert(b.end(), words.begin(), words.end());
  b.resize(n);
  return b;
}

build::RawBlock baseBlock() { return build::blockFromRle(build::rle1Encode(text(2000)), {}); }

Bytes streamOf(const build::RawBlock &blk, int level = 1) {
  BitWriter bw;
  build::writeHeader(bw, level);
  build::writeBlock(bw, blk);
  build::writeTrailer(bw, blk.crc);
  return bw.bytes();
}

// A block over the single byte value 'a' (alphabet RUN_A, RUN_B, EOB), every
// code two bits long: RUN_A 00, RUN_B 01, EOB 10; 11 starts no code.
build::RawBlock oneValueBlock() {
  build::RawBlock blk;
  blk.inUse['a'] = true;
  blk.selectors = {0};
  blk.lens = {build::flatLengths(3), build::flatLengths(3)};
  return blk;
}

// Pads with 1 bits to a byte boundary: in oneValueBlock's code that is the
// start of an unfinished code, so the decoder waits for more.
void padWithOnes(BitWriter &bw) {
  while (bw.bitCount() % 8 != 0) bw.putBit(1);
}

struct Case {
  std::string name;
  Bytes stream;
  int expect;
};

std::vector<Case> cases() {
  std::vector<Case> c;
  const Bytes good = streamOf(baseBlock());
  auto mutated = [&](size_t at, uint8_t value) {
    Bytes s = good;
    s[at] = value;
    return s;
  };

  // Stream header.
  c.push_back({"first signature byte", mutated(0, 'B'), VO_DATA_ERROR_MAGIC});
  c.push_back({"second signature byte", mutated(1, 'Z'), VO_DATA_ERROR_MAGIC});
  c.push_back({"third signature byte", mutated(2, 'H'), VO_DATA_ERROR_MAGIC});
  c.push_back({"level '0'", mutated(3, '0'), VO_DATA_ERROR_MAGIC});
  c.push_back({"level ':'", mutated(3, ':'), VO_DATA_ERROR_MAGIC});

  // Block header.
  c.push_back({"first marker byte 0x32", mutated(4, 0x32), VO_DATA_ERROR});
  for (size_t k = 1; k < 6; k++)
    c.push_back({"block marker byte " + std::to_string(k + 1), mutated(4 + k, good[4 + k] ^ 0x10),
                 VO_DATA_ERROR});
  for (uint32_t extra : {10u, 11u}) {
    // Cut right after the origin pointer: the first passes the header check
    // and waits for the map, the second fails at once.
    build::RawBlock blk = baseBlock();
    blk.origPtr = 100000 + extra;
    Bytes s = streamOf(blk);
    s.resize(18);
    c.push_back({"origin pointer 100000 + " + std::to_string(extra), s,
                 extra == 10 ? kNeedsInput : VO_DATA_ERROR});
  }

  // Byte-usage map.  The stream ends after the map with the bits 0101111: a
  // decoder that went on would read a table count of 2 and then wait for
  // the selector count.
  for (bool oneRange : {false, true}) {
    BitWriter bw;
    build::writeHeader(bw, 1);
    for (uint8_t b : {0x31, 0x41, 0x59, 0x26, 0x53, 0x59}) bw.putByte(b);
    bw.putU32(0);
    bw.put(25, 0);  // randomised flag, origin pointer
    bw.put(16, oneRange ? 0x0100 : 0);
    if (oneRange) bw.put(16, 0);
    EXPECT_EQ(bw.bitCount() % 8, 1u);
    bw.put(7, 0x2F);
    c.push_back({oneRange ? "a range without values" : "no range in use", bw.bytes(), VO_DATA_ERROR});
  }

  // Tables and selectors.
  for (int nGroups : {0, 1, 7}) {
    build::RawBlock blk = baseBlock();
    blk.nGroups = nGroups;
    blk.writeSelectors = [](BitWriter &) {};
    c.push_back({"table count " + std::to_string(nGroups), streamOf(blk), VO_DATA_ERROR});
  }
  {
    build::RawBlock blk = baseBlock();
    blk.nSelectorsField = 0;
    c.push_back({"selector count 0", streamOf(blk), VO_DATA_ERROR});
  }
  for (int nGroups : {2, 6}) {
    build::RawBlock blk = baseBlock();
    blk.nGroups = nGroups;
    blk.writeSelectors = [nGroups](BitWriter &bw) {
      bw.put(15, 1);
      for (int k = 0; k < nGroups; k++) bw.putBit(1);
      bw.putBit(0);
    };
    c.push_back({"selector reaching table count " + std::to_string(nGroups), streamOf(blk),
                 VO_DATA_ERROR});
  }

  // Code lengths.  The stream ends right after the length bits (and zero
  // padding), so a decoder that let a bad length pass would wait for more.
  const std::vector<std::tuple<std::string, std::function<void(BitWriter &)>, int>> lengths = {
      {"start length 0", [](BitWriter &bw) { bw.put(5, 0); }, VO_DATA_ERROR},
      {"start length 21", [](BitWriter &bw) { bw.put(5, 21); }, VO_DATA_ERROR},
      {"start length 20", [](BitWriter &bw) { bw.put(5, 20); }, kNeedsInput},
      {"length 20 up to 21 and back",
       [](BitWriter &bw) {
         bw.put(5, 20);
         bw.put(2, 2);
         bw.put(2, 3);
       },
       VO_DATA_ERROR},
      {"length 1 down to 0",
       [](BitWriter &bw) {
         bw.put(5, 1);
         bw.put(2, 3);
       },
       VO_DATA_ERROR},
  };
  for (const auto &l : lengths) {
    build::RawBlock blk = baseBlock();
    blk.writeLengths = std::get<1>(l);
    blk.writeSymbols = [](BitWriter &) {};
    BitWriter bw;
    build::writeHeader(bw, 1);
    build::writeBlock(bw, blk);
    c.push_back({std::get<0>(l), bw.bytes(), std::get<2>(l)});
  }

  // Symbols.
  {
    build::RawBlock blk = baseBlock();
    EXPECT_GT(blk.symbols.size(), 50u);
    blk.nSelectorsField = 1;
    c.push_back({"group beyond the selectors", streamOf(blk), VO_DATA_ERROR});
  }
  {
    // 21 1 bits end the stream (eight selectors align them): rejected once
    // the 21st bit is in, without waiting for a 22nd.
    build::RawBlock blk = oneValueBlock();
    blk.selectors.assign(8, 0);
    blk.writeSymbols = [](BitWriter &bw) { bw.put(21, 0x1FFFFF); };
    BitWriter bw;
    build::writeHeader(bw, 1);
    build::writeBlock(bw, blk);
    EXPECT_EQ(bw.bitCount() % 8, 0u);
    c.push_back({"code longer than 20 bits", bw.bytes(), VO_DATA_ERROR});
  }
  for (int digits : {21, 22}) {
    build::RawBlock blk = oneValueBlock();
    blk.writeSymbols = [digits](BitWriter &bw) {
      for (int k = 0; k < digits; k++) bw.put(2, 0);
      padWithOnes(bw);
    };
    BitWriter bw;
    build::writeHeader(bw, 1);
    build::writeBlock(bw, blk);
    c.push_back({std::to_string(digits) + " zero-run digits", bw.bytes(),
                 digits == 21 ? kNeedsInput : VO_DATA_ERROR});
  }
  {
    build::RawBlock blk = baseBlock();
    blk.symbols = {static_cast<int>(std::count(blk.inUse.begin(), blk.inUse.end(), true)) + 1};
    c.push_back({"end of block first", streamOf(blk), VO_DATA_ERROR});
  }
  // One byte over the capacity of level 1, with correct CRCs, so that only
  // the capacity checks can reject them: 0^100000 1 ends in a zero run,
  // 0^99999 1 1 in a literal.
  {
    Bytes byRun(100001, 0);
    byRun[100000] = 1;
    c.push_back({"block over capacity by a run", build::streamFromRleBlocks(1, {byRun}),
                 VO_DATA_ERROR});
    Bytes byLiteral(100001, 0);
    byLiteral[99999] = byLiteral[100000] = 1;
    c.push_back({"block over capacity by a literal", build::streamFromRleBlocks(1, {byLiteral}),
                 VO_DATA_ERROR});
    const auto syms = build::blockFromRle(byLiteral, {}).symbols;
    EXPECT_EQ(syms[syms.size() - 2], 2);
    EXPECT_EQ(build::blockFromRle(byRun, {}).symbols.size(), 2 + 16 + 1u);
  }

  // Block checks and output stage.
  {
    build::RawBlock blk = build::blockFromRle({'c', 'b', 'a'}, {});
    EXPECT_EQ(blk.origPtr, 2u);  // "cba" is its own largest rotation
    blk.origPtr = 3;
    c.push_back({"origin pointer at the block length", streamOf(blk), VO_DATA_ERROR});
  }
  c.push_back({"count byte missing",
               build::streamFromRleBlocks(1, {{'a', 'b', 'b', 'b', 'b'}}), VO_DATA_ERROR});

  // Trailer.
  for (size_t k = 1; k < 6; k++) {
    BitWriter bw;
    build::writeHeader(bw, 1);
    const build::RawBlock blk = build::blockFromRle({'x'}, {});
    build::writeBlock(bw, blk);
    const uint8_t eos[6] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};
    for (size_t i = 0; i < 6; i++) bw.putByte(i == k ? eos[i] ^ 0x01 : eos[i]);
    bw.putU32(blk.crc);
    c.push_back({"end-of-stream marker byte " + std::to_string(k + 1), bw.bytes(), VO_DATA_ERROR});
  }
  return c;
}

TEST(DecoderErrors, EveryMalformedFieldGivesItsCodeInAnySplit) {
  // The whole stream at once and a byte per call fail having taken the same
  // input: the failing field is the same one.
  for (const auto &c : cases()) {
    for (int small = 0; small <= 1; small++) {
      const Decoded whole = decode(c.stream, small);
      EXPECT_EQ(whole.ret, c.expect) << c.name << " small=" << small;
      Feed f;
      f.inChunk = 1;
      f.outChunk = 1;
      const Decoded bytes = decode(c.stream, small, f);
      EXPECT_EQ(bytes.ret, c.expect) << c.name << " byte per call, small=" << small;
      EXPECT_EQ(whole.totalIn, bytes.totalIn) << c.name << " small=" << small;
    }
  }
}

// The limits themselves are accepted.
TEST(DecoderErrors, LimitsThemselvesAreAccepted) {
  // A block of exactly 100000 bytes at level 1, ending in a zero run.
  Bytes full(100000, 0);
  full[99999] = 1;
  for (int small = 0; small <= 1; small++) {
    const Decoded d = decode(build::streamFromRleBlocks(1, {full}), small);
    EXPECT_EQ(d.ret, VO_STREAM_END);
    EXPECT_TRUE(d.out == build::rle1Decode(full));
  }

  // The origin pointer at the block length minus one.
  const Bytes cba = {'c', 'b', 'a'};
  for (int small = 0; small <= 1; small++)
    EXPECT_EQ(decode(build::streamFromRleBlocks(1, {cba}), small).ret, VO_STREAM_END);

  // Every level digit.
  for (int level = 1; level <= 9; level++)
    for (int small = 0; small <= 1; small++)
      EXPECT_EQ(decode(build::streamFromRleBlocks(level, {cba}), small).ret, VO_STREAM_END);
}

// 50 symbols fit one selector, the end-of-block symbol included; a 51st
// symbol needs a second one.
TEST(DecoderErrors, TheFiftyFirstSymbolNeedsTheSecondSelector) {
  for (size_t target : {50u, 51u}) {
    Bytes rle;
    std::vector<int> syms;
    for (uint32_t seed = 1;; seed++) {
      std::mt19937 rng(seed);
      rle.assign(40 + rng() % 20, 0);
      for (auto &b : rle) b = static_cast<uint8_t>('a' + rng() % 20);
      bool ok;
      build::rle1Decode(rle, &ok);
      if (!ok) continue;
      syms = build::mtfSymbols(build::bwtForward(rle).last, build::usedValues(rle));
      if (syms.size() == target) break;
    }
    build::BlockOptions opt;
    opt.selectors = build::Selectors::First;
    build::RawBlock blk = build::blockFromRle(rle, opt);
    blk.nSelectorsField = 1;
    for (int small = 0; small <= 1; small++)
      EXPECT_EQ(decode(streamOf(blk), small).ret, target == 50 ? VO_STREAM_END : VO_DATA_ERROR)
          << target << " symbols";
  }
}

// The count field allows 32767 selectors; those beyond the arrays are read
// (and checked) but not kept.
TEST(DecoderErrors, SelectorsBeyondTheArraysAreReadAndDropped) {
  build::BlockOptions opt;
  opt.selectors = build::Selectors::First;
  const Bytes rle = build::rle1Encode(text(5000));
  for (int count : {MAX_SELECTORS, MAX_SELECTORS + 1, 32767}) {
    for (bool badExtra : {false, true}) {
      build::RawBlock blk = build::blockFromRle(rle, opt);
      blk.writeSelectors = [count, badExtra](BitWriter &bw) {
        bw.put(15, static_cast<uint32_t>(count));
        for (int k = 0; k < count; k++) {
          if (badExtra && k == count - 1) {
            bw.put(2, 3);  // two 1 bits with two tables
          }
          bw.putBit(0);
        }
      };
      const int expect = badExtra ? VO_DATA_ERROR : VO_STREAM_END;
      for (int small = 0; small <= 1; small++)
        EXPECT_EQ(decode(streamOf(blk), small).ret, expect) << count << " selectors, bad " << badExtra;
    }
  }
}

// A wrong block CRC is reported once the block's bytes are out, before any
// byte of the next block; a wrong combined CRC after all bytes.
TEST(DecoderErrors, CrcMismatchesComeAfterTheBytes) {
  const Bytes d1 = text(3000);
  Bytes d2 = text(2000);
  for (auto &b : d2) b = static_cast<uint8_t>(b ^ 0x20);
  const build::RawBlock b1 = build::blockFromRle(build::rle1Encode(d1), {});
  const build::RawBlock b2 = build::blockFromRle(build::rle1Encode(d2), {});
  Bytes both = d1;
  both.insert(both.end(), d2.begin(), d2.end());

  auto stream = [&](uint32_t crc1, uint32_t combined) {
    build::RawBlock first = b1;
    first.crc = crc1;
    BitWriter bw;
    build::writeHeader(bw, 1);
    build::writeBlock(bw, first);
    build::writeBlock(bw, b2);
    build::writeTrailer(bw, combined);
    return bw.bytes();
  };
  const uint32_t combined = build::combine(build::combine(0, b1.crc), b2.crc);

  for (int small = 0; small <= 1; small++) {
    for (bool byteByByte : {false, true}) {
      Feed f;
      if (byteByByte) f.inChunk = f.outChunk = 1;
      const Decoded bad1 = decode(stream(b1.crc ^ 1, combined), small, f);
      EXPECT_EQ(bad1.ret, VO_DATA_ERROR);
      EXPECT_TRUE(bad1.out == d1) << bad1.out.size();

      const Decoded badAll = decode(stream(b1.crc, combined ^ 0x80000000u), small, f);
      EXPECT_EQ(badAll.ret, VO_DATA_ERROR);
      EXPECT_TRUE(badAll.out == both) << badAll.out.size();

      // A caller that calls again after the mismatch gets the same answer.
      vo_stream s;
      std::memset(&s, 0, sizeof(s));
      ASSERT_EQ(VO2_voDecompressInit(&s, 0, small), VO_OK);
      Bytes in = stream(b1.crc ^ 1, combined);
      Bytes out(10000);
      s.next_in = reinterpret_cast<char *>(in.data());
      s.avail_in = static_cast<unsigned>(in.size());
      s.next_out = reinterpret_cast<char *>(out.data());
      s.avail_out = static_cast<unsigned>(out.size());
      EXPECT_EQ(VO2_voDecompress(&s), VO_DATA_ERROR);
      EXPECT_EQ(VO2_voDecompress(&s), VO_DATA_ERROR);
      EXPECT_EQ(VO2_voDecompressEnd(&s), VO_OK);
    }
  }
}

// A stream cut anywhere before its end asks for more input and never fails.
TEST(DecoderErrors, TruncationAnywhereAsksForMoreInput) {
  build::BlockOptions opt;
  opt.nGroups = 3;
  const Bytes data = text(4000);
  const Bytes full = build::streamFromData(data, 1, opt, 1500);  // three blocks
  for (size_t cut = 0; cut < full.size(); cut++) {
    const Bytes part(full.begin(), full.begin() + static_cast<long>(cut));
    for (int small = 0; small <= 1; small++) {
      const Decoded d = decode(part, small);
      EXPECT_EQ(d.ret, kNeedsInput) << "cut at " << cut;
      EXPECT_TRUE(std::equal(d.out.begin(), d.out.end(), data.begin())) << "cut at " << cut;
    }
  }
}

// Damage of every single bit of a small stream, and random damage of a
// larger one: a code always comes back, both layouts agree on it, and a
// stream is only accepted with its original bytes.
TEST(DecoderErrors, RandomDamageIsAlwaysAnsweredWithACode) {
  auto check = [](const Bytes &stream, const Bytes &data, const std::string &what) {
    int results[2];
    for (int small = 0; small <= 1; small++) {
      Feed f;
      f.outputCap = 8u << 20;
      const Decoded d = decode(stream, small, f);
      results[small] = d.ret;
      if (d.ret == VO_STREAM_END) {
        EXPECT_TRUE(d.out == data) << what;
      }
    }
    EXPECT_EQ(results[0], results[1]) << what;
  };

  const Bytes small = text(300);
  const Bytes s1 = build::streamFromData(small, 1);
  for (size_t bit = 0; bit < s1.size() * 8; bit++) {
    Bytes m = s1;
    m[bit / 8] ^= static_cast<uint8_t>(0x80u >> (bit % 8));
    check(m, small, "bit " + std::to_string(bit));
  }

  std::mt19937 rng(99);
  Bytes data(60000);
  for (auto &b : data) b = static_cast<uint8_t>("aabbbbbbcd\n"[rng() % 11]);
  build::BlockOptions opt;
  opt.nGroups = 4;
  opt.lengths = build::Lengths::Deep;
  const Bytes s2 = build::streamFromData(data, 1, opt, 20000);
  for (int k = 0; k < 300; k++) {
    Bytes m = s2;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; f++) m[rng() % m.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    check(m, data, "mutation " + std::to_string(k));
  }
}

// Damage inside the coded symbols of large blocks, where a call with the
// whole input at hand decodes most symbols on the fast path and a call per
// byte never does: both must fail (or end) with the same code after taking
// the same input, in either layout, and give the same bytes before it (the
// fast layout's failing output call counts none of its bytes, so there one
// output is the start of the other).  Code lengths up to 20 bits reach the
// codes longer than the first-level lookup.
TEST(DecoderErrors, DamageInsideSymbolsFailsAtTheSameInputInEverySplit) {
  std::mt19937 rng(7);
  Bytes data(150000);
  for (size_t i = 0; i < data.size(); i++)
    data[i] = static_cast<uint8_t>(i % 7000 < 300 ? 'z' : "the quick brown fox\n"[rng() % 20] + (rng() % 50 == 0));
  for (const auto lengths : {build::Lengths::Huffman, build::Lengths::Deep, build::Lengths::Sparse}) {
    build::BlockOptions opt;
    opt.nGroups = 6;
    opt.lengths = lengths;
    opt.selectors = build::Selectors::Random;
    const Bytes stream = build::streamFromData(data, 1, opt, 60000);
    for (int k = 0; k < 6; k++) {
      Bytes m = stream;
      const size_t at = 40 + rng() % (m.size() - 60);
      m[at] ^= static_cast<uint8_t>(1u + rng() % 255);
      const std::string what = "lengths " + std::to_string(static_cast<int>(lengths)) + ", byte " +
                               std::to_string(at);
      for (int small = 0; small <= 1; small++) {
        Feed whole;
        Feed bytes;
        bytes.inChunk = 1;
        bytes.outChunk = 1;
        const Decoded a = decode(m, small, whole);
        const Decoded b = decode(m, small, bytes);
        EXPECT_EQ(a.ret, b.ret) << what;
        EXPECT_EQ(a.totalIn, b.totalIn) << what;
        const size_t common = std::min(a.out.size(), b.out.size());
        EXPECT_TRUE(std::equal(a.out.begin(), a.out.begin() + static_cast<long>(common), b.out.begin())) << what;
        if (small == 1 || a.ret == VO_STREAM_END) {
          EXPECT_EQ(a.out.size(), b.out.size()) << what;
        }
      }
    }
  }
}

TEST(DecoderErrorsDeathTest, UnknownStateIsInternalError4001) {
  vo_stream s;
  std::memset(&s, 0, sizeof(s));
  ASSERT_EQ(VO2_voDecompressInit(&s, 0, 0), VO_OK);
  DState *ds = static_cast<DState *>(s.state);
  ds->state = 5;
  EXPECT_EXIT(VO2_decompress(ds), ::testing::ExitedWithCode(3), "internal error number 4001");
  ds->state = DS_STREAM_CRC_4 + 1;
  EXPECT_EXIT(VO2_decompress(ds), ::testing::ExitedWithCode(3), "internal error number 4001");
  VO2_voDecompressEnd(&s);
}

}  // namespace
