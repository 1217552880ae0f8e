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

#include <cstddef>
#include <cstdint>

namespace vorp2 {

constexpr unsigned char STREAM_HEADER[3] = {'V', 'O', 'h'}; /* then the level, '1' to '9' */
constexpr int STREAM_HEADER_LEN = 4;
constexpr std::uint64_t BLOCK_MARKER = 0x314159265359ull;
constexpr std::uint64_t EOS_MARKER = 0x177245385090ull;

enum class Start {
  Header, /* a complete stream header */
  Prefix, /* fewer bytes than a header, all of them as a header begins */
  Other,  /* anything else */
};

inline Start streamStart(const unsigned char *p, int n) {
  for (int i = 0; i < STREAM_HEADER_LEN; i++) {
    if (i == n) return Start::Prefix;
    bool fits = i < 3 ? p[i] == STREAM_HEADER[i] : p[i] >= '1' && p[i] <= '9';
    if (!fits) return Start::Other;
  }
  return Start::Header;
}

/* Looks through bytes fed in order for either marker at any bit offset, and
 * tells whether all of them were zero. */
class MarkerScan {
 public:
  void feed(const unsigned char *p, size_t n) {
    constexpr std::uint64_t mask = (std::uint64_t{1} << 48) - 1;
    for (size_t i = 0; i < n && !found_; i++) {
      window_ = window_ << 8 | p[i];
      bits_ += 8;
      allZero_ = allZero_ && p[i] == 0;
      /* The markers that end within this byte: shifted by 0 to 7 bits. */
      for (int k = 0; k < 8 && bits_ - k >= 48; k++) {
        std::uint64_t w = window_ >> k & mask;
        if (w == BLOCK_MARKER || w == EOS_MARKER) found_ = true;
      }
    }
  }
  bool found() const { return found_; }
  bool allZero() const { return allZero_; }

 private:
  std::uint64_t window_ = 0;
  long long bits_ = 0;
  bool found_ = false;
  bool allZero_ = true;
};

}  // namespace vorp2

#endif /* VORP2_FORMAT_H */
