// stream_gen size      prints the size the large-input tests use
// stream_gen gen N     writes the first N bytes of the test stream to standard output
// stream_gen check N   reads standard input and exits 0 when it is exactly those N bytes
#include "stream_gen.h"

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char **argv) {
  if (argc == 2 && std::strcmp(argv[1], "size") == 0) {
    std::printf("%llu\n", (unsigned long long)vo2test::kLargeSize);
    return 0;
  }
  if (argc != 3 || (std::strcmp(argv[1], "gen") != 0 && std::strcmp(argv[1], "check") != 0)) {
    std::fprintf(stderr, "usage: stream_gen size | gen N | check N\n");
    return 2;
  }
  const uint64_t total = std::strtoull(argv[2], nullptr, 10);
  vo2test::RunStream stream;
  std::vector<uint8_t> buf(1 << 20);
  if (argv[1][0] == 'g') {
    for (uint64_t done = 0; done < total;) {
      const size_t n = (size_t)std::min<uint64_t>(buf.size(), total - done);
      stream.fill(buf.data(), n);
      if (std::fwrite(buf.data(), 1, n, stdout) != n) return 1;
      done += n;
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  uint64_t seen = 0;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), stdin)) > 0) {
    if (seen + n > total || !stream.matches(buf.data(), n)) {
      std::fprintf(stderr, "stream_gen: the data differ at or after byte %llu\n",
                   (unsigned long long)seen);
      return 1;
    }
    seen += n;
  }
  if (seen != total) {
    std::fprintf(stderr, "stream_gen: %llu bytes instead of %llu\n", (unsigned long long)seen,
                 (unsigned long long)total);
    return 1;
  }
  return 0;
}
