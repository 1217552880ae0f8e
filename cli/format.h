/*
 * format.h - the little of the compressed format that vorp2 reads itself:
 * the stream header, and the two 48-bit markers (block start and end of
 * stream) that may sit at any bit offset.
 *
 * Between streams the program decides on its own whether the next bytes
 * begin a stream, so that it still holds every byte it has to judge: a read
 * handle may read ahead of a header it then refuses.  Bytes after a stream
 * that do not begin one are trailing garbage only when they hold neither
 * marker at any bit position; otherwise they are a stream whose header was
 * damaged.
 */
#ifndef VORP2_FORMAT_H
#define VORP2_FORMAT_H

#include "format_constants.h"

#include <cstddef>
#include <cstdint>

namespace vorp2 {

constexpr unsigned char STREAM_HEADER[3] = {VO_HDR_V, VO_HDR_O, VO_HDR_h}; /* then the level */
constexpr int STREAM_HEADER_LEN = 4;
constexpr unsigned MARKER_BITS = 48; /* each marker is followed by a 32-bit CRC */
static_assert(BLOCK_MAGIC >> MARKER_BITS == 0 && EOS_MAGIC >> MARKER_BITS == 0, "marker width");

enum class Start {
  Header, /* a complete stream header */
  Prefix, /* fewer bytes than a header, all of them as a header begins */
  Other,  /* anything else */
};

inline Start streamStart(const unsigned char *p, int n) {
  for (int i = 0; i < STREAM_HEADER_LEN; i++) {
    if (i == n) return Start::Prefix;
    bool fits = i < 3 ? p[i] == STREAM_HEADER[i] : p[i] >= VO_HDR_0 + MIN_LEVEL && p[i] <= VO_HDR_0 + MAX_LEVEL;
    if (!fits) return Start::Other;
  }
  return Start::Header;
}

/* Looks through bytes fed in order for either marker at any bit offset, and
 * tells whether all of them were zero.  A marker is reported once its last
 * bit has been fed, by the bit offset of its first bit from the first byte
 * fed; markers come in the order they begin. */
class MarkerScan {
 public:
  template <typename OnMarker>
  void feed(const unsigned char *p, size_t n, OnMarker onMarker) {
    constexpr std::uint64_t mask = (std::uint64_t{1} << MARKER_BITS) - 1;
    for (size_t i = 0; i < n; i++) {
      window_ = window_ << 8 | p[i];
      bits_ += 8;
      allZero_ = allZero_ && p[i] == 0;
      /* The markers that end within this byte: shifted by 7 to 0 bits. */
      for (unsigned k = 8; k-- > 0;) {
        if (bits_ < MARKER_BITS + k) continue;
        std::uint64_t w = window_ >> k & mask;
        if (w == BLOCK_MAGIC || w == EOS_MAGIC) {
          found_ = true;
          onMarker(bits_ - k - MARKER_BITS, w == EOS_MAGIC);
        }
      }
    }
  }
  void feed(const unsigned char *p, size_t n) {
    feed(p, n, [](std::uint64_t, bool) {});
  }
  bool found() const { return found_; }
  bool allZero() const { return allZero_; }

 private:
  std::uint64_t window_ = 0;
  std::uint64_t bits_ = 0;
  bool found_ = false;
  bool allZero_ = true;
};

}  // namespace vorp2

#endif /* VORP2_FORMAT_H */
