// The C++ layer over arbitrary bytes, against the C calls it is built on:
//   vo2::decompress (result capped at 1 MiB) gives the bytes of the streaming
//   engine run stream after stream over the input, or throws the code the
//   engine ends with (a cut stream is UNEXPECTED_EOF, bytes that do not start
//   a stream after the first are DATA_ERROR_MAGIC, more than the cap is
//   OUTBUFF_FULL);
//   vo2::istream, read in pieces of chosen sizes, gives the same bytes and
//   ends in eof, or sets badbit with the same code after giving a prefix of
//   them;
//   vo2::compress and vo2::ostream (written in pieces of chosen sizes) give
//   the bytes of VO2_voBuffToBuffCompress for the first 256 KiB of the input,
//   and vo2::decompress gives those bytes back.
//
// Parameter bytes: 0 bit 0 the layout, bits 1-4 the level (mod 9, plus 1);
// 1 the read sizes; 2 the write sizes; 3 the work factor.
#include "fuzz_common.h"
#include "vo2.hpp"

#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace vo2fuzz;

constexpr size_t kOutputCap = 1u << 20;
constexpr size_t kCompressCap = 256u << 10;

bool isPrefix(const std::string &a, const std::vector<uint8_t> &b) {
  return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, uint8_t y) { return (uint8_t)x == y; });
}

bool same(const std::string &a, const std::vector<uint8_t> &b) {
  return a.size() == b.size() && isPrefix(a, b);
}

void checkDecompress(const uint8_t *data, size_t size, bool small, const DecodedStreams &want) {
  int code = VO_OK;
  std::string got;
  try {
    got = vo2::decompress(vo2::input_span(data, size), small, kOutputCap);
  } catch (const vo2::error &e) {
    code = e.code();
  }
  switch (want.status) {
    case kAllRead:
      FUZZ_CHECK(code == VO_OK && same(got, want.out));
      break;
    case kCapped:
      FUZZ_CHECK(code == VO_OUTBUFF_FULL);
      break;
    default:
      FUZZ_CHECK(code == want.status);
      break;
  }
}

void checkIstream(const uint8_t *data, size_t size, bool small, Schedule sizes,
                  const DecodedStreams &want) {
  std::stringbuf source(std::string((const char *)data, size));
  vo2::istream z(source, small);
  std::string got, piece;
  while (got.size() <= kOutputCap) {
    size_t n = sizes.next();
    if (n > kOutputCap + 1) n = kOutputCap + 1;
    piece.resize(n);
    z.read(&piece[0], (std::streamsize)n);
    got.append(piece, 0, (size_t)z.gcount());
    if (!z) break;
  }
  if (want.status == kCapped) {
    // Both went past the cap: the shorter is where the other began.
    const size_t n = std::min(got.size(), want.out.size());
    FUZZ_CHECK(isPrefix(got.substr(0, n), want.out));
    return;
  }
  FUZZ_CHECK(isPrefix(got, want.out));
  if (want.status == kAllRead) {
    FUZZ_CHECK(same(got, want.out));
    FUZZ_CHECK(z.eof() && !z.bad() && z.last_error() == VO_OK);
  } else {
    FUZZ_CHECK(z.bad() && z.last_error() == want.status);
  }
}

void checkCompress(const uint8_t *data, size_t size, int level, int workFactor,
                   Schedule sizes) {
  if (size > kCompressCap) size = kCompressCap;
  unsigned room = (unsigned)(size + size / 100 + 600);
  std::vector<char> c(room);
  FUZZ_CHECK(VO2_voBuffToBuffCompress(c.data(), &room, (char *)data, (unsigned)size, level, 0,
                                      workFactor) == VO_OK);
  c.resize(room);
  const std::string_view want(c.data(), c.size());

  const std::string whole = vo2::compress(vo2::input_span(data, size), level, workFactor);
  FUZZ_CHECK(whole == want);

  std::stringbuf sink;
  {
    vo2::ostream z(sink, level, workFactor);
    for (size_t at = 0; at < size;) {
      size_t n = sizes.next();
      if (n > size - at) n = size - at;
      z.write((const char *)data + at, (std::streamsize)n);
      at += n;
    }
    z.close();
    FUZZ_CHECK(!z.fail());
  }
  FUZZ_CHECK(sink.str() == want);

  const std::string back = vo2::decompress(whole);
  FUZZ_CHECK(back.size() == size && std::equal(back.begin(), back.end(), (const char *)data));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 20)) return 0;
  const Params p(data, size, 4);
  const bool small = (p.byte(0) & 1) != 0;
  const int level = 1 + ((p.byte(0) >> 1) & 15) % 9;
  const int workFactor = p.byte(3) % 251;

  const DecodedStreams want = decodeStreams(p.rest(), p.restSize(), kOutputCap);
  checkDecompress(p.rest(), p.restSize(), small, want);
  checkIstream(p.rest(), p.restSize(), small, Schedule(p.byte(1)), want);
  checkCompress(p.rest(), p.restSize(), level, workFactor, Schedule(p.byte(2)));
  return 0;
}
