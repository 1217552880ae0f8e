// Each engine call accepts only a stream carrying its own kind of engine.
#include "volib_private.h"

#include <gtest/gtest.h>

namespace {

TEST(EngineRecords, OtherEnginesStreamIsForeign) {
  vo_stream c{};
  ASSERT_EQ(VO2_voCompressInit(&c, 1, 0, 0), VO_OK);
  vo_stream d{};
  ASSERT_EQ(VO2_voDecompressInit(&d, 0, 0), VO_OK);

  EXPECT_EQ(VO2_voDecompress(&c), VO_PARAM_ERROR);
  EXPECT_EQ(VO2_voDecompressEnd(&c), VO_PARAM_ERROR);
  EXPECT_EQ(VO2_voCompress(&d, VO_RUN), VO_PARAM_ERROR);
  EXPECT_EQ(VO2_voCompress(&d, VO_FINISH), VO_PARAM_ERROR);
  EXPECT_EQ(VO2_voCompressEnd(&d), VO_PARAM_ERROR);

  // Both engines are untouched and end normally.
  char out[64];
  c.next_out = out;
  c.avail_out = sizeof out;
  EXPECT_EQ(VO2_voCompress(&c, VO_FINISH), VO_STREAM_END);
  EXPECT_EQ(c.total_out_lo32, 14u);
  EXPECT_EQ(VO2_voCompressEnd(&c), VO_OK);
  EXPECT_EQ(VO2_voDecompressEnd(&d), VO_OK);
}

TEST(EngineRecords, EndedOrCopiedStreamIsRefused) {
  vo_stream c{};
  ASSERT_EQ(VO2_voCompressInit(&c, 1, 0, 0), VO_OK);
  vo_stream copy = c;  // the engine's back pointer names the original
  EXPECT_EQ(VO2_voCompress(&copy, VO_FINISH), VO_PARAM_ERROR);
  EXPECT_EQ(VO2_voCompressEnd(&c), VO_OK);
  EXPECT_EQ(VO2_voCompressEnd(&c), VO_PARAM_ERROR);
  EXPECT_EQ(VO2_voCompress(nullptr, VO_RUN), VO_PARAM_ERROR);
  EXPECT_EQ(VO2_voDecompress(nullptr), VO_PARAM_ERROR);
}

}  // namespace
