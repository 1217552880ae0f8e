// Reading arbitrary bytes through the buffered file interface the way the
// command-line program does: one read handle per compressed stream, reads of
// input-chosen sizes, and the bytes read past each stream's end handed to the
// next handle.  The result is checked against the streaming engine run over
// the same bytes one stream after another, with the small layout (which
// counts every byte it writes, also those before a failure):
//   the same number of streams, ending in the same way (a cut stream is
//   VO_UNEXPECTED_EOF here, bytes that do not start a stream after the first
//   are the engine's VO_DATA_ERROR_MAGIC);
//   the same plain bytes (the failing read's bytes are not counted, so on a
//   failure the handle's output may be shorter);
//   each read returns all it was asked for unless the stream ends or fails;
//   the handed-back bytes are exactly those that follow the stream.
//
// Parameter bytes: 0 bit 0 the layout; 1 the read sizes.
#include "fuzz_common.h"

#include <cstdio>
#include <vector>

namespace {

using namespace vo2fuzz;

constexpr size_t kOutputCap = 1u << 20;

struct Run {
  std::vector<uint8_t> out;
  std::vector<std::vector<uint8_t>> unused;  // handed back after each stream
  int streams = 0;
  int status = 0;  // kAllRead, kCapped or the failure
};

Run readThroughHandles(FILE *f, int small, Schedule sizes) {
  Run r;
  std::vector<uint8_t> carried, buf;
  for (;;) {
    int err = 1;
    VOFILE *h = VO2_voReadOpen(&err, f, 0, small, carried.empty() ? nullptr : carried.data(),
                               (int)carried.size());
    FUZZ_CHECK(h != nullptr && err == VO_OK);
    r.streams++;
    do {
      size_t len = sizes.next();
      if (len > kOutputCap) len = kOutputCap;
      buf.resize(len);
      const int n = VO2_voRead(&err, h, buf.data(), (int)len);
      FUZZ_CHECK(n >= 0 && (size_t)n <= len);
      FUZZ_CHECK(err == VO_OK ? (size_t)n == len : (err == VO_STREAM_END || n == 0));
      r.out.insert(r.out.end(), buf.begin(), buf.begin() + n);
    } while (err == VO_OK && r.out.size() <= kOutputCap);
    if (err != VO_STREAM_END) {
      r.status = err == VO_OK ? kCapped : err;
      VO2_voReadClose(&err, h);
      return r;
    }
    void *unused = nullptr;
    int nUnused = -1;
    VO2_voReadGetUnused(&err, h, &unused, &nUnused);
    FUZZ_CHECK(err == VO_OK && nUnused >= 0 && nUnused <= VO_MAX_UNUSED);
    FUZZ_CHECK(nUnused == 0 || unused != nullptr);
    carried.assign((uint8_t *)unused, (uint8_t *)unused + nUnused);
    r.unused.push_back(carried);
    VO2_voReadClose(&err, h);
    FUZZ_CHECK(err == VO_OK);
    if (carried.empty() && atEnd(f)) {
      r.status = kAllRead;
      return r;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 20)) return 0;
  const Params p(data, size, 2);
  const int small = p.byte(0) & 1;
  std::vector<uint8_t> file(p.rest(), p.rest() + p.restSize());

  FILE *f = file.empty() ? std::fopen("/dev/null", "rb") : fmemopen(file.data(), file.size(), "rb");
  FUZZ_CHECK(f != nullptr);
  const Run got = readThroughHandles(f, small, Schedule(p.byte(1)));
  std::fclose(f);

  // The same bytes through the engine, stream after stream.
  const DecodedStreams want = decodeStreams(file.data(), file.size(), kOutputCap);
  const std::vector<size_t> &ends = want.ends;

  if (got.status == kCapped || want.status == kCapped) {
    FUZZ_CHECK(isPrefix(got.out, want.out) || isPrefix(want.out, got.out));
    return 0;
  }
  FUZZ_CHECK(got.streams == want.streams);
  FUZZ_CHECK(got.status == want.status);
  if (got.status == kAllRead)
    FUZZ_CHECK(got.out == want.out);
  else
    FUZZ_CHECK(isPrefix(got.out, want.out));
  FUZZ_CHECK(got.unused.size() == ends.size());
  for (size_t i = 0; i < ends.size(); i++) {
    const std::vector<uint8_t> &u = got.unused[i];
    FUZZ_CHECK(ends[i] + u.size() <= file.size());
    FUZZ_CHECK(std::equal(u.begin(), u.end(), file.begin() + ends[i]));
  }
  return 0;
}
