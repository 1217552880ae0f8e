// The CRC rule, the combined-CRC rule and the library frame.
#include "crc32.h"
#include "decoder.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

UInt32 crcOf(const char *text) {
  UInt32 crc;
  crc_init(crc);
  // The cast keeps a char of 0x80 or more from turning negative where char is signed.
  for (size_t i = 0; i < std::strlen(text); i++) crc_update(crc, static_cast<UChar>(text[i]));
  crc_final(crc);
  return crc;
}

TEST(Crc, KnownValues) {
  EXPECT_EQ(crcOf("123456789"), 0xFC891918u);
  EXPECT_EQ(crcOf(""), 0x00000000u);
  EXPECT_EQ(VO2_crc32Table[0], 0x00000000u);
  // Entry 1 is the polynomial itself, entry 2 is that shifted left by one bit, and entry 3 is the
  // XOR of the two.
  EXPECT_EQ(VO2_crc32Table[1], 0x04C11DB7u);
  EXPECT_EQ(VO2_crc32Table[2], 0x09823B6Eu);
  EXPECT_EQ(VO2_crc32Table[3], 0x0D4326D9u);
}

/* The register after many bytes at once, whichever way the length and the
 * processor take it, is that of the bytes one by one. */
TEST(Crc, ManyBytesAsOneByOne) {
  unsigned char data[1100];
  UInt32 x = 12345;
  for (unsigned char &b : data) {
    x = x * 1103515245u + 12345u;
    // Taken from bits 23 to 30, since the low bits of such a generator repeat after short periods.
    b = static_cast<unsigned char>(x >> 23);
  }
  const UInt32 starts[] = {0xffffffffu, 0u, 0x80000001u, 0x3c5a96e1u};
  for (UInt32 start : starts) {
    for (UInt32 off = 0; off < 16; off += 5) {
      // Every length up to 200 is tried, then steps of 37, from four offsets so that the data also
      // start unaligned.
      for (UInt32 n = 0; n + off <= sizeof data; n += (n < 200 ? 1 : 37)) {
        UInt32 one = start;
        for (UInt32 i = 0; i < n; i++) crc_update(one, data[off + i]);
        ASSERT_EQ(crc_update_bytes(start, data + off, n), one) << "n " << n << " off " << off;
      }
    }
  }
}

TEST(Crc, Combined) {
  const UInt32 a = 0x80000001u, b = 0x12345678u;
  EXPECT_EQ(crc_combine(0, a), a);
  // The running value is rotated left by one bit before the XOR: 0x80000001 becomes 3, and with b
  // gives 0x1234567B.
  EXPECT_EQ(crc_combine(crc_combine(0, a), b), ((a << 1) | (a >> 31)) ^ b);
}

TEST(Frame, RandomisationTableRange) {
  for (int i = 0; i < 512; i++) {
    EXPECT_GE(VO2_rNums[i], 50);
    EXPECT_LE(VO2_rNums[i], 999);
  }
}

TEST(Frame, VersionText) {
  EXPECT_STREQ(VO2_volibVersion(), "1.0.6, 6-Sept-2010");
  // Compares the pointers, not the text: both calls must return the same string.
  EXPECT_EQ(VO2_volibVersion(), VO2_volibVersion());
}

TEST(FrameDeathTest, InternalErrorReports) {
  // Runs in a child process, which must exit with code 3 and print text matching the pattern to
  // stderr.
  EXPECT_EXIT(VO2_vo__AssertH__fail(1234), ::testing::ExitedWithCode(3),
              "internal error number 1234\\.\nThis is a bug in vorp2/libvorp2, 1\\.0\\.6");
  EXPECT_EXIT(VO2_vo__AssertH__fail(1007), ::testing::ExitedWithCode(3),
              "special note about internal error number 1007");
}

}  // namespace
