// The one-shot buffer calls and the stdio-like calls: argument checks, the
// room the compressed data need, exact and too-small destinations, cut and
// damaged sources, the mode texts of the open calls, the standard streams,
// and the names of the status codes.
#include "volib.h"

#include "stream_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<char>;

// Each name is read from VO2_CORPUS_DIR by corpusFile, and RoundTripWithinTheDocumentedRoom walks
// the whole list, so an entry without a matching file there makes that test fail. Other tests pick
// single files by name and do not go through this list.
const char *const kCorpus[] = {
    "10x10y",       "64x",        "alice29.txt",        "asyoulik.txt",  "backward65536",
    "empty",        "fireworks.jpeg", "geo.protodata",  "html",          "html_x_4",
    "kppkn.gtb",    "lcet10.txt", "mapsdatazrh",        "monkey",        "paper-100k.pdf",
    "plrabn12.txt", "quickfox_repeated", "random_org_10k.bin", "ukkonooa", "urls.10K",
    "x",            "xyzzy",      "zeros",              "zerosukkanooa",
};

// A missing file is recorded as a failure, but the test goes on with an empty vector: the fatal
// ASSERT macros can't be used in a function that returns a value.
Bytes corpusFile(const char *name) {
  std::ifstream in(std::string(VO2_CORPUS_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The generator is fixed by its seed, so a failure can be repeated. Two calls with the same seed
// and different n give the same leading bytes, which is why callers that want unrelated data must
// change the seed.
Bytes randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (char &c : out) c = static_cast<char>(rng() & 0xff);
  return out;
}

// The division is an integer one: 0 bytes get a room of 600, 99 bytes get 699, and 250000 bytes
// get 253100. compress allocates this much, so a stream that needed more would show up as a failed
// call there.
size_t bound(size_t n) { return n + n / 100 + 600; }

// A source pointer that is never null, even for an empty vector.
char *src(Bytes &b) {
  // data() of an empty vector may be null, and the one-shot calls answer a null source with
  // VO_PARAM_ERROR. The dummy byte only supplies an address, as the length passed with it is 0.
  static char dummy;
  return b.empty() ? &dummy : b.data();
}

// data is taken by value because the library call wants a non-const source pointer, while callers
// often hold const vectors. destLen carries the room in and the stream's size out. On failure the
// result is empty, which no valid stream is, so a caller can tell the two apart.
Bytes compress(Bytes data, int level = 9, int workFactor = 30) {
  Bytes out(bound(data.size()));
  unsigned destLen = static_cast<unsigned>(out.size());
  const int ret = VO2_voBuffToBuffCompress(out.data(), &destLen, src(data),
                                           static_cast<unsigned>(data.size()), level, 0, workFactor);
  EXPECT_EQ(ret, VO_OK);
  out.resize(ret == VO_OK ? destLen : 0);
  return out;
}

// The expected stream is 14 bytes: a four-byte header ending in the level as a digit, then ten
// fixed bytes that don't depend on the level. They are listed as int and cast, since 0x90 does not
// fit a signed char and would be rejected as a narrowing conversion.
Bytes emptyStream(int level) {
  Bytes s = {'V', 'O', 'h', static_cast<char>('0' + level)};
  for (int v : {0x17, 0x72, 0x45, 0x38, 0x50, 0x90, 0, 0, 0, 0}) s.push_back(static_cast<char>(v));
  return s;
}

// The test name keeps tests apart, the process id keeps test processes running at the same time
// apart, and the tag keeps files within one test apart. The same tag in the same test gives the
// same path again. Nothing is created here, and removing the file is left to the test.
std::string tempPath(const char *tag) {
  const auto *info = testing::UnitTest::GetInstance()->current_test_info();
  return testing::TempDir() + "oneshot_" + info->name() + "_" + tag + "_" +
         std::to_string(::getpid());
}

// Unlike corpusFile this reports nothing: a file that can't be opened reads as empty, so callers
// must check the size or the content themselves.
Bytes fileContents(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Any earlier content is replaced. The stream is closed when it goes out of scope, so the bytes
// are in the file before the caller opens it through the library.
void putFile(const std::string &path, const Bytes &b) {
  std::ofstream out(path, std::ios::binary);
  out.write(b.data(), static_cast<std::streamsize>(b.size()));
}

// ---------------------------------------------------------------------------
// One-shot calls
// ---------------------------------------------------------------------------

TEST(OneShot, CompressChecksArguments) {
  char in[10] = "abc", out[1000];
  unsigned len = sizeof out;
  // Each row spoils exactly one argument and keeps the others valid, so the error can have only
  // one cause. The numbers sit just outside the accepted ranges: level 1 to 9, verbosity 0 to 4,
  // work factor 0 to 250.
  struct Case {
    char *dest;
    unsigned *destLen;
    char *source;
    int level, verbosity, workFactor;
  } cases[] = {
      {nullptr, &len, in, 9, 0, 30}, {out, nullptr, in, 9, 0, 30}, {out, &len, nullptr, 9, 0, 30},
      {out, &len, in, 0, 0, 30},     {out, &len, in, 10, 0, 30},   {out, &len, in, 9, -1, 30},
      {out, &len, in, 9, 5, 30},     {out, &len, in, 9, 0, -1},    {out, &len, in, 9, 0, 251},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(VO2_voBuffToBuffCompress(c.dest, c.destLen, c.source, 3, c.level, c.verbosity,
                                       c.workFactor),
              VO_PARAM_ERROR)
        << c.level << " " << c.verbosity << " " << c.workFactor;
    // The rows share len, so this also makes sure that the next row starts with the full room.
    EXPECT_EQ(len, sizeof out);
  }
  // The accepted side of the same edges: lowest level, highest verbosity and highest work factor.
  // A source length of 0 is valid as long as the pointer is not null.
  EXPECT_EQ(VO2_voBuffToBuffCompress(out, &len, in, 0, 1, 4, 250), VO_OK);
}

TEST(OneShot, DecompressChecksArguments) {
  // A valid stream is needed here, so that a refusal can come only from the argument a row spoils
  // and not from the data.
  Bytes stream = compress(Bytes(10, 'a'));
  char out[100];
  unsigned len = sizeof out;
  // small takes only 0 and 1, and verbosity 0 to 4; the rows use the nearest values outside.
  struct Case {
    char *dest;
    unsigned *destLen;
    char *source;
    int small, verbosity;
  } cases[] = {
      {nullptr, &len, stream.data(), 0, 0}, {out, nullptr, stream.data(), 0, 0},
      {out, &len, nullptr, 0, 0},           {out, &len, stream.data(), -1, 0},
      {out, &len, stream.data(), 2, 0},     {out, &len, stream.data(), 0, -1},
      {out, &len, stream.data(), 0, 5},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(VO2_voBuffToBuffDecompress(c.dest, c.destLen, c.source,
                                         static_cast<unsigned>(stream.size()), c.small, c.verbosity),
              VO_PARAM_ERROR)
        << c.small << " " << c.verbosity;
    EXPECT_EQ(len, sizeof out);
  }
}

TEST(OneShot, EmptySourceGivesTheEmptyStream) {
  for (int level : {1, 9}) {
    const Bytes stream = compress(Bytes(), level);
    EXPECT_EQ(stream, emptyStream(level));
    // No byte is expected, but the destination must still be a non-null pointer.
    char out[1];
    unsigned len = sizeof out;
    Bytes s = stream;
    EXPECT_EQ(VO2_voBuffToBuffDecompress(out, &len, s.data(), static_cast<unsigned>(s.size()), 0, 0),
              VO_OK);
    EXPECT_EQ(len, 0u);
  }
}

TEST(OneShot, WorkFactorZeroMeansThirty) {
  const Bytes data = corpusFile("quickfox_repeated");
  EXPECT_EQ(compress(data, 9, 0), compress(data, 9, 30));
}

// Every real file and random data of several sizes: compressed into the
// documented room, read back with both layouts.  The worst case of the room
// actually needed is printed for the record.
TEST(OneShot, RoundTripWithinTheDocumentedRoom) {
  double worstExcess = -1e9;
  std::string worstName;
  // The ASSERT macros return from this lambda only, so a file that fails ends its own check while
  // the loops below go on with the remaining data.
  auto check = [&](const std::string &name, Bytes data, int level) {
    Bytes stream = compress(data, level);
    ASSERT_FALSE(stream.empty()) << name;
    ASSERT_LE(stream.size(), bound(data.size())) << name;
    const double excess = static_cast<double>(stream.size()) - static_cast<double>(data.size());
    const double slack = static_cast<double>(bound(data.size())) - stream.size();
    // The score is the growth minus the room left over, so it rises by two for each extra stream
    // byte. For 1000 plain bytes the room is 1610; a stream of 1400 has grown by 400 and leaves
    // 210, which scores 190. On a tie the first one found is kept.
    if (excess - slack > worstExcess) {
      worstExcess = excess - slack;
      worstName = name + " (" + std::to_string(data.size()) + " -> " +
                  std::to_string(stream.size()) + ", room " + std::to_string(bound(data.size())) +
                  ")";
    }
    for (int small : {0, 1}) {
      // The spare byte keeps data() non-null for the empty file. It is not offered to the library,
      // because len states the plain size alone.
      Bytes out(data.size() + 1);
      unsigned len = static_cast<unsigned>(data.size());  // exactly the plain size
      ASSERT_EQ(VO2_voBuffToBuffDecompress(out.data(), &len, stream.data(),
                                           static_cast<unsigned>(stream.size()), small, 0),
                VO_OK)
          << name << " small " << small;
      ASSERT_EQ(len, data.size());
      // Cuts off the spare byte; without this the vectors would differ in length and never compare
      // equal.
      out.resize(len);
      EXPECT_TRUE(out == data) << name << " small " << small;
    }
  };
  for (const char *name : kCorpus) check(name, corpusFile(name), 9);
  // Each call draws its own seed, 10 to 23 over seven sizes and two levels. With a single seed the
  // shorter inputs would just be prefixes of the longer ones.
  unsigned seed = 10;
  for (size_t n : {size_t(1), size_t(2), size_t(100), size_t(5000), size_t(99981),
                   size_t(100000), size_t(250000)})
    for (int level : {1, 9}) check("random", randomBytes(n, seed++), level);
  std::printf("closest to the room: %s\n", worstName.c_str());
}

// One byte short of the room needed fails in both directions and leaves
// destLen as it was; the exact room succeeds.
TEST(OneShot, OneByteShortIsOutbuffFull) {
  for (const char *name : {"alice29.txt", "x", "empty", "random_org_10k.bin"}) {
    Bytes data = corpusFile(name);
    Bytes stream = compress(data);
    // One buffer serves both directions, so it is as large as the larger of the two results. The
    // room under test is the one stated in len, not the size of this vector.
    Bytes out(std::max(stream.size(), data.size()) + 1);

    unsigned len = static_cast<unsigned>(stream.size() - 1);
    EXPECT_EQ(VO2_voBuffToBuffCompress(out.data(), &len, src(data),
                                       static_cast<unsigned>(data.size()), 9, 0, 30),
              VO_OUTBUFF_FULL)
        << name;
    EXPECT_EQ(len, stream.size() - 1);
    len = static_cast<unsigned>(stream.size());
    EXPECT_EQ(VO2_voBuffToBuffCompress(out.data(), &len, src(data),
                                       static_cast<unsigned>(data.size()), 9, 0, 30),
              VO_OK);
    EXPECT_EQ(len, stream.size());

    // There is no size one below zero: for the empty file the subtraction would wrap round to the
    // largest unsigned value and offer huge room instead of too little.
    if (data.empty()) continue;
    len = static_cast<unsigned>(data.size() - 1);
    EXPECT_EQ(VO2_voBuffToBuffDecompress(out.data(), &len, stream.data(),
                                         static_cast<unsigned>(stream.size()), 0, 0),
              VO_OUTBUFF_FULL)
        << name;
    EXPECT_EQ(len, data.size() - 1);
  }
}

// A destination without any room: even the empty stream needs 14 bytes.
TEST(OneShot, NoRoomAtAll) {
  // The array only provides a non-null address; the room of zero comes from len. A null pointer
  // would be answered with VO_PARAM_ERROR and never reach the case meant here.
  char out[1];
  Bytes empty;
  Bytes some(1000, 'q');
  // Pointers are used so that src gets the vectors themselves, as it takes a non-const reference.
  for (Bytes *data : {&empty, &some}) {
    unsigned len = 0;
    EXPECT_EQ(VO2_voBuffToBuffCompress(out, &len, src(*data), static_cast<unsigned>(data->size()),
                                       9, 0, 30),
              VO_OUTBUFF_FULL);
    EXPECT_EQ(len, 0u);
  }
  Bytes stream = compress(some);
  unsigned len = 0;
  EXPECT_EQ(VO2_voBuffToBuffDecompress(out, &len, stream.data(),
                                       static_cast<unsigned>(stream.size()), 0, 0),
            VO_OUTBUFF_FULL);
}

// A source cut short is reported as such, also when the cut falls in the
// trailer and the destination is exactly as large as the plain data: more
// room could never help there.
TEST(OneShot, TruncatedSourceIsUnexpectedEof) {
  const Bytes data = corpusFile("lcet10.txt");
  Bytes stream = compress(data, 2);
  // The cuts run from no source at all, through the middle of the four-byte header and the point
  // right behind it, to the body, and the last two fall in the trailer.
  for (size_t cut : {size_t(0), size_t(1), size_t(4), size_t(50), stream.size() / 3,
                     stream.size() - 6, stream.size() - 1}) {
    // With exactly data.size() bytes of room, source and destination can run out together, and the
    // answer must still be VO_UNEXPECTED_EOF and not VO_OUTBUFF_FULL. The larger room gives the
    // same cut without that clash.
    for (size_t room : {data.size(), data.size() + 1000}) {
      Bytes out(room);
      unsigned len = static_cast<unsigned>(room);
      EXPECT_EQ(VO2_voBuffToBuffDecompress(out.data(), &len, stream.data(),
                                           static_cast<unsigned>(cut), 0, 0),
                VO_UNEXPECTED_EOF)
          << "cut at " << cut << " of " << stream.size() << ", room " << room;
      EXPECT_EQ(len, room);
    }
  }
}

TEST(OneShot, WrongDamagedAndTrailedSources) {
  const Bytes data = corpusFile("asyoulik.txt");
  Bytes out(data.size());
  // len is set once for all three calls. That works because a failing call leaves it alone, which
  // the checks after the first two confirm; otherwise the last call would start with the wrong
  // room.
  unsigned len = static_cast<unsigned>(out.size());

  Bytes plain = data;
  EXPECT_EQ(VO2_voBuffToBuffDecompress(out.data(), &len, plain.data(),
                                       static_cast<unsigned>(plain.size()), 0, 0),
            VO_DATA_ERROR_MAGIC);
  EXPECT_EQ(len, out.size());

  Bytes damaged = compress(data);
  // One flipped bit in the middle leaves the header intact, so the stream is recognised and the
  // error is VO_DATA_ERROR, not the VO_DATA_ERROR_MAGIC that plain text gets above.
  damaged[damaged.size() / 2] ^= 0x01;
  EXPECT_EQ(VO2_voBuffToBuffDecompress(out.data(), &len, damaged.data(),
                                       static_cast<unsigned>(damaged.size()), 0, 0),
            VO_DATA_ERROR);
  EXPECT_EQ(len, out.size());

  // Bytes behind the first stream, even a second stream, are ignored.
  Bytes two = compress(data);
  // out has room for the first stream's data only. If these 500 bytes were decoded as well, the
  // call would run out of room instead of returning VO_OK.
  const Bytes second = compress(Bytes(500, 'z'));
  two.insert(two.end(), second.begin(), second.end());
  EXPECT_EQ(VO2_voBuffToBuffDecompress(out.data(), &len, two.data(),
                                       static_cast<unsigned>(two.size()), 1, 0),
            VO_OK);
  EXPECT_EQ(len, data.size());
  EXPECT_TRUE(out == data);
}

// ---------------------------------------------------------------------------
// Stdio-like calls
// ---------------------------------------------------------------------------

Bytes writeThrough(const std::string &path, const char *mode, const Bytes &data) {
  VOFILE *b = VO2_voopen(path.c_str(), mode);
  EXPECT_NE(b, nullptr) << mode;
  // EXPECT_NE records the failure but does not stop the function, so the null handle has to be
  // kept from the calls below by hand.
  if (b == nullptr) return Bytes();
  Bytes copy = data;
  EXPECT_EQ(VO2_vowrite(b, src(copy), static_cast<int>(copy.size())), static_cast<int>(copy.size()));
  // The close must come before the file is read back, since it is what completes the stream.
  VO2_voclose(b);
  return fileContents(path);
}

// Reads until a call returns no bytes. That may be the end (0) or an error (-1), and the check
// after the loop accepts only the end. The handle stays open and the caller closes it.
Bytes readThrough(VOFILE *b, int chunk = 4096) {
  Bytes out;
  std::vector<char> buf(static_cast<size_t>(chunk));
  int n;
  while ((n = VO2_voread(b, buf.data(), chunk)) > 0) out.insert(out.end(), buf.data(), buf.data() + n);
  EXPECT_EQ(n, 0);
  return out;
}

TEST(Stdio, ModeTexts) {
  const Bytes data = corpusFile("alice29.txt");
  const std::string path = tempPath("f");
  // The later of "r" and "w" decides the direction, so "rw" writes. The last digit sets the level,
  // so "3w7" gives 7; a 0 counts as 1, no digit means 9, and letters without a meaning are
  // skipped.
  const struct {
    const char *mode;
    int level;
  } cases[] = {{"w0", 1}, {"w1", 1}, {"wb", 9}, {"ws", 9}, {"rw", 9},
               {"w", 9},  {"w5", 5}, {"3w7", 7}, {"wxyz2", 2}};
  for (const auto &c : cases) {
    const Bytes stream = writeThrough(path, c.mode, data);
    // Has to be fatal, because the next check reads four bytes from the start of the stream.
    ASSERT_GE(stream.size(), 4u) << c.mode;
    // The fourth header byte shows the level that was really used: "w5" must give a stream
    // starting with VOh5.
    EXPECT_EQ(std::string(stream.begin(), stream.begin() + 4),
              std::string("VOh") + char('0' + c.level))
        << c.mode;
    vo2test::ParsedStream ps;
    std::string why;
    EXPECT_TRUE(vo2test::parseStream(std::vector<uint8_t>(stream.begin(), stream.end()), ps, &why))
        << c.mode << ": " << why;
  }

  // Reading modes, "s" included, and a "w" overridden by a later "r".
  for (const char *mode : {"r", "rb", "rs", "wr", "r9"}) {
    // The file still holds the stream of the last writing case, as each case replaced the one
    // before it.
    VOFILE *b = VO2_voopen(path.c_str(), mode);
    ASSERT_NE(b, nullptr) << mode;
    EXPECT_TRUE(readThrough(b, 1000) == data) << mode;
    VO2_voclose(b);
  }
  std::remove(path.c_str());
}

TEST(Stdio, OpenFailures) {
  const std::string path = tempPath("missing");
  EXPECT_EQ(VO2_voopen(path.c_str(), "r"), nullptr);
  EXPECT_EQ(VO2_voopen(path.c_str(), nullptr), nullptr);
  EXPECT_EQ(VO2_vodopen(-1, "r"), nullptr);
  EXPECT_EQ(VO2_vodopen(0, nullptr), nullptr);
  struct stat st;
  // The failed opens for reading, or without a mode, must not leave a file behind.
  EXPECT_NE(::stat(path.c_str(), &st), 0) << "nothing was created";
  // A null handle must be accepted and ignored; the test passes by getting past this call.
  VO2_voclose(nullptr);
}

TEST(Stdio, ReadPastTheEnd) {
  const Bytes data = corpusFile("xyzzy");
  const std::string path = tempPath("f");
  writeThrough(path, "w", data);
  VOFILE *b = VO2_voopen(path.c_str(), "r");
  ASSERT_NE(b, nullptr);
  char buf[100];
  // The buffer is larger than the file's plain data, so this is a short read: the count is what
  // was available, not what was asked for.
  EXPECT_EQ(VO2_voread(b, buf, sizeof buf), static_cast<int>(data.size()));
  EXPECT_EQ(std::memcmp(buf, data.data(), data.size()), 0);
  EXPECT_EQ(VO2_voread(b, buf, sizeof buf), 0);
  EXPECT_EQ(VO2_voread(b, buf, sizeof buf), 0);
  // Starts at a value that is not expected, so the 0 checked below must have been stored by
  // VO2_voerror.
  int err = 99;
  EXPECT_STREQ(VO2_voerror(b, &err), "OK");
  EXPECT_EQ(err, 0);
  VO2_voclose(b);
  std::remove(path.c_str());
}

// The name and number of the status left by the last call, for the failures
// a caller can meet through these calls.
TEST(Stdio, ErrorNames) {
  const std::string path = tempPath("f");
  writeThrough(path, "w", corpusFile("html"));
  char buf[64];

  {
    VOFILE *b = VO2_voopen(path.c_str(), "r");
    int err;
    EXPECT_EQ(VO2_vowrite(b, buf, 10), -1);
    EXPECT_STREQ(VO2_voerror(b, &err), "SEQUENCE_ERROR");
    EXPECT_EQ(err, VO_SEQUENCE_ERROR);
    EXPECT_EQ(VO2_voread(b, nullptr, 10), -1);
    EXPECT_STREQ(VO2_voerror(b, &err), "PARAM_ERROR");
    EXPECT_EQ(err, VO_PARAM_ERROR);
    // The two refused calls have not spoiled the handle: a correct read still delivers data, and
    // its success replaces the earlier error status.
    EXPECT_EQ(VO2_voread(b, buf, sizeof buf), static_cast<int>(sizeof buf));
    EXPECT_STREQ(VO2_voerror(b, &err), "OK");
    EXPECT_EQ(err, VO_OK);
    VO2_voclose(b);
  }

  const Bytes stream = fileContents(path);
  Bytes damaged = stream;
  damaged[damaged.size() / 2] ^= 0x04;
  const struct {
    Bytes content;
    int code;
    const char *name;
  } cases[] = {
      {damaged, VO_DATA_ERROR, "DATA_ERROR"},
      {Bytes(300, 'p'), VO_DATA_ERROR_MAGIC, "DATA_ERROR_MAGIC"},
      {Bytes(stream.begin(), stream.begin() + stream.size() / 2), VO_UNEXPECTED_EOF,
       "UNEXPECTED_EOF"},
  };
  for (const auto &c : cases) {
    putFile(path, c.content);
    // The open succeeds whatever the file contains, because bad content is only reported by a
    // read.
    VOFILE *b = VO2_voopen(path.c_str(), "r");
    ASSERT_NE(b, nullptr);
    int n;
    // Good bytes may come out before the fault is reached, so the loop goes on until a read
    // returns no data. The status must be asked for before the close, while the handle still
    // exists.
    while ((n = VO2_voread(b, buf, sizeof buf)) > 0) {
    }
    EXPECT_EQ(n, -1) << c.name;
    int err = 0;
    EXPECT_STREQ(VO2_voerror(b, &err), c.name);
    EXPECT_EQ(err, c.code);
    VO2_voclose(b);
  }

  {
    // The same two errors from the other direction: reading from a handle opened for writing, then
    // a negative length.
    VOFILE *b = VO2_voopen(path.c_str(), "w");
    int err;
    EXPECT_EQ(VO2_voread(b, buf, 1), -1);
    EXPECT_STREQ(VO2_voerror(b, &err), "SEQUENCE_ERROR");
    EXPECT_EQ(VO2_vowrite(b, buf, -1), -1);
    EXPECT_STREQ(VO2_voerror(b, &err), "PARAM_ERROR");
    VO2_voclose(b);
  }
  std::remove(path.c_str());
}

// Nothing reaches the file before the close; voflush does nothing.
TEST(Stdio, FlushDoesNothing) {
  const std::string path = tempPath("f");
  VOFILE *b = VO2_voopen(path.c_str(), "w");
  ASSERT_NE(b, nullptr);
  char text[] = "kept in the engine until the close";
  // sizeof counts the terminating zero, so 35 bytes are written for 34 characters. The comparison
  // at the end builds its string with the same length, as a plain C string would stop one byte
  // short.
  EXPECT_EQ(VO2_vowrite(b, text, sizeof text), static_cast<int>(sizeof text));
  EXPECT_EQ(VO2_voflush(b), 0);
  EXPECT_EQ(fileContents(path).size(), 0u);
  VO2_voclose(b);
  Bytes stream = fileContents(path);
  Bytes out(100);
  unsigned len = static_cast<unsigned>(out.size());
  ASSERT_EQ(VO2_voBuffToBuffDecompress(out.data(), &len, stream.data(),
                                       static_cast<unsigned>(stream.size()), 0, 0),
            VO_OK);
  EXPECT_EQ(std::string(out.data(), len), std::string(text, sizeof text));
  std::remove(path.c_str());
}

// A file that fails: the write or the close reports it (the close silently),
// and the handle is released all the same (the leak checker watches).
TEST(Stdio, FailingFileIsReleased) {
  // On Linux every write to this device fails as if the disk were full; where it doesn't exist the
  // test is skipped.
  struct stat st;
  if (::stat("/dev/full", &st) != 0) GTEST_SKIP() << "no /dev/full";
  const Bytes data = randomBytes(300000, 7);
  // Ten bytes stay in the engine, so the write succeeds and the device is first met in the close,
  // which returns no status. The 300000 random bytes can't be squeezed, so output is due during
  // the write and the error shows there.
  for (size_t size : {size_t(10), data.size()}) {
    VOFILE *b = VO2_voopen("/dev/full", "w1");
    ASSERT_NE(b, nullptr);
    Bytes copy(data.begin(), data.begin() + static_cast<long>(size));
    const int n = VO2_vowrite(b, copy.data(), static_cast<int>(copy.size()));
    int err;
    VO2_voerror(b, &err);
    if (size > 200000) {
      EXPECT_EQ(n, -1);
      EXPECT_STREQ(VO2_voerror(b, &err), "IO_ERROR");
      EXPECT_EQ(err, VO_IO_ERROR);
    } else {
      EXPECT_EQ(n, static_cast<int>(size));
    }
    VO2_voclose(b);
  }
}

// Descriptors: the handle takes the descriptor over and closes it.
TEST(Stdio, Descriptors) {
  const Bytes data = corpusFile("kppkn.gtb");
  const std::string path = tempPath("f");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  VOFILE *b = VO2_vodopen(fd, "w4");
  ASSERT_NE(b, nullptr);
  Bytes copy = data;
  EXPECT_EQ(VO2_vowrite(b, copy.data(), static_cast<int>(copy.size())),
            static_cast<int>(copy.size()));
  VO2_voclose(b);
  // fcntl fails on a descriptor that is no longer open. The test itself never closes fd once the
  // handle has it, as that would be a second close.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the descriptor was closed";
  EXPECT_EQ(fileContents(path)[3], '4');

  fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  b = VO2_vodopen(fd, "rs");
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(readThrough(b, 3333) == data);
  VO2_voclose(b);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  std::remove(path.c_str());
}

// With no path the handle uses standard output or input, and the close
// leaves them open.
TEST(Stdio, StandardStreams) {
  const Bytes data = corpusFile("monkey");
  const std::string path = tempPath("out");
  // Text still buffered in stdout must go out before descriptor 1 is redirected, or it would land
  // in the file among the compressed bytes.
  std::fflush(stdout);
  const int savedOut = ::dup(1);
  ASSERT_GE(savedOut, 0);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, 1), 1);
  ::close(fd);
  // Null and the empty string must both select the standard stream. The cast gives both list
  // elements the same type; a bare nullptr would leave the loop's list type undeducible.
  for (const char *p : {static_cast<const char *>(nullptr), ""}) {
    VOFILE *b = VO2_voopen(p, "w");
    ASSERT_NE(b, nullptr);
    Bytes copy = data;
    EXPECT_EQ(VO2_vowrite(b, copy.data(), static_cast<int>(copy.size())),
              static_cast<int>(copy.size()));
    VO2_voclose(b);
  }
  // This has to run while descriptor 1 still points at the file, so that the '!' ends up behind
  // the streams. The result is only kept here and checked after stdout is restored, because a
  // failure message printed now would go into the file.
  const bool stillOpen = ::fcntl(1, F_GETFD) != -1 && std::fputc('!', stdout) == '!' &&
                         std::fflush(stdout) == 0;
  ::dup2(savedOut, 1);
  ::close(savedOut);
  EXPECT_TRUE(stillOpen);

  // Two complete streams and the '!' written afterwards.
  Bytes written = fileContents(path);
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.back(), '!');
  written.pop_back();
  // There is room for both copies, yet the length checked below is that of one: the one-shot call
  // stops at the end of the first stream even when more would fit.
  Bytes out(2 * data.size());
  unsigned len = static_cast<unsigned>(out.size());
  ASSERT_EQ(VO2_voBuffToBuffDecompress(out.data(), &len, written.data(),
                                       static_cast<unsigned>(written.size()), 0, 0),
            VO_OK);
  EXPECT_EQ(len, data.size());

  // Reading from standard input.
  const int savedIn = ::dup(0);
  // The file still holds two streams and the '!', but readThrough must return the data once:
  // reading ends with the first stream and the rest is no error.
  const int in = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(in, 0);
  ASSERT_EQ(::dup2(in, 0), 0);
  ::close(in);
  // Clears end-of-file and error marks left on stdin by earlier use, which could otherwise stop
  // reads from the new source; the second call further down does the same for the marks this test
  // leaves.
  std::clearerr(stdin);
  VOFILE *b = VO2_voopen("", "r");
  ASSERT_NE(b, nullptr);
  const Bytes got = readThrough(b, 100);
  VO2_voclose(b);
  // Taken before descriptor 0 is put back, since after the dup2 it would be open whatever the
  // close had done.
  const bool inOpen = ::fcntl(0, F_GETFD) != -1;
  ::dup2(savedIn, 0);
  ::close(savedIn);
  std::clearerr(stdin);
  EXPECT_TRUE(got == data);
  EXPECT_TRUE(inOpen);
  std::remove(path.c_str());
}

}  // namespace
