// vorp2recover: the bit reader and writer, output names, and the real
// program run on hand-made and library-made streams.
//
// Hand-made streams are exact to the bit: a stream header, blocks made of
// the block marker, a 32-bit CRC and a payload of pseudo-random bits of any
// length (so blocks start at arbitrary bit positions), and the trailer. The
// file the tool must write for each block is built the same way, and the
// comparison is byte for byte.
#include "vorp2recover.h"
#include "volib.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace rc = vo2recover;
using Bytes = std::vector<unsigned char>;

// Both markers are 48 bits wide, so one sliding 48-bit window can be compared with either. They
// are kept as numbers because a marker may begin at any bit offset, where no fixed byte pattern
// would find it.
constexpr std::uint64_t kBlockMagic = 0x314159265359ull;
constexpr std::uint64_t kEosMagic = 0x177245385090ull;

// ---------------------------------------------------------------------------
// Building streams bit by bit

struct Bits {
  // Filled from the top bit of each byte down. The unused low bits of the last byte stay 0, so
  // padding only has to advance count.
  Bytes bytes;
  // Number of bits held; bytes has count / 8 elements, rounded up.
  std::uint64_t count = 0;

  // Appends the low n bits of value, highest first, starting a new zero byte whenever count
  // reaches a multiple of 8. On an empty string put(5, 3) writes 101, which gives the byte 0xA0
  // and count 3. n may be at most 64, the width of value.
  void put(std::uint64_t value, int n) {
    for (int i = n - 1; i >= 0; i--) {
      if (count % 8 == 0) bytes.push_back(0);
      if ((value >> i) & 1) bytes.back() |= static_cast<unsigned char>(0x80 >> (count % 8));
      count++;
    }
  }
  // Copies bit by bit because the two strings may sit at different offsets within a byte. other
  // must be a different object: the loop rereads its count, which would grow with every bit
  // appended.
  void putBits(const Bits &other) {
    for (std::uint64_t i = 0; i < other.count; i++) put(other.bit(i), 1);
  }
  // Counts from the top bit of the first byte, so bit 0 is 0x80 and bit 7 is 0x01. There is no
  // range check; i must be below count.
  int bit(std::uint64_t i) const { return (bytes[i / 8] >> (7 - i % 8)) & 1; }
};

// A block's content after its marker: the CRC field and the coded bits.
struct Block {
  // A number picked by the test, not a checksum of payload. The tool is expected to carry it over
  // as it stands, so invented values serve to tell blocks apart.
  std::uint32_t crc;
  Bits payload;
};

// Produces the payload with a xorshift generator, one output bit per step, so the same seed gives
// the same bits on every run. Two payloads with the same seed share a common beginning.
Block makeBlock(std::uint32_t crc, std::uint64_t payloadBits, std::uint64_t seed) {
  Block b{crc, {}};
  // The + 1 keeps seed 0 from giving a zero state, which the shifts and XORs below could not
  // leave.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::uint64_t i = 0; i < payloadBits; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b.payload.put(x >> 63, 1);
  }
  return b;
}

// Appends at the current bit position and does not pad at the end, so callers can start a stream
// in the middle of a byte or join several. level changes only the fourth header byte.
void putStream(Bits &out, const std::vector<Block> &blocks, char level = '9') {
  out.put('V', 8);
  out.put('O', 8);
  out.put('h', 8);
  out.put(static_cast<unsigned char>(level), 8);
  std::uint32_t combined = 0;
  for (const Block &b : blocks) {
    out.put(kBlockMagic, 48);
    out.put(b.crc, 32);
    out.putBits(b.payload);
    // Rotates the running value left by one bit, then XORs in the block's CRC. CRCs 1 and 2 give
    // 1, then 2 ^ 2 = 0. With a single block the result is that block's own CRC, which is what a
    // recovered file must carry in its trailer.
    combined = ((combined << 1) | (combined >> 31)) ^ b.crc;
  }
  out.put(kEosMagic, 48);
  out.put(combined, 32);
}

// Adds 0 to 7 zero bits; a string that already ends on a byte boundary is left alone.
void padToByte(Bits &out) {
  while (out.count % 8 != 0) out.put(0, 1);
}

// With no blocks this still gives a whole stream: 32 header bits, the 48-bit end marker and a zero
// 32-bit CRC, 14 bytes together.
Bytes streamBytes(const std::vector<Block> &blocks) {
  Bits out;
  putStream(out, blocks);
  padToByte(out);
  return out.bytes;
}

// What the tool must write for one block.
Bytes expectedFile(const Block &b) { return streamBytes({b}); }

// Positions of the markers in a bit string, to make sure a pseudo-random
// payload did not happen to contain one.
std::vector<std::uint64_t> markerEnds(const Bits &bits) {
  // Holds the index of each marker's last bit, so a marker at the very start is reported as 47 and
  // the bits after it begin at the index plus one.
  std::vector<std::uint64_t> ends;
  std::uint64_t w = 0;
  for (std::uint64_t i = 0; i < bits.count; i++) {
    w = ((w << 1) | static_cast<std::uint64_t>(bits.bit(i))) & 0xFFFFFFFFFFFFull;
    // Both markers begin with zero bits and the window starts at zero, so without i >= 47 a match
    // could be reported before 48 bits had been read.
    if (i >= 47 && (w == kBlockMagic || w == kEosMagic)) ends.push_back(i);
  }
  return ends;
}

// ---------------------------------------------------------------------------
// Files and processes

Bytes readFile(const fs::path &p) {
  // A file that cannot be opened yields an empty vector instead of an error, so a missing output
  // shows up as a failed comparison with the expected bytes.
  std::ifstream f(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path &p, const Bytes &data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
  // An ASSERT in a helper returns from the helper only; the calling test goes on with the failure
  // recorded.
  ASSERT_TRUE(f.good()) << p;
}

struct ToolRun {
  // The exit code, or 128 plus the signal number when the program was killed: signal 9 gives 137.
  // 127 means the child could not be set up or the program could not be started.
  int status = -1;
  std::string err;
  // Stays empty when standard output was sent to a file chosen by the caller.
  std::string out;
};

std::string slurp(const fs::path &p) {
  const Bytes b = readFile(p);
  return std::string(b.begin(), b.end());
}

// Runs program with the given argument vector (argv[0] included) in cwd.
ToolRun runProgram(const std::string &program, const std::vector<std::string> &argv,
               const fs::path &cwd, const fs::path &stdinFile = {},
               const fs::path &stdoutFile = {}) {
  // The child opens these after chdir, so cwd has to be an absolute path, as the fixture's
  // directory is. The leading dots keep both files out of what recFiles collects.
  const fs::path errPath = cwd / ".stderr", outPath = cwd / ".stdout";
  const pid_t pid = fork();
  if (pid == 0) {
    // The child leaves through _exit, so it neither runs the test program's exit handlers nor
    // flushes the stdio buffers it inherited as copies.
    if (chdir(cwd.c_str()) != 0) _exit(127);
    const int in = stdinFile.empty() ? open("/dev/null", O_RDONLY) : open(stdinFile.c_str(), O_RDONLY);
    const fs::path outTarget = stdoutFile.empty() ? outPath : stdoutFile;
    const int out = open(outTarget.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // execv wants a null-terminated array of non-const pointers. They point into the strings of
    // argv, which stay alive until the new program image replaces the child.
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(program.c_str(), args.data());
    // Reached only when execv fails, since a successful call does not return.
    _exit(127);
  }
  ToolRun r;
  int st = 0;
  // The output files are complete only once the child has ended, so the wait must come before they
  // are read.
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.err = slurp(errPath);
  if (stdoutFile.empty()) r.out = slurp(outPath);
  fs::remove(errPath);
  fs::remove(outPath);
  return r;
}

// Passes the bare name as argv[0] although the program is started by its path. The tool prefixes
// its messages with argv[0], so the expected texts do not depend on where it was built.
ToolRun recover(const fs::path &cwd, const std::vector<std::string> &args) {
  std::vector<std::string> argv{"vorp2recover"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(VORP2RECOVER_EXE, argv, cwd);
}

// Expected at the front of standard error even when the arguments are refused. Tests that compare
// the whole text start from this string.
const char kBanner[] = "vorp2recover 1.0.6: extracts blocks from damaged .vo2 files.\n";

// Files in dir other than the ones the test wrote itself.
std::vector<std::string> recFiles(const fs::path &dir) {
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    // Matches at the start of the name only, so a test's own input must not begin with "rec".
    // Subdirectories are not searched.
    if (n.rfind("rec", 0) == 0) names.push_back(n);
  }
  // Directory order is unspecified. The numbers in the names are padded to five digits, so sorting
  // by text also sorts by block number.
  std::sort(names.begin(), names.end());
  return names;
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::path(::testing::TempDir()) / "vorp2recover-XXXXXX").string();
    // mkdtemp replaces the X characters in place, which is why it gets the string's own writable
    // buffer and dir is set only afterwards.
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir = templ;
  }
  // Also runs after a failed assertion, so the directory and its files go away either way.
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

// ---------------------------------------------------------------------------
// Bit reader and writer

using BitStreamTest = TempDir;

TEST_F(BitStreamTest, ReaderGivesEveryBitMostSignificantFirstThenEnd) {
  // Sizes around the chunk size check the refills.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{3}, rc::BS_CHUNK - 1,
                        rc::BS_CHUNK, rc::BS_CHUNK + 5}) {
    Bytes data(n);
    // 151 is odd, so the values pass through all 256 bytes before they repeat, and a lost or
    // doubled byte shifts the pattern visibly.
    for (std::size_t i = 0; i < n; i++) data[i] = static_cast<unsigned char>(i * 151 + 7);
    const fs::path p = dir / "in";
    writeFile(p, data);

    rc::BitStream *bs = rc::bsOpenReadStream(std::fopen(p.c_str(), "rb"));
    ASSERT_NE(bs, nullptr);
    errno = EIO;  // a stale error number must not turn the end into a failure
    // Collected into one flag to avoid an expectation for each bit. After the first mismatch the
    // && stops further reads, so the end checks below will normally fail as well.
    bool same = true;
    for (std::size_t i = 0; i < 8 * n; i++)
      same = same && rc::bsGetBit(bs) == ((data[i / 8] >> (7 - i % 8)) & 1);
    EXPECT_TRUE(same) << n << " bytes";
    EXPECT_EQ(rc::bsGetBit(bs), rc::BS_END) << n << " bytes";
    // Asked a second time because the end must be a lasting state, not something reported once.
    EXPECT_EQ(rc::bsGetBit(bs), rc::BS_END) << n << " bytes";
    EXPECT_TRUE(rc::bsClose(bs));
  }
}

TEST_F(BitStreamTest, ZeroSkipStopsAtNonzeroByteLimitAndEnd) {
  Bytes data(rc::BS_CHUNK + 100, 0);
  // The only nonzero byte lies beyond the first chunk, so the skip has to carry on across a
  // refill. 89 zero bytes follow it.
  data[rc::BS_CHUNK + 10] = 0x40;
  const fs::path p = dir / "in";
  writeFile(p, data);
  rc::BitStream *bs = rc::bsOpenReadStream(std::fopen(p.c_str(), "rb"));
  ASSERT_NE(bs, nullptr);

  std::uint64_t skipped = 0;
  ASSERT_TRUE(rc::bsSkipZeroBytes(bs, 5, &skipped));
  EXPECT_EQ(skipped, 5u);
  // The call adds to skipped: after the 5 bytes from before, the total must be the index of the
  // nonzero byte, BS_CHUNK + 10.
  ASSERT_TRUE(rc::bsSkipZeroBytes(bs, UINT64_MAX, &skipped));
  EXPECT_EQ(skipped, rc::BS_CHUNK + 10);
  // The byte that stopped the skip must still be unread. 0x40 is 01000000, so only the bit at
  // index 1 is set.
  for (int i = 0; i < 8; i++) EXPECT_EQ(rc::bsGetBit(bs), i == 1 ? 1 : 0);
  skipped = 0;
  ASSERT_TRUE(rc::bsSkipZeroBytes(bs, UINT64_MAX, &skipped));
  // 100 - 10 - 1 = 89 bytes remain after the nonzero one. Running into the end counts as success,
  // and only the next read reports it.
  EXPECT_EQ(skipped, 89u);
  EXPECT_EQ(rc::bsGetBit(bs), rc::BS_END);
  EXPECT_TRUE(rc::bsClose(bs));
}

TEST_F(BitStreamTest, ReadFailureIsReported) {
  // Reading a directory fails at the first read; that is no end of input.
  rc::setProgName("vorp2recover");
  // The error text takes the file name from this global, not from the stream, so it has to be set
  // before the failing read.
  std::snprintf(rc::inFileName, sizeof rc::inFileName, "%s", dir.c_str());
  // On Linux a directory can be opened for reading, and the failure, EISDIR, comes only with the
  // read itself.
  FILE *f = std::fopen(dir.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  rc::BitStream *bs = rc::bsOpenReadStream(f);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(rc::bsGetBit(bs), rc::BS_FAIL);
  const std::string err = ::testing::internal::GetCapturedStderr();
  rc::bsDiscard(bs);
  EXPECT_EQ(err, "vorp2recover: I/O error reading `" + dir.string() +
                     "', possible reason follows.\n"
                     "vorp2recover: " + std::strerror(EISDIR) + "\n"
                     "vorp2recover: warning: output file(s) may be incomplete.\n");
}

TEST_F(BitStreamTest, WriterPacksBitsAndPadsLastByte) {
  struct Case {
    const char *name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*write)(rc::BitStream *);
    Bytes expected;
  };
  // Closing writes the byte in progress, filled up with zeros. With no bits put that is a single
  // 0x00, while exactly eight bits give one byte with no extra padding byte behind it.
  const Case cases[] = {
      {"nothing", [](rc::BitStream *) {}, {0x00}},
      {"one bit", [](rc::BitStream *bs) { rc::bsPutBit(bs, 1); }, {0x80}},
      {"bit 0 of the argument only", [](rc::BitStream *bs) { rc::bsPutBit(bs, 3); rc::bsPutBit(bs, 2); }, {0x80}},
      {"eight bits",
       [](rc::BitStream *bs) { for (int b : {1, 0, 1, 1, 0, 0, 1, 1}) rc::bsPutBit(bs, b); },
       {0xB3}},
      {"nine bits",
       [](rc::BitStream *bs) { for (int b : {0, 1, 1, 1, 1, 1, 1, 1, 1}) rc::bsPutBit(bs, b); },
       {0x7F, 0x80}},
      {"uchar", [](rc::BitStream *bs) { rc::bsPutUChar(bs, 0x31); }, {0x31}},
      {"uint32 after 3 bits",
       [](rc::BitStream *bs) {
         // The bits 101 go in front of 0x12345678, so the first byte is 101 followed by 00010, or
         // 0xA2. The 35 bits end with three zeros and five fill bits, which form the last 0x00.
         rc::bsPutBit(bs, 1); rc::bsPutBit(bs, 0); rc::bsPutBit(bs, 1);
         rc::bsPutUInt32(bs, 0x12345678u);
       },
       {0xA2, 0x46, 0x8A, 0xCF, 0x00}},
  };
  for (const Case &c : cases) {
    const fs::path p = dir / "out";
    rc::BitStream *bs = rc::bsOpenWriteStream(std::fopen(p.c_str(), "wb"));
    ASSERT_NE(bs, nullptr);
    c.write(bs);
    ASSERT_TRUE(rc::bsClose(bs));
    EXPECT_EQ(readFile(p), c.expected) << c.name;
  }
}

TEST_F(BitStreamTest, WriterRoundTripsAcrossChunks) {
  // Two full chunks and 5 bits more: the writer must empty its buffer more than once and still pad
  // a partly filled byte at the end.
  const Block b = makeBlock(0, 8 * rc::BS_CHUNK * 2 + 5, 3);
  const fs::path p = dir / "out";
  rc::BitStream *bs = rc::bsOpenWriteStream(std::fopen(p.c_str(), "wb"));
  ASSERT_NE(bs, nullptr);
  for (std::uint64_t i = 0; i < b.payload.count; i++) ASSERT_TRUE(rc::bsPutBit(bs, b.payload.bit(i)));
  ASSERT_TRUE(rc::bsClose(bs));
  Bits expected = b.payload;
  padToByte(expected);
  EXPECT_EQ(readFile(p), expected.bytes);
}

TEST_F(BitStreamTest, WholeBytesMatchSingleBits) {
  // bsPutUChar after 0 to 8 held bits, and bsGetByte over every byte value
  // (a byte of value 2 is data, not the end).
  for (int held = 0; held <= 8; held++) {
    const fs::path p = dir / "out";
    rc::BitStream *bs = rc::bsOpenWriteStream(std::fopen(p.c_str(), "wb"));
    ASSERT_NE(bs, nullptr);
    Bits expected;
    // Puts the pattern 1, 0, 0, 1, ... in front so that the whole bytes start at each offset. With
    // 8 held bits the pending byte is full but may not have been written out yet.
    for (int i = 0; i < held; i++) {
      rc::bsPutBit(bs, i % 3 == 0);
      expected.put(i % 3 == 0, 1);
    }
    for (int c : {0xA5, 0x02, 0xFF, 0x00}) {
      rc::bsPutUChar(bs, static_cast<UChar>(c));
      expected.put(static_cast<std::uint64_t>(c), 8);
    }
    // A last single bit shows that the writer's position is still right after the whole bytes.
    // With 3 held bits the file has 3 + 32 + 1 = 36 bits, so 5 bytes.
    rc::bsPutBit(bs, 1);
    expected.put(1, 1);
    ASSERT_TRUE(rc::bsClose(bs));
    padToByte(expected);
    EXPECT_EQ(readFile(p), expected.bytes) << held << " bits held";
  }

  Bytes all(256);
  for (int i = 0; i < 256; i++) all[i] = static_cast<unsigned char>(i);
  const fs::path p = dir / "in";
  writeFile(p, all);
  rc::BitStream *bs = rc::bsOpenReadStream(std::fopen(p.c_str(), "rb"));
  ASSERT_NE(bs, nullptr);
  // The data covers every byte value, so the end code checked below has to lie outside 0 to 255.
  for (int i = 0; i < 256; i++) ASSERT_EQ(rc::bsGetByte(bs), i);
  EXPECT_EQ(rc::bsGetByte(bs), rc::BS_END_BYTE);
  EXPECT_TRUE(rc::bsClose(bs));
}

TEST(BitStream, WriteFailureIsReportedWithTheOutputName) {
  // On Linux every write to this device fails with ENOSPC, which stands in for a full disk.
  FILE *f = std::fopen("/dev/full", "wb");
  if (f == nullptr) GTEST_SKIP() << "no /dev/full";
  rc::setProgName("vorp2recover");
  std::snprintf(rc::inFileName, sizeof rc::inFileName, "damaged.vo2");
  // Both names are set and differ, so the expected message proves that a write error names the
  // output and not the input.
  std::snprintf(rc::outFileName, sizeof rc::outFileName, "rec00001damaged.vo2");
  rc::BitStream *bs = rc::bsOpenWriteStream(f);
  ASSERT_NE(bs, nullptr);
  // So few bytes are expected to stay buffered, which leaves the failure to bsClose, after the
  // capture has begun.
  for (int i = 0; i < 100; i++) rc::bsPutUChar(bs, 0x55);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(rc::bsClose(bs));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            std::string("vorp2recover: I/O error writing `rec00001damaged.vo2', possible reason "
                        "follows.\n"
                        "vorp2recover: ") + std::strerror(ENOSPC) + "\n"
                        "vorp2recover: warning: output file(s) may be incomplete.\n");
}

// ---------------------------------------------------------------------------
// Output names

TEST(OutputName, SuffixAndDirectory) {
  EXPECT_TRUE(rc::endsInVo2("a.vo2"));
  // The suffix alone does not count; something must stand before it.
  EXPECT_FALSE(rc::endsInVo2(".vo2"));
  EXPECT_FALSE(rc::endsInVo2("a.vo"));
  EXPECT_FALSE(rc::endsInVo2("a.vo2x"));
  EXPECT_FALSE(rc::endsInVo2(""));

  struct Case {
    const char *in;
    int n;
    const char *out;
  };
  // The prefix goes after the last slash, and ".vo2" is added unless the name has it already. The
  // row ".vo2" must give rec00001.vo2 and not a doubled suffix, although endsInVo2 rejects the
  // bare ".vo2". An input ending in a slash has an empty last part.
  const Case cases[] = {
      {"dir/data.vo2", 1, "dir/rec00001data.vo2"},
      {"damaged", 1, "rec00001damaged.vo2"},
      {".vo2", 1, "rec00001.vo2"},
      {"x.vo2", 7, "rec00007x.vo2"},
      {"a/b/c.tar", 12345, "a/b/rec12345c.tar.vo2"},
      {"/abs/dir/", 50000, "/abs/dir/rec50000.vo2"},
      {"sp ace.vo2", 2, "rec00002sp ace.vo2"},
  };
  for (const Case &c : cases) {
    std::snprintf(rc::inFileName, sizeof rc::inFileName, "%s", c.in);
    rc::makeOutFileName(c.n);
    EXPECT_STREQ(rc::outFileName, c.out) << c.in;
  }
}

TEST(OutputName, LongestAcceptedNameFitsWhole) {
  const std::string dirPart(1900, 'd');
  // 1900 + 1 + 78 makes 1979 characters, the longest name the program accepts. The result is 12
  // longer, 8 for the prefix and number and 4 for the suffix, so 1991 characters must fit.
  const std::string in = dirPart + "/" + std::string(1979 - 1901, 'b');
  std::snprintf(rc::inFileName, sizeof rc::inFileName, "%s", in.c_str());
  rc::makeOutFileName(1);
  EXPECT_EQ(std::string(rc::outFileName), dirPart + "/rec00001" + std::string(78, 'b') + ".vo2");
  // A longer name than the tool accepts is cut, never overrun.
  std::memset(rc::inFileName, 'z', sizeof rc::inFileName - 1);
  rc::inFileName[sizeof rc::inFileName - 1] = '\0';
  rc::makeOutFileName(1);
  // The result must fill the buffer up to the terminating null, which shows that the cut falls at
  // the buffer's end and not earlier.
  EXPECT_EQ(std::strlen(rc::outFileName), sizeof rc::outFileName - 1u);
}

// ---------------------------------------------------------------------------
// The program on hand-made streams

using Recover = TempDir;

// Positions are bit indexes counted from 0 at the start of the file. For a kept block both ends
// are inclusive; for an incomplete one the second number is the total bit count of the file.
std::string runsLine(int n, std::uint64_t from, std::uint64_t to, bool incomplete = false) {
  return "   block " + std::to_string(n) + " runs from " + std::to_string(from) + " to " +
         std::to_string(to) + (incomplete ? " (incomplete)" : "") + "\n";
}

TEST_F(Recover, UsageAndArgumentChecks) {
  const std::string usage = std::string(kBanner) +
                            "vorp2recover: usage is `vorp2recover damaged_file_name'.\n"
                            "\trestrictions on size of recovered file: None\n";
  for (const auto &args : {std::vector<std::string>{}, std::vector<std::string>{"a", "b"}}) {
    const ToolRun r = recover(dir, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, usage);
    EXPECT_EQ(r.out, "");
  }

  // Also shows the order of the checks: a missing file is reported by name, while the overlong
  // names below, which do not exist either, are refused for their length.
  const ToolRun missing = recover(dir, {"nonexistent.vo2"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, std::string(kBanner) + "vorp2recover: can't read `nonexistent.vo2'\n");

  for (std::size_t len : {std::size_t{1980}, std::size_t{10000}}) {
    const ToolRun r = recover(dir, {std::string(len, 'n')});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string(kBanner) + "vorp2recover: supplied filename is suspiciously (>= " +
                         std::to_string(len) + " chars) long.  Bye!\n");
  }
  EXPECT_TRUE(recFiles(dir).empty());
}

TEST_F(Recover, LongInvocationNameIsCut) {
  // execv lets argv[0] differ from the path of the program, so a name of any length can be handed
  // over. 1999 characters of it must survive, in both places where the message uses it.
  const std::string longName(5000, 'p');
  const ToolRun r = runProgram(VORP2RECOVER_EXE, {longName}, dir);
  const std::string cut(1999, 'p');
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string(kBanner) + cut + ": usage is `" + cut + " damaged_file_name'.\n" +
                       "\trestrictions on size of recovered file: None\n");
}

TEST_F(Recover, IntactStreamsGiveOneExactFilePerBlock) {
  // Payload lengths make the blocks start at every kind of bit offset; the
  // 99-bit payload gives the shortest stretch that is kept (span 130).
  struct Case {
    const char *name;
    std::vector<std::uint64_t> payloads;
  };
  const Case cases[] = {
      {"one block", {1000}},
      {"shortest block", {99}},
      {"five blocks", {777, 99, 4096, 1, 5000}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Block> blocks;
    for (std::size_t i = 0; i < c.payloads.size(); i++)
      blocks.push_back(makeBlock(0xA0000000u + static_cast<std::uint32_t>(i), c.payloads[i], i + 1));
    Bits s;
    putStream(s, blocks);
    padToByte(s);
    // One marker per block and the end marker. More would mean that a payload contains a marker by
    // chance, and the cuts worked out below would be wrong.
    ASSERT_EQ(markerEnds(s).size(), blocks.size() + 1);
    writeFile(dir / "data.vo2", s.bytes);

    const ToolRun r = recover(dir, {"data.vo2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");

    std::string expectedErr = std::string(kBanner) + "vorp2recover: searching for block boundaries ...\n";
    std::string writes;
    // The bit at which the next marker begins; the first one follows the 32-bit header.
    std::uint64_t pos = 32;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < blocks.size(); i++) {
      // A block's stretch begins after its marker and covers the CRC and the payload. For 99
      // payload bits it runs from 80 to 210, a difference of exactly 130.
      const std::uint64_t first = pos + 48, last = first + 32 + blocks[i].payload.count - 1;
      pos = last + 1;
      if (last - first < 130) continue;  // the 1-bit payload is too short to be kept
      // Only kept blocks use up a number. In the last row the 1-bit block is dropped, so the fifth
      // block becomes rec00004.
      kept++;
      expectedErr += runsLine(static_cast<int>(kept), first, last);
      char name[32];
      std::snprintf(name, sizeof name, "rec%05zudata.vo2", kept);
      writes += "   writing block " + std::to_string(kept) + " to `" + name + "' ...\n";
      EXPECT_EQ(readFile(dir / name), expectedFile(blocks[i])) << name;
    }
    // The trailer after the end-of-stream marker spans 33 bits plus the fill
    // bits, so it is "incomplete" only with 7 fill bits.
    const std::uint64_t tailStart = pos + 48, fill = s.count - (pos + 80);
    // This line is numbered by markers seen, not by blocks kept, hence blocks.size() + 1. The
    // three rows have 0, 5 and 3 fill bits and so expect no such line.
    if (33 + fill >= 40)
      expectedErr += runsLine(static_cast<int>(blocks.size() + 1), tailStart, s.count, true);
    expectedErr += "vorp2recover: splitting into blocks\n" + writes + "vorp2recover: finished\n";
    EXPECT_EQ(r.err, expectedErr);
    EXPECT_EQ(recFiles(dir).size(), kept);
    // Clears the outputs so that the next row's count starts from an empty set.
    for (const std::string &n : recFiles(dir)) fs::remove(dir / n);
  }
}

TEST_F(Recover, TrailerIsIncompleteExactlyWithSevenFillBits) {
  // The stream has 32 + 80 + payload + 80 bits, a multiple of 8 plus payload.
  for (std::uint64_t fill = 0; fill < 8; fill++) {
    // For 3 fill bits the payload is 405 bits: the stream then has 192 + 405 = 597 bits, 5 more
    // than a multiple of 8, and needs 3 to complete the byte.
    const std::uint64_t payload = 400 + (8 - fill) % 8;
    std::vector<Block> blocks{makeBlock(1, payload, 9)};
    Bits s;
    putStream(s, blocks);
    ASSERT_EQ((8 - s.count % 8) % 8, fill);
    padToByte(s);
    writeFile(dir / "t.vo2", s.bytes);
    const ToolRun r = recover(dir, {"t.vo2"});
    EXPECT_EQ(r.status, 0);
    // The end marker is followed by 32 CRC bits and the fill. The tool's count is one higher at
    // the end of input, so 32 + 7 + 1 reaches the limit of 40 and 6 fill bits do not.
    EXPECT_EQ(r.err.find("(incomplete)") != std::string::npos, fill == 7) << fill << " fill bits";
    EXPECT_EQ(readFile(dir / "rec00001t.vo2"), expectedFile(blocks[0]));
  }
}

TEST_F(Recover, BackToBackStreamsNumberWithoutGaps) {
  const std::vector<Block> a{makeBlock(11, 500, 1), makeBlock(12, 900, 2)};
  const std::vector<Block> b{makeBlock(21, 333, 3)};
  const std::vector<Block> c{makeBlock(31, 1200, 4), makeBlock(32, 200, 5)};
  Bits s;
  putStream(s, a);
  padToByte(s);
  // The streams carry different level digits, yet expectedFile writes '9' for each block: the
  // recovered header does not depend on the input's header.
  putStream(s, b, '1');
  padToByte(s);
  putStream(s, c, '5');
  padToByte(s);
  writeFile(dir / "cat.vo2", s.bytes);

  const ToolRun r = recover(dir, {"cat.vo2"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Between two streams lie a CRC, up to 7 fill bits and a header, at most 71 bits. That stretch
  // is too short to be kept, so the numbers run straight on from one stream to the next.
  const std::vector<const Block *> all{&a[0], &a[1], &b[0], &c[0], &c[1]};
  ASSERT_EQ(recFiles(dir).size(), all.size()) << r.err;
  for (std::size_t i = 0; i < all.size(); i++) {
    char name[32];
    std::snprintf(name, sizeof name, "rec%05zucat.vo2", i + 1);
    EXPECT_EQ(readFile(dir / name), expectedFile(*all[i])) << name;
  }
}

TEST_F(Recover, CutInsideBlockExtractsTheBlocksBefore) {
  const std::vector<Block> blocks{makeBlock(1, 800, 1), makeBlock(2, 900, 2), makeBlock(3, 1000, 3)};
  const Bytes full = streamBytes(blocks);
  // Block 3's marker ends at bit 32 + (80 + 800) + (80 + 900) + 48.
  const std::uint64_t thirdStart = 32 + 880 + 980 + 48;
  // thirdStart is 1940, so the file is cut at 242 + 40 = 282 bytes. That leaves 2256 - 1940 = 316
  // bits of block 3, enough to be reported but with no marker to close the stretch.
  const std::size_t cut = static_cast<std::size_t>(thirdStart / 8 + 40);
  writeFile(dir / "cut.vo2", Bytes(full.begin(), full.begin() + static_cast<long>(cut)));

  const ToolRun r = recover(dir, {"cut.vo2"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find(runsLine(3, thirdStart, 8 * cut, true)), std::string::npos) << r.err;
  EXPECT_EQ(recFiles(dir), (std::vector<std::string>{"rec00001cut.vo2", "rec00002cut.vo2"}));
  EXPECT_EQ(readFile(dir / "rec00001cut.vo2"), expectedFile(blocks[0]));
  EXPECT_EQ(readFile(dir / "rec00002cut.vo2"), expectedFile(blocks[1]));
}

TEST_F(Recover, DamageSpoilsOnlyItsOwnBlock) {
  const std::vector<Block> blocks{makeBlock(1, 2000, 1), makeBlock(2, 2000, 2), makeBlock(3, 2000, 3)};
  const Bytes good = streamBytes(blocks);
  // A block takes 48 + 32 + 2000 = 2080 bits. Byte 399 therefore lies 1000 bits into the payload
  // of block 2, well away from the markers on both sides.
  const std::size_t secondPayloadByte = (32 + 2080 + 80 + 1000) / 8;
  // Block 2's marker begins at bit 2112, byte 264, so byte 265 is the second byte of that marker.
  const std::size_t secondMarkerByte = (32 + 2080 + 8) / 8;

  // A changed byte inside block 2: three files, 1 and 3 intact.
  Bytes damaged = good;
  damaged[secondPayloadByte] ^= 0x5A;
  writeFile(dir / "d.vo2", damaged);
  ToolRun r = recover(dir, {"d.vo2"});
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(recFiles(dir).size(), 3u) << r.err;
  EXPECT_EQ(readFile(dir / "rec00001d.vo2"), expectedFile(blocks[0]));
  // The damaged block is still extracted, damage included, since the tool cuts at markers and does
  // not check the contents.
  EXPECT_NE(readFile(dir / "rec00002d.vo2"), expectedFile(blocks[1]));
  EXPECT_EQ(readFile(dir / "rec00003d.vo2"), expectedFile(blocks[2]));
  for (const std::string &n : recFiles(dir)) fs::remove(dir / n);

  // A changed byte in block 2's marker: blocks 1 and 2 come out as one
  // stretch, block 3 is still intact.
  damaged = good;
  damaged[secondMarkerByte] ^= 0x10;
  writeFile(dir / "d.vo2", damaged);
  r = recover(dir, {"d.vo2"});
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(recFiles(dir).size(), 2u) << r.err;
  // Block 3 is now the second stretch and takes the number 2.
  EXPECT_EQ(readFile(dir / "rec00002d.vo2"), expectedFile(blocks[2]));
}

TEST_F(Recover, NothingKeptIsRefusedWithoutFiles) {
  struct Case {
    const char *name;
    Bytes data;
  };
  // The first marker ends at bit 47 and the next stretch would start at 48, while the bit before
  // the second marker is also 47. The end lies before the start, so nothing is between them.
  Bits touching;  // two markers back to back, then the trailer
  touching.put(kBlockMagic, 48);
  touching.put(kBlockMagic, 48);
  touching.put(kEosMagic, 48);
  Bits overlapShort;  // markers 129 bits apart: one bit too few
  overlapShort.put(kBlockMagic, 48);
  // The stretch runs from bit 48 to bit 176, a difference of 128 and so below the 130 that is
  // needed.
  overlapShort.putBits(makeBlock(0, 129, 1).payload);
  overlapShort.put(kEosMagic, 48);
  padToByte(overlapShort);
  // A stretch needs a marker on each side. The 4000 bits after this one run to the end of the
  // input and can only be reported as incomplete.
  Bits oneMarker;
  oneMarker.put(kBlockMagic, 48);
  oneMarker.putBits(makeBlock(0, 4000, 2).payload);
  const Case cases[] = {
      {"empty", {}},
      {"no markers", makeBlock(0, 8000, 5).payload.bytes},
      {"one marker", oneMarker.bytes},
      {"touching markers", touching.bytes},
      {"stretch too short", overlapShort.bytes},
      {"stream without blocks", streamBytes({})},
  };
  for (const Case &c : cases) {
    writeFile(dir / "bad", c.data);
    const ToolRun r = recover(dir, {"bad"});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_NE(r.err.find("vorp2recover: sorry, I couldn't find any block boundaries.\n"), std::string::npos)
        << c.name;
    // The refusal must come before the second pass, so not even its heading may appear.
    EXPECT_EQ(r.err.find("splitting"), std::string::npos) << c.name;
    EXPECT_TRUE(recFiles(dir).empty()) << c.name;
  }
}

TEST_F(Recover, TooManyMarkers) {
  // The 50000th marker overflows the tables; 49999 are still handled (and,
  // with nothing between them, give nothing to keep).
  for (int markers : {49999, 50000}) {
    Bits s;
    // Each marker is 6 bytes, so the string stays aligned without padding.
    for (int i = 0; i < markers; i++) s.put(kBlockMagic, 48);
    writeFile(dir / "many", s.bytes);
    const ToolRun r = recover(dir, {"many"});
    EXPECT_EQ(r.status, 1);
    const std::string tooMany =
        "vorp2recover: `many' appears to contain more than 50000 blocks\n"
        "vorp2recover: and cannot be handled.  To fix, increase\n"
        "vorp2recover: VO_MAX_HANDLED_BLOCKS in vorp2recover, and recompile.\n";
    // Both runs exit with 1, so only the text tells a table overflow from an input with nothing to
    // keep.
    EXPECT_EQ(r.err.find(tooMany) != std::string::npos, markers == 50000) << r.err.substr(0, 400);
    EXPECT_EQ(r.err.find("sorry") != std::string::npos, markers == 49999);
  }
}

TEST_F(Recover, OutputNamesBesideTheInput) {
  const std::vector<Block> blocks{makeBlock(5, 300, 1)};
  const Bytes s = streamBytes(blocks);
  fs::create_directory(dir / "dir");
  struct Case {
    const char *arg;
    const char *out;
  };
  const Case cases[] = {
      {"dir/data.vo2", "dir/rec00001data.vo2"},
      {"damaged", "rec00001damaged.vo2"},
      {".vo2", "rec00001.vo2"},
      {"x.vo2", "rec00001x.vo2"},
  };
  for (const Case &c : cases) {
    // The tool runs inside dir and gets the relative name. The output has to land beside the
    // input, not in the working directory, and the message must show the same relative path.
    writeFile(dir / c.arg, s);
    const ToolRun r = recover(dir, {c.arg});
    EXPECT_EQ(r.status, 0) << c.arg;
    EXPECT_NE(r.err.find(std::string("   writing block 1 to `") + c.out + "' ...\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(readFile(dir / c.out), expectedFile(blocks[0])) << c.arg;
  }
}

TEST_F(Recover, NameLengthLimit) {
  // Relative names of 1979 and 1980 characters, in directories of 200.
  const std::vector<Block> blocks{makeBlock(5, 300, 1)};
  // File systems commonly limit one name to 255 characters, so the length is built from nine
  // directories of 199 characters and a slash, 1800 in all. The last part has 179 or 180
  // characters, and with 12 more for the output it still fits.
  std::string path;
  for (int i = 0; i < 9; i++) {
    path += std::string(199, static_cast<char>('a' + i)) + "/";
    fs::create_directory(dir / path);
  }
  for (std::size_t len : {std::size_t{1979}, std::size_t{1980}}) {
    const std::string base(len - path.size(), 'f');
    const std::string name = path + base;
    ASSERT_EQ(name.size(), len);
    writeFile(dir / name, streamBytes(blocks));
    const ToolRun r = recover(dir, {name});
    const fs::path out = dir / (path + "rec00001" + base + ".vo2");
    if (len == 1979) {
      EXPECT_EQ(r.status, 0) << r.err.substr(0, 300);
      EXPECT_EQ(readFile(out), expectedFile(blocks[0]));
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("suspiciously (>= 1980 chars) long.  Bye!\n"), std::string::npos);
      EXPECT_FALSE(fs::exists(out));
    }
  }
}

TEST_F(Recover, ExistingOutputIsReplacedNotWrittenThrough) {
  const std::vector<Block> blocks{makeBlock(5, 300, 1)};
  writeFile(dir / "data.vo2", streamBytes(blocks));
  writeFile(dir / "victim", Bytes{'k', 'e', 'e', 'p'});
  // The link sits at the very name the tool will write. If the tool opened it as it is, the data
  // would end up in victim.
  fs::create_symlink("victim", dir / "rec00001data.vo2");
  fs::create_hard_link(dir / "victim", dir / "linked");
  const ToolRun r = recover(dir, {"data.vo2"});
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(fs::is_symlink(dir / "rec00001data.vo2"));
  EXPECT_EQ(readFile(dir / "rec00001data.vo2"), expectedFile(blocks[0]));
  EXPECT_EQ(readFile(dir / "victim"), (Bytes{'k', 'e', 'e', 'p'}));

  // A plain existing file of that name is replaced.
  writeFile(dir / "rec00001data.vo2", Bytes(100000, 'x'));
  // The old file has 100000 bytes and the new piece only 62, so a file that was overwritten in
  // place without being cut would be noticed by its tail.
  EXPECT_EQ(recover(dir, {"data.vo2"}).status, 0);
  EXPECT_EQ(readFile(dir / "rec00001data.vo2"), expectedFile(blocks[0]));
}

TEST_F(Recover, OutputThatCannotBeCreated) {
  // A directory holds the output's name: the block before it stays written.
  const std::vector<Block> blocks{makeBlock(5, 300, 1), makeBlock(6, 300, 2)};
  writeFile(dir / "data.vo2", streamBytes(blocks));
  // A directory can be neither opened for writing nor replaced like a plain file, so creating the
  // second output fails while the first is already complete.
  fs::create_directory(dir / "rec00002data.vo2");
  const ToolRun r = recover(dir, {"data.vo2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("   writing block 2 to `rec00002data.vo2' ...\n"
                       "vorp2recover: can't write `rec00002data.vo2'\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("finished"), std::string::npos);
  EXPECT_EQ(readFile(dir / "rec00001data.vo2"), expectedFile(blocks[0]));
}

// Runs the tool on args under a shell that first runs setup (umask, ulimit).
ToolRun recoverUnder(const fs::path &cwd, const std::string &setup, const std::string &arg) {
  // The words after the script become $0 and $1, so path and argument are not parsed as shell
  // code. exec puts the tool in the shell's place: it inherits the umask and limits, and its exit
  // status is the one returned.
  return runProgram("/bin/sh", {"sh", "-c", setup + "; exec \"$0\" \"$1\"", VORP2RECOVER_EXE, arg},
                    cwd);
}

mode_t permissions(const fs::path &p) {
  struct stat st;
  // The mask drops the file type and keeps the permission, set-id and sticky bits. A failed stat
  // gives 07777, which matches no expected value, so a missing piece fails the comparison.
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

TEST_F(Recover, PiecesGetAtMostTheDamagedFilesPermissions) {
  struct Case {
    mode_t damaged;
    const char *umask;
    mode_t piece;
  };
  // The expected mode is the input's mode limited to 0666 and then reduced by the umask: 0644 with
  // umask 077 gives 0600, and 0755 with umask 0 gives 0644.
  const Case cases[] = {
      {0600, "022", 0600},  // private stays private whatever the umask
      {0640, "0", 0640},
      {0644, "077", 0600},  // the umask still applies
      {0400, "0", 0400},    // read-only: the piece is still written
      {0755, "0", 0644},    // pieces are data: no execute bits
      {04666, "0", 0666},   // nor set-id bits
  };
  const std::vector<Block> blocks{makeBlock(5, 300, 1), makeBlock(6, 300, 2)};
  for (const Case &c : cases) {
    writeFile(dir / "d.vo2", streamBytes(blocks));
    // Set explicitly, because the mode writeFile leaves depends on the umask of the test process.
    ASSERT_EQ(::chmod((dir / "d.vo2").c_str(), c.damaged), 0);
    const ToolRun r = recoverUnder(dir, std::string("umask ") + c.umask, "d.vo2");
    EXPECT_EQ(r.status, 0) << r.err;
    // The pieces of earlier rows are still there when the tool runs again, so this also shows that
    // a new piece does not take over the mode of the file it replaces.
    for (const char *piece : {"rec00001d.vo2", "rec00002d.vo2"})
      EXPECT_EQ(permissions(dir / piece), c.piece) << std::oct << c.damaged << " " << piece;
    // A 0400 input could not be opened for writing again by an ordinary user, so it is removed
    // before the next row creates it.
    fs::remove(dir / "d.vo2");
  }
}

TEST_F(Recover, WriteFailureRemovesThePieceBeingWritten) {
  // A file-size limit (its signal ignored, so writes fail with EFBIG) that
  // the first piece fits and the second does not, as with a full disk.
  const std::vector<Block> blocks{makeBlock(5, 300, 1), makeBlock(6, 200000, 2),
                                  makeBlock(7, 300, 3)};
  writeFile(dir / "d.vo2", streamBytes(blocks));
  // Shells count the 16 in units of 512 or 1024 bytes, so the limit is 8 or 16 KiB. The first
  // piece has 62 bytes and the second about 25000, so either reading works. An ignored signal
  // stays ignored across exec, which turns the kill into a failed write.
  const ToolRun r = recoverUnder(dir, "ulimit -f 16; trap '' XFSZ", "d.vo2");
  const std::string me = VORP2RECOVER_EXE;  // the shell runs the tool under its path
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("   writing block 2 to `rec00002d.vo2' ...\n" + me +
                       ": I/O error writing `rec00002d.vo2', possible reason follows.\n" + me +
                       ": " + std::strerror(EFBIG) + "\n" + me +
                       ": warning: output file(s) may be incomplete.\n" + me +
                       ": removed incomplete `rec00002d.vo2'\n"),
            std::string::npos)
      << r.err;
  // The failure must not be blamed on the input as well.
  EXPECT_EQ(r.err.find("reading"), std::string::npos) << r.err;
  EXPECT_EQ(readFile(dir / "rec00001d.vo2"), expectedFile(blocks[0]));
  // The half-written second piece is gone, and the third block was not attempted after the
  // failure.
  EXPECT_EQ(recFiles(dir), std::vector<std::string>{"rec00001d.vo2"});
}

TEST_F(Recover, InputThatIsNotARegularFileIsRefused) {
  // A FIFO would hang the second pass (or the open, without a writer); a
  // directory or device cannot be cut either.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "sub.vo2");
  // The last name is absolute, so it refers to the device itself although the tool runs in dir.
  for (const std::string name : {"fifo", "sub.vo2", "/dev/null"}) {
    const ToolRun r = recover(dir, {name});
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.err, std::string(kBanner) + "vorp2recover: `" + name + "' is not a normal file.\n");
  }
  EXPECT_TRUE(recFiles(dir).empty());
}

TEST_F(Recover, PositionsBeyondFourGigabits) {
  // A sparse file: zeros up to a little past bit 2^32, then a two-block
  // stream starting 3 bits into a byte. 32-bit positions would wrap.
  const std::vector<Block> blocks{makeBlock(0xC0FFEEu, 1500, 7), makeBlock(0xBEEFu, 700, 8)};
  Bits s;
  s.put(0, 3);
  putStream(s, blocks);
  padToByte(s);
  const std::uint64_t offsetBytes = (std::uint64_t{1} << 29) + 1000;  // bit 2^32 + 8000
  const fs::path p = dir / "big.vo2";
  {
    const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Writing far past the end of an empty file leaves a hole that reads as zeros, so half a
    // gigabyte of input takes hardly any disk space.
    ASSERT_EQ(pwrite(fd, s.bytes.data(), s.bytes.size(), static_cast<off_t>(offsetBytes)),
              static_cast<ssize_t>(s.bytes.size()));
    close(fd);
  }
  const ToolRun r = recover(dir, {"big.vo2"});
  EXPECT_EQ(r.status, 0) << r.err;
  // This is 2^32 + 8083. A 32-bit position would print 8083 here and cut the file at the wrong
  // place.
  const std::uint64_t first1 = 8 * offsetBytes + 3 + 32 + 48;
  const std::uint64_t last1 = first1 + 32 + 1500 - 1;
  const std::uint64_t first2 = last1 + 1 + 48;
  EXPECT_NE(r.err.find(runsLine(1, first1, last1)), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(runsLine(2, first2, first2 + 32 + 700 - 1)), std::string::npos) << r.err;
  EXPECT_EQ(readFile(dir / "rec00001big.vo2"), expectedFile(blocks[0]));
  EXPECT_EQ(readFile(dir / "rec00002big.vo2"), expectedFile(blocks[1]));
}

// The tool's whole observable behaviour, worked out one bit at a time from
// the rules: the "runs from" lines and the file of every kept stretch.
struct Expected {
  // The report lines in the order the tool prints them, the incomplete one last if there is one.
  std::string runs;
  std::vector<Bytes> files;
};

// A second, plain statement of the cutting rules for the random test to compare the program with.
// It looks at each bit in turn and has no shortcut for zero runs, so an error in the tool's bulk
// skipping shows up as a difference.
Expected model(const Bits &in) {
  Expected e;
  std::uint64_t window = 0, bitsRead = 0, start = 0;
  int currBlock = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> kept;
  for (std::uint64_t i = 0; i < in.count; i++) {
    window = ((window << 1) | static_cast<std::uint64_t>(in.bit(i))) & 0xFFFFFFFFFFFFull;
    bitsRead++;
    // Unlike markerEnds this does not wait for 48 bits. The window starts at zero, so input that
    // begins with a marker lacking its leading zero bits counts as a match.
    if (window != kBlockMagic && window != kEosMagic) continue;
    // The last bit before the marker. A marker in bits 100 to 147 is complete at bitsRead 148,
    // which gives 99. Near the start of the input the value is held at 0, since the unsigned
    // subtraction would wrap.
    const std::uint64_t end = bitsRead <= 49 ? 0 : bitsRead - 49;
    // Nothing is kept before the first marker. end >= start has to be tested first: with touching
    // markers end is one less than start, and the unsigned difference would look huge.
    if (currBlock > 0 && end >= start && end - start >= 130) {
      kept.emplace_back(start, end);
      e.runs += runsLine(static_cast<int>(kept.size()), start, end);
    }
    // Counts every marker, including end markers and those whose stretch was dropped, so it can
    // run ahead of the number of files.
    currBlock++;
    start = bitsRead;
  }
  // Stands for the read that meets the end of the input. It makes the count one higher than the
  // bits present, so 39 bits after the last marker are enough for an incomplete line.
  bitsRead++;
  if (currBlock > 0 && bitsRead >= start && bitsRead - start >= 40)
    e.runs += runsLine(currBlock, start, bitsRead - 1, true);
  for (const auto &k : kept) {
    Bits f;
    for (char c : {'V', 'O', 'h', '9'}) f.put(static_cast<std::uint64_t>(c), 8);
    f.put(kBlockMagic, 48);
    std::uint64_t crc = 0;
    for (std::uint64_t i = k.first; i <= k.second; i++) {
      f.put(static_cast<std::uint64_t>(in.bit(i)), 1);
      // Collects the first 32 bits of the stretch, the block's CRC field, to write them again as
      // the combined CRC. A kept stretch has at least 131 bits, so the field is always complete.
      if (i < k.first + 32) crc = (crc << 1) | static_cast<std::uint64_t>(in.bit(i));
    }
    f.put(kEosMagic, 48);
    f.put(crc, 32);
    padToByte(f);
    e.files.push_back(f.bytes);
  }
  return e;
}

TEST_F(Recover, DamagedMixturesMatchTheBitByBitRules) {
  // Markers, runs of zeros (which the tool skips in bulk) and noise in
  // random order and lengths: the cuts must fall exactly where the rules
  // put them, also next to zero runs and at any bit offset.
  std::uint64_t x = 0x243F6A8885A308D3ull;
  // Advances the shared state and returns a value from 0 to n - 1; n must not be 0. The starting
  // state is fixed, so each run of the test sees the same 60 mixtures.
  auto next = [&x](std::uint64_t n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x % n;
  };
  int withFiles = 0;
  for (int round = 0; round < 60; round++) {
    Bits in;
    const std::uint64_t parts = 2 + next(10);
    for (std::uint64_t part = 0; part < parts; part++) {
      const std::uint64_t kind = next(10);
      // Of the ten kinds, 0 and 2 give a block marker, 1 and 3 an end marker, 4 to 6 a run of 1 to
      // 700 zero bits, and 7 to 9 up to 899 noise bits. The lengths are not tied to bytes, so
      // later markers land at arbitrary offsets.
      if (kind < 4) {
        in.put(kind % 2 ? kEosMagic : kBlockMagic, 48);
      } else if (kind < 7) {
        in.put(0, 1);
        for (std::uint64_t n = next(700); n > 0; n--) in.put(0, 1);
      } else {
        for (std::uint64_t n = next(900); n > 0; n--) in.put(next(2), 1);
      }
    }
    padToByte(in);
    writeFile(dir / "mix", in.bytes);
    const Expected e = model(in);
    const ToolRun r = recover(dir, {"mix"});
    SCOPED_TRACE("round " + std::to_string(round));
    // The expected lines must follow the heading directly and without gaps, so a missing, changed
    // or additional line among them fails.
    ASSERT_NE(r.err.find("searching for block boundaries ...\n" + e.runs), std::string::npos) << r.err;
    EXPECT_EQ(r.status, e.files.empty() ? 1 : 0);
    const std::vector<std::string> names = recFiles(dir);
    ASSERT_EQ(names.size(), e.files.size());
    for (std::size_t i = 0; i < names.size(); i++) {
      EXPECT_EQ(readFile(dir / names[i]), e.files[i]) << names[i];
      // Leftover pieces would be counted in the next round.
      fs::remove(dir / names[i]);
    }
    withFiles += !e.files.empty();
  }
  EXPECT_GT(withFiles, 20);  // the mixtures do exercise extraction
}

// ---------------------------------------------------------------------------
// The program on streams of the library

// Runs the compressor on data; false when the library cannot do it yet.
bool libraryCompress(const Bytes &data, int level, Bytes &out) {
  // Leaves room for data that does not shrink: one percent and 600 bytes on top, so 300000 bytes
  // of input get 303600.
  unsigned int len = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
  out.resize(len);
  // The call takes a non-const pointer, so it is given a copy and the caller's data stays const.
  Bytes in = data;
  const int ret = VO2_voBuffToBuffCompress(reinterpret_cast<char *>(out.data()), &len,
                                           reinterpret_cast<char *>(in.data()),
                                           static_cast<unsigned int>(in.size()), level, 0, 30);
  // len goes in as the room available and comes back as the size used, so the buffer is cut to the
  // real stream.
  out.resize(len);
  return ret == VO_OK;
}

int libraryDecompress(const Bytes &stream, std::size_t room, Bytes &out) {
  unsigned int len = static_cast<unsigned int>(room);
  out.resize(room);
  Bytes in = stream;
  const int ret = VO2_voBuffToBuffDecompress(reinterpret_cast<char *>(out.data()), &len,
                                             reinterpret_cast<char *>(in.data()),
                                             static_cast<unsigned int>(in.size()), 0, 0);
  // On failure the output is emptied, so that the zero-filled buffer is not taken for data. The
  // code itself is returned for the caller to print.
  out.resize(ret == VO_OK ? len : 0);
  return ret;
}

// Reads 32 bits, highest first, from any bit position, as the trailer of a recovered file is
// rarely aligned. The caller must make sure that the bits exist.
std::uint32_t readU32(const Bytes &b, std::uint64_t bitPos) {
  std::uint32_t v = 0;
  for (int i = 0; i < 32; i++, bitPos++) v = (v << 1) | ((b[bitPos / 8] >> (7 - bitPos % 8)) & 1u);
  return v;
}

TEST_F(Recover, LibraryStreamsSplitIntoDecodableBlocks) {
  const Bytes original = readFile(fs::path(VO2_CORPUS_DIR) / "lcet10.txt");
  // With blocks of 100 kB, more than 300000 bytes need at least four of them, which the count of
  // files below relies on.
  ASSERT_GT(original.size(), 300000u);
  Bytes compressed;
  if (!libraryCompress(original, 1, compressed)) GTEST_SKIP() << "library compressor not ready";
  writeFile(dir / "lcet10.txt.vo2", compressed);

  const ToolRun r = recover(dir, {"lcet10.txt.vo2"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> files = recFiles(dir);
  ASSERT_GE(files.size(), 4u);  // 100 kB blocks
  EXPECT_EQ(files.front(), "rec00001lcet10.txt.vo2");

  // Each file: header "VOh9", block marker, and as combined CRC the block's CRC.
  std::vector<Bytes> streams;
  for (const std::string &f : files) {
    Bytes b = readFile(dir / f);
    ASSERT_GT(b.size(), 24u);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 10),
              (Bytes{'V', 'O', 'h', '9', 0x31, 0x41, 0x59, 0x26, 0x53, 0x59}))
        << f;
    // Wraps the file's bytes so that markerEnds can search them; count includes the fill bits.
    Bits bits;
    bits.bytes = b;
    bits.count = 8 * b.size();
    const std::vector<std::uint64_t> ends = markerEnds(bits);
    ASSERT_FALSE(ends.empty());
    const std::uint64_t eosEnd = ends.back();
    // eosEnd is the index of the marker's last bit, so the CRC ends at eosEnd + 33. A file too
    // short for it makes the unsigned difference wrap to a huge value and fails too.
    EXPECT_LT(8 * b.size() - (eosEnd + 33), 8u) << f;  // then only fill bits
    // The block's CRC stands at bit 80, after the 32-bit header and the 48-bit marker. In a stream
    // of one block the combined CRC has to equal it.
    EXPECT_EQ(readU32(b, eosEnd + 1), readU32(b, 80)) << f;
    streams.push_back(std::move(b));
  }

  Bytes whole;
  // The undivided stream is decoded first. If that fails the decompressor is at fault and the test
  // is skipped, so a failure further down points to the pieces.
  const int ret = libraryDecompress(compressed, original.size(), whole);
  if (ret != VO_OK) GTEST_SKIP() << "library decompressor not ready (" << ret << ")";
  ASSERT_EQ(whole, original);
  Bytes joined;
  for (std::size_t i = 0; i < streams.size(); i++) {
    Bytes part;
    ASSERT_EQ(libraryDecompress(streams[i], 1000000, part), VO_OK) << files[i];
    // The names are sorted by block number, so joining the parts in this order must give back the
    // original text.
    joined.insert(joined.end(), part.begin(), part.end());
  }
  EXPECT_EQ(joined, original);
}

}  // namespace
