// Streaming decompression of arbitrary bytes with the whole input and output
// room in one piece, and again with input and output handed over one byte
// per call, in each layout.  The decoder's fast paths run only in the first
// case, the resumable state machine alone in the second, so the two must
// agree exactly: the same outcome, the same bytes, the same input taken, the
// same progress text.  On a failure inside a block's output the fast layout
// does not count the failing call's bytes, so there the one output need only
// be a prefix of the other; the input taken is the same in every case.
//
// Parameter byte: 0 selects a verbosity for all four runs (rarely, so that
// most runs go without the printing).
#include "volib_private.h"

#include "fuzz_common.h"

#include <string>

namespace {

// Output beyond this is not produced; every run stops at the same count.
constexpr size_t kOutputCap = 1u << 18;

struct Run {
  vo2fuzz::Decoded d;
  uint64_t totalIn = 0;  // the engine's input count when the run ended
  std::string text;      // progress text
};

Run run(const uint8_t *data, size_t size, int small, int verbosity, bool pieces) {
  Run r;
  char *buf = nullptr;
  size_t len = 0;
  FILE *sink = verbosity > 0 ? open_memstream(&buf, &len) : nullptr;
  vo_progress_sink = sink;
  const vo2fuzz::Schedule sched(pieces ? 1 : 0);  // 1: pieces of one byte
  r.d = vo2fuzz::decodeStream(data, size, small, verbosity, sched, sched, kOutputCap,
                              &r.totalIn);
  vo_progress_sink = nullptr;
  if (sink != nullptr) {
    std::fclose(sink);
    r.text.assign(buf, len);
    std::free(buf);
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace vo2fuzz;
  if (size > (1u << 18)) return 0;
  const Params p(data, size, 1);
  const int verbosity = p.byte(0) >= 0xF8 ? (p.byte(0) & 7) % 5 : 0;

  int status = 0;
  for (int small = 0; small <= 1; small++) {
    const Run whole = run(p.rest(), p.restSize(), small, verbosity, false);
    const Run pieces = run(p.rest(), p.restSize(), small, verbosity, true);
    FUZZ_CHECK(whole.d.status == pieces.d.status);
    FUZZ_CHECK(whole.totalIn == pieces.totalIn);
    FUZZ_CHECK(whole.text == pieces.text);
    if (whole.d.status < 0 && small == 0)
      FUZZ_CHECK(isPrefix(whole.d.out, pieces.d.out));
    else
      FUZZ_CHECK(whole.d.out == pieces.d.out);
    if (small == 1) FUZZ_CHECK(whole.d.status == status);
    status = whole.d.status;
  }
  return 0;
}
