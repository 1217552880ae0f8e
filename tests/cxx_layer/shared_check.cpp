// The C++ layer against the shared library: a program that sees only vo2.hpp
// and the exported names of libvo2.so round-trips data through every layer
// and checks that failures arrive as vo2::error with the library's codes.
//
// Usage: cxx_layer_shared CORPUS_FILE SCRATCH_FILE
#include "vo2.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

// main takes three inputs (the corpus, an empty string and a single byte) through whole-buffer
// calls, the step engines and the iostream wrappers, then runs errors once. Several checks cross
// over between the C++ layer and the C calls, so agreement is tested as well as the round trip.
// Everything reports through expect, whose two counters give the closing line and the exit status.
// streams and errors both overwrite the scratch file, which main removes last.
int passed = 0, failed = 0;

void expect(bool ok, const char *what) {
  if (ok) {
    passed++;
  } else {
    failed++;
    std::fprintf(stderr, "FAILED: %s\n", what);
  }
}

// A normal return gives VO_OK, so a call that wrongly succeeds shows up as a mismatch. Exceptions
// other than vo2::error are not caught here.
template <class F>
int codeOf(F f) {
  try {
    f();
  } catch (const vo2::error &e) {
    return e.code();
  }
  return VO_OK;
}

std::string readAll(const char *path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void wholeBuffers(const std::string &data) {
  const std::string packed = vo2::compress(data, 1);
  expect(vo2::decompress(packed) == data, "compress/decompress round trip");
  expect(vo2::decompress(packed, true) == data, "small decompression round trip");
  // Decompression has to go on past the end of the first stream to yield both copies.
  expect(vo2::decompress(packed + vo2::compress(data)) == data + data, "back-to-back streams");

  // What the C one-shot call reads.
  std::string back(data.size() + 1, '\0');
  // len goes in as the capacity and comes back as the decompressed size: for "x", 2 in and 1 out.
  // The spare byte also keeps the buffer non-empty for empty data.
  unsigned int len = static_cast<unsigned int>(back.size());
  const int rc = VO2_voBuffToBuffDecompress(back.data(), &len, const_cast<char *>(packed.data()),
                                            static_cast<unsigned int>(packed.size()), 0, 0);
  expect(rc == VO_OK && back.substr(0, len) == data, "C one-shot call reads vo2::compress");
}

void engines(const std::string &data) {
  vo2::compressor c(3);
  std::vector<char> room(1000);
  std::string packed;
  vo2::input_span in(data);
  // A step may take only part of the input, so the span shrinks by what was consumed. Empty data
  // skip this loop and go straight to finishing.
  while (!in.empty()) {
    const auto r = c.step(in, room);
    in = in.subspan(r.consumed);
    packed.append(room.data(), r.produced);
  }
  // The move comes mid-stream, after the input but before finishing, so the new object must carry
  // on the pending state.
  vo2::compressor moved = std::move(c);
  // Finishing is repeated because the remaining output may exceed the 1000 bytes of room.
  for (;;) {
    const auto r = moved.step({}, room, vo2::action::finish);
    packed.append(room.data(), r.produced);
    if (r.status == VO_STREAM_END) break;
  }
  // Equality shows that the output does not depend on how it was cut into steps.
  expect(packed == vo2::compress(data, 3), "compressor steps match vo2::compress");

  vo2::decompressor d;
  std::string plain;
  vo2::input_span src(packed);
  for (;;) {
    const auto r = d.step(src, room);
    src = src.subspan(r.consumed);
    // Appended before the status is tested, since the last step can deliver bytes too.
    plain.append(room.data(), r.produced);
    if (r.status == VO_STREAM_END) break;
  }
  expect(plain == data, "decompressor steps round trip");
}

void streams(const std::string &data, const char *scratch) {
  {
    // The enclosing block closes f, so the file is complete on disk before voopen reads it.
    std::ofstream f(scratch, std::ios::binary);
    vo2::ostream z(f, 2);
    z << data;
    z.close();
    expect(z.good(), "ostream closes cleanly");
  }
  // The C stdio-like calls read what the stream wrote.
  VOFILE *b = VO2_voopen(scratch, "r");
  expect(b != nullptr, "voopen the written file");
  if (b != nullptr) {
    // Ten bytes more than expected, so surplus output would be noticed instead of cut off.
    std::string back(data.size() + 10, '\0');
    const int n = VO2_voread(b, back.data(), static_cast<int>(back.size()));
    expect(n >= 0 && back.substr(0, static_cast<size_t>(n)) == data, "voread reads vo2::ostream");
    VO2_voclose(b);
  }

  std::ifstream f(scratch, std::ios::binary);
  vo2::istream z(f);
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::string back((std::istreambuf_iterator<char>(z)), std::istreambuf_iterator<char>());
  expect(back == data, "istream round trip");
}

void errors(const char *scratch) {
  expect(codeOf([] { vo2::decompress("not compressed"); }) == VO_DATA_ERROR_MAGIC,
         "not compressed data give DATA_ERROR_MAGIC");
  expect(codeOf([] { vo2::compress("x", 10); }) == VO_PARAM_ERROR, "level 10 gives PARAM_ERROR");
  const std::string packed = vo2::compress("some text to cut short");
  // The beginning stays valid, so the fault appears only when the input runs out.
  expect(codeOf([&] { vo2::decompress(packed.substr(0, packed.size() - 2)); }) == VO_UNEXPECTED_EOF,
         "a cut stream gives UNEXPECTED_EOF");

  std::istringstream junk("junk");
  vo2::istream z(junk);
  // Reading one character makes the wrapper decode; the failure arrives as stream state, not as an
  // exception.
  z.get();
  expect(z.bad() && z.last_error() == VO_DATA_ERROR_MAGIC, "istream sets badbit on junk");

  // The name the header gives agrees with the library's own table.
  {
    std::ofstream f(scratch, std::ios::binary);
    f << "junk, not a compressed file";
  }
  VOFILE *b = VO2_voopen(scratch, "r");
  expect(b != nullptr, "voopen the junk file");
  if (b != nullptr) {
    char c;
    expect(VO2_voread(b, &c, 1) == -1, "voread fails on junk");
    int num = 0;
    // Held as a std::string, so the comparison below is of characters, not addresses.
    const std::string name = VO2_voerror(b, &num);
    expect(num == VO_DATA_ERROR_MAGIC && name == vo2::error_name(num), "names agree");
    VO2_voclose(b);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s CORPUS_FILE SCRATCH_FILE\n", argv[0]);
    return 2;
  }
  const std::string corpus = readAll(argv[1]);
  // readAll gives an empty string for a file it cannot open, and the round trips would pass on
  // that, so it is caught here.
  expect(!corpus.empty(), "corpus file read");
  for (const std::string &data : {corpus, std::string(), std::string("x")}) {
    wholeBuffers(data);
    engines(data);
    streams(data, argv[2]);
  }
  errors(argv[2]);
  std::remove(argv[2]);
  std::printf("cxx_layer_shared: %d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
