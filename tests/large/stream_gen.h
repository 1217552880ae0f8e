// The data of the large-input tests: a deterministic stream of runs, each of
// one random byte value and a random length of 200 to 4000 bytes.  It
// compresses well (the run-length stage turns a run into a few five-byte
// groups) without being trivial for the block sort, and any piece of it can
// be produced or checked at memory speed, so gigabytes flow without being
// stored.
#ifndef VO2_TESTS_STREAM_GEN_H
#define VO2_TESTS_STREAM_GEN_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vo2test {

class RunStream {
 public:
  // Fills buf with the next n bytes of the stream.
  void fill(uint8_t *buf, size_t n) {
    while (n > 0) {
      if (left_ == 0) nextRun();
      const size_t k = n < left_ ? n : (size_t)left_;
      std::memset(buf, value_, k);
      buf += k;
      n -= k;
      left_ -= k;
    }
  }

  // True when buf holds the next n bytes of the stream.
  bool matches(const uint8_t *buf, size_t n) {
    while (n > 0) {
      if (left_ == 0) nextRun();
      const size_t k = n < left_ ? n : (size_t)left_;
      for (size_t i = 0; i < k; i++)
        if (buf[i] != value_) return false;
      buf += k;
      n -= k;
      left_ -= k;
    }
    return true;
  }

 private:
  void nextRun() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    value_ = (uint8_t)(state_ >> 24);
    left_ = 200 + (state_ >> 40) % 3801;
  }

  uint64_t state_ = 0x9E3779B97F4A7C15ull;
  uint64_t left_ = 0;
  uint8_t value_ = 0;
};

// Somewhat more than 4 GiB, so that every 64-bit count passes 2^32.
constexpr uint64_t kLargeSize = (1ull << 32) + 300000123ull;

}  // namespace vo2test

#endif  // VO2_TESTS_STREAM_GEN_H
