// The CRC rule, the combined-CRC rule and the library frame.
#include "crc32.h"
#include "decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

UInt32 crcOf(const char *text) {
  UInt32 crc;
  crc_init(crc);
  for (size_t i = 0; i < std::strlen(text); i++) crc_update(crc, static_cast<UChar>(text[i]));
  crc_final(crc);
  return crc;
}

TEST(Crc, KnownValues) {
  EXPECT_EQ(crcOf("123456789"), 0xFC891918u);
  EXPECT_EQ(crcOf(""), 0x00000000u);
  EXPECT_EQ(VO2_crc32Table[0], 0x00000000u);
  EXPECT_EQ(VO2_crc32Table[1], 0x04C11DB7u);
  EXPECT_EQ(VO2_crc32Table[2], 0x09823B6Eu);
  EXPECT_EQ(VO2_crc32Table[3], 0x0D4326D9u);
}

// Many bytes at once (tables, or the carry-less multiply for long stretches)
// must give the register of one byte at a time, for every length around the
// steps of 16 and 64 bytes and where the long path begins, from any start.
TEST(Crc, ManyBytesAtOnceAsOneAtATime) {
  std::vector<UChar> data(3 * CRC_LONG_MIN + 80);
  UInt32 seed = 12345;
  for (UChar &b : data) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<UChar>(seed >> 23);
  }
  for (UInt32 start : {0xffffffffu, 0u, 0x80000001u}) {
    for (UInt32 offset : {0u, 1u, 7u}) {
      UInt32 one = start;
      for (UInt32 n = 0; n + offset <= data.size(); n++) {
        EXPECT_EQ(crc_update_bytes(start, data.data() + offset, n), one) << n << " " << offset;
        if (n + offset < data.size()) crc_update(one, data[n + offset]);
      }
    }
  }
}

TEST(Crc, Combined) {
  const UInt32 a = 0x80000001u, b = 0x12345678u;
  EXPECT_EQ(crc_combine(0, a), a);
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
  EXPECT_EQ(VO2_volibVersion(), VO2_volibVersion());
}

TEST(FrameDeathTest, InternalErrorReports) {
  EXPECT_EXIT(VO2_vo__AssertH__fail(1234), ::testing::ExitedWithCode(3),
              "internal error number 1234\\.\nThis is a bug in vorp2/libvorp2, 1\\.0\\.6");
  EXPECT_EXIT(VO2_vo__AssertH__fail(1007), ::testing::ExitedWithCode(3),
              "special note about internal error number 1007");
}

}  // namespace
