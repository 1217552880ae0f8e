// Shared pieces of the fuzz targets: a reader for the parameter bytes at the
// front of an input, call schedules that cut buffers at input-chosen points,
// a checked driver of the streaming decompressor, and the check that aborts.
//
// Every target reads a fixed number of parameter bytes first (missing bytes
// read as 0) and treats the rest as its data.  The schedules are derived from
// single parameter bytes, so the fuzzer mutates "how the buffers are cut"
// with one-byte changes, independently of the data.
//
// The same sources are built as libFuzzer targets (clang) and as the replay
// programs of the test suite (any compiler), so nothing here may depend on
// libFuzzer headers.
#ifndef VO2_FUZZ_COMMON_H
#define VO2_FUZZ_COMMON_H

#include "volib.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace vo2fuzz {

[[noreturn]] inline void fail(const char *file, int line, const char *what) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

#define FUZZ_CHECK(cond)                                    \
  do {                                                      \
    if (!(cond)) ::vo2fuzz::fail(__FILE__, __LINE__, #cond); \
  } while (0)

// Parameter bytes at the front of an input, then the data.
class Params {
 public:
  Params(const uint8_t *data, size_t size, size_t count)
      : data_(data), count_(size < count ? size : count), size_(size) {}

  uint8_t byte(size_t i) const { return i < count_ ? data_[i] : 0; }
  const uint8_t *rest() const { return data_ + count_; }
  size_t restSize() const { return size_ - count_; }

 private:
  const uint8_t *data_;
  size_t count_;
  size_t size_;
};

// A sequence of chunk sizes, all at least 1, chosen by one byte:
//   low two bits 0: everything at once;
//                1: a fixed size of 1 to 64 (the upper six bits + 1);
//                2: sizes drawn from 1 to 16;
//                3: sizes drawn from 1 to 4096.
class Schedule {
 public:
  explicit Schedule(uint8_t code) : mode_(code & 3), fixed_((code >> 2) + 1u), rng_(code * 2654435761u + 1u) {}

  unsigned next() {
    switch (mode_) {
      case 0:
        return 1u << 30;
      case 1:
        return fixed_;
      case 2:
        return 1 + step() % 16;
      default:
        return 1 + step() % 4096;
    }
  }

 private:
  uint32_t step() {
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 17;
    rng_ ^= rng_ << 5;
    return rng_;
  }

  unsigned mode_;
  unsigned fixed_;
  uint32_t rng_;
};

inline uint64_t totalIn(const vo_stream &s) { return (uint64_t)s.total_in_hi32 << 32 | s.total_in_lo32; }
inline uint64_t totalOut(const vo_stream &s) { return (uint64_t)s.total_out_hi32 << 32 | s.total_out_lo32; }

// Outcomes of a driven decompression besides the library's status codes.
constexpr int kRanOut = 100;  // all input taken, the stream did not end
constexpr int kCapped = 101;  // more output than the cap; stopped there

struct Decoded {
  int status = 0;             // VO_STREAM_END, a failure code, kRanOut or kCapped
  std::vector<uint8_t> out;   // output counted by the engine
  size_t consumed = 0;        // input bytes taken
};

// Decompresses data through the streaming engine with the buffers cut by the
// two schedules, stopping once more than cap bytes came out (and, when
// totalInAtEnd is given, storing there the engine's input count at the end,
// also after a failure).  Checks the
// engine's contract on the way: counters match what moved, VO_OK means one
// of the buffers is used up, nothing is written beyond the room lent, and a
// call after the end is refused.
inline Decoded decodeStream(const uint8_t *data, size_t size, int small, int verbosity,
                            Schedule in, Schedule outSched, size_t cap,
                            uint64_t *totalInAtEnd = nullptr) {
  Decoded r;
  vo_stream s;
  std::memset(&s, 0, sizeof s);
  FUZZ_CHECK(VO2_voDecompressInit(&s, verbosity, small) == VO_OK);

  std::unique_ptr<uint8_t[]> room;
  size_t roomCap = 0;
  size_t offered = 0;  // input bytes handed to the engine so far
  for (;;) {
    if (s.avail_in == 0 && offered < size) {
      size_t n = in.next();
      if (n > size - offered) n = size - offered;
      s.next_in = (char *)(data + offered);
      s.avail_in = (unsigned)n;
      offered += n;
    }
    size_t roomSize = outSched.next();
    if (roomSize > cap + 1 - r.out.size()) roomSize = cap + 1 - r.out.size();
    // One spare byte behind the room, to see writes past avail_out.  The
    // room is not cleared: only bytes the engine reports are looked at.
    if (roomCap < roomSize + 1) {
      roomCap = roomSize + 1;
      room.reset(new uint8_t[roomCap]);
    }
    room[roomSize] = 0xA5;
    s.next_out = (char *)room.get();
    s.avail_out = (unsigned)roomSize;
    const unsigned inBefore = s.avail_in;

    const int ret = VO2_voDecompress(&s);
    const size_t produced = roomSize - s.avail_out;
    FUZZ_CHECK(s.avail_out <= roomSize && s.avail_in <= inBefore);
    FUZZ_CHECK(room[roomSize] == 0xA5);
    if (ret < 0) {
      // Bytes of a failing call count as far as the engine counted them:
      // the small layout counts every byte it wrote, the fast layout leaves
      // the counters of the failing block as they were when it began.
      const size_t counted = (size_t)(totalOut(s) - r.out.size());
      FUZZ_CHECK(counted == produced);
      r.out.insert(r.out.end(), room.get(), room.get() + counted);
      r.status = ret;
      break;
    }
    FUZZ_CHECK(s.next_out == (char *)room.get() + produced);
    r.out.insert(r.out.end(), room.get(), room.get() + produced);
    r.consumed = offered - s.avail_in;
    FUZZ_CHECK(totalIn(s) == r.consumed);
    FUZZ_CHECK(totalOut(s) == r.out.size());
    if (ret == VO_STREAM_END) {
      r.status = VO_STREAM_END;
      FUZZ_CHECK(VO2_voDecompress(&s) == VO_SEQUENCE_ERROR);
      break;
    }
    FUZZ_CHECK(ret == VO_OK);
    FUZZ_CHECK(s.avail_in == 0 || s.avail_out == 0);
    if (r.out.size() > cap) {
      r.status = kCapped;
      break;
    }
    if (s.avail_in == 0 && offered == size && s.avail_out > 0) {
      r.status = kRanOut;
      break;
    }
  }
  if (totalInAtEnd != nullptr) *totalInAtEnd = totalIn(s);
  FUZZ_CHECK(VO2_voDecompressEnd(&s) == VO_OK);
  FUZZ_CHECK(s.state == nullptr);
  return r;
}

constexpr int kAllRead = 102;  // every stream ended and nothing followed

struct DecodedStreams {
  std::vector<uint8_t> out;  // the plain bytes of all streams, up to the failure
  std::vector<size_t> ends;  // input offset just after each stream that ended
  int streams = 0;           // streams begun
  int status = 0;            // kAllRead, kCapped or the failure (a cut stream is
                             // VO_UNEXPECTED_EOF)
};

// Decompresses data through the engine (small layout) one stream after
// another until the input is used up, stopping once more than cap bytes came
// out in all.
inline DecodedStreams decodeStreams(const uint8_t *data, size_t size, size_t cap) {
  DecodedStreams r;
  size_t off = 0;
  for (;;) {
    const Decoded d = decodeStream(data + off, size - off, 1, 0, Schedule(0), Schedule(0),
                                   cap - r.out.size());
    r.streams++;
    r.out.insert(r.out.end(), d.out.begin(), d.out.end());
    if (d.status != VO_STREAM_END) {
      r.status = d.status == kRanOut ? VO_UNEXPECTED_EOF : d.status;
      return r;
    }
    off += d.consumed;
    r.ends.push_back(off);
    if (off == size) {
      r.status = kAllRead;
      return r;
    }
  }
}

// Whether f has no byte left, without taking one.
inline bool atEnd(FILE *f) {
  const int c = std::fgetc(f);
  if (c == EOF) return true;
  std::ungetc(c, f);
  return false;
}

inline bool isPrefix(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
  return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace vo2fuzz

#endif  // VO2_FUZZ_COMMON_H
