// More than 4 GiB through the library: generated data are compressed and
// the compressed bytes are decompressed as they come out, and the result is
// checked against the generator, so neither the plain nor the compressed data
// are ever held whole.  All four 64-bit counts must be exact at the end, both
// halves of each.
//
// Too slow under the sanitizers (minutes); those builds skip it.
#include "volib.h"
#include "stream_gen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VO2_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VO2_UNDER_SANITIZER 1
#endif
#endif
#if defined(VO2_SANITIZED_BUILD) && VO2_SANITIZED_BUILD
#undef VO2_UNDER_SANITIZER
#define VO2_UNDER_SANITIZER 1
#endif

namespace {

uint64_t counted(unsigned lo, unsigned hi) { return (uint64_t)hi << 32 | lo; }

TEST(LargeInput, MoreThanFourGiBThroughBothEngines) {
#ifdef VO2_UNDER_SANITIZER
  GTEST_SKIP() << "too slow under the sanitizers";
#endif
  vo_stream comp{}, dec{};
  ASSERT_EQ(VO2_voCompressInit(&comp, 9, 0, 0), VO_OK);
  ASSERT_EQ(VO2_voDecompressInit(&dec, 0, 0), VO_OK);

  vo2test::RunStream source, check;
  std::vector<uint8_t> plain(1 << 20), packed(1 << 16), unpacked(1 << 20);
  uint64_t given = 0, packedBytes = 0, unpackedBytes = 0;
  bool same = true, compDone = false, decDone = false;

  // Hands the compressed bytes just produced to the decompressor and checks
  // what comes out.
  auto drain = [&](size_t n) {
    packedBytes += n;
    dec.next_in = (char *)packed.data();
    dec.avail_in = (unsigned)n;
    while (n > 0 && !decDone) {
      dec.next_out = (char *)unpacked.data();
      dec.avail_out = (unsigned)unpacked.size();
      const int ret = VO2_voDecompress(&dec);
      ASSERT_TRUE(ret == VO_OK || ret == VO_STREAM_END) << ret;
      const size_t got = unpacked.size() - dec.avail_out;
      if (same && !check.matches(unpacked.data(), got)) same = false;
      unpackedBytes += got;
      decDone = ret == VO_STREAM_END;
      if (ret == VO_OK && dec.avail_out > 0) break;  // all taken, wants more input
    }
  };

  while (!compDone) {
    if (comp.avail_in == 0 && given < vo2test::kLargeSize) {
      const size_t n = (size_t)std::min<uint64_t>(plain.size(), vo2test::kLargeSize - given);
      source.fill(plain.data(), n);
      comp.next_in = (char *)plain.data();
      comp.avail_in = (unsigned)n;
      given += n;
    }
    const int action = given == vo2test::kLargeSize ? VO_FINISH : VO_RUN;
    comp.next_out = (char *)packed.data();
    comp.avail_out = (unsigned)packed.size();
    const int ret = VO2_voCompress(&comp, action);
    ASSERT_TRUE(ret == VO_RUN_OK || ret == VO_FINISH_OK || ret == VO_STREAM_END) << ret;
    compDone = ret == VO_STREAM_END;
    drain(packed.size() - comp.avail_out);
    if (HasFatalFailure()) return;
  }

  EXPECT_TRUE(decDone);
  EXPECT_TRUE(same);
  EXPECT_EQ(unpackedBytes, vo2test::kLargeSize);
  EXPECT_EQ(counted(comp.total_in_lo32, comp.total_in_hi32), vo2test::kLargeSize);
  EXPECT_EQ(counted(comp.total_out_lo32, comp.total_out_hi32), packedBytes);
  EXPECT_EQ(counted(dec.total_in_lo32, dec.total_in_hi32), packedBytes);
  EXPECT_EQ(counted(dec.total_out_lo32, dec.total_out_hi32), vo2test::kLargeSize);
  EXPECT_EQ(dec.avail_in, 0u);
  EXPECT_EQ(VO2_voCompressEnd(&comp), VO_OK);
  EXPECT_EQ(VO2_voDecompressEnd(&dec), VO_OK);
  RecordProperty("compressed_bytes", std::to_string(packedBytes));
}

}  // namespace
