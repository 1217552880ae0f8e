// Streaming decompression of arbitrary bytes, once with the fast layout and
// once with the small layout, each with its own input-chosen cuts of the input
// and output buffers.  Both runs must end alike: the same outcome, the same
// bytes (on a failure the fast layout may have counted fewer of them, so one
// output must then be a prefix of the other), the same input taken.
//
// Parameter bytes: 0, 1 input and output cuts of the fast run; 2, 3 those of
// the small run; 4 selects verbose progress text for the small run (rarely,
// to reach the printing paths without slowing every run).
#include "fuzz_common.h"

namespace {

// Output beyond this is not produced; both runs stop at the same count.
constexpr size_t kOutputCap = 1u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace vo2fuzz;
  if (size > (1u << 20)) return 0;
  const Params p(data, size, 5);
  const int verbosity = p.byte(4) >= 0xF8 ? (p.byte(4) & 7) % 5 : 0;

  const Decoded fast = decodeStream(p.rest(), p.restSize(), 0, 0, Schedule(p.byte(0)),
                                    Schedule(p.byte(1)), kOutputCap);
  const Decoded small = decodeStream(p.rest(), p.restSize(), 1, verbosity, Schedule(p.byte(2)),
                                     Schedule(p.byte(3)), kOutputCap);

  FUZZ_CHECK(fast.status == small.status);
  switch (fast.status) {
    case VO_STREAM_END:
    case kRanOut:
      FUZZ_CHECK(fast.out == small.out);
      FUZZ_CHECK(fast.consumed == small.consumed);
      break;
    default:
      FUZZ_CHECK(isPrefix(fast.out, small.out) || isPrefix(small.out, fast.out));
      break;
  }
  return 0;
}
