// The C++ layer (vo2.hpp): whole-buffer calls, engine owners and iostreams,
// checked against the C interface they are built on, in both directions.
#include "volib_private.h"
#include "vo2.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path &p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Directory iteration order is unspecified, so the paths are sorted to make the corpus tests run
// and report in the same order each time.
std::vector<fs::path> corpusFiles() {
  std::vector<fs::path> files;
  for (const auto &e : fs::directory_iterator(VO2_CORPUS_DIR))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

// Bytes with no two equal neighbours, so the run-length stage keeps every
// byte and block capacities map onto input sizes one to one.
std::string noRuns(size_t n, uint32_t seed = 1) {
  std::string s(n, '\0');
  // The same seed gives the same bytes on each run, and a shorter result is a prefix of a longer
  // one.
  uint32_t x = seed;
  unsigned char prev = 0;
  for (size_t i = 0; i < n; i++) {
    unsigned char c;
    // Redraws until the byte differs from its left neighbour. The i > 0 guard lets the first byte
    // be 0, which is also the starting value of prev.
    do {
      x = x * 1664525u + 1013904223u;
      // Takes the top byte because the low bits of a generator that wraps at 2^32 repeat with very
      // short periods.
      c = static_cast<unsigned char>(x >> 24);
    } while (i > 0 && c == prev);
    s[i] = static_cast<char>(c);
    prev = c;
  }
  return s;
}

std::string textLines(size_t lines) {
  std::string s;
  for (size_t i = 0; i < lines; i++)
    s += "line " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog\n";
  return s;
}

// Block capacity at level 1 (100000 - 19 run-length-coded bytes).
constexpr size_t kLevel1Block = 99981;

std::string cCompress(const std::string &in, int level = 9) {
  // Room for input that grows when compressed: 100000 bytes in gives 101600 bytes of room, and
  // empty input still gets 600.
  std::string out(in.size() + in.size() / 100 + 600, '\0');
  // The C call reads len as the capacity and writes back the length used, which the resize below
  // relies on.
  unsigned int len = static_cast<unsigned int>(out.size());
  // EXPECT rather than ASSERT, because fatal assertions can only be used in functions that return
  // void. A failure is recorded and the caller goes on with what came back.
  EXPECT_EQ(VO2_voBuffToBuffCompress(out.data(), &len, const_cast<char *>(in.data()),
                                     static_cast<unsigned int>(in.size()), level, 0, 30),
            VO_OK);
  out.resize(len);
  return out;
}

std::string cDecompress(const std::string &in, size_t expect) {
  // The spare byte lets a result that is one byte too long show up as a size mismatch, and it
  // keeps the buffer from being empty when no data is expected.
  std::string out(expect + 1, '\0');
  unsigned int len = static_cast<unsigned int>(out.size());
  EXPECT_EQ(VO2_voBuffToBuffDecompress(out.data(), &len, const_cast<char *>(in.data()),
                                       static_cast<unsigned int>(in.size()), 0, 0),
            VO_OK);
  out.resize(len);
  return out;
}

// Turns a call that may throw into a code to compare. VO_OK means that nothing was thrown; an
// exception other than vo2::error passes through and fails the test.
int codeOf(const std::function<void()> &f) {
  try {
    f();
  } catch (const vo2::error &e) {
    return e.code();
  }
  return VO_OK;
}

// Files under the test's temporary folder, removed afterwards.
class TempFiles : public ::testing::Test {
 protected:
  // Only builds and records a name; the caller creates the file. The test name and process id keep
  // tests that run side by side apart.
  fs::path path(const std::string &name) {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    fs::path p = fs::path(::testing::TempDir()) /
                 (std::string("cxx_") + info->name() + "_" + std::to_string(::getpid()) + "_" + name);
    made_.push_back(p);
    return p;
  }
  void TearDown() override {
    // Removing a path that was never created just returns false, so a test that stopped early is
    // cleaned up the same way.
    for (const auto &p : made_) fs::remove(p);
  }

  // Compresses with the C file interface into a file.
  void cWriteFile(const fs::path &p, const std::string &data, int level) {
    // The assertions in this helper return from the helper only; the calling test carries on after
    // a failure here.
    FILE *f = std::fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    int err = VO_OK;
    VOFILE *b = VO2_voWriteOpen(&err, f, level, 0, 30);
    ASSERT_EQ(err, VO_OK);
    // Feeds the data in pieces of at most 7000 bytes, so 15000 bytes become 7000, 7000 and 1000.
    // Empty data skips the loop and still yields a complete stream from the close.
    for (size_t pos = 0; pos < data.size(); pos += 7000) {
      const size_t n = std::min<size_t>(7000, data.size() - pos);
      VO2_voWrite(&err, b, const_cast<char *>(data.data() + pos), static_cast<int>(n));
      ASSERT_EQ(err, VO_OK);
    }
    // Closing writes the rest of the stream through f, so it has to come before fclose.
    VO2_voWriteClose(&err, b, 0, nullptr, nullptr);
    ASSERT_EQ(err, VO_OK);
    std::fclose(f);
  }

  // Decompresses one stream with the C file interface.
  std::string cReadFile(const fs::path &p) {
    FILE *f = std::fopen(p.c_str(), "rb");
    EXPECT_NE(f, nullptr);
    int err = VO_OK;
    VOFILE *b = VO2_voReadOpen(&err, f, 0, 0, nullptr, 0);
    EXPECT_EQ(err, VO_OK);
    std::string out;
    char buf[4096];
    // The read that reaches the end delivers its last bytes together with VO_STREAM_END, so those
    // bytes are appended too before the loop stops. With another code n is not used.
    while (err == VO_OK) {
      const int n = VO2_voRead(&err, b, buf, sizeof buf);
      if (err == VO_OK || err == VO_STREAM_END) out.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(err, VO_STREAM_END);
    VO2_voReadClose(&err, b);
    std::fclose(f);
    return out;
  }

 private:
  std::vector<fs::path> made_;
};

// A target that takes a fixed number of bytes and refuses the rest.
class RefusingBuf : public std::streambuf {
 public:
  explicit RefusingBuf(size_t limit) : limit_(limit) {}
  std::string taken;

 protected:
  // A count below n is how a stream buffer reports refusal. With a limit of 100 and 60 bytes
  // taken, a write of 64 stores 40 and returns 40.
  std::streamsize xsputn(const char *s, std::streamsize n) override {
    const size_t k = std::min(static_cast<size_t>(n), limit_ - taken.size());
    taken.append(s, k);
    return static_cast<std::streamsize>(k);
  }
  // No put area is set up, so single characters arrive here one at a time. At the limit eof is
  // returned, which the writer sees as failure.
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof()) || taken.size() == limit_)
      return traits_type::eof();
    taken.push_back(traits_type::to_char_type(ch));
    return ch;
  }

 private:
  size_t limit_;
};

// ---------------------------------------------------------------------------
// Errors and names

static_assert(std::string_view(vo2::error_name(VO_OK)) == "OK");
// Positive codes are progress reports rather than errors, so they share the name of VO_OK. Being
// checked in static_assert also requires error_name to work at compile time.
static_assert(std::string_view(vo2::error_name(VO_STREAM_END)) == "OK");
static_assert(std::string_view(vo2::error_name(VO_DATA_ERROR_MAGIC)) == "DATA_ERROR_MAGIC");
static_assert(std::string_view(vo2::error_name(VO_CONFIG_ERROR)) == "CONFIG_ERROR");
// Codes past the end of the table must give the placeholder name instead of reading beyond it.
static_assert(std::string_view(vo2::error_name(-15)) == "???");
static_assert(std::string_view(vo2::error_name(-16)) == "???");

// The head of the file interface's handle record, as far as VO2_voerror
// reads it.  The layout is checked on a live handle before it is relied on.
struct HandleHead {
  // The order and types of these fields must mirror the library's own record, since lastErr is
  // reached purely by its offset.
  FILE *handle;
  Char buf[VO_MAX_UNUSED];
  Int32 bufN;
  Bool writing;
  vo_stream strm;
  Int32 lastErr;
};

TEST(CxxError, NamesAgreeWithLibraryTable) {
  FILE *f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  int err = VO_OK;
  VOFILE *b = VO2_voWriteOpen(&err, f, 9, 0, 30);
  ASSERT_EQ(err, VO_OK);
  auto agrees = [&](int expect) {
    // A starting value that is not an error code, so a call that left num untouched would be
    // noticed.
    int num = 1234;
    const char *name = VO2_voerror(b, &num);
    // VO2_voerror reports positive codes as 0, while negative ones come back unchanged.
    EXPECT_EQ(num, expect < 0 ? expect : 0);
    EXPECT_STREQ(name, vo2::error_name(expect)) << "code " << expect;
  };

  // Codes reachable through the public calls.
  VO2_voWrite(&err, b, nullptr, 1);
  ASSERT_EQ(err, VO_PARAM_ERROR);
  agrees(VO_PARAM_ERROR);
  char c = 0;
  // Reading from a handle opened for writing is the public way to get a sequence error.
  VO2_voRead(&err, b, &c, 1);
  ASSERT_EQ(err, VO_SEQUENCE_ERROR);
  agrees(VO_SEQUENCE_ERROR);
  // A write of zero bytes succeeds and resets the handle's last error. The layout check below
  // depends on this, as it expects to find VO_OK in lastErr.
  VO2_voWrite(&err, b, &c, 0);
  ASSERT_EQ(err, VO_OK);
  agrees(VO_OK);

  // Every entry of the table, through the handle's last error.
  auto *head = reinterpret_cast<HandleHead *>(b);
  // Three fields spread over the record must hold their known values before anything is written
  // through the cast pointer. If one differs, the table loop is left out and the test ends as
  // skipped.
  const bool layoutKnown = head->handle == f && head->writing == 1 && head->lastErr == VO_OK;
  if (layoutKnown) {
    // Walks down from the highest positive code through 0 to -15, the first code without a name,
    // so both edges of the table are compared.
    for (int code = VO_STREAM_END; code >= -15; code--) {
      head->lastErr = code;
      agrees(code);
    }
    // Puts the handle back into an error-free state before it is closed.
    head->lastErr = VO_OK;
  }
  VO2_voWriteClose(&err, b, 1, nullptr, nullptr);
  EXPECT_EQ(err, VO_OK);
  std::fclose(f);
  // Comes last because the skip macro returns from the test, and the handle and file must be
  // released first.
  if (!layoutKnown) GTEST_SKIP() << "handle layout differs; only reachable codes were compared";
}

TEST(CxxError, CarriesCodeNameAndContext) {
  const vo2::error e(VO_DATA_ERROR, "reading part 2");
  EXPECT_EQ(e.code(), VO_DATA_ERROR);
  EXPECT_STREQ(e.name(), "DATA_ERROR");
  EXPECT_NE(std::string(e.what()).find("reading part 2"), std::string::npos);
  EXPECT_NE(std::string(e.what()).find("DATA_ERROR"), std::string::npos);
  const std::runtime_error &base = e;
  EXPECT_STREQ(base.what(), e.what());

  // check hands non-negative codes back to the caller, so progress codes survive it, and throws
  // for negative ones.
  EXPECT_EQ(vo2::check(VO_STREAM_END), VO_STREAM_END);
  EXPECT_EQ(vo2::check(VO_OK), VO_OK);
  EXPECT_EQ(codeOf([] { vo2::check(VO_MEM_ERROR); }), VO_MEM_ERROR);
  EXPECT_STREQ(vo2::version(), VO2_volibVersion());
}

// ---------------------------------------------------------------------------
// Whole buffers

TEST(CxxBuffers, CorpusRoundTripAndAgreementWithOneShotCalls) {
  for (const auto &p : corpusFiles()) {
    SCOPED_TRACE(p.filename().string());
    const std::string data = readFile(p);
    const std::string packed = vo2::compress(data);
    // Byte equality with the C call is stricter than a round trip: it also pins the block layout
    // and the default settings.
    EXPECT_EQ(packed, cCompress(data));
    EXPECT_EQ(cDecompress(packed, data.size()), data);
    EXPECT_EQ(vo2::decompress(packed), data);
    EXPECT_EQ(vo2::decompress(packed, /*small=*/true), data);
  }
}

TEST(CxxBuffers, SizesAroundBlockBoundaries) {
  // One byte less than a block, exactly full, and one more: 99982 bytes need a second block
  // holding a single byte. The last two sizes repeat this after two full blocks, at 199962 and
  // 199963.
  const size_t sizes[] = {0, 1, 2, kLevel1Block - 1, kLevel1Block, kLevel1Block + 1,
                          2 * kLevel1Block, 2 * kLevel1Block + 1};
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    const std::string data = noRuns(n, static_cast<uint32_t>(n) + 7);
    const std::string packed = vo2::compress(data, 1);
    EXPECT_EQ(packed, cCompress(data, 1));
    EXPECT_EQ(vo2::decompress(packed), data);
  }
}

TEST(CxxBuffers, OutputContainers) {
  const std::string data = textLines(300);
  const auto bytes = vo2::compress<std::vector<unsigned char>>(data, 3);
  const auto chars = vo2::compress<std::vector<char>>(std::vector<char>(data.begin(), data.end()), 3);
  const std::string str = vo2::compress(data, 3);
  ASSERT_EQ(bytes.size(), str.size());
  // char may be signed, so both sides are compared as unsigned char; otherwise bytes from 128 up
  // would differ from themselves.
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), str.begin(),
                         [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); }));
  EXPECT_EQ(std::string(chars.begin(), chars.end()), str);

  const auto back = vo2::decompress<std::vector<std::byte>>(bytes);
  ASSERT_EQ(back.size(), data.size());
  EXPECT_EQ(std::memcmp(back.data(), data.data(), data.size()), 0);
  EXPECT_EQ(vo2::decompress(vo2::input_span(str.data(), str.size())), data);
  EXPECT_EQ(vo2::decompress(vo2::compress("abc")), "abc");
}

TEST(CxxBuffers, DecodesBackToBackStreams) {
  const std::string a = textLines(2000), b = noRuns(5000);
  // The empty stream in the middle adds no output, yet decoding must carry on past it to the third
  // stream.
  const std::string joined = vo2::compress(a) + vo2::compress("") + vo2::compress(b, 1);
  EXPECT_EQ(vo2::decompress(joined), a + b);
  EXPECT_EQ(vo2::decompress(vo2::compress("") + vo2::compress("")), "");
}

TEST(CxxBuffers, FailuresSurfaceWithTheirCodes) {
  const std::string good = vo2::compress(textLines(500));
  std::string badCrc = good;
  badCrc[10] = static_cast<char>(badCrc[10] ^ 0x01);  // first byte of the block CRC
  std::string badLevel = good;
  // The fourth header byte is the level digit. Levels start at 1, so '0' makes the header itself
  // invalid.
  badLevel[3] = '0';
  struct Case {
    const char *what;
    std::string input;
    int code;
  } cases[] = {
      {"empty input", "", VO_UNEXPECTED_EOF},
      {"not compressed", "hello, world", VO_DATA_ERROR_MAGIC},
      {"bad level digit", badLevel, VO_DATA_ERROR_MAGIC},
      {"header only", good.substr(0, 4), VO_UNEXPECTED_EOF},
      {"cut in the block", good.substr(0, good.size() / 2), VO_UNEXPECTED_EOF},
      {"cut in the trailer", good.substr(0, good.size() - 3), VO_UNEXPECTED_EOF},
      {"block CRC wrong", badCrc, VO_DATA_ERROR},
      {"garbage after a stream", good + "garbage", VO_DATA_ERROR_MAGIC},
      {"zeros after a stream", good + std::string(16, '\0'), VO_DATA_ERROR_MAGIC},
      {"start of a stream after a stream", good + "VOh", VO_UNEXPECTED_EOF},
  };
  // Both decoding modes must report the same code for the same damage.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(codeOf([&] { vo2::decompress(c.input); }), c.code);
    EXPECT_EQ(codeOf([&] { vo2::decompress(c.input, true); }), c.code);
  }

  EXPECT_EQ(codeOf([] { vo2::compress("x", 0); }), VO_PARAM_ERROR);
  EXPECT_EQ(codeOf([] { vo2::compress("x", 10); }), VO_PARAM_ERROR);
  EXPECT_EQ(codeOf([] { vo2::compress("x", 9, 251); }), VO_PARAM_ERROR);
  EXPECT_EQ(codeOf([] { vo2::compress("x", 9, -1); }), VO_PARAM_ERROR);
  // A work factor of 0 selects the default, which is 30, so both calls must give identical bytes.
  EXPECT_EQ(vo2::compress("x", 9, 0), vo2::compress("x", 9, 30));
}

TEST(CxxBuffers, OutputLimit) {
  const std::string data = textLines(100);
  const std::string packed = vo2::compress(data);
  // The limit is inclusive: a result of exactly that size is accepted, and one byte less of room
  // is reported as a full output buffer.
  EXPECT_EQ(vo2::decompress(packed, false, data.size()), data);
  EXPECT_EQ(codeOf([&] { vo2::decompress(packed, false, data.size() - 1); }), VO_OUTBUFF_FULL);
  EXPECT_EQ(codeOf([&] { vo2::decompress(packed, false, 0); }), VO_OUTBUFF_FULL);
  // A limit of 0 is no error in itself; it only fails once there is a byte to store.
  EXPECT_EQ(vo2::decompress(vo2::compress(""), false, 0), "");
}

// A result that refuses to more than double its capacity at once, as memory
// short of room for a generous reservation would.
struct DoublingOnly : std::string {
  // This hides the base function instead of overriding it, so it takes effect only where the code
  // works on DoublingOnly itself, as a template on the result type does. With a capacity of 4096
  // and some content, a request for 8192 passes and one for 8193 throws. An empty string may
  // reserve freely.
  void reserve(size_t n) {
    if (!empty() && n > 2 * capacity()) throw std::bad_alloc();
    std::string::reserve(n);
  }
};

// decompress reserves for the whole input at the ratio seen so far; these
// inputs make that guess far too large or far too small, and the limits fall
// on the edges of the pieces the result is filled in (4 KiB growing to 64).
TEST(CxxBuffers, ResultsThatGrowUnevenly) {
  // Zeros shrink to almost nothing while noRuns data hardly compresses, so the ratio seen in one
  // part says little about the next.
  const std::string zeros(1500000, '\0'), mixed = noRuns(250000, 3), text = textLines(8000);
  struct Case {
    const char *what;
    std::string data, packed;
  } cases[] = {
      {"expanding stream first", zeros + mixed, vo2::compress(zeros, 1) + vo2::compress(mixed, 1)},
      {"expanding stream last", mixed + zeros + text,
       vo2::compress(mixed, 1) + vo2::compress(zeros + text, 1)},
      {"one stream of uneven blocks", text + zeros + mixed, vo2::compress(text + zeros + mixed, 1)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(vo2::decompress(c.packed), c.data);
    const auto bytes = vo2::decompress<std::vector<unsigned char>>(c.packed, /*small=*/true);
    ASSERT_EQ(bytes.size(), c.data.size());
    EXPECT_EQ(std::memcmp(bytes.data(), c.data.data(), c.data.size()), 0);
    // The result must still be complete when large reservations are refused, so bad_alloc from a
    // generous guess may not reach the caller.
    const auto doubled = vo2::decompress<DoublingOnly>(c.packed);
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of data.
    EXPECT_TRUE(static_cast<const std::string &>(doubled) == c.data);
    EXPECT_EQ(vo2::decompress(c.packed, false, c.data.size()), c.data);
    EXPECT_EQ(codeOf([&] { vo2::decompress(c.packed, false, c.data.size() - 1); }),
              VO_OUTBUFF_FULL);
  }

  // The text of 8000 lines is longer than four pieces, so the cut below yields exactly 262144
  // bytes.
  const size_t piece = 64 * 1024;
  const std::string four = text.substr(0, 4 * piece);
  const std::string packed = vo2::compress(four);
  // Each limit lies below the full 262144 bytes, so each must fail, whether it falls just before,
  // on or just after the edge of a piece.
  for (size_t limit : {size_t{4095}, size_t{4096}, size_t{4097}, piece - 1, piece, piece + 1,
                       4 * piece - 1}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(codeOf([&] { vo2::decompress(packed, false, limit); }), VO_OUTBUFF_FULL);
  }
  EXPECT_EQ(vo2::decompress(packed, false, 4 * piece), four);
}

// ---------------------------------------------------------------------------
// Engine owners

// Drives a compressor with in and out pieces of the given sizes.
std::string compressInPieces(vo2::compressor &c, const std::string &data, size_t inStep,
                             size_t outStep) {
  std::string out;
  std::vector<char> room(outStep);
  size_t pos = 0;
  // Feeds the input in run mode first. Empty data skips this loop, and the finishing loop alone
  // produces the stream.
  while (pos < data.size()) {
    const size_t n = std::min(inStep, data.size() - pos);
    const auto r = c.step(vo2::input_span(data.data() + pos, n), room);
    EXPECT_EQ(r.status, VO_RUN_OK);
    // Advances by what was taken, not by what was offered: a step may stop early when the output
    // room is full, and the rest is offered again.
    pos += r.consumed;
    out.append(room.data(), r.produced);
  }
  // Finishing is repeated with empty input until the engine reports the end, because a small room
  // holds only part of the remaining output. With outStep 1 each turn yields at most one byte.
  for (;;) {
    const auto r = c.step({}, room, vo2::action::finish);
    out.append(room.data(), r.produced);
    if (r.status == VO_STREAM_END) break;
    EXPECT_EQ(r.status, VO_FINISH_OK);
  }
  return out;
}

// Expects packed to end exactly where the stream ends. Once the input is used up, n becomes 0 and
// the loop goes on only to drain output that did not fit before.
std::string decompressInPieces(vo2::decompressor &d, const std::string &packed, size_t inStep,
                               size_t outStep) {
  std::string out;
  std::vector<char> room(outStep);
  size_t pos = 0;
  for (;;) {
    const size_t n = std::min(inStep, packed.size() - pos);
    const auto r = d.step(vo2::input_span(packed.data() + pos, n), room);
    pos += r.consumed;
    out.append(room.data(), r.produced);
    if (r.status == VO_STREAM_END) break;
    EXPECT_EQ(r.status, VO_OK);
    // Without this check a truncated stream would loop for ever: no input is left, nothing comes
    // out, and the status stays VO_OK.
    if (r.consumed == 0 && r.produced == 0 && pos == packed.size()) {
      ADD_FAILURE() << "decompressor stalled";
      break;
    }
  }
  EXPECT_EQ(pos, packed.size());
  return out;
}

TEST(CxxEngines, AnySplitOfTheBuffersGivesTheSameBytes) {
  const std::string data = textLines(400) + noRuns(3000);
  const std::string whole = vo2::compress(data);
  // Covers starved input, starved output, both at once, sizes that do not divide each other, and
  // buffers larger than the data.
  struct Split {
    size_t in, out;
  } splits[] = {{1, 1}, {1, 4096}, {4096, 1}, {777, 333}, {1 << 20, 1 << 20}};
  for (const auto &s : splits) {
    SCOPED_TRACE(std::to_string(s.in) + "/" + std::to_string(s.out));
    vo2::compressor c;
    EXPECT_EQ(compressInPieces(c, data, s.in, s.out), whole);
    EXPECT_EQ(c.total_in(), data.size());
    EXPECT_EQ(c.total_out(), whole.size());
    // Odd input steps select the small decoding mode, so 1 and 777 use it while 4096 and 1 << 20
    // use the normal one.
    vo2::decompressor d(s.in % 2 == 1);
    EXPECT_EQ(decompressInPieces(d, whole, s.in, s.out), data);
    EXPECT_EQ(d.total_in(), whole.size());
    EXPECT_EQ(d.total_out(), data.size());
  }
}

TEST(CxxEngines, StepsThatCannotProgressAreNotErrors) {
  vo2::compressor c;
  auto r = c.step({}, {});
  EXPECT_EQ(r.consumed, 0u);
  EXPECT_EQ(r.produced, 0u);
  EXPECT_EQ(r.status, VO_RUN_OK);

  std::vector<char> room(64);
  r = c.step({}, room);  // nothing to take, nothing to hand out
  EXPECT_EQ(r.produced, 0u);
  EXPECT_EQ(r.status, VO_RUN_OK);

  r = c.step({}, {}, vo2::action::finish);  // finish without output room
  EXPECT_EQ(r.produced, 0u);
  EXPECT_EQ(r.status, VO_FINISH_OK);
  // Asking again without room must be repeatable and leave the engine ready to finish later.
  r = c.step({}, {}, vo2::action::finish);
  EXPECT_EQ(r.status, VO_FINISH_OK);

  r = c.step({}, room, vo2::action::finish);
  EXPECT_EQ(r.status, VO_STREAM_END);
  EXPECT_EQ(r.produced, 14u);  // header, end-of-stream marker, combined CRC
  EXPECT_EQ(std::string(room.data(), r.produced), vo2::compress(""));

  // The stream is over: that is misuse, not a stall.
  EXPECT_EQ(codeOf([&] { c.step({}, room, vo2::action::finish); }), VO_SEQUENCE_ERROR);
  // Fresh input is refused as well; a finished engine needs a reset before it can take another
  // stream.
  EXPECT_EQ(codeOf([&] { c.step("more", room); }), VO_SEQUENCE_ERROR);
}

TEST(CxxEngines, MisuseDuringFlushOrFinishThrows) {
  std::vector<char> room(1 << 16);
  {
    vo2::compressor c;
    // A finish with no output room still takes the input it was given.
    const auto r = c.step("abcdef", {}, vo2::action::finish);
    EXPECT_EQ(r.consumed, 6u);
    EXPECT_EQ(r.status, VO_FINISH_OK);
    // Once finishing has begun, the amount of input is fixed. Neither new bytes nor a return to
    // run mode is accepted until the stream ends.
    EXPECT_EQ(codeOf([&] { c.step("xyz", room, vo2::action::finish); }), VO_SEQUENCE_ERROR);
    EXPECT_EQ(codeOf([&] { c.step({}, room); }), VO_SEQUENCE_ERROR);
    // The two rejected calls above must leave the engine intact, so the finish can still be
    // completed.
    EXPECT_EQ(c.step({}, room, vo2::action::finish).status, VO_STREAM_END);
  }
  {
    vo2::compressor c;
    EXPECT_EQ(c.step("abc", {}, vo2::action::flush).status, VO_FLUSH_OK);
    EXPECT_EQ(codeOf([&] { c.step({}, room, vo2::action::finish); }), VO_SEQUENCE_ERROR);
    EXPECT_EQ(codeOf([&] { c.step({}, room); }), VO_SEQUENCE_ERROR);
    // The pending flush has to be completed first. Its VO_RUN_OK means the engine is back in run
    // mode, and only then is finish allowed.
    EXPECT_EQ(c.step({}, room, vo2::action::flush).status, VO_RUN_OK);
    EXPECT_EQ(c.step({}, room, vo2::action::finish).status, VO_STREAM_END);
  }
}

TEST(CxxEngines, FlushEndsTheBlockMidStream) {
  const std::string part1 = textLines(50), part2 = noRuns(2000);
  vo2::compressor c;
  std::vector<char> room(1 << 16);
  std::string packed;
  vo2::input_span in(part1);
  // Repeats the flush with the input not yet taken until VO_RUN_OK says that the block is out;
  // VO_FLUSH_OK means output is still waiting.
  for (;;) {
    const auto r = c.step(in, room, vo2::action::flush);
    in = in.subspan(r.consumed);
    packed.append(room.data(), r.produced);
    if (r.status == VO_RUN_OK) break;
    ASSERT_EQ(r.status, VO_FLUSH_OK);
  }
  EXPECT_TRUE(in.empty());
  EXPECT_GT(packed.size(), 10u);
  // The flushed block's last bits wait for the next field, so a decoder sees
  // an unfinished stream so far, not damaged data.
  vo2::decompressor d;
  std::vector<char> plain(1 << 16);
  const auto r = d.step(packed, plain);
  EXPECT_EQ(r.status, VO_OK);
  // The decoder may have handed out fewer bytes than part1 holds, even none, so only the bytes
  // produced so far are compared.
  EXPECT_EQ(part1.compare(0, r.produced, plain.data(), r.produced), 0);

  packed += compressInPieces(c, part2, 1000, 1000);
  EXPECT_EQ(vo2::decompress(packed), part1 + part2);
  // The flush splits the data into two blocks where a single call would use one, so the bytes
  // differ although the content is the same.
  EXPECT_NE(packed, vo2::compress(part1 + part2));
}

TEST(CxxEngines, MovesKeepTheEngineWorking) {
  const std::string data = textLines(300);
  std::vector<char> room(1 << 16);
  vo2::compressor a(5);
  // The output of this step is not kept. That works because 1000 bytes are far from filling a
  // block, so nothing is handed out yet.
  auto r = a.step(vo2::input_span(data.data(), 1000), room);
  ASSERT_EQ(r.consumed, 1000u);

  vo2::compressor b(std::move(a));  // mid-stream
  EXPECT_EQ(a.native_handle(), nullptr);
  // A moved-from owner holds no engine, and using it is reported as an ordinary error instead of
  // reaching through a null handle.
  EXPECT_EQ(codeOf([&] { a.step({}, room); }), VO_PARAM_ERROR);
  EXPECT_EQ(codeOf([&] { (void)a.total_in(); }), VO_PARAM_ERROR);

  vo2::compressor c(1);
  c.step("this engine is released by the move below", room);
  c = std::move(b);  // the old engine of c is ended; the sanitizer build sees a leak otherwise
  // Continues after the 1000 bytes given to a before the two moves, so the stream covers the whole
  // of data.
  std::string packed = compressInPieces(c, data.substr(1000), 512, 512);

  std::vector<vo2::compressor> many;  // reallocation moves the owners, not the records
  for (int i = 0; i < 5; i++) many.emplace_back(1);
  for (auto &m : many) EXPECT_EQ(compressInPieces(m, "x", 1, 64), vo2::compress("x", 1));

  vo2::decompressor d1;
  const auto half = packed.size() / 2;
  // The room of 65536 bytes exceeds the 16090 bytes of data, so this step is not cut short by full
  // output and d2 can start exactly at half.
  r = d1.step(vo2::input_span(packed.data(), half), room);
  std::string plain(room.data(), r.produced);
  vo2::decompressor d2 = std::move(d1);
  EXPECT_EQ(codeOf([&] { d1.step({}, room); }), VO_PARAM_ERROR);
  plain += decompressInPieces(d2, packed.substr(half), 100, 100);
  EXPECT_EQ(plain, data);

  // A moved-from owner can be brought back.
  a.reset();
  // The reset engine uses level 5 again, so a moved-from owner keeps its settings even though it
  // gave its engine away.
  EXPECT_EQ(compressInPieces(a, "y", 1, 64), vo2::compress("y", 5));
}

TEST(CxxEngines, DecompressorStopsAtTheEndOfEachStream) {
  const std::string one = vo2::compress("first"), two = vo2::compress("second");
  const std::string joined = one + two + "tail";
  vo2::decompressor d;
  std::vector<char> room(64);
  auto r = d.step(joined, room);
  EXPECT_EQ(r.status, VO_STREAM_END);
  // Bytes after the end of the stream are left untouched, so the caller can find the next stream
  // at the consumed offset.
  EXPECT_EQ(r.consumed, one.size());
  EXPECT_EQ(std::string(room.data(), r.produced), "first");
  EXPECT_EQ(codeOf([&] { d.step(vo2::input_span(joined).subspan(r.consumed), room); }),
            VO_SEQUENCE_ERROR);

  d.reset();
  const auto rest = vo2::input_span(joined).subspan(one.size());
  r = d.step(rest, room);
  EXPECT_EQ(r.status, VO_STREAM_END);
  EXPECT_EQ(r.consumed, two.size());
  EXPECT_EQ(std::string(room.data(), r.produced), "second");

  d.reset();
  // After a reset the engine expects a stream header, so the trailing text is reported as a wrong
  // magic rather than ignored.
  EXPECT_EQ(codeOf([&] { d.step(rest.subspan(two.size()), room); }), VO_DATA_ERROR_MAGIC);
}

TEST(CxxEngines, SettingsOutOfRangeThrow) {
  EXPECT_EQ(codeOf([] { vo2::compressor c(0); }), VO_PARAM_ERROR);
  EXPECT_EQ(codeOf([] { vo2::compressor c(9, 251); }), VO_PARAM_ERROR);
  EXPECT_EQ(codeOf([] { vo2::decompressor d(false, 5); }), VO_PARAM_ERROR);
  EXPECT_EQ(codeOf([] { vo2::decompressor d(false, -1); }), VO_PARAM_ERROR);
}

// ---------------------------------------------------------------------------
// Streams

using CxxStreams = TempFiles;

TEST_F(CxxStreams, WriterMatchesTheCFileInterface) {
  // Several blocks at level 1, written in uneven pieces.
  const std::string data = readFile(fs::path(VO2_CORPUS_DIR) / "html_x_4");
  const fs::path cFile = path("c.vo2");
  cWriteFile(cFile, data, 1);

  std::ostringstream target;
  {
    vo2::ostream z(target, 1);
    size_t pos = 0, piece = 1;
    while (pos < data.size()) {
      const size_t n = std::min(piece, data.size() - pos);
      z.write(data.data() + pos, static_cast<std::streamsize>(n));
      pos += n;
      // The piece sizes run 1, 4, 13, 40, 121 and so on, and wrap at the modulus. The final + 1
      // keeps them above 0, so the loop always advances.
      piece = piece * 3 % 70001 + 1;
    }
    z.close();
    EXPECT_TRUE(z.good());
    EXPECT_FALSE(z.is_open());
  }
  // The C side wrote in steps of 7000 bytes, so equality also shows that the way writes are split
  // leaves no trace in the output.
  EXPECT_EQ(target.str(), readFile(cFile));
}

TEST_F(CxxStreams, EachSideReadsWhatTheOtherWrote) {
  const std::string data = readFile(fs::path(VO2_CORPUS_DIR) / "alice29.txt");

  const fs::path mine = path("mine.vo2");
  {
    std::ofstream f(mine, std::ios::binary);
    vo2::ostream z(f);
    z << data;
  }  // destruction finishes the stream; the ofstream closes after it
  EXPECT_EQ(cReadFile(mine), data);

  const fs::path theirs = path("theirs.vo2");
  cWriteFile(theirs, data, 9);
  std::ifstream f(theirs, std::ios::binary);
  vo2::istream z(f);
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  const std::string back((std::istreambuf_iterator<char>(z)), std::istreambuf_iterator<char>());
  EXPECT_EQ(back, data);
  EXPECT_EQ(z.rdbuf()->streams(), 1u);
}

TEST_F(CxxStreams, RoundTrips) {
  const char *names[] = {"empty", "x", "zeros", "random_org_10k.bin", "lcet10.txt"};
  for (const char *name : names) {
    SCOPED_TRACE(name);
    const std::string data = readFile(fs::path(VO2_CORPUS_DIR) / name);
    std::stringbuf packed;
    {
      vo2::ostream z(packed, 2);
      z.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    // The stream is complete only after the block above, where the writer's destructor finishes
    // it.
    EXPECT_EQ(vo2::decompress(packed.str()), data);
    for (bool small : {false, true}) {
      std::stringbuf source(packed.str());
      vo2::istream z(source, small);
      // Asks for 10 bytes more than there are, so the read has to run into the end of the data and
      // report it as eof, not as damage.
      std::string back(data.size() + 10, '\0');
      z.read(back.data(), static_cast<std::streamsize>(back.size()));
      EXPECT_EQ(static_cast<size_t>(z.gcount()), data.size());
      back.resize(static_cast<size_t>(z.gcount()));
      EXPECT_EQ(back, data);
      EXPECT_TRUE(z.eof());
      EXPECT_FALSE(z.bad());
      EXPECT_EQ(z.last_error(), VO_OK);
    }
  }
}

TEST_F(CxxStreams, ReaderJoinsBackToBackStreams) {
  const std::string a = textLines(10), b = textLines(3);
  std::istringstream source(vo2::compress(a) + vo2::compress("") + vo2::compress(b, 1));
  vo2::istream z(source);
  std::vector<std::string> lines;
  for (std::string line; std::getline(z, line);) lines.push_back(line);
  EXPECT_EQ(lines.size(), 13u);
  // The first stream supplies indexes 0 to 9, so index 10 is the first line of the last stream and
  // its numbering starts again at 0.
  EXPECT_EQ(lines[10], "line 0: the quick brown fox jumps over the lazy dog");
  EXPECT_FALSE(z.bad());
  // The empty stream counts too, even though it supplies no lines.
  EXPECT_EQ(z.rdbuf()->streams(), 3u);
}

TEST_F(CxxStreams, ReadsOfAnySizeGiveTheSameBytes) {
  // Small reads go through the get area, large ones straight into the
  // caller's buffer; mixing them across stream ends must lose nothing.
  const std::string a = readFile(fs::path(VO2_CORPUS_DIR) / "lcet10.txt");
  const std::string b = textLines(3000);
  const std::string packed = vo2::compress(a, 1) + vo2::compress(b, 2);
  const std::string whole = a + b;
  const std::vector<size_t> patterns[] = {{1}, {7, 20000}, {65536}, {3, 100000, 16384, 1}, {1 << 22}};
  for (const auto &sizes : patterns) {
    SCOPED_TRACE(sizes[0]);
    std::istringstream source(packed);
    vo2::istream z(source);
    std::string back;
    std::vector<char> piece;
    for (size_t k = 0;; k++) {
      // The sizes of a pattern are used in turn: {7, 20000} reads 7, 20000, 7 and so on.
      piece.resize(sizes[k % sizes.size()]);
      z.read(piece.data(), static_cast<std::streamsize>(piece.size()));
      back.append(piece.data(), static_cast<size_t>(z.gcount()));
      // The last read usually comes up short and sets failbit, so its bytes are appended before
      // the state is tested.
      if (!z) break;
    }
    EXPECT_TRUE(back == whole);
    EXPECT_TRUE(z.eof());
    EXPECT_FALSE(z.bad());
  }
  std::string damaged = packed;
  damaged[packed.size() / 2] = static_cast<char>(damaged[packed.size() / 2] ^ 0x10);
  std::istringstream source(damaged);
  vo2::istream z(source);
  std::vector<char> piece(1 << 16);
  while (z.read(piece.data(), static_cast<std::streamsize>(piece.size()))) {
  }
  EXPECT_TRUE(z.bad());
  EXPECT_EQ(z.last_error(), VO_DATA_ERROR);
}

TEST_F(CxxStreams, DamagedInputSetsBadbitOrThrows) {
  const std::string good = vo2::compress(textLines(500));
  std::string badCrc = good;
  badCrc[10] = static_cast<char>(badCrc[10] ^ 0x80);
  struct Case {
    const char *what;
    std::string input;
    int code;
  } cases[] = {
      {"empty", "", VO_UNEXPECTED_EOF},
      {"not compressed", "plain text", VO_DATA_ERROR_MAGIC},
      {"cut short", good.substr(0, good.size() - 1), VO_UNEXPECTED_EOF},
      {"block CRC wrong", badCrc, VO_DATA_ERROR},
      {"garbage after a stream", good + "!", VO_DATA_ERROR_MAGIC},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    {
      // Reading the buffer directly meets the error itself.
      std::istringstream source(c.input);
      vo2::istream z(source);
      // An istreambuf_iterator on the buffer bypasses the istream functions, which would catch the
      // exception and turn it into badbit.
      EXPECT_EQ(codeOf([&] {
                  std::string all((std::istreambuf_iterator<char>(z.rdbuf())),
                                  std::istreambuf_iterator<char>());
                }),
                c.code);
    }
    std::istringstream source(c.input);
    vo2::istream z(source);
    std::string line;
    while (std::getline(z, line)) {
    }
    EXPECT_TRUE(z.bad());
    EXPECT_EQ(z.last_error(), c.code);
    // Clearing resets only the stream's state flags. The buffer remembers its failure, so the next
    // read sets badbit again instead of going on past the damage.
    z.clear();
    z.get();  // the failure stays
    EXPECT_TRUE(z.bad());

    std::istringstream source2(c.input);
    vo2::istream z2(source2);
    // With badbit in the mask the istream functions rethrow the exception they caught, so the
    // caller gets vo2::error with its code and not ios_base::failure.
    z2.exceptions(std::ios::badbit);
    int code = VO_OK;
    try {
      while (std::getline(z2, line)) {
      }
    } catch (const vo2::error &e) {
      code = e.code();
    }
    EXPECT_EQ(code, c.code);
    EXPECT_TRUE(z2.bad());
  }
}

TEST_F(CxxStreams, FlushPassesBytesOnButDoesNotEndTheBlock) {
  const std::string text = textLines(200);
  std::ostringstream plain, flushed;
  {
    vo2::ostream z(plain);
    z << text;
  }
  {
    vo2::ostream z(flushed);
    std::istringstream lines(text);
    // std::endl flushes after each of the 200 lines. The text ends in a newline, so both writers
    // receive the same characters, and equal output shows that a stream flush, unlike
    // action::flush, adds no block boundary.
    for (std::string line; std::getline(lines, line);) z << line << std::endl;
  }
  EXPECT_EQ(flushed.str(), plain.str());
}

TEST_F(CxxStreams, CloseFinishesOnceAndLaterWritesFail) {
  std::ostringstream target;
  vo2::ostream z(target);
  z << "first part\n" << std::flush << "second part\n";
  z.close();
  EXPECT_TRUE(z.good());
  EXPECT_FALSE(z.is_open());
  const std::string done = target.str();
  EXPECT_EQ(vo2::decompress(done), "first part\nsecond part\n");

  // A second close adds nothing and is not an error, as the unchanged target below confirms.
  z.close();
  EXPECT_TRUE(z.good());
  z << "too late";
  EXPECT_TRUE(z.bad());
  EXPECT_EQ(target.str(), done);

  std::ostringstream target2;
  vo2::ostream z2(target2);
  z2.close();
  z2.exceptions(std::ios::badbit);
  EXPECT_EQ(codeOf([&] { z2 << "too late"; }), VO_SEQUENCE_ERROR);
  // Closing without a single write still produces a valid stream that decodes to nothing.
  EXPECT_EQ(vo2::decompress(target2.str()), "");
}

TEST_F(CxxStreams, TargetThatRefusesBytes) {
  // Three blocks of 99981 bytes fill up and 57 bytes remain, so compressed output reaches the
  // target during write, before any close.
  const std::string data = noRuns(300000);  // more than a level-1 block
  {
    RefusingBuf target(100);
    vo2::ostream z(target, 1);
    z.write(data.data(), static_cast<std::streamsize>(data.size()));
    EXPECT_TRUE(z.bad());
    EXPECT_EQ(z.last_error(), VO_IO_ERROR);
  }
  {
    RefusingBuf target(100);
    vo2::ostream z(target, 1);
    z.exceptions(std::ios::badbit);
    EXPECT_EQ(codeOf([&] { z.write(data.data(), static_cast<std::streamsize>(data.size())); }),
              VO_IO_ERROR);
  }
  {
    // Everything fits in one block; the refusal comes at close.
    RefusingBuf target(10);
    vo2::ostream z(target, 9);
    z << "short text";
    // The text is still held in the unfinished block, so the target has not been asked for room
    // yet.
    EXPECT_TRUE(z.good());
    z.close();
    EXPECT_TRUE(z.bad());
    EXPECT_EQ(z.last_error(), VO_IO_ERROR);
  }
  {
    RefusingBuf target(10);
    vo2::ostream z(target, 9);
    z.exceptions(std::ios::badbit);
    z << "short text";
    EXPECT_EQ(codeOf([&] { z.close(); }), VO_IO_ERROR);
    EXPECT_TRUE(z.bad());
  }
  {
    RefusingBuf target(10);
    vo2::ostream z(target, 9);
    // The destructor has to finish the stream and meets the refusal there. An exception leaving a
    // destructor would end the program, so the error must stay inside.
    z << "lost at destruction, without a crash";
  }
}

TEST_F(CxxStreams, ConstructionErrors) {
  std::ostringstream target;
  EXPECT_EQ(codeOf([&] { vo2::ostream z(target, 10); }), VO_PARAM_ERROR);
  // A standard stream without a buffer is legal and merely starts out bad, so the wrapper has to
  // check for it on construction.
  std::ostream noBuffer(nullptr);
  EXPECT_EQ(codeOf([&] { vo2::ostream z(noBuffer); }), VO_PARAM_ERROR);
  std::istream noSource(nullptr);
  EXPECT_EQ(codeOf([&] { vo2::istream z(noSource); }), VO_PARAM_ERROR);
}

}  // namespace
