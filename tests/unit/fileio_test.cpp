// The buffered file interface: write and read handles over a FILE, the
// outcome reported through the caller's int and the handle on every path, the
// hand-over of bytes read past the end of one stream to the next handle, and
// the failures of the FILE underneath.
//
// Streams written here are checked with the test-side parser as well as read
// back with the library, so that a write-side fault is not hidden by the same
// fault in the decoder.
#include "volib.h"

#include "stream_parser.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<char>;

Bytes corpusFile(const char *name) {
  std::ifstream in(std::string(VO2_CORPUS_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (char &c : out) c = static_cast<char>(rng() & 0xff);
  return out;
}

std::vector<uint8_t> asUnsigned(const Bytes &b) { return std::vector<uint8_t>(b.begin(), b.end()); }

// An anonymous temporary file, removed when closed.
struct TmpFile {
  FILE *f = std::tmpfile();
  TmpFile() { EXPECT_NE(f, nullptr); }
  ~TmpFile() {
    if (f != nullptr) std::fclose(f);
  }
  TmpFile(const TmpFile &) = delete;
  TmpFile &operator=(const TmpFile &) = delete;

  Bytes contents() const {
    std::fflush(f);
    std::rewind(f);
    Bytes out;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.insert(out.end(), chunk, chunk + n);
    std::rewind(f);
    return out;
  }
  void put(const Bytes &b) const {
    if (b.empty()) return;
    ASSERT_EQ(std::fwrite(b.data(), 1, b.size(), f), b.size());
  }
};

// Opens a FILE on a named temporary file that is removed at the end.
struct NamedTmp {
  std::string path;
  explicit NamedTmp(const Bytes &content = Bytes()) {
    const auto *info = testing::UnitTest::GetInstance()->current_test_info();
    path = testing::TempDir() + "fileio_" + info->test_suite_name() + "_" + info->name() + "_" +
           std::to_string(::getpid());
    std::ofstream out(path, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  ~NamedTmp() { std::remove(path.c_str()); }
};

int lastError(VOFILE *b) {
  int err = 12345;
  VO2_voerror(b, &err);
  return err;
}

// Compresses data into f with one write handle, in writes of `chunk` bytes.
void writeStream(FILE *f, const Bytes &data, int level = 9, size_t chunk = 5000) {
  int err = 1;
  VOFILE *b = VO2_voWriteOpen(&err, f, level, 0, 30);
  ASSERT_EQ(err, VO_OK);
  ASSERT_NE(b, nullptr);
  for (size_t pos = 0; pos < data.size(); pos += chunk) {
    const size_t n = std::min(chunk, data.size() - pos);
    VO2_voWrite(&err, b, const_cast<char *>(data.data() + pos), static_cast<int>(n));
    ASSERT_EQ(err, VO_OK);
  }
  VO2_voWriteClose(&err, b, 0, nullptr, nullptr);
  ASSERT_EQ(err, VO_OK);
}

struct ReadResult {
  Bytes data;
  int err = VO_OK;  // the outcome of the last read
};

// Reads one stream from an open read handle in reads of `chunk` bytes, until
// the stream ends or a read fails.
ReadResult readAll(VOFILE *b, size_t chunk) {
  ReadResult r;
  std::vector<char> buf(chunk);
  while (true) {
    const int n = VO2_voRead(&r.err, b, buf.data(), static_cast<int>(chunk));
    if (r.err != VO_OK && r.err != VO_STREAM_END) {
      EXPECT_EQ(n, 0) << "a failed read counts no bytes";
      return r;
    }
    EXPECT_TRUE(n == static_cast<int>(chunk) || r.err == VO_STREAM_END);
    r.data.insert(r.data.end(), buf.begin(), buf.begin() + n);
    if (r.err == VO_STREAM_END) return r;
  }
}

ReadResult readStreamFrom(FILE *f, size_t chunk = 5000, int small = 0) {
  int err = 1;
  VOFILE *b = VO2_voReadOpen(&err, f, 0, small, nullptr, 0);
  EXPECT_EQ(err, VO_OK);
  if (b == nullptr) return ReadResult{{}, err};
  ReadResult r = readAll(b, chunk);
  VO2_voReadClose(&err, b);
  EXPECT_EQ(err, VO_OK);
  return r;
}

Bytes emptyStream(int level) {
  Bytes s = {'V', 'O', 'h', static_cast<char>('0' + level)};
  for (int v : {0x17, 0x72, 0x45, 0x38, 0x50, 0x90, 0, 0, 0, 0}) s.push_back(static_cast<char>(v));
  return s;
}

bool parsesTo(const Bytes &stream, const Bytes &data, std::string *why) {
  vo2test::ParsedStream ps;
  if (!vo2test::parseStream(asUnsigned(stream), ps, why)) return false;
  if (ps.data != asUnsigned(data)) {
    *why = "stream holds other data";
    return false;
  }
  return true;
}

// A FILE whose error indicator is set: a write to a stream opened for reading.
FILE *failedStream() {
  FILE *f = std::fopen("/dev/null", "rb");
  EXPECT_NE(f, nullptr);
  std::fputc('x', f);
  EXPECT_TRUE(std::ferror(f));
  return f;
}

bool haveDevFull() {
  struct stat st;
  return ::stat("/dev/full", &st) == 0 && S_ISCHR(st.st_mode);
}

// ---------------------------------------------------------------------------
// Write handles
// ---------------------------------------------------------------------------

TEST(WriteHandle, NoWritesGiveTheEmptyStream) {
  for (int level : {1, 5, 9}) {
    TmpFile t;
    int err = 1;
    VOFILE *b = VO2_voWriteOpen(&err, t.f, level, 0, 0);
    ASSERT_EQ(err, VO_OK);
    unsigned in_lo = 7, in_hi = 7, out_lo = 7, out_hi = 7;
    VO2_voWriteClose64(&err, b, 0, &in_lo, &in_hi, &out_lo, &out_hi);
    EXPECT_EQ(err, VO_OK);
    EXPECT_EQ(in_lo, 0u);
    EXPECT_EQ(in_hi, 0u);
    EXPECT_EQ(out_lo, 14u);
    EXPECT_EQ(out_hi, 0u);
    EXPECT_EQ(t.contents(), emptyStream(level)) << "level " << level;
  }
}

TEST(WriteHandle, OpenRejectsBadArguments) {
  TmpFile t;
  struct Case {
    FILE *f;
    int level, verbosity, workFactor;
  } cases[] = {
      {nullptr, 9, 0, 30}, {t.f, 0, 0, 30},  {t.f, 10, 0, 30}, {t.f, 9, -1, 30},
      {t.f, 9, 5, 30},     {t.f, 9, 0, -1},  {t.f, 9, 0, 251},
  };
  for (const Case &c : cases) {
    int err = 1;
    EXPECT_EQ(VO2_voWriteOpen(&err, c.f, c.level, c.verbosity, c.workFactor), nullptr);
    EXPECT_EQ(err, VO_PARAM_ERROR) << c.level << " " << c.verbosity << " " << c.workFactor;
  }
  // The limits themselves are accepted, and a null error pointer is allowed.
  for (const Case &c : {Case{t.f, 1, 4, 250}, Case{t.f, 9, 0, 0}}) {
    VOFILE *b = VO2_voWriteOpen(nullptr, c.f, c.level, c.verbosity, c.workFactor);
    ASSERT_NE(b, nullptr);
    VO2_voWriteClose(nullptr, b, 1, nullptr, nullptr);
  }
  EXPECT_EQ(t.contents().size(), 0u) << "abandoned handles write nothing";
}

TEST(WriteHandle, OpenOnFailedStreamIsIoError) {
  FILE *f = failedStream();
  int err = 1;
  EXPECT_EQ(VO2_voWriteOpen(&err, f, 9, 0, 30), nullptr);
  EXPECT_EQ(err, VO_IO_ERROR);
  std::fclose(f);
}

TEST(WriteHandle, WorkFactorZeroMeansThirty) {
  const Bytes data = corpusFile("quickfox_repeated");
  TmpFile a, b;
  int err;
  for (auto [file, wf] : {std::pair<FILE *, int>{a.f, 0}, {b.f, 30}}) {
    VOFILE *h = VO2_voWriteOpen(&err, file, 9, 0, wf);
    VO2_voWrite(&err, h, const_cast<char *>(data.data()), static_cast<int>(data.size()));
    ASSERT_EQ(err, VO_OK);
    VO2_voWriteClose(&err, h, 0, nullptr, nullptr);
    ASSERT_EQ(err, VO_OK);
  }
  EXPECT_EQ(a.contents(), b.contents());
}

// How the data are cut into writes does not change the stream, and the counts
// cover the whole life of the handle.
TEST(WriteHandle, ChunkingDoesNotChangeTheStream) {
  const Bytes data = corpusFile("alice29.txt");
  Bytes reference;
  for (size_t chunk : {size_t(1), size_t(4999), size_t(5000), size_t(65536), data.size()}) {
    TmpFile t;
    int err;
    VOFILE *b = VO2_voWriteOpen(&err, t.f, 1, 0, 30);
    for (size_t pos = 0; pos < data.size(); pos += chunk) {
      const size_t n = std::min(chunk, data.size() - pos);
      VO2_voWrite(&err, b, const_cast<char *>(data.data() + pos), static_cast<int>(n));
      ASSERT_EQ(err, VO_OK);
    }
    unsigned in_lo, in_hi, out_lo, out_hi;
    VO2_voWriteClose64(&err, b, 0, &in_lo, &in_hi, &out_lo, &out_hi);
    ASSERT_EQ(err, VO_OK);
    const Bytes stream = t.contents();
    EXPECT_EQ(in_lo, data.size());
    EXPECT_EQ(in_hi, 0u);
    EXPECT_EQ(out_lo, stream.size());
    EXPECT_EQ(out_hi, 0u);
    if (reference.empty()) {
      reference = stream;
      std::string why;
      EXPECT_TRUE(parsesTo(stream, data, &why)) << why;
    } else {
      EXPECT_EQ(stream, reference) << "writes of " << chunk << " bytes";
    }
  }
}

// Rejected calls leave the engine and the FILE untouched: they report their
// code, and the stream still finishes with exactly the accepted bytes.
TEST(WriteHandle, RejectedCallsDoNotSpoilTheStream) {
  const Bytes data = corpusFile("lcet10.txt");
  TmpFile t;
  int err;
  VOFILE *b = VO2_voWriteOpen(&err, t.f, 9, 0, 30);
  ASSERT_NE(b, nullptr);
  char byte = 'q';

  VO2_voWrite(&err, nullptr, &byte, 1);
  EXPECT_EQ(err, VO_PARAM_ERROR);
  VO2_voWrite(&err, b, const_cast<char *>(data.data()), 1000);
  ASSERT_EQ(err, VO_OK);

  VO2_voWrite(&err, b, nullptr, 1);
  EXPECT_EQ(err, VO_PARAM_ERROR);
  EXPECT_EQ(lastError(b), VO_PARAM_ERROR);
  VO2_voWrite(&err, b, &byte, -1);
  EXPECT_EQ(err, VO_PARAM_ERROR);
  VO2_voWrite(&err, b, &byte, 0);
  EXPECT_EQ(err, VO_OK) << "an empty write succeeds";
  VO2_voWrite(&err, b, nullptr, 0);
  EXPECT_EQ(err, VO_PARAM_ERROR);

  VO2_voWrite(&err, b, const_cast<char *>(data.data()) + 1000,
              static_cast<int>(data.size()) - 1000);
  ASSERT_EQ(err, VO_OK);

  // Calls of the reading side on a write handle.
  EXPECT_EQ(VO2_voRead(&err, b, &byte, 1), 0);
  EXPECT_EQ(err, VO_SEQUENCE_ERROR);
  void *unused;
  int nUnused;
  VO2_voReadGetUnused(&err, b, &unused, &nUnused);
  EXPECT_EQ(err, VO_SEQUENCE_ERROR);
  VO2_voReadClose(&err, b);
  EXPECT_EQ(err, VO_SEQUENCE_ERROR);
  EXPECT_EQ(lastError(b), VO_SEQUENCE_ERROR);

  unsigned in_lo, out_lo;
  VO2_voWriteClose(&err, b, 0, &in_lo, &out_lo);
  ASSERT_EQ(err, VO_OK);
  const Bytes stream = t.contents();
  EXPECT_EQ(in_lo, data.size());
  EXPECT_EQ(out_lo, stream.size());
  std::string why;
  EXPECT_TRUE(parsesTo(stream, data, &why)) << why;
}

TEST(WriteHandle, CloseOfNullHandleSucceeds) {
  int err = 1;
  VO2_voWriteClose(&err, nullptr, 0, nullptr, nullptr);
  EXPECT_EQ(err, VO_OK);
  err = 1;
  VO2_voWriteClose64(&err, nullptr, 1, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(err, VO_OK);
}

// An abandoned handle writes no trailer: only the blocks the engine had
// already produced reach the file, and the counts say so.
TEST(WriteHandle, AbandonWritesNoTrailer) {
  const Bytes data = randomBytes(250000, 1);  // two full blocks at level 1 and a part
  TmpFile t;
  int err;
  VOFILE *b = VO2_voWriteOpen(&err, t.f, 1, 0, 30);
  VO2_voWrite(&err, b, const_cast<char *>(data.data()), static_cast<int>(data.size()));
  ASSERT_EQ(err, VO_OK);
  unsigned in_lo = 0, out_lo = 0;
  VO2_voWriteClose(&err, b, 1, &in_lo, &out_lo);
  EXPECT_EQ(err, VO_OK);
  EXPECT_EQ(in_lo, data.size());
  const Bytes partial = t.contents();
  EXPECT_EQ(out_lo, partial.size());
  EXPECT_GT(partial.size(), 200000u);
  EXPECT_LT(partial.size(), data.size());
  vo2test::ParsedStream ps;
  EXPECT_FALSE(vo2test::parseStream(asUnsigned(partial), ps));
}

// A full disk while compressed bytes are written: the failure is reported,
// a finishing close refuses, and a close with abandon releases the handle.
TEST(WriteHandle, FailingFileDuringWrites) {
  if (!haveDevFull()) GTEST_SKIP() << "no /dev/full";
  FILE *f = std::fopen("/dev/full", "wb");
  ASSERT_NE(f, nullptr);
  const Bytes data = randomBytes(400000, 2);
  int err;
  VOFILE *b = VO2_voWriteOpen(&err, f, 1, 0, 30);
  ASSERT_NE(b, nullptr);
  size_t pos = 0;
  for (; pos < data.size(); pos += 5000) {
    VO2_voWrite(&err, b, const_cast<char *>(data.data() + pos), 5000);
    if (err != VO_OK) break;
  }
  ASSERT_EQ(err, VO_IO_ERROR);
  EXPECT_EQ(lastError(b), VO_IO_ERROR);
  VO2_voWrite(&err, b, const_cast<char *>(data.data()), 5000);
  EXPECT_EQ(err, VO_IO_ERROR);
  VO2_voWriteClose(&err, b, 0, nullptr, nullptr);
  EXPECT_EQ(err, VO_IO_ERROR);

  unsigned in_lo = 0, in_hi = 9, out_lo = 9, out_hi = 9;
  VO2_voWriteClose64(&err, b, 1, &in_lo, &in_hi, &out_lo, &out_hi);
  EXPECT_EQ(err, VO_OK);
  EXPECT_GE(in_lo, pos);
  EXPECT_EQ(in_hi, 0u);
  EXPECT_EQ(out_hi, 0u);
  std::fclose(f);
}

// A FILE over memory whose transfers fail once `limit` bytes have passed,
// until `failing` is cleared: a disk that fills and is emptied again, a
// connection that drops and comes back.
struct FlakyFile {
  Bytes data;  // written so far, or to be read
  size_t pos = 0;
  size_t limit;
  bool failing = true;
  FILE *f = nullptr;

  FlakyFile(const char *mode, size_t limit_, Bytes content = Bytes())
      : data(std::move(content)), limit(limit_) {
    cookie_io_functions_t io = {readFn, writeFn, nullptr, nullptr};
    f = fopencookie(this, mode, io);
    EXPECT_NE(f, nullptr);
  }
  ~FlakyFile() {
    if (f != nullptr) std::fclose(f);
  }
  FlakyFile(const FlakyFile &) = delete;
  FlakyFile &operator=(const FlakyFile &) = delete;

  static ssize_t writeFn(void *cookie, const char *buf, size_t n) {
    auto *self = static_cast<FlakyFile *>(cookie);
    if (self->failing && self->data.size() >= self->limit) return -1;
    if (self->failing) n = std::min(n, self->limit - self->data.size());
    self->data.insert(self->data.end(), buf, buf + n);
    return static_cast<ssize_t>(n);
  }
  static ssize_t readFn(void *cookie, char *buf, size_t n) {
    auto *self = static_cast<FlakyFile *>(cookie);
    if (self->failing && self->pos >= self->limit) return -1;
    n = std::min(n, self->data.size() - self->pos);
    if (self->failing) n = std::min(n, self->limit - self->pos);
    std::memcpy(buf, self->data.data() + self->pos, n);
    self->pos += n;
    return static_cast<ssize_t>(n);
  }
};

// Compressed bytes that were lost stay lost: after the FILE recovers and its
// indicator is cleared, the handle still refuses to carry on, so it can
// never finish a stream with a hole in it.
TEST(WriteHandle, LostBytesAreNotForgotten) {
  FlakyFile flaky("w", 60000);
  const Bytes data = randomBytes(400000, 5);
  int err;
  VOFILE *b = VO2_voWriteOpen(&err, flaky.f, 1, 0, 30);
  size_t pos = 0;
  for (; pos < data.size(); pos += 5000) {
    VO2_voWrite(&err, b, const_cast<char *>(data.data() + pos), 5000);
    if (err != VO_OK) break;
  }
  ASSERT_EQ(err, VO_IO_ERROR);

  flaky.failing = false;
  std::clearerr(flaky.f);
  for (; pos < data.size(); pos += 5000) {
    VO2_voWrite(&err, b, const_cast<char *>(data.data() + pos), 5000);
    EXPECT_EQ(err, VO_IO_ERROR);
  }
  VO2_voWriteClose(&err, b, 0, nullptr, nullptr);
  EXPECT_EQ(err, VO_IO_ERROR);
  VO2_voWriteClose(&err, b, 1, nullptr, nullptr);
  EXPECT_EQ(err, VO_OK);
  std::fflush(flaky.f);
  EXPECT_LE(flaky.data.size(), 60000u) << "nothing was written after the failure";
}

// A FILE that fails after the first refill: the failure shows up when the
// engine asks for more, and must be told apart from the end of the data.
TEST(ReadHandle, FileFailingInTheMiddle) {
  TmpFile whole;
  const Bytes data = corpusFile("lcet10.txt");
  writeStream(whole.f, data);
  FlakyFile flaky("r", VO_MAX_UNUSED, whole.contents());
  int err;
  VOFILE *b = VO2_voReadOpen(&err, flaky.f, 0, 0, nullptr, 0);
  ReadResult r = readAll(b, 100000);
  EXPECT_EQ(r.err, VO_IO_ERROR);

  flaky.failing = false;
  std::clearerr(flaky.f);
  char buf[100];
  EXPECT_EQ(VO2_voRead(&err, b, buf, sizeof buf), 0);
  EXPECT_EQ(err, VO_IO_ERROR) << "a failed transfer is not retried";
  VO2_voReadClose(&err, b);
  EXPECT_EQ(err, VO_OK);
}

// The compressed bytes of a small input reach the FILE only at the close,
// and then fail in the flush.
TEST(WriteHandle, FailingFileAtClose) {
  if (!haveDevFull()) GTEST_SKIP() << "no /dev/full";
  FILE *f = std::fopen("/dev/full", "wb");
  ASSERT_NE(f, nullptr);
  int err;
  VOFILE *b = VO2_voWriteOpen(&err, f, 9, 0, 30);
  char text[] = "a few bytes that stay in the engine until the close";
  VO2_voWrite(&err, b, text, sizeof text);
  ASSERT_EQ(err, VO_OK);
  VO2_voWriteClose(&err, b, 0, nullptr, nullptr);
  EXPECT_EQ(err, VO_IO_ERROR);
  EXPECT_EQ(lastError(b), VO_IO_ERROR);
  unsigned in_lo = 0, out_lo = 0;
  VO2_voWriteClose(&err, b, 1, &in_lo, &out_lo);
  EXPECT_EQ(err, VO_OK);
  EXPECT_EQ(in_lo, sizeof text);
  EXPECT_GT(out_lo, 14u);
  std::fclose(f);
}

// An error indicator that was set by someone else: calls report it, and a
// close with abandon still releases the handle.
TEST(WriteHandle, ErrorIndicatorSetOnTheFile) {
  NamedTmp tmp;
  FILE *f = std::fopen(tmp.path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  int err;
  VOFILE *b = VO2_voWriteOpen(&err, f, 9, 0, 30);
  ASSERT_NE(b, nullptr);
  char text[] = "abc";
  VO2_voWrite(&err, b, text, 3);
  ASSERT_EQ(err, VO_OK);
  std::fputc('x', f);  // sets the indicator: f is open for reading only
  ASSERT_TRUE(std::ferror(f));

  VO2_voWrite(&err, b, text, 3);
  EXPECT_EQ(err, VO_IO_ERROR);
  VO2_voWriteClose(&err, b, 0, nullptr, nullptr);
  EXPECT_EQ(err, VO_IO_ERROR);
  EXPECT_EQ(lastError(b), VO_IO_ERROR);
  unsigned in_lo = 0, out_lo = 9;
  VO2_voWriteClose(&err, b, 1, &in_lo, &out_lo);
  EXPECT_EQ(err, VO_OK);
  EXPECT_EQ(in_lo, 3u);
  EXPECT_EQ(out_lo, 0u);
  std::fclose(f);
}

// ---------------------------------------------------------------------------
// Read handles
// ---------------------------------------------------------------------------

TEST(ReadHandle, OpenChecksArguments) {
  TmpFile t;
  char unused[VO_MAX_UNUSED + 1] = {};
  struct Case {
    FILE *f;
    int verbosity, small;
    void *unused;
    int nUnused;
    int expected;
  } cases[] = {
      {nullptr, 0, 0, nullptr, 0, VO_PARAM_ERROR},
      {t.f, -1, 0, nullptr, 0, VO_PARAM_ERROR},
      {t.f, 5, 0, nullptr, 0, VO_PARAM_ERROR},
      {t.f, 0, -1, nullptr, 0, VO_PARAM_ERROR},
      {t.f, 0, 2, nullptr, 0, VO_PARAM_ERROR},
      {t.f, 0, 0, nullptr, 1, VO_PARAM_ERROR},
      {t.f, 0, 0, unused, -1, VO_PARAM_ERROR},
      {t.f, 0, 0, unused, VO_MAX_UNUSED + 1, VO_PARAM_ERROR},
      {t.f, 0, 0, nullptr, 0, VO_OK},
      {t.f, 4, 1, unused, 0, VO_OK},
      {t.f, 0, 0, unused, VO_MAX_UNUSED, VO_OK},
  };
  for (const Case &c : cases) {
    int err = 1;
    VOFILE *b = VO2_voReadOpen(&err, c.f, c.verbosity, c.small, c.unused, c.nUnused);
    EXPECT_EQ(err, c.expected) << c.verbosity << " " << c.small << " " << c.nUnused;
    EXPECT_EQ(b == nullptr, c.expected != VO_OK);
    VO2_voReadClose(&err, b);
    EXPECT_EQ(err, VO_OK);
  }

  FILE *f = failedStream();
  int err = 1;
  EXPECT_EQ(VO2_voReadOpen(&err, f, 0, 0, nullptr, 0), nullptr);
  EXPECT_EQ(err, VO_IO_ERROR);
  std::fclose(f);
}

TEST(ReadHandle, ReadChecksArguments) {
  TmpFile t;
  writeStream(t.f, Bytes(100, 'a'));
  std::rewind(t.f);
  int err;
  VOFILE *r = VO2_voReadOpen(&err, t.f, 0, 0, nullptr, 0);
  ASSERT_NE(r, nullptr);
  char buf[16];

  EXPECT_EQ(VO2_voRead(&err, nullptr, buf, 16), 0);
  EXPECT_EQ(err, VO_PARAM_ERROR);
  EXPECT_EQ(VO2_voRead(&err, r, nullptr, 16), 0);
  EXPECT_EQ(err, VO_PARAM_ERROR);
  EXPECT_EQ(VO2_voRead(&err, r, buf, -1), 0);
  EXPECT_EQ(err, VO_PARAM_ERROR);
  EXPECT_EQ(lastError(r), VO_PARAM_ERROR);
  EXPECT_EQ(VO2_voRead(&err, r, buf, 0), 0);
  EXPECT_EQ(err, VO_OK);

  VO2_voWrite(&err, r, buf, 16);
  EXPECT_EQ(err, VO_SEQUENCE_ERROR);
  VO2_voWriteClose(&err, r, 1, nullptr, nullptr);
  EXPECT_EQ(err, VO_SEQUENCE_ERROR);

  // None of that disturbed the stream.
  ReadResult rr = readAll(r, 7);
  EXPECT_EQ(rr.err, VO_STREAM_END);
  EXPECT_EQ(rr.data, Bytes(100, 'a'));
  VO2_voReadClose(&err, r);
  EXPECT_EQ(err, VO_OK);

  err = 1;
  VO2_voReadClose(&err, nullptr);
  EXPECT_EQ(err, VO_OK);
}

TEST(ReadHandle, RoundTripsInAnyReadSize) {
  const struct {
    const char *name;
    int level;
  } files[] = {{"alice29.txt", 1}, {"fireworks.jpeg", 9}, {"zerosukkanooa", 2}, {"x", 9},
               {"empty", 9}};
  for (const auto &file : files) {
    const Bytes data = corpusFile(file.name);
    TmpFile t;
    writeStream(t.f, data, file.level);
    for (size_t chunk : {size_t(1), size_t(777), size_t(5000), size_t(1) << 20}) {
      if (chunk == 1 && data.size() > 200000) continue;
      for (int small : {0, 1}) {
        std::rewind(t.f);
        ReadResult r = readStreamFrom(t.f, chunk, small);
        EXPECT_EQ(r.err, VO_STREAM_END) << file.name << " chunk " << chunk << " small " << small;
        EXPECT_TRUE(r.data == data) << file.name << " chunk " << chunk << " small " << small;
      }
    }
  }
}

// Several streams back to back in one FILE, read as the command-line program
// reads them: one handle per stream, each given the bytes its predecessor
// read past its end.
TEST(ReadHandle, BackToBackStreamsWithHandover) {
  const std::vector<Bytes> parts = {
      corpusFile("monkey"), Bytes(), randomBytes(230000, 3), corpusFile("xyzzy"),
      corpusFile("html"),   Bytes(1, 'z'),
  };
  TmpFile t;
  for (const Bytes &p : parts) writeStream(t.f, p, 1);
  std::rewind(t.f);

  char unused[VO_MAX_UNUSED];
  int nUnused = 0;
  size_t stream = 0;
  while (true) {
    int err;
    VOFILE *b = VO2_voReadOpen(&err, t.f, 0, 0, nUnused > 0 ? unused : nullptr, nUnused);
    ASSERT_EQ(err, VO_OK);
    ReadResult r = readAll(b, 5000);
    ASSERT_EQ(r.err, VO_STREAM_END) << "stream " << stream;
    ASSERT_LT(stream, parts.size());
    EXPECT_TRUE(r.data == parts[stream]) << "stream " << stream;

    void *tail;
    VO2_voReadGetUnused(&err, b, &tail, &nUnused);
    ASSERT_EQ(err, VO_OK);
    ASSERT_GE(nUnused, 0);
    ASSERT_LE(nUnused, VO_MAX_UNUSED);
    std::memcpy(unused, tail, static_cast<size_t>(nUnused));
    VO2_voReadClose(&err, b);
    ASSERT_EQ(err, VO_OK);
    stream++;

    if (nUnused == 0) {
      const int c = std::fgetc(t.f);
      if (c == EOF) break;
      std::ungetc(c, t.f);
    }
  }
  EXPECT_EQ(stream, parts.size());
}

// The bytes after a stream: part of them comes back through
// VO2_voReadGetUnused, the rest is still unread in the FILE.
TEST(ReadHandle, BytesAfterTheStream) {
  const Bytes data = corpusFile("asyoulik.txt");
  const Bytes trailing = randomBytes(12000, 4);
  TmpFile t;
  writeStream(t.f, data);
  t.put(trailing);
  std::rewind(t.f);

  int err;
  VOFILE *b = VO2_voReadOpen(&err, t.f, 0, 0, nullptr, 0);
  Bytes out(data.size() + 100);
  // One read larger than the stream: it meets the end and returns what is left.
  const int n = VO2_voRead(&err, b, out.data(), static_cast<int>(out.size()));
  EXPECT_EQ(err, VO_STREAM_END);
  ASSERT_EQ(n, static_cast<int>(data.size()));
  out.resize(data.size());
  EXPECT_TRUE(out == data);

  void *tail;
  int nUnused = -1;
  VO2_voReadGetUnused(&err, b, &tail, &nUnused);
  ASSERT_EQ(err, VO_OK);
  ASSERT_GT(nUnused, 0);
  ASSERT_LE(nUnused, VO_MAX_UNUSED);
  Bytes after(static_cast<char *>(tail), static_cast<char *>(tail) + nUnused);
  VO2_voReadClose(&err, b);

  char chunk[4096];
  size_t m;
  while ((m = std::fread(chunk, 1, sizeof chunk, t.f)) > 0) after.insert(after.end(), chunk, chunk + m);
  EXPECT_TRUE(after == trailing);
}

TEST(ReadHandle, GetUnusedOnlyRightAfterTheEnd) {
  TmpFile t;
  writeStream(t.f, corpusFile("alice29.txt"));
  std::rewind(t.f);
  int err;
  void *tail;
  int nUnused;

  VO2_voReadGetUnused(&err, nullptr, &tail, &nUnused);
  EXPECT_EQ(err, VO_PARAM_ERROR);

  VOFILE *b = VO2_voReadOpen(&err, t.f, 0, 0, nullptr, 0);
  VO2_voReadGetUnused(&err, b, &tail, &nUnused);
  EXPECT_EQ(err, VO_SEQUENCE_ERROR) << "before any read";
  char buf[1000];
  VO2_voRead(&err, b, buf, sizeof buf);
  ASSERT_EQ(err, VO_OK);
  VO2_voReadGetUnused(&err, b, &tail, &nUnused);
  EXPECT_EQ(err, VO_SEQUENCE_ERROR) << "in the middle of the stream";

  ReadResult r = readAll(b, 100000);
  ASSERT_EQ(r.err, VO_STREAM_END);
  VO2_voReadGetUnused(&err, b, &tail, &nUnused);
  EXPECT_EQ(err, VO_OK);
  EXPECT_EQ(nUnused, 0);
  VO2_voReadGetUnused(&err, b, &tail, &nUnused);
  EXPECT_EQ(err, VO_SEQUENCE_ERROR) << "the first call's success reset the state";
  VO2_voReadClose(&err, b);

  // Null out-parameters are refused right after the end too.
  std::rewind(t.f);
  b = VO2_voReadOpen(&err, t.f, 0, 0, nullptr, 0);
  ASSERT_EQ(readAll(b, 1 << 20).err, VO_STREAM_END);
  VO2_voReadGetUnused(&err, b, nullptr, &nUnused);
  EXPECT_EQ(err, VO_PARAM_ERROR);
  VO2_voReadClose(&err, b);

  std::rewind(t.f);
  b = VO2_voReadOpen(&err, t.f, 0, 0, nullptr, 0);
  ASSERT_EQ(readAll(b, 1 << 20).err, VO_STREAM_END);
  VO2_voReadGetUnused(&err, b, &tail, nullptr);
  EXPECT_EQ(err, VO_PARAM_ERROR);
  VO2_voReadClose(&err, b);
}

// Bytes handed in at open are decoded before anything is read from the FILE.
TEST(ReadHandle, BytesHandedInAtOpenComeFirst) {
  const Bytes data = corpusFile("paper-100k.pdf");
  TmpFile whole;
  writeStream(whole.f, data);
  const Bytes stream = whole.contents();
  ASSERT_GT(stream.size(), size_t(VO_MAX_UNUSED));

  TmpFile rest;
  rest.put(Bytes(stream.begin() + VO_MAX_UNUSED, stream.end()));
  std::rewind(rest.f);
  int err;
  VOFILE *b = VO2_voReadOpen(&err, rest.f, 0, 0, const_cast<char *>(stream.data()), VO_MAX_UNUSED);
  ASSERT_EQ(err, VO_OK);
  ReadResult r = readAll(b, 3000);
  EXPECT_EQ(r.err, VO_STREAM_END);
  EXPECT_TRUE(r.data == data);
  VO2_voReadClose(&err, b);
}

TEST(ReadHandle, TruncatedFileIsUnexpectedEof) {
  const Bytes data = corpusFile("alice29.txt");
  TmpFile whole;
  writeStream(whole.f, data, 1);
  const Bytes stream = whole.contents();
  for (size_t cut : {size_t(0), size_t(3), size_t(4), size_t(100), stream.size() / 2,
                     stream.size() - 6, stream.size() - 1}) {
    TmpFile t;
    t.put(Bytes(stream.begin(), stream.begin() + cut));
    std::rewind(t.f);
    for (size_t chunk : {size_t(4096), data.size() + 1}) {
      std::rewind(t.f);
      ReadResult r = readStreamFrom(t.f, chunk);
      EXPECT_EQ(r.err, VO_UNEXPECTED_EOF) << "cut at " << cut << " of " << stream.size();
    }
  }
}

TEST(ReadHandle, WrongAndDamagedData) {
  {
    TmpFile t;
    t.put(corpusFile("lcet10.txt"));
    std::rewind(t.f);
    EXPECT_EQ(readStreamFrom(t.f).err, VO_DATA_ERROR_MAGIC);
  }

  TmpFile whole;
  writeStream(whole.f, corpusFile("plrabn12.txt"));
  Bytes stream = whole.contents();
  stream[stream.size() / 2] ^= 0x10;
  TmpFile t;
  t.put(stream);
  std::rewind(t.f);
  int err;
  VOFILE *b = VO2_voReadOpen(&err, t.f, 0, 0, nullptr, 0);
  ReadResult r = readAll(b, 5000);
  EXPECT_EQ(r.err, VO_DATA_ERROR);
  // The engine is not driven on after a failure: the failure is repeated.
  char buf[100];
  EXPECT_EQ(VO2_voRead(&err, b, buf, sizeof buf), 0);
  EXPECT_EQ(err, VO_DATA_ERROR);
  VO2_voReadClose(&err, b);
  EXPECT_EQ(err, VO_OK);
}

TEST(ReadHandle, FailingFile) {
  // Reading a directory fails in the FILE, which must not pass for the end
  // of the data.
  FILE *dir = std::fopen(".", "rb");
  if (dir != nullptr) {
    int err;
    VOFILE *b = VO2_voReadOpen(&err, dir, 0, 0, nullptr, 0);
    ASSERT_EQ(err, VO_OK);
    char buf[100];
    EXPECT_EQ(VO2_voRead(&err, b, buf, sizeof buf), 0);
    EXPECT_EQ(err, VO_IO_ERROR);
    EXPECT_EQ(VO2_voerror(b, &err), std::string("IO_ERROR"));
    VO2_voReadClose(&err, b);
    EXPECT_EQ(err, VO_OK);
    std::fclose(dir);
  }

  // An indicator set by someone else: reported while it is set; once the
  // caller clears it, nothing was lost and reading goes on.
  const Bytes data = corpusFile("html");
  NamedTmp tmp;
  {
    FILE *w = std::fopen(tmp.path.c_str(), "wb");
    writeStream(w, data);
    std::fclose(w);
  }
  FILE *f = std::fopen(tmp.path.c_str(), "rb");
  int err;
  VOFILE *b = VO2_voReadOpen(&err, f, 0, 0, nullptr, 0);
  char buf[1000];
  EXPECT_EQ(VO2_voRead(&err, b, buf, sizeof buf), int(sizeof buf));
  ASSERT_EQ(err, VO_OK);
  std::fputc('x', f);
  ASSERT_TRUE(std::ferror(f));
  EXPECT_EQ(VO2_voRead(&err, b, buf, sizeof buf), 0);
  EXPECT_EQ(err, VO_IO_ERROR);
  std::clearerr(f);
  ReadResult r = readAll(b, 5000);
  EXPECT_EQ(r.err, VO_STREAM_END);
  EXPECT_TRUE(r.data == Bytes(data.begin() + sizeof buf, data.end()))
      << "the rejected read took nothing";
  VO2_voReadClose(&err, b);
  std::fclose(f);
}

}  // namespace
