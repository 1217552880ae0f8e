// Drives the decompression engine over a whole compressed stream, handing the
// input and taking the output in pieces of chosen sizes.  Each piece sits at
// the end of a guarded buffer, so reading past avail_in or writing past
// avail_out faults at once.  Between calls it checks the engine's promises:
// the cursors move by what was taken and given, and a VO_OK return always
// has either the input spent or the output room full.
#ifndef VO2_TESTS_DECODE_DRIVER_H
#define VO2_TESTS_DECODE_DRIVER_H

#include "guarded_buffer.h"
#include "volib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace vo2test {

// Results of decode() besides the engine's own codes.
constexpr int kNeedsInput = 100;  // all input given, the engine wants more
constexpr int kOutputCap = 101;   // stopped: more output than the caller's cap

struct Feed {
  size_t inChunk = SIZE_MAX;   // input bytes per call
  size_t outChunk = SIZE_MAX;  // output room per call
  // Varying sizes: when set, called before each call for (in, out) sizes.
  std::function<std::pair<size_t, size_t>()> next;
  int verbosity = 0;
  size_t outputCap = 64u << 20;
  // Called once after set-up, e.g. to preset the totals.
  std::function<void(vo_stream &)> afterInit;
};

struct Decoded {
  int ret = 0;
  std::vector<uint8_t> out;
  size_t consumed = 0;     // input bytes the engine took
  unsigned availIn = 0;    // avail_in after the last call
  uint64_t totalIn = 0;    // from the record's halves
  uint64_t totalOut = 0;
  size_t calls = 0;
};

inline Decoded decode(const std::vector<uint8_t> &in, int small, const Feed &feed = Feed()) {
  Decoded d;
  vo_stream s;
  std::memset(&s, 0, sizeof(s));
  EXPECT_EQ(VO2_voDecompressInit(&s, feed.verbosity, small), VO_OK);
  if (feed.afterInit) feed.afterInit(s);

  const size_t maxIn = std::max<size_t>(1, std::min(feed.next ? in.size() : feed.inChunk, in.size()));
  const size_t maxOut = std::max<size_t>(
      1, feed.next ? (1u << 20) : std::min(feed.outChunk, feed.outputCap + 1));
  GuardedBuffer inBuf(maxIn);
  GuardedBuffer outBuf(maxOut);

  size_t pos = 0;
  for (;;) {
    size_t ic = maxIn, oc = maxOut;
    if (feed.next) {
      auto sizes = feed.next();
      ic = std::min(sizes.first, maxIn);
      oc = std::min(std::max<size_t>(sizes.second, 1), maxOut);
    }
    const size_t offer = std::min(ic, in.size() - pos);
    uint8_t *inStart = inBuf.data() + inBuf.size() - offer;
    if (offer > 0) std::memcpy(inStart, in.data() + pos, offer);
    uint8_t *outStart = outBuf.data() + outBuf.size() - oc;

    s.next_in = reinterpret_cast<char *>(inStart);
    s.avail_in = static_cast<unsigned>(offer);
    s.next_out = reinterpret_cast<char *>(outStart);
    s.avail_out = static_cast<unsigned>(oc);
    d.ret = VO2_voDecompress(&s);
    d.calls++;

    const size_t took = offer - s.avail_in;
    const size_t gave = oc - s.avail_out;
    EXPECT_EQ(reinterpret_cast<uint8_t *>(s.next_in), inStart + took);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(s.next_out), outStart + gave);
    pos += took;
    d.out.insert(d.out.end(), outStart, outStart + gave);
    d.availIn = s.avail_in;

    if (d.ret != VO_OK) break;
    if (s.avail_in != 0 && s.avail_out != 0) {
      ADD_FAILURE() << "VO_OK with input and output room left";
      break;
    }
    if (pos == in.size() && s.avail_out != 0) {
      d.ret = kNeedsInput;
      break;
    }
    if (d.out.size() > feed.outputCap) {
      d.ret = kOutputCap;
      break;
    }
  }
  d.consumed = pos;
  d.totalIn = (static_cast<uint64_t>(s.total_in_hi32) << 32) | s.total_in_lo32;
  d.totalOut = (static_cast<uint64_t>(s.total_out_hi32) << 32) | s.total_out_lo32;
  EXPECT_EQ(VO2_voDecompressEnd(&s), VO_OK);
  EXPECT_EQ(s.state, nullptr);
  return d;
}

}  // namespace vo2test

#endif  // VO2_TESTS_DECODE_DRIVER_H
