/*
 * bits.h - word helpers: loads at any alignment, a byte-equality mask, and
 * the adder for the 64-bit totals that vo_stream keeps as two 32-bit halves.
 */
#ifndef VO2_BITS_H
#define VO2_BITS_H

#include "types.h"

#include <cstring>

/* Eight or four bytes from p at any alignment, in the machine's order. */
inline UInt64 load64(const void *p) {
  UInt64 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline UInt32 load32(const void *p) {
  UInt32 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

constexpr bool LITTLE_ENDIAN_HOST = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

/* Eight bytes as a little-endian word: p[0] in the low byte. */
inline UInt64 load_le64(const UChar *p) {
  return LITTLE_ENDIAN_HOST ? load64(p) : __builtin_bswap64(load64(p));
}

/* Eight or four bytes in reading order, p[0] most significant, so that one
 * unsigned comparison orders them as a byte-by-byte comparison would. */
inline UInt64 be64(const UChar *p) {
  return LITTLE_ENDIAN_HOST ? __builtin_bswap64(load64(p)) : load64(p);
}
inline UInt32 be32(const UChar *p) {
  return LITTLE_ENDIAN_HOST ? __builtin_bswap32(load32(p)) : load32(p);
}

/* The high bit of each byte set where the bytes of a and b are equal, every
 * other bit clear. */
inline UInt64 equal_bytes(UInt64 a, UInt64 b) {
  constexpr UInt64 LOW7 = 0x7f7f7f7f7f7f7f7full;
  const UInt64 x = a ^ b;
  return ~(((x & LOW7) + LOW7) | x | LOW7);
}

/* Adds n to a 64-bit total held as two 32-bit halves. */
inline void add64(unsigned int &lo, unsigned int &hi, UInt64 n) {
  const unsigned int old = lo;
  lo += static_cast<unsigned int>(n);
  hi += static_cast<unsigned int>(n >> 32) + (lo < old ? 1U : 0U);
}

#endif /* VO2_BITS_H */
