// Parallel reading: arbitrary bytes are read through an ordinary read handle
// and through a parallel one, stream after stream the way the command-line
// program goes on (the bytes read past a stream's end handed to the next
// handle), with the same read sizes.  The parallel handle must behave exactly
// like the ordinary one: every open, read, get-unused and close reports the
// same count and status, the same plain bytes come out (also those before a
// failure), the same bytes are handed back, and after a clean end the FILE
// holds the same remaining bytes.  So it does when a later stream turns out
// not to be compressed data (a damaged header after a good stream): the
// header is checked before anything is read ahead, and a caller looking at
// what follows the good stream must find the same bytes.
//
// The FILE is either a stream of bytes in memory or a regular file (where the
// parallel handle frees idle decoders once the data end with a stream).
//
// Parameter bytes: 0 workers (1 + bits 0-1), bit 2 the layout, bit 3 a
// regular file, bits 4-5 how many bytes are read first and handed to the
// first handle (0, 1, 100 or 5000); 1 the read sizes.
#include "fuzz_common.h"

#include <cstdio>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

using namespace vo2fuzz;

constexpr size_t kOutputCap = 1u << 20;
constexpr int kMaxStreams = 64;

struct Call {
  int n, err;
  bool operator==(const Call &o) const { return n == o.n && err == o.err; }
};

struct Trace {
  std::vector<Call> calls;  // {-1, status} for opens, hand-overs and closes
  std::vector<uint8_t> out, unused, rest;
  bool clean = false;  // the last stream read ended with VO_STREAM_END
  int last = VO_OK;    // the outcome that ended the reading
};

FILE *openData(const std::vector<uint8_t> &data, bool regular) {
  if (!regular) {
    return data.empty() ? std::fopen("/dev/null", "rb")
                        : fmemopen(const_cast<uint8_t *>(data.data()), data.size(), "rb");
  }
  const int fd = memfd_create("vo2-fuzz", 0);
  FUZZ_CHECK(fd >= 0);
  for (size_t at = 0; at < data.size();) {
    const ssize_t n = write(fd, data.data() + at, data.size() - at);
    FUZZ_CHECK(n > 0);
    at += static_cast<size_t>(n);
  }
  FUZZ_CHECK(lseek(fd, 0, SEEK_SET) == 0);
  FILE *f = fdopen(fd, "rb");
  FUZZ_CHECK(f != nullptr);
  return f;
}

Trace readAll(const std::vector<uint8_t> &data, bool regular, int threads, int small,
              size_t handIn, Schedule sizes) {
  Trace t;
  FILE *f = openData(data, regular);
  uint8_t unused[VO_MAX_UNUSED];
  int nUnused = static_cast<int>(std::fread(unused, 1, handIn, f));
  std::vector<uint8_t> buf;
  for (int stream = 0; stream < kMaxStreams; stream++) {
    int err = 1;
    VOFILE *h = threads == 0 ? VO2_voReadOpen(&err, f, 0, small, unused, nUnused)
                             : VO2_voReadOpenMT(&err, f, 0, small, unused, nUnused, threads);
    t.calls.push_back({-1, err});
    t.clean = false;
    if (h == nullptr) break;
    while (err == VO_OK && t.out.size() <= kOutputCap) {
      size_t len = sizes.next();
      if (len > kOutputCap) len = kOutputCap;
      buf.resize(len);
      const int n = VO2_voRead(&err, h, buf.data(), static_cast<int>(len));
      t.calls.push_back({n, err});
      if ((err == VO_OK || err == VO_STREAM_END) && n > 0)
        t.out.insert(t.out.end(), buf.begin(), buf.begin() + n);
    }
    t.last = err;
    if (err != VO_STREAM_END) {
      VO2_voReadClose(&err, h);
      t.calls.push_back({-1, err});
      break;
    }
    void *u = nullptr;
    VO2_voReadGetUnused(&err, h, &u, &nUnused);
    t.calls.push_back({nUnused, err});
    FUZZ_CHECK(err == VO_OK && nUnused >= 0 && nUnused <= VO_MAX_UNUSED);
    if (nUnused > 0) std::memmove(unused, u, static_cast<size_t>(nUnused));
    t.unused.insert(t.unused.end(), unused, unused + nUnused);
    VO2_voReadClose(&err, h);
    t.calls.push_back({-1, err});
    t.clean = true;
    if (nUnused == 0 && atEnd(f)) break;
  }
  int c;
  while ((c = std::fgetc(f)) != EOF) t.rest.push_back(static_cast<uint8_t>(c));
  std::fclose(f);
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 20)) return 0;
  const Params p(data, size, 2);
  const int threads = 1 + (p.byte(0) & 3);
  const int small = (p.byte(0) >> 2) & 1;
  const bool regular = (p.byte(0) >> 3) & 1;
  const size_t handIns[] = {0, 1, 100, VO_MAX_UNUSED};
  const size_t handIn = handIns[(p.byte(0) >> 4) & 3];
  const std::vector<uint8_t> file(p.rest(), p.rest() + p.restSize());

  const Trace want = readAll(file, regular, 0, small, handIn, Schedule(p.byte(1)));
  const Trace got = readAll(file, regular, threads, small, handIn, Schedule(p.byte(1)));
  FUZZ_CHECK(got.calls == want.calls);
  FUZZ_CHECK(got.out == want.out);
  FUZZ_CHECK(got.unused == want.unused);
  // After another failure the parallel handle may have read further ahead.
  if (want.clean || want.last == VO_DATA_ERROR_MAGIC) FUZZ_CHECK(got.rest == want.rest);
  return 0;
}
