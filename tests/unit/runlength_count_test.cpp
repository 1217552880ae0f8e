// Counting a block's run-length coded size without writing it must follow the
// run-length stage exactly: the same bytes taken, the same block length and
// the same pending run after every piece of input, and the same block cuts.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "compress_stream.h"

namespace {

struct RunShape {
  const char *name;
  int values;   // byte values the runs are drawn from (neighbours may repeat)
  int shortMax; // most runs are 1..shortMax long
  int longPct;  // percent of runs drawn from 4..300 instead
  size_t size;  // enough input for a few block cuts at level 1
};

std::vector<UChar> runsOf(const RunShape &shape, size_t size, std::mt19937 &rng) {
  std::vector<UChar> v;
  v.reserve(size + 300);
  std::uniform_int_distribution<int> value(0, shape.values - 1), shortLen(1, shape.shortMax),
      longLen(4, 300), pct(0, 99);
  while (v.size() < size) {
    const int len = pct(rng) < shape.longPct ? longLen(rng) : shortLen(rng);
    v.insert(v.end(), static_cast<size_t>(len), static_cast<UChar>('a' + value(rng)));
  }
  v.resize(size);
  return v;
}

struct Engine {
  vo_stream strm{};
  EState *s = nullptr;
  explicit Engine(int level) {
    EXPECT_EQ(VO2_voCompressInit(&strm, level, 0, 30), VO_OK);
    s = static_cast<EState *>(strm.state);
  }
  ~Engine() { VO2_voCompressEnd(&strm); }
};

TEST(RunLengthCount, FollowsTheStageAcrossPiecesAndCuts) {
  const RunShape shapes[] = {
      {"text-like", 60, 2, 2, 600000},       {"pairs and triples", 4, 3, 5, 1500000},
      {"runs of four", 3, 5, 10, 1500000},   {"one value", 1, 3, 30, 12000000},
      {"long runs", 2, 2, 60, 8000000},      {"every run long", 5, 1, 100, 8000000},
  };
  std::mt19937 rng(20261221);
  for (const RunShape &shape : shapes) {
    SCOPED_TRACE(shape.name);
    const std::vector<UChar> data = runsOf(shape, shape.size, rng);
    Engine stage(1), count(1);
    std::uniform_int_distribution<size_t> piece(1, 9000);
    size_t at = 0;
    int cuts = 0;
    while (at < data.size()) {
      const UInt32 n = static_cast<UInt32>(std::min(piece(rng), data.size() - at));
      const UInt32 tookStage = vo_engine_take(stage.s, data.data() + at, n);
      const UInt32 tookCount = vo_engine_count_block(count.s, data.data() + at, n);
      ASSERT_EQ(tookCount, tookStage) << "at " << at;
      ASSERT_EQ(count.s->nblock, stage.s->nblock) << "at " << at;
      ASSERT_EQ(count.s->state_in_ch, stage.s->state_in_ch) << "at " << at;
      ASSERT_EQ(count.s->state_in_len, stage.s->state_in_len) << "at " << at;
      at += tookStage;
      if (stage.s->nblock >= stage.s->nblockMAX) {
        cuts++;
        vo_engine_next_block(stage.s);
        vo_engine_next_block(count.s);
      }
    }
    vo_engine_end_input(stage.s);
    vo_engine_end_count(count.s);
    EXPECT_EQ(count.s->nblock, stage.s->nblock);
    EXPECT_GE(cuts, 2);
  }
}

}  // namespace
