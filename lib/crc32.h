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
 * crc_update_sliced advance eight bytes per step.  The exported
 * VO2_crc32Table (crc32.cpp) is slice 0.
 */
#ifndef VO2_CRC32_H
#define VO2_CRC32_H

#include "volib_private.h"

constexpr UInt32 CRC_POLYNOMIAL = 0x04C11DB7U;

struct CrcSlices {
  UInt32 t[8][256];
};

constexpr CrcSlices make_crc_slices() {
  CrcSlices s{};
  for (UInt32 i = 0; i < 256; i++) {
    UInt32 c = i << 24;
    for (int k = 0; k < 8; k++) c = (c & 0x80000000U) ? (c << 1) ^ CRC_POLYNOMIAL : (c << 1);
    s.t[0][i] = c;
  }
  for (int k = 1; k < 8; k++)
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

/* crc_update over n bytes, eight at a time. */
inline UInt32 crc_update_sliced(UInt32 crc, const UChar *p, UInt32 n) {
  const auto &t = vo_crc_slices.t;
  for (; n >= 8; n -= 8, p += 8) {
    const UInt32 a = crc ^ ((UInt32)p[0] << 24 | (UInt32)p[1] << 16 | (UInt32)p[2] << 8 | p[3]);
    crc = t[7][a >> 24] ^ t[6][(a >> 16) & 0xff] ^ t[5][(a >> 8) & 0xff] ^ t[4][a & 0xff] ^
          t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
  }
  for (; n > 0; n--, p++) crc_update(crc, *p);
  return crc;
}

/* crc_update over n bytes, n at least CRC_FOLD_MIN: by carry-less
 * multiplication where the processor has it (crc32.cpp), else as above. */
constexpr UInt32 CRC_FOLD_MIN = 64;
UInt32 crc_update_long(UInt32 crc, const UChar *p, UInt32 n);

/* crc_update over n bytes. */
inline UInt32 crc_update_bytes(UInt32 crc, const UChar *p, UInt32 n) {
  return n >= CRC_FOLD_MIN ? crc_update_long(crc, p, n) : crc_update_sliced(crc, p, n);
}

#endif /* VO2_CRC32_H */
