/*
 * crc32.h - the block and stream CRC.
 *
 * The CRC of this format is the most-significant-bit-first form of the
 * CRC-32 polynomial 0x04C11DB7: a byte enters the register at the top, and
 * each of the eight shifts out of the top XORs the polynomial in when the bit
 * shifted out was 1.  The register starts all ones and is complemented at the
 * end; the stream's combined CRC rotates itself left by one bit and XORs in
 * each block's CRC.
 *
 * One set of tables, computed at compile time, serves every use: entry i of
 * slice 0 is the register after eight shifts of byte i alone, so one lookup
 * advances the register by a byte,
 *   crc = (crc << 8) ^ slice0[(crc >> 24) ^ byte];
 * slice k is the register after byte i followed by k zero bytes, which lets
 * crc_update_tables advance sixteen bytes per step.  Long stretches go
 * through the carry-less multiply where the processor has it.  The exported
 * VO2_crc32Table (crc32.cpp) is slice 0.
 */
#ifndef VO2_CRC32_H
#define VO2_CRC32_H

#include "volib_private.h"

constexpr UInt32 CRC_POLYNOMIAL = 0x04C11DB7U;

constexpr int CRC_SLICES = 16;

struct CrcSlices {
  UInt32 t[CRC_SLICES][256];
};

constexpr CrcSlices make_crc_slices() {
  CrcSlices s{};
  for (UInt32 i = 0; i < 256; i++) {
    UInt32 c = i << 24;
    for (int k = 0; k < 8; k++) c = (c & 0x80000000U) ? (c << 1) ^ CRC_POLYNOMIAL : (c << 1);
    s.t[0][i] = c;
  }
  for (int k = 1; k < CRC_SLICES; k++)
    for (UInt32 i = 0; i < 256; i++)
      s.t[k][i] = (s.t[k - 1][i] << 8) ^ s.t[0][s.t[k - 1][i] >> 24];
  return s;
}

inline constexpr CrcSlices vo_crc_slices = make_crc_slices();

static_assert(vo_crc_slices.t[0][0] == 0x00000000U && vo_crc_slices.t[0][1] == 0x04C11DB7U &&
                  vo_crc_slices.t[0][2] == 0x09823B6EU && vo_crc_slices.t[0][3] == 0x0D4326D9U,
              "CRC table start");

extern "C" {
extern VO2_API const UInt32 VO2_crc32Table[256];
}

inline void crc_init(UInt32 &crc) { crc = 0xffffffffU; }
inline void crc_final(UInt32 &crc) { crc = ~crc; }
inline void crc_update(UInt32 &crc, UChar b) {
  crc = (crc << 8) ^ vo_crc_slices.t[0][(crc >> 24) ^ b];
}
inline UInt32 crc_combine(UInt32 combined, UInt32 blockCRC) {
  return ((combined << 1) | (combined >> 31)) ^ blockCRC;
}

/* x^k mod the polynomial, which the carry-less multiply uses to move a part
 * of the register k bits along. */
constexpr UInt32 crc_x_pow(int k) {
  unsigned long long r = 1;
  for (int i = 0; i < k; i++) {
    r <<= 1;
    if ((r >> 32) != 0) r ^= 0x100000000ULL | CRC_POLYNOMIAL;
  }
  return static_cast<UInt32>(r);
}
static_assert(crc_x_pow(32) == CRC_POLYNOMIAL, "x^32 is the polynomial's low part");

/* crc_update over n bytes with the tables, sixteen at a time: the register
 * meets the first four, and each byte's slice is the number of bytes that
 * follow it in the step. */
inline UInt32 crc_update_tables(UInt32 crc, const UChar *p, UInt32 n) {
  const auto &t = vo_crc_slices.t;
  for (; n >= 16; n -= 16, p += 16) {
    const UInt32 a = crc ^ ((UInt32)p[0] << 24 | (UInt32)p[1] << 16 | (UInt32)p[2] << 8 | p[3]);
    crc = t[15][a >> 24] ^ t[14][(a >> 16) & 0xff] ^ t[13][(a >> 8) & 0xff] ^ t[12][a & 0xff] ^
          t[11][p[4]] ^ t[10][p[5]] ^ t[9][p[6]] ^ t[8][p[7]] ^ t[7][p[8]] ^ t[6][p[9]] ^
          t[5][p[10]] ^ t[4][p[11]] ^ t[3][p[12]] ^ t[2][p[13]] ^ t[1][p[14]] ^ t[0][p[15]];
  }
  for (; n > 0; n--, p++) crc_update(crc, *p);
  return crc;
}

/* crc_update over n bytes: from CRC_LONG_MIN bytes on with the processor's
 * carry-less multiply where it has one (crc32.cpp), else with the tables. */
constexpr UInt32 CRC_LONG_MIN = 256;
UInt32 crc_update_long(UInt32 crc, const UChar *p, UInt32 n);
inline UInt32 crc_update_bytes(UInt32 crc, const UChar *p, UInt32 n) {
  return n >= CRC_LONG_MIN ? crc_update_long(crc, p, n) : crc_update_tables(crc, p, n);
}

#endif /* VO2_CRC32_H */
