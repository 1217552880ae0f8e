// Tests of the parallel file interface (VO2_voWriteOpenMT, VO2_voReadOpenMT)
// against the ordinary handles.
//
// The parallel handles promise the ordinary handles' behaviour exactly, so
// nearly every test runs the same calls on an ordinary handle and on parallel
// ones with 1, 2, 3 and 8 threads and compares everything a caller can see:
// the compressed bytes and counts when writing; when reading, each call's
// count and outcome, the plain bytes counted, the bytes handed back after the
// end and the rest of the FILE, and the progress text on standard error.
//
// Reading is where the parallel handle has to work for it: blocks start at
// any bit, the block marker can occur inside coded data (the FalseMarkers
// inputs put both markers into the used-value maps of every block), and a
// damaged stream must fail exactly where and how the ordinary one fails, with
// the same bytes delivered first.  The damaged cases cut and flip bits at the
// places that matter (markers, CRCs, origin pointer, maps, coded symbols,
// trailer, header) and at random.  Reads come from FILEs made with
// fopencookie, which can also fail at a chosen offset.
#include "decoder.h"
#include "parallel_common.h"
#include "stream_builder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

/* Sanitizer builds run the same cases on smaller inputs and fewer damaged
 * places: 2 under AddressSanitizer, 8 under ThreadSanitizer. */
#if defined(__SANITIZE_THREAD__)
constexpr int kSlow = 8;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int kSlow = 2;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int kSlow = 8;
#elif __has_feature(address_sanitizer)
constexpr int kSlow = 2;
#else
constexpr int kSlow = 1;
#endif
#else
constexpr int kSlow = 1;
#endif
constexpr size_t scaled(size_t n) { return n / kSlow; }

constexpr int kOrdinary = -1;
const int kThreadCounts[] = {1, 2, 3, 8};

Bytes corpusFile(const std::string &name) {
  std::ifstream f(std::string(VO2_CORPUS_DIR) + "/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

/* Text-like words, random bytes and runs of every length, in stretches. */
Bytes generated(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out;
  out.reserve(size);
  static const char *words[] = {"block ", "sort ", "the ", "of ", "compress\n", "{ int i; }",
                                "0x3141", "\t", "VOh9", "\x31\x41\x59\x26\x53\x59"};
  while (out.size() < size) {
    const unsigned kind = rng() % 4;
    const size_t n = 1 + rng() % 20000;
    for (size_t i = 0; i < n && out.size() < size; i++) {
      if (kind == 0) {
        const char *w = words[rng() % 10];
        out.insert(out.end(), w, w + std::strlen(w));
      } else if (kind == 1) {
        out.push_back(static_cast<unsigned char>(rng()));
      } else {
        const unsigned char b = static_cast<unsigned char>(kind == 2 ? rng() % 4 : rng());
        const size_t run = 1 + rng() % (kind == 2 ? 8 : 700);
        for (size_t k = 0; k < run && out.size() < size; k++) out.push_back(b);
        i += run;
      }
    }
  }
  out.resize(size);
  return out;
}

/* Runs of random length up to 1000 of few byte values: at level 1 the
 * blocks are cut inside runs, and a block's output is many times the size
 * of its run-length-coded bytes. */
Bytes longRuns(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < size) {
    const unsigned char b = static_cast<unsigned char>('a' + rng() % 3);
    const size_t run = rng() % 5 == 0 ? 1 + rng() % 3 : 250 + rng() % 750;
    out.insert(out.end(), std::min(run, size - out.size()), b);
  }
  return out;
}

/* Bytes over exactly the given values, never four equal in a row, so the
 * block's used-value maps are fixed by the set. */
Bytes overValues(const std::vector<unsigned char> &values, size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out;
  for (unsigned char v : values) out.push_back(v);
  while (out.size() < size) {
    unsigned char b = values[rng() % values.size()];
    const size_t n = out.size();
    if (n >= 3 && out[n - 1] == b && out[n - 2] == b && out[n - 3] == b)
      b = values[(std::find(values.begin(), values.end(), b) - values.begin() + 1) % values.size()];
    out.push_back(b);
  }
  return out;
}

/* Used-range map 0x3141 followed by the maps 0x5926, 0x5359: the block
 * marker, 105 bits into the block. */
const std::vector<unsigned char> kBlockMarkerValues = {
    0x21, 0x23, 0x24, 0x27, 0x2A, 0x2D, 0x2E, 0x31, 0x33, 0x36, 0x37, 0x39, 0x3B, 0x3C, 0x3F,
    0x70, 0x90, 0xF0};
/* Used-range map 0x1772 followed by 0x4538, 0x5090: the end-of-stream
 * marker, with a complete trailer inside the block. */
const std::vector<unsigned char> kEndMarkerValues = {0x31, 0x35, 0x37, 0x3A, 0x3B, 0x3C, 0x51, 0x53,
                                                     0x58, 0x5B, 0x60, 0x70, 0x90, 0xA0, 0xB0, 0xE0};

/* Level-1 input whose blocks alternate between the two kinds above: every
 * block holds a marker at a place where no block starts. */
Bytes falseMarkerInput(int blocks, unsigned seed) {
  Bytes out;
  for (int i = 0; i < blocks; i++) {
    const Bytes part = overValues(i % 2 == 0 ? kBlockMarkerValues : kEndMarkerValues, 99981, seed + i);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

/* Bit positions of 48-bit pattern magic in z. */
std::vector<size_t> markersAt(const Bytes &z, unsigned long long magic) {
  std::vector<size_t> at;
  unsigned long long w = 0;
  for (size_t bit = 0; bit < 8 * z.size(); bit++) {
    w = ((w << 1) | ((z[bit / 8] >> (7 - bit % 8)) & 1u)) & 0xFFFFFFFFFFFFULL;
    if (bit >= 47 && w == magic) at.push_back(bit - 47);
  }
  return at;
}
constexpr unsigned long long kBlockMagic = 0x314159265359ULL;
constexpr unsigned long long kEndMagic = 0x177245385090ULL;

/* ---------------------------------------------------------------------------
 * FILEs
 * ------------------------------------------------------------------------- */

/* A read-only FILE over bytes; reads fail with EIO once failAt bytes are
 * given, and give at most piece bytes at a time. */
struct Source {
  Bytes data;
  size_t pos = 0;
  size_t failAt = SIZE_MAX;
  size_t piece = SIZE_MAX;
};

ssize_t sourceRead(void *cookie, char *buf, size_t size) {
  Source *s = static_cast<Source *>(cookie);
  if (s->pos >= s->failAt) {
    errno = EIO;
    return -1;
  }
  size_t n = std::min({size, s->data.size() - s->pos, s->piece, s->failAt - s->pos});
  if (n > 0) std::memcpy(buf, s->data.data() + s->pos, n);
  s->pos += n;
  return static_cast<ssize_t>(n);
}

int sourceClose(void *cookie) {
  delete static_cast<Source *>(cookie);
  return 0;
}

FILE *openSource(const Bytes &data, size_t failAt = SIZE_MAX, size_t piece = SIZE_MAX) {
  Source *s = new Source;
  s->data = data;
  s->failAt = failAt;
  s->piece = piece;
  cookie_io_functions_t io = {sourceRead, nullptr, nullptr, sourceClose};
  return fopencookie(s, "r", io);
}

/* A write-only FILE into bytes that fails, like a full disk, from the first
 * write that would take it past failAt bytes. */
struct Sink {
  Bytes *data;
  size_t failAt;
};

ssize_t sinkWrite(void *cookie, const char *buf, size_t size) {
  Sink *s = static_cast<Sink *>(cookie);
  if (s->data->size() + size > s->failAt) {
    s->failAt = 0;
    errno = ENOSPC;
    return -1;
  }
  s->data->insert(s->data->end(), buf, buf + size);
  return static_cast<ssize_t>(size);
}

int sinkClose(void *cookie) {
  delete static_cast<Sink *>(cookie);
  return 0;
}

FILE *openSink(Bytes *data, size_t failAt = SIZE_MAX) {
  cookie_io_functions_t io = {nullptr, sinkWrite, nullptr, sinkClose};
  return fopencookie(new Sink{data, failAt}, "w", io);
}

/* Standard error of a stretch of code, as text. */
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = dup(2);
    file_ = std::tmpfile();
    dup2(fileno(file_), 2);
  }
  std::string finish() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    std::rewind(file_);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text.append(buf, n);
    std::fclose(file_);
    return text;
  }

 private:
  int saved_;
  FILE *file_;
};

/* Compares progress texts, naming the first line that differs. */
void expectSameText(const std::string &got, const std::string &want) {
  if (got == want) return;
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) at++;
  const size_t line = want.rfind('\n', at == 0 ? 0 : at - 1);
  const size_t from = line == std::string::npos ? 0 : line + 1;
  ADD_FAILURE() << "progress texts differ from byte " << at << ":\n  got:  "
                << got.substr(from, 100) << "\n  want: " << want.substr(from, 100);
}

/* ---------------------------------------------------------------------------
 * Writing
 * ------------------------------------------------------------------------- */

struct Written {
  Bytes z;
  int err = VO_OK; /* first failure, or VO_OK */
  unsigned in_lo = 0, in_hi = 0, out_lo = 0, out_hi = 0;
};

VOFILE *openWriter(int *err, FILE *f, int level, int verbosity, int threads) {
  return threads == kOrdinary ? VO2_voWriteOpen(err, f, level, verbosity, 30)
                              : VO2_voWriteOpenMT(err, f, level, verbosity, 30, threads);
}

/* Compresses data in writes of the sizes in pieces (cycled). */
Written compress(const Bytes &data, int level, int threads, std::vector<size_t> pieces = {5000},
                 int verbosity = 0, size_t failAt = SIZE_MAX) {
  Written w;
  FILE *f = openSink(&w.z, failAt);
  setvbuf(f, nullptr, _IONBF, 0);
  int err;
  VOFILE *b = openWriter(&err, f, level, verbosity, threads);
  EXPECT_EQ(err, VO_OK);
  size_t at = 0, k = 0;
  while (at < data.size() && w.err == VO_OK) {
    const size_t n = std::min(pieces[k++ % pieces.size()], data.size() - at);
    VO2_voWrite(&err, b, const_cast<unsigned char *>(data.data()) + at, static_cast<int>(n));
    if (err != VO_OK) w.err = err;
    at += n;
  }
  VO2_voWriteClose64(&err, b, w.err != VO_OK, &w.in_lo, &w.in_hi, &w.out_lo, &w.out_hi);
  if (w.err == VO_OK && err != VO_OK) {
    w.err = err;
    VO2_voWriteClose64(&err, b, 1, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(err, VO_OK);
  }
  std::fclose(f);
  return w;
}

void expectSameWrite(const Bytes &data, int level, std::vector<size_t> pieces = {5000}) {
  const Written ref = compress(data, level, kOrdinary, pieces);
  ASSERT_EQ(ref.err, VO_OK);
  for (int t : kThreadCounts) {
    SCOPED_TRACE("threads " + std::to_string(t));
    const Written got = compress(data, level, t, pieces);
    EXPECT_EQ(got.err, VO_OK);
    EXPECT_TRUE(got.z == ref.z) << "compressed bytes differ: " << got.z.size() << " vs "
                                << ref.z.size();
    EXPECT_EQ(got.in_lo, ref.in_lo);
    EXPECT_EQ(got.in_hi, ref.in_hi);
    EXPECT_EQ(got.out_lo, ref.out_lo);
    EXPECT_EQ(got.out_hi, ref.out_hi);
  }
}

TEST(ParallelWrite, CorpusFilesGiveTheOrdinaryBytes) {
  for (const char *name : {"empty", "x", "xyzzy", "64x", "10x10y", "monkey", "alice29.txt",
                           "fireworks.jpeg", "zeros", "zerosukkanooa", "backward65536",
                           "urls.10K", "random_org_10k.bin"}) {
    SCOPED_TRACE(name);
    const Bytes data = corpusFile(name);
    if (data.size() > scaled(1 << 20)) continue;
    expectSameWrite(data, 9);
    expectSameWrite(data, 1, {1, 4999, 70000, 3});
  }
}

TEST(ParallelWrite, GeneratedMultiBlockInputGivesTheOrdinaryBytes) {
  const Bytes data = generated(scaled(10u << 20), 11);
  expectSameWrite(data, 9);
  expectSameWrite(Bytes(data.begin(), data.begin() + scaled(2u << 20)), 2, {65536});
}

TEST(ParallelWrite, RunsAcrossBlockCutsGiveTheOrdinaryBytes) {
  /* Level 1: cuts every 99981 run-length-coded bytes, inside runs. */
  expectSameWrite(longRuns(scaled(3u << 20), 5), 1, {5000, 1, 777});
  /* A run that reaches the cut from one byte before it up to past it, for
   * every length around the run-length limits. */
  for (size_t before : {99980u, 99981u, 99977u}) {
    for (size_t run : {3u, 4u, 5u, 255u, 256u, 260u, 1000u}) {
      if (kSlow > 1 && (before + run) % 2 == 0) continue;
      SCOPED_TRACE("before " + std::to_string(before) + " run " + std::to_string(run));
      Bytes data = overValues({'a', 'b', 'c'}, before, 9);
      data.insert(data.end(), run, 'z');
      const Bytes more = overValues({'d', 'e'}, 1000, 10);
      data.insert(data.end(), more.begin(), more.end());
      expectSameWrite(data, 1);
    }
  }
}

TEST(ParallelWrite, ProgressTextComesInBlockOrder) {
  const Bytes data = generated(scaled(2000000), 3);
  for (int verbosity : {1, 2, 3, 4}) {
    SCOPED_TRACE("verbosity " + std::to_string(verbosity));
    StderrCapture refCapture;
    const Written ref = compress(data, 2, kOrdinary, {5000}, verbosity);
    const std::string refText = refCapture.finish();
    for (int t : {2, 8}) {
      StderrCapture capture;
      const Written got = compress(data, 2, t, {5000}, verbosity);
      const std::string text = capture.finish();
      EXPECT_TRUE(got.z == ref.z);
      expectSameText(text, refText);
    }
  }
  /* The fallback sort's notice at verbosity 2. */
  StderrCapture refCapture;
  const Written ref = compress(Bytes(300000, 'q'), 1, kOrdinary, {5000}, 2);
  const std::string refText = refCapture.finish();
  StderrCapture capture;
  compress(Bytes(300000, 'q'), 1, 3, {5000}, 2);
  expectSameText(capture.finish(), refText);
}

TEST(ParallelWrite, WriteFailureIsReportedAndTheHandleCanBeAbandoned) {
  const Bytes data = generated(scaled(1500000), 4);
  const Bytes whole = compress(data, 1, kOrdinary).z;
  for (size_t failAt : {size_t(0), size_t(3), whole.size() / 2}) {
    for (int t : {1, 3}) {
      SCOPED_TRACE("fail at " + std::to_string(failAt) + ", threads " + std::to_string(t));
      const Written got = compress(data, 1, t, {5000}, 0, failAt);
      EXPECT_EQ(got.err, VO_IO_ERROR);
      EXPECT_LE(got.z.size(), failAt);
      EXPECT_TRUE(std::equal(got.z.begin(), got.z.end(), whole.begin()));
    }
  }
}

TEST(ParallelWrite, AbandonAndArgumentChecks) {
  int err;
  EXPECT_EQ(VO2_voWriteOpenMT(&err, nullptr, 9, 0, 30, 2), nullptr);
  EXPECT_EQ(err, VO_PARAM_ERROR);
  Bytes z;
  FILE *f = openSink(&z);
  EXPECT_EQ(VO2_voWriteOpenMT(&err, f, 9, 0, 30, -1), nullptr);
  EXPECT_EQ(err, VO_PARAM_ERROR);
  EXPECT_EQ(VO2_voWriteOpenMT(&err, f, 10, 0, 30, 2), nullptr);
  EXPECT_EQ(err, VO_PARAM_ERROR);

  /* 0 threads: one per processor; abandoned after some writes. */
  VOFILE *b = VO2_voWriteOpenMT(&err, f, 1, 0, 0, 0);
  ASSERT_NE(b, nullptr);
  const Bytes data = generated(400000, 8);
  VO2_voWrite(&err, b, const_cast<unsigned char *>(data.data()), static_cast<int>(data.size()));
  EXPECT_EQ(err, VO_OK);
  char buf[10];
  EXPECT_EQ(VO2_voRead(&err, b, buf, 10), 0);
  EXPECT_EQ(err, VO_SEQUENCE_ERROR);
  VO2_voReadClose(&err, b);
  EXPECT_EQ(err, VO_SEQUENCE_ERROR);
  unsigned in = 0, out = 1;
  VO2_voWriteClose(&err, b, 1, &in, &out);
  EXPECT_EQ(err, VO_OK);
  EXPECT_EQ(in, 400000u);

  /* Abandoned at verbosity 3, where workers wait for their turn. */
  StderrCapture capture;
  b = VO2_voWriteOpenMT(&err, f, 1, 3, 0, 4);
  ASSERT_NE(b, nullptr);
  for (int i = 0; i < 3; i++) {
    VO2_voWrite(&err, b, const_cast<unsigned char *>(data.data()), static_cast<int>(data.size()));
    EXPECT_EQ(err, VO_OK);
  }
  VO2_voWriteClose(&err, b, 1, nullptr, nullptr);
  EXPECT_EQ(err, VO_OK);
  capture.finish();
  std::fclose(f);
}

/* ---------------------------------------------------------------------------
 * Reading
 * ------------------------------------------------------------------------- */

struct Call {
  int n;
  int err;
  bool operator==(const Call &o) const { return n == o.n && err == o.err; }
};

/* Everything a caller sees while reading the streams of one FILE. */
struct Trace {
  std::vector<Call> calls; /* per VO2_voRead; {-1, code} for opens and unused hand-overs */
  Bytes out;               /* plain bytes counted */
  Bytes unused;            /* handed back after each stream, concatenated */
  Bytes rest;              /* the FILE after the last stream */
  bool clean = false;      /* every stream read ended with VO_STREAM_END */
  std::string text;        /* standard error */
};

struct ReadSetup {
  int threads = kOrdinary;
  int small = 0;
  int verbosity = 0;
  std::vector<int> lengths = {5000}; /* read sizes, cycled */
  size_t handIn = 0;                 /* bytes read first and handed to the first handle */
  size_t failAt = SIZE_MAX;
  size_t piece = SIZE_MAX;
  bool allStreams = true;            /* go on with the next stream as vorp2 does */
  bool readPastEnd = false;          /* one more read after each stream's end */
  bool regularFile = false;          /* a temporary file instead of a stream of bytes */
};

VOFILE *openReader(int *err, FILE *f, const ReadSetup &s, void *unused, int nUnused) {
  return s.threads == kOrdinary
             ? VO2_voReadOpen(err, f, s.verbosity, s.small, unused, nUnused)
             : VO2_voReadOpenMT(err, f, s.verbosity, s.small, unused, nUnused, s.threads);
}

Trace readAll(const Bytes &z, const ReadSetup &s) {
  Trace t;
  FILE *f = s.regularFile ? std::tmpfile() : openSource(z, s.failAt, s.piece);
  if (s.regularFile) {
    EXPECT_EQ(std::fwrite(z.data(), 1, z.size(), f), z.size());
    std::rewind(f);
  }
  unsigned char unused[VO_MAX_UNUSED];
  int nUnused = static_cast<int>(std::fread(unused, 1, s.handIn, f));
  std::vector<unsigned char> buf(static_cast<size_t>(*std::max_element(s.lengths.begin(), s.lengths.end())));
  StderrCapture capture;
  size_t k = 0;
  for (int stream = 0; stream < 50; stream++) {
    int err;
    VOFILE *b = openReader(&err, f, s, unused, nUnused);
    t.calls.push_back({-1, err});
    t.clean = false;
    if (b == nullptr) break;
    for (int call = 0; err == VO_OK; call++) {
      const int len = s.lengths[k++ % s.lengths.size()];
      const int n = VO2_voRead(&err, b, buf.data(), len);
      t.calls.push_back({n, err});
      if (err == VO_OK || err == VO_STREAM_END) t.out.insert(t.out.end(), buf.begin(), buf.begin() + n);
      if (call > 20000000) ADD_FAILURE() << "read does not end";
    }
    if (err != VO_STREAM_END) {
      VO2_voReadClose(&err, b);
      break;
    }
    void *u;
    VO2_voReadGetUnused(&err, b, &u, &nUnused);
    t.calls.push_back({-1, err});
    std::memmove(unused, u, static_cast<size_t>(nUnused));
    t.unused.insert(t.unused.end(), unused, unused + nUnused);
    VO2_voReadGetUnused(&err, b, &u, &nUnused); /* a second time: sequence error */
    t.calls.push_back({-1, err});
    if (s.readPastEnd) {
      const int n = VO2_voRead(&err, b, buf.data(), static_cast<int>(buf.size()));
      t.calls.push_back({n, err});
    }
    VO2_voReadClose(&err, b);
    t.calls.push_back({-1, err});
    t.clean = true;
    if (!s.allStreams) break;
    if (nUnused == 0) {
      const int c = std::fgetc(f);
      if (c == EOF) break;
      std::ungetc(c, f);
    }
  }
  t.text = capture.finish();
  int c;
  while ((c = std::fgetc(f)) != EOF) t.rest.push_back(static_cast<unsigned char>(c));
  std::fclose(f);
  return t;
}

void expectSameTrace(const Trace &got, const Trace &ref) {
  EXPECT_TRUE(got.calls == ref.calls) << "calls differ (" << got.calls.size() << " vs "
                                      << ref.calls.size() << "), last "
                                      << (got.calls.empty() ? 0 : got.calls.back().err) << " vs "
                                      << (ref.calls.empty() ? 0 : ref.calls.back().err);
  EXPECT_TRUE(got.out == ref.out) << "plain bytes differ: " << got.out.size() << " vs "
                                  << ref.out.size();
  EXPECT_TRUE(got.unused == ref.unused) << "unused bytes differ";
  /* After a failure the parallel handle may have read further. */
  if (ref.clean) {
    EXPECT_TRUE(got.rest == ref.rest) << "rest of the FILE differs";
  }
  expectSameText(got.text, ref.text);
}

/* Reads z ordinarily and in parallel with each of threads; returns the
 * ordinary trace. */
Trace expectSameRead(const Bytes &z, ReadSetup s, std::vector<int> threads = {1, 2, 3, 8}) {
  s.threads = kOrdinary;
  const Trace ref = readAll(z, s);
  for (int t : threads) {
    SCOPED_TRACE("threads " + std::to_string(t));
    s.threads = t;
    expectSameTrace(readAll(z, s), ref);
  }
  return ref;
}

Bytes compressed(const Bytes &data, int level) { return compress(data, level, kOrdinary).z; }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ParallelRead, CorpusFilesGiveTheOrdinaryResults) {
  for (const char *name : {"empty", "x", "64x", "monkey", "alice29.txt", "fireworks.jpeg", "zeros",
                           "quickfox_repeated", "urls.10K"}) {
    SCOPED_TRACE(name);
    const Bytes data = corpusFile(name);
    if (data.size() > scaled(1 << 20)) continue;
    const Bytes z1 = compressed(data, 1);
    ReadSetup s;
    const Trace ref = expectSameRead(z1, s);
    EXPECT_TRUE(ref.out == data);
    s.small = 1;
    s.lengths = {1, 4096, 100000, 7};
    expectSameRead(z1, s, {2, 8});
    s.small = 0;
    s.lengths = {200000};
    expectSameRead(compressed(data, 9), s, {2});
  }
}

TEST(ParallelRead, GeneratedMultiBlockInputGivesTheOrdinaryResults) {
  const Bytes data = generated(scaled(10u << 20), 12);
  const Bytes z = compressed(data, 9);
  ReadSetup s;
  const Trace ref = expectSameRead(z, s);
  EXPECT_TRUE(ref.out == data);
  s.lengths = {65536, 1, 5000, 333333};
  s.small = 1;
  expectSameRead(z, s, {3});
}

TEST(ParallelRead, LongRunsAndOutputBeyondTheSlot) {
  /* Level 1 blocks of runs give several MB each, far more than a decoder's
   * own buffer; the rest is produced while it is delivered. */
  const Bytes data = longRuns(scaled(12u << 20), 6);
  const Bytes z = compressed(data, 1);
  ReadSetup s;
  s.lengths = {5000, 1, 100000};
  const Trace ref = expectSameRead(z, s);
  EXPECT_TRUE(ref.out == data);
}

TEST(ParallelRead, BackToBackStreamsAndWhatFollows) {
  const Bytes a = compressed(generated(300000, 1), 1);
  const Bytes b = compressed(Bytes(), 9);
  const Bytes c = compressed(corpusFile("alice29.txt"), 2);
  const Bytes tiny = compressed(Bytes{'x'}, 9);
  const Bytes garbage = {'g', 'a', 'r', 'b', 'a', 'g', 'e'};
  const Bytes header = {'V', 'O', 'h', '9'};
  const std::vector<Bytes> inputs = {
      cat({a, b, c}),
      cat({tiny, tiny, tiny, b, tiny}),
      cat({a, garbage}),
      cat({c, Bytes(20000, 0)}),
      cat({a, header}),
      cat({tiny, {'V', 'O'}}),
      cat({b, c, Bytes(9000, 'z')}),
      cat({a, a, Bytes(1, 'V')}),
  };
  for (size_t i = 0; i < inputs.size(); i++) {
    SCOPED_TRACE("input " + std::to_string(i));
    for (size_t handIn : {0u, 5000u, 3u}) {
      if (kSlow > 1 && handIn == 3) continue;
      SCOPED_TRACE("handed in " + std::to_string(handIn));
      ReadSetup s;
      s.handIn = handIn;
      expectSameRead(inputs[i], s);
      /* One stream only: what is left in the FILE must match too, also
       * after a read past the end, which refills from it. */
      s.allStreams = false;
      s.lengths = {1 << 20};
      expectSameRead(inputs[i], s, {2});
      s.readPastEnd = true;
      expectSameRead(inputs[i], s, {3});
    }
  }
}

// In a regular file the parallel reader frees its idle decoders once the
// stream's trailer is the last bytes of the file, and keeps them when
// anything follows.
TEST(ParallelRead, RegularFilesReadToTheirEnd) {
  const Bytes data = generated(scaled(3u << 20), 5);
  const Bytes a = compressed(data, 1);
  const Bytes tiny = compressed(Bytes{'x'}, 9);
  const std::vector<Bytes> inputs = {a, cat({a, a}), cat({a, tiny}), cat({a, {'g', 'a', 'r'}})};
  for (size_t i = 0; i < inputs.size(); i++) {
    SCOPED_TRACE("input " + std::to_string(i));
    ReadSetup s;
    s.regularFile = true;
    const Trace ref = expectSameRead(inputs[i], s, {2, 8});
    EXPECT_TRUE(Bytes(ref.out.begin(), ref.out.begin() + static_cast<long>(data.size())) == data);
  }
}

TEST(ParallelRead, FalseMarkers) {
  const Bytes data = falseMarkerInput(6, 1);
  const Bytes z = compressed(data, 1);
  /* The input does what it is meant to: markers where no block starts. */
  ASSERT_GT(markersAt(z, kBlockMagic).size(), 6u);
  ASSERT_GT(markersAt(z, kEndMagic).size(), 1u);

  ReadSetup s;
  const Trace ref = expectSameRead(z, s);
  EXPECT_TRUE(ref.out == data);
  /* Every block's output fills the reads exactly. */
  for (int len : {99981, 33327}) {
    s.lengths = {len};
    expectSameRead(z, s, {1, 2});
  }
  s.lengths = {1 << 20};
  expectSameRead(cat({z, z, {'x'}}), s);
  s.handIn = 5000;
  s.lengths = {777};
  expectSameRead(cat({z, compressed(Bytes(), 1), z}), s, {2, 8});

  /* The same with the real markers damaged, so that the false ones are what
   * a reader could take. */
  const std::vector<size_t> markers = markersAt(z, kBlockMagic);
  for (size_t i = 0; i < markers.size(); i += kSlow > 1 ? 3 : 1) {
    const size_t at = markers[i];
    Bytes bad = z;
    bad[at / 8 + 2] ^= 0x10;
    SCOPED_TRACE("damaged at byte " + std::to_string(at / 8 + 2));
    expectSameRead(bad, ReadSetup(), {2});
  }
}

/* The block markers and the trailer of a stream that has no false ones. */
std::vector<size_t> blockStarts(const Bytes &z) { return markersAt(z, kBlockMagic); }

/* Streams the library's writer never makes: randomised blocks, six tables,
 * codes up to 20 bits, random selectors, blocks of exactly 100000 bytes. */
TEST(ParallelRead, StreamsOfOtherWriters) {
  const Bytes data = generated(scaled(240000), 21);
  struct Case {
    vo2test::build::BlockOptions opt;
    size_t capacity;
  };
  std::vector<Case> cases(4);
  cases[0].opt.randomise = true;
  cases[0].opt.rNums = VO2_rNums;
  cases[0].capacity = 30000;
  cases[1].opt.nGroups = 6;
  cases[1].opt.lengths = vo2test::build::Lengths::Deep;
  cases[1].opt.selectors = vo2test::build::Selectors::Random;
  cases[1].capacity = 25000;
  cases[2].opt.randomise = true;
  cases[2].opt.rNums = VO2_rNums;
  cases[2].opt.nGroups = 4;
  cases[2].capacity = 0; /* 100000 */
  cases[3].opt.lengths = vo2test::build::Lengths::Sparse;
  cases[3].capacity = 40000;
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE("case " + std::to_string(i));
    const Bytes z = vo2test::build::streamFromData(data, 1, cases[i].opt, cases[i].capacity);
    ReadSetup s;
    const Trace ref = expectSameRead(z, s);
    EXPECT_TRUE(ref.out == data);
    s.small = 1;
    s.lengths = {4097};
    Bytes bad = z;
    bad[z.size() * 2 / 3] ^= 0x20;
    expectSameRead(bad, s, {2, 8});
  }
}

TEST(ParallelRead, TruncatedStreams) {
  const Bytes z = compressed(generated(450000, 2), 1);
  std::vector<size_t> cuts = {0, 1, 2, 3, 4, 5, 9, 13, z.size() - 1, z.size() - 2, z.size() - 4,
                              z.size() - 5, z.size() - 10};
  for (size_t at : blockStarts(z))
    for (int d = -3; d <= 8; d++) cuts.push_back(at / 8 + static_cast<size_t>(d));
  std::mt19937 rng(3);
  for (int i = 0; i < 12; i++) cuts.push_back(rng() % z.size());
  for (size_t i = 0; i < cuts.size(); i += kSlow > 1 ? 3 : 1) {
    const size_t cut = cuts[i];
    if (cut > z.size()) continue;
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const Trace ref = expectSameRead(Bytes(z.begin(), z.begin() + static_cast<long>(cut)),
                                     ReadSetup(), {2});
    EXPECT_NE(ref.calls.back().err, VO_STREAM_END);
  }
  ReadSetup s;
  s.lengths = {1, 65536};
  expectSameRead(Bytes(z.begin(), z.begin() + static_cast<long>(z.size() / 2)), s);
}

TEST(ParallelRead, DamagedBitsAtEveryKindOfPlace) {
  const Bytes z = compressed(generated(450000, 5), 1);
  const std::vector<size_t> starts = blockStarts(z);
  ASSERT_GE(starts.size(), 3u);
  std::vector<size_t> bits = {0, 7, 9, 20, 27, 30, 31};  /* stream header */
  for (size_t at : starts) {
    for (size_t off : {0u, 1u, 47u,                   /* marker */
                       48u, 60u, 79u,                 /* block CRC */
                       80u,                           /* randomised flag */
                       81u, 95u, 104u,                /* origin pointer */
                       105u, 110u, 125u, 140u,        /* maps */
                       300u, 900u, 5000u, 40000u})    /* tables and coded symbols */
      bits.push_back(at + off);
  }
  const size_t end = 8 * z.size();
  for (size_t back : {1u, 5u, 20u, 33u, 40u, 60u, 79u, 80u, 90u})  /* trailer and padding */
    bits.push_back(end - back);
  std::mt19937 rng(4);
  for (int i = 0; i < 25; i++) bits.push_back(rng() % end);

  for (size_t i = 0; i < bits.size(); i += kSlow > 2 ? 5 : kSlow > 1 ? 3 : 1) {
    const size_t bit = bits[i];
    if (bit >= end) continue;
    Bytes bad = z;
    bad[bit / 8] ^= static_cast<unsigned char>(0x80 >> (bit % 8));
    SCOPED_TRACE("bit " + std::to_string(bit));
    ReadSetup s;
    expectSameRead(bad, s, {2});
    if (bit % 3 == 0) {
      s.lengths = {1 << 20, 1, 3000};
      s.small = 1;
      expectSameRead(bad, s, {1, 3, 8});
    }
  }
}

TEST(ParallelRead, RandomDamageInBackToBackStreams) {
  const Bytes one = compressed(generated(260000, 6), 1);
  const Bytes two = compressed(falseMarkerInput(2, 7), 1);
  const Bytes z = cat({one, two, {'t', 'a', 'i', 'l'}});
  std::mt19937 rng(5);
  for (int i = 0; i < 40 / kSlow + 4; i++) {
    Bytes bad = z;
    const int flips = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < flips; k++) {
      const size_t bit = rng() % (8 * bad.size());
      bad[bit / 8] ^= static_cast<unsigned char>(0x80 >> (bit % 8));
    }
    if (rng() % 4 == 0) bad.resize(rng() % bad.size());
    SCOPED_TRACE("case " + std::to_string(i));
    ReadSetup s;
    s.handIn = rng() % 2 ? 5000 : 0;
    s.lengths = {static_cast<int>(1 + rng() % 9000)};
    expectSameRead(bad, s, {static_cast<int>(1 + rng() % 8)});
  }
}

TEST(ParallelRead, ReadErrorsAndShortReads) {
  const Bytes z = cat({compressed(generated(350000, 8), 1), compressed(Bytes{'a', 'b'}, 9)});
  for (size_t failAt : std::vector<size_t>{0, 1, 4, 4999, 5000, 5001, 23456, z.size() / 2, z.size() - 3,
                        z.size() - 20}) {
    SCOPED_TRACE("fails at " + std::to_string(failAt));
    ReadSetup s;
    s.failAt = failAt;
    expectSameRead(z, s, {2, 8});
  }
  /* A FILE that gives a few bytes per read still reads in 5000-byte pieces. */
  ReadSetup s;
  s.piece = 999;
  expectSameRead(z, s, {3});
}

TEST(ParallelRead, ProgressTextAtEveryVerbosity) {
  const Bytes z = compressed(generated(300000, 9), 1);
  Bytes bad = z;
  bad[bad.size() / 2] ^= 0x04;
  Bytes badCombined = z;
  badCombined[z.size() - 2] ^= 0x01;
  for (int verbosity : {1, 2, 3, 4}) {
    SCOPED_TRACE("verbosity " + std::to_string(verbosity));
    ReadSetup s;
    s.verbosity = verbosity;
    for (const Bytes &input : {z, bad, badCombined, cat({z, z})}) expectSameRead(input, s, {2, 8});
  }
}

TEST(ParallelRead, ArgumentAndSequenceChecks) {
  int err;
  EXPECT_EQ(VO2_voReadOpenMT(&err, nullptr, 0, 0, nullptr, 0, 2), nullptr);
  EXPECT_EQ(err, VO_PARAM_ERROR);
  const Bytes z = compressed(corpusFile("alice29.txt"), 1);
  FILE *f = openSource(z);
  EXPECT_EQ(VO2_voReadOpenMT(&err, f, 0, 0, nullptr, 0, -1), nullptr);
  EXPECT_EQ(err, VO_PARAM_ERROR);
  EXPECT_EQ(VO2_voReadOpenMT(&err, f, 0, 2, nullptr, 0, 1), nullptr);
  EXPECT_EQ(err, VO_PARAM_ERROR);
  char unused[VO_MAX_UNUSED + 1] = {};
  EXPECT_EQ(VO2_voReadOpenMT(&err, f, 0, 0, unused, VO_MAX_UNUSED + 1, 1), nullptr);
  EXPECT_EQ(err, VO_PARAM_ERROR);

  VOFILE *b = VO2_voReadOpenMT(&err, f, 0, 0, nullptr, 0, 0);
  ASSERT_NE(b, nullptr);
  void *u;
  int n;
  VO2_voReadGetUnused(&err, b, &u, &n);
  EXPECT_EQ(err, VO_SEQUENCE_ERROR);
  char buf[100];
  VO2_voWrite(&err, b, buf, 100);
  EXPECT_EQ(err, VO_SEQUENCE_ERROR);
  VO2_voWriteClose(&err, b, 0, nullptr, nullptr);
  EXPECT_EQ(err, VO_SEQUENCE_ERROR);
  EXPECT_EQ(VO2_voRead(&err, b, buf, 0), 0);
  EXPECT_EQ(err, VO_OK);
  EXPECT_EQ(VO2_voRead(&err, b, nullptr, 10), 0);
  EXPECT_EQ(err, VO_PARAM_ERROR);
  EXPECT_EQ(VO2_voRead(&err, b, buf, 100), 100);
  EXPECT_EQ(err, VO_OK);
  VO2_voReadClose(&err, b); /* closed before the end */
  EXPECT_EQ(err, VO_OK);
  std::fclose(f);
}

// Worker threads are started once a stream shows a second block, and a
// handle hands them on to the next one: a run of short streams read with one
// handle each, as vorp2 reads them, or written with one handle each, starts
// none, and a run of streams of a few blocks starts no more than one handle
// uses.  Otherwise each handle starts its own, and many short streams take
// far longer at any thread count than on one.
TEST(ParallelThreads, StartedOnlyForASecondBlockAndKeptAcrossHandles) {
  const Bytes tiny = compressed(Bytes{'x', 'y', 'z'}, 9);
  const Bytes twoBlocks = compressed(generated(150000, 3), 1);
  Bytes tinies, multi;
  for (int i = 0; i < 40; i++) tinies.insert(tinies.end(), tiny.begin(), tiny.end());
  for (int i = 0; i < 5; i++) multi.insert(multi.end(), twoBlocks.begin(), twoBlocks.end());
  const Bytes small = generated(50000, 4);
  const Bytes large = generated(250000, 5);
  /* Made first, so that the parallel handles below follow each other
   * within the time an idle worker waits for the next one. */
  const Bytes smallZ = compressed(small, 9);
  const Bytes largeZ = compressed(large, 1);

  for (int threads : {2, 8}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    ReadSetup s;
    s.handIn = 5000;
    unsigned long before = vo_mt::threads_started();
    expectSameRead(tinies, s, {threads});
    EXPECT_EQ(vo_mt::threads_started() - before, 0u) << "short streams, read";

    before = vo_mt::threads_started();
    expectSameRead(multi, s, {threads});
    EXPECT_LE(vo_mt::threads_started() - before, static_cast<unsigned long>(threads))
        << "streams of two blocks, read";

    before = vo_mt::threads_started();
    for (int i = 0; i < 10; i++) EXPECT_TRUE(compress(small, 9, threads).z == smallZ);
    EXPECT_EQ(vo_mt::threads_started() - before, 0u) << "one-block streams, written";

    before = vo_mt::threads_started();
    for (int i = 0; i < 3; i++) EXPECT_TRUE(compress(large, 1, threads).z == largeZ);
    EXPECT_LE(vo_mt::threads_started() - before, static_cast<unsigned long>(threads))
        << "streams of three blocks, written";
  }
}

}  // namespace
