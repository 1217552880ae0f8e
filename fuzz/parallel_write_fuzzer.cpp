// Parallel writing: the data are written through a parallel write handle and
// through an ordinary one, with the same writes; both files must hold the same
// bytes and both closes must report the same counts.  The data are repeated
// to cross block cuts, so that the cut rule, the runs carried over a cut and
// the raw hand-out of blocks to the workers all meet input the fuzzer shapes.
//
// Parameter bytes: 0 worker threads (1 + bits 0-1) and level (1, or 2 with
// bit 2); 1 write sizes (a schedule); 2 size after repetition: (b % 4) * 70 KiB
// (0: the data as they are).  Every copy has its first byte changed, so the
// copies differ and blocks rarely repeat one short period.
#include "fuzz_common.h"

#include <cstdio>
#include <vector>

namespace {

using namespace vo2fuzz;

struct Written {
  std::vector<uint8_t> bytes;
  unsigned in_lo = 0, in_hi = 0, out_lo = 0, out_hi = 0;
};

Written write(const std::vector<uint8_t> &data, int level, int threads, Schedule pieces) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  FUZZ_CHECK(f != nullptr);
  int err;
  VOFILE *b = threads > 0 ? VO2_voWriteOpenMT(&err, f, level, 0, 30, threads)
                          : VO2_voWriteOpen(&err, f, level, 0, 30);
  FUZZ_CHECK(b != nullptr && err == VO_OK);
  for (size_t at = 0; at < data.size();) {
    const size_t n = std::min<size_t>(pieces.next(), data.size() - at);
    VO2_voWrite(&err, b, const_cast<uint8_t *>(data.data()) + at, static_cast<int>(n));
    FUZZ_CHECK(err == VO_OK);
    at += n;
  }
  Written w;
  VO2_voWriteClose64(&err, b, 0, &w.in_lo, &w.in_hi, &w.out_lo, &w.out_hi);
  FUZZ_CHECK(err == VO_OK);
  FUZZ_CHECK(std::fclose(f) == 0);
  w.bytes.assign(buf, buf + len);
  std::free(buf);
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
  const Params p(input, size, 3);
  const int threads = 1 + (p.byte(0) & 3);
  const int level = (p.byte(0) & 4) ? 2 : 1;
  const size_t target = (p.byte(2) % 4) * 70u * 1024u;

  std::vector<uint8_t> data(p.rest(), p.rest() + p.restSize());
  if (!data.empty() && data.size() < target) {
    const std::vector<uint8_t> unit(data);
    for (uint8_t copy = 1; data.size() < target; copy++) {
      const size_t at = data.size();
      data.insert(data.end(), unit.begin(), unit.end());
      data[at] ^= copy;
    }
  }

  const Written ref = write(data, level, 0, Schedule(p.byte(1)));
  const Written got = write(data, level, threads, Schedule(p.byte(1)));
  FUZZ_CHECK(got.bytes == ref.bytes);
  FUZZ_CHECK(got.in_lo == ref.in_lo && got.in_hi == ref.in_hi);
  FUZZ_CHECK(got.out_lo == ref.out_lo && got.out_hi == ref.out_hi);
  return 0;
}
