/*
 * The CRC-32 table.  The CRC of this format is the most-significant-bit-first
 * form of the CRC-32 polynomial 0x04C11DB7: a byte enters the register at the
 * top, and each of the eight shifts out of the top XORs the polynomial in when
 * the bit shifted out was 1.  Entry i is that register after eight shifts of
 * byte i alone, so one table lookup advances the register by a whole byte:
 *   crc = (crc << 8) ^ table[(crc >> 24) ^ byte].
 * The table is computed at compile time.
 */
#include "volib_private.h"

#include <array>

namespace {

constexpr UInt32 kPolynomial = 0x04C11DB7U;

constexpr std::array<UInt32, 256> makeCrcTable() {
  std::array<UInt32, 256> t{};
  for (UInt32 i = 0; i < 256; i++) {
    UInt32 r = i << 24;
    for (int k = 0; k < 8; k++) r = (r & 0x80000000U) ? (r << 1) ^ kPolynomial : (r << 1);
    t[i] = r;
  }
  return t;
}

constexpr std::array<UInt32, 256> kCrcTable = makeCrcTable();
static_assert(kCrcTable[0] == 0x00000000U && kCrcTable[1] == 0x04C11DB7U &&
                  kCrcTable[2] == 0x09823B6EU && kCrcTable[3] == 0x0D4326D9U,
              "CRC table start");

}  // namespace

extern "C" {
const UInt32 VO2_crc32Table[256] = {
#define E(i) kCrcTable[i]
#define E8(i) E(i), E(i + 1), E(i + 2), E(i + 3), E(i + 4), E(i + 5), E(i + 6), E(i + 7)
#define E64(i) E8(i), E8(i + 8), E8(i + 16), E8(i + 24), E8(i + 32), E8(i + 40), E8(i + 48), E8(i + 56)
    E64(0), E64(64), E64(128), E64(192)
#undef E64
#undef E8
#undef E
};
}
