// A plain bit writer for building compressed streams in tests: fields are
// appended most significant bit first with no alignment, and the stream is
// padded with zero bits to a whole byte only when it is taken out.
#ifndef VO2_TESTS_BIT_WRITER_H
#define VO2_TESTS_BIT_WRITER_H

#include <cassert>
#include <cstdint>
#include <vector>

namespace vo2test {

class BitWriter {
 public:
  // Appends the n low bits of v (0 <= n <= 32), most significant first.
  void put(int n, uint32_t v) {
    assert(n >= 0 && n <= 32);
    for (int i = n - 1; i >= 0; i--) putBit((v >> i) & 1u);
  }
  void putBit(uint32_t bit) {
    if ((nbits_ & 7) == 0) bytes_.push_back(0);
    if (bit & 1u) bytes_.back() |= static_cast<uint8_t>(0x80u >> (nbits_ & 7));
    nbits_++;
  }
  void putByte(uint8_t b) { put(8, b); }
  void putU32(uint32_t u) { put(32, u); }
  void putBytes(const std::vector<uint8_t> &bytes) {
    for (uint8_t b : bytes) putByte(b);
  }

  uint64_t bitCount() const { return nbits_; }

  // The stream so far, the last byte padded with zero bits.
  const std::vector<uint8_t> &bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  uint64_t nbits_ = 0;
};

}  // namespace vo2test

#endif  // VO2_TESTS_BIT_WRITER_H
