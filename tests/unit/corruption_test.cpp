// Damaged streams: for compressed corpus files, every cut within the first
// and the last 200 bytes, and a deterministic sample of single-bit flips and
// byte changes across the whole stream, decoded through the streaming
// engine.  Each case must end in a failure code, in a stream that runs out of
// input, or in the end of the stream with exactly the original bytes; never
// in a crash, a hang or a good end with other bytes.
//
// The cases alternate between the two layouts and between whole buffers,
// one-byte input and output, and odd-sized pieces, so that damage is also met
// in the middle of a resumed call.
#include "volib_private.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A hang inside one engine call cannot be seen from the loop that drives
// it: a watchdog names the case and ends the program instead.
constexpr unsigned kCaseSeconds = 60;
char g_case[128];

void caseHung(int) {
  static const char msg[] = "corruption_test: no answer from the engine within the time limit: ";
  (void)!write(2, msg, sizeof msg - 1);
  (void)!write(2, g_case, std::strlen(g_case));
  (void)!write(2, "\n", 1);
  _exit(1);
}

struct Watchdog {
  explicit Watchdog(const std::string &what) {
    std::snprintf(g_case, sizeof g_case, "%s", what.c_str());
    signal(SIGALRM, caseHung);
    alarm(kCaseSeconds);
  }
  ~Watchdog() { alarm(0); }
};

using Bytes = std::vector<uint8_t>;

Bytes readCorpus(const char *name, size_t limit) {
  Bytes b;
  const std::string path = std::string(VO2_CORPUS_DIR) + "/" + name;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return b;
  int c;
  while (b.size() < limit && (c = std::fgetc(f)) != EOF) b.push_back((uint8_t)c);
  std::fclose(f);
  return b;
}

Bytes compress(const Bytes &plain, int level) {
  unsigned len = (unsigned)(plain.size() + plain.size() / 100 + 600);
  Bytes out(len);
  char none = 0;
  const int ret = VO2_voBuffToBuffCompress((char *)out.data(), &len,
                                           plain.empty() ? &none : (char *)plain.data(),
                                           (unsigned)plain.size(), level, 0, 0);
  EXPECT_EQ(ret, VO_OK);
  out.resize(ret == VO_OK ? len : 0);
  return out;
}

enum class Outcome { Intact, Refused, RanOut };

struct Cuts {
  unsigned in, out;  // piece sizes; 0 means all at once
};
constexpr Cuts kCuts[] = {{0, 0}, {1, 1}, {777, 4093}};

// Decodes a damaged stream; reports a test failure if the engine breaks its
// promises.  Output is compared with the original as it comes, so nothing
// beyond one piece is held.
Outcome decode(const Bytes &stream, const Bytes &original, int small, Cuts cuts,
               const std::string &what) {
  const Watchdog watchdog(what);
  vo_stream s{};
  EXPECT_EQ(VO2_voDecompressInit(&s, 0, small), VO_OK);
  // Any block yields at most 100000 x 9 positions, each at most 259 bytes
  // after the run-length stage; far more output than that is a runaway.
  const uint64_t outputLimit = original.size() + (64u << 20);
  Bytes room(cuts.out == 0 ? 1u << 20 : cuts.out);
  uint64_t produced = 0;
  bool same = true;
  size_t offered = 0;
  Outcome result = Outcome::Refused;
  for (uint64_t calls = 0;; calls++) {
    if (calls > stream.size() + outputLimit + 16) {
      ADD_FAILURE() << what << ": no end after " << calls << " calls";
      break;
    }
    if (s.avail_in == 0 && offered < stream.size()) {
      size_t n = cuts.in == 0 ? stream.size() : cuts.in;
      n = std::min(n, stream.size() - offered);
      s.next_in = (char *)stream.data() + offered;
      s.avail_in = (unsigned)n;
      offered += n;
    }
    s.next_out = (char *)room.data();
    s.avail_out = (unsigned)room.size();
    const int ret = VO2_voDecompress(&s);
    if (ret < 0) {
      EXPECT_TRUE(ret == VO_DATA_ERROR || ret == VO_DATA_ERROR_MAGIC || ret == VO_MEM_ERROR)
          << what << ": unexpected code " << ret;
      break;
    }
    const size_t n = room.size() - s.avail_out;
    if (same) {
      same = produced + n <= original.size() &&
             std::equal(room.begin(), room.begin() + n, original.begin() + produced);
    }
    produced += n;
    if (produced > outputLimit) {
      ADD_FAILURE() << what << ": runaway output";
      break;
    }
    if (ret == VO_STREAM_END) {
      EXPECT_TRUE(same && produced == original.size())
          << what << ": stream ended well with other bytes (" << produced << " of "
          << original.size() << ")";
      result = Outcome::Intact;
      break;
    }
    EXPECT_EQ(ret, VO_OK) << what;
    if (ret != VO_OK) break;
    if (s.avail_in == 0 && offered == stream.size() && s.avail_out > 0) {
      result = Outcome::RanOut;
      break;
    }
  }
  EXPECT_EQ(VO2_voDecompressEnd(&s), VO_OK);
  return result;
}

struct Sample {
  const char *file;
  size_t limit;
  int level;
};

// Small text, tiny, incompressible, run-heavy, two blocks.  Level 1 where
// the data fit: the decoder's block memory follows the level, and taking it
// thousands of times dominates the run time under the sanitizers.
const Sample kSamples[] = {{"monkey", 1u << 20, 1},
                           {"ukkonooa", 1u << 20, 9},
                           {"random_org_10k.bin", 1u << 20, 1},
                           {"zerosukkanooa", 1u << 20, 9},
                           {"alice29.txt", 120000, 1}};

std::string sampleName(const ::testing::TestParamInfo<Sample> &info) {
  std::string name = info.param.file;
  for (char &c : name)
    if (!std::isalnum((unsigned char)c)) c = '_';
  return name;
}

class Corruption : public ::testing::TestWithParam<Sample> {
 protected:
  void SetUp() override {
    original = readCorpus(GetParam().file, GetParam().limit);
    ASSERT_FALSE(original.empty()) << "corpus file " << GetParam().file << " missing";
    stream = compress(original, GetParam().level);
    ASSERT_FALSE(stream.empty());
    // The intact stream itself, in every layout and cut.
    for (int small = 0; small <= 1; small++)
      for (const Cuts &c : kCuts) ASSERT_EQ(decode(stream, original, small, c, "intact"), Outcome::Intact);
  }

  Outcome run(const Bytes &damaged, size_t caseNo, const std::string &what) {
    Cuts cuts = kCuts[(caseNo / 2) % 3];
    // One-byte output pieces are slow on the larger samples; their input
    // still comes a byte at a time.
    if (cuts.out == 1 && original.size() > 50000) cuts.out = 4093;
    return decode(damaged, original, (int)(caseNo % 2), cuts, what);
  }

  Bytes original, stream;
};

TEST_P(Corruption, CutStreamsNeverEndWell) {
  std::vector<size_t> lengths;
  for (size_t n = 0; n < std::min<size_t>(200, stream.size()); n++) lengths.push_back(n);
  for (size_t n = stream.size() > 200 ? stream.size() - 200 : 200; n < stream.size(); n++)
    lengths.push_back(n);
  for (size_t i = 0; i < lengths.size(); i++) {
    const Bytes cut(stream.begin(), stream.begin() + lengths[i]);
    // The last byte holds bits of the combined CRC, so no cut leaves a
    // complete stream.
    EXPECT_NE(run(cut, i, "cut to " + std::to_string(lengths[i])), Outcome::Intact);
  }
}

// Bit positions to flip: every bit of the first 64 and last 16 bytes (stream
// and block headers, trailer), and an even spread with a fixed jitter over
// the rest; every bit of a short stream.
std::vector<size_t> flipPositions(size_t bytes) {
  std::vector<size_t> bits;
  const size_t total = bytes * 8;
  if (total <= 8192) {
    for (size_t b = 0; b < total; b++) bits.push_back(b);
    return bits;
  }
  for (size_t b = 0; b < 64 * 8; b++) bits.push_back(b);
  for (size_t b = total - 16 * 8; b < total; b++) bits.push_back(b);
  uint32_t rng = 12345;
  const size_t spread = 600, step = total / spread;
  for (size_t i = 0; i < spread; i++) {
    rng = rng * 1103515245u + 12345u;
    bits.push_back(std::min(total - 1, i * step + (rng >> 8) % step));
  }
  return bits;
}

TEST_P(Corruption, FlippedBitsAreCaughtOrHarmless) {
  const std::vector<size_t> bits = flipPositions(stream.size());
  size_t caught = 0;
  for (size_t i = 0; i < bits.size(); i++) {
    Bytes damaged = stream;
    damaged[bits[i] / 8] ^= (uint8_t)(0x80u >> (bits[i] % 8));
    if (run(damaged, i, "bit " + std::to_string(bits[i]) + " flipped") != Outcome::Intact) caught++;
  }
  // Only the padding, the level digit and a few such bits can be harmless.
  EXPECT_GT(caught, bits.size() * 9 / 10);
}

TEST_P(Corruption, ChangedBytesAreCaughtOrHarmless) {
  uint32_t rng = 777;
  const size_t count = std::min<size_t>(400, stream.size());
  for (size_t i = 0; i < count; i++) {
    rng = rng * 1103515245u + 12345u;
    const size_t pos = i * stream.size() / count;
    Bytes damaged = stream;
    damaged[pos] = (uint8_t)(damaged[pos] + 1 + (rng >> 16) % 255);
    run(damaged, i, "byte " + std::to_string(pos) + " changed");
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, Corruption, ::testing::ValuesIn(kSamples), sampleName);

}  // namespace
