/*
 * uint64.h - the byte counter of vorp2: an unsigned 64-bit number held as
 * eight bytes, least significant first, whatever the machine's byte order,
 * with the few operations needed to print it exactly in decimal.
 *
 * The library reports its 64-bit totals as two 32-bit halves; these routines
 * join the halves and turn them into text by repeated division by 10, one
 * byte at a time, so that nothing depends on a 64-bit integer type.
 */
#ifndef VORP2_UINT64_H
#define VORP2_UINT64_H

namespace vorp2 {

struct UInt64 {
  unsigned char b[8];
};

inline void uInt64_from_UInt32s(UInt64 *n, unsigned int lo32, unsigned int hi32) {
  for (int i = 0; i < 4; i++) {
    n->b[i] = static_cast<unsigned char>((lo32 >> (8 * i)) & 0xFF);
    n->b[4 + i] = static_cast<unsigned char>((hi32 >> (8 * i)) & 0xFF);
  }
}

inline double uInt64_to_double(const UInt64 *n) {
  double base = 1.0;
  double sum = 0.0;
  for (int i = 0; i < 8; i++) {
    sum += base * static_cast<double>(n->b[i]);
    base *= 256.0;
  }
  return sum;
}

inline bool uInt64_isZero(const UInt64 *n) {
  for (int i = 0; i < 8; i++)
    if (n->b[i] != 0) return false;
  return true;
}

/* Divides n by 10 in place; returns the remainder. */
inline int uInt64_qrm10(UInt64 *n) {
  unsigned int rem = 0;
  for (int i = 7; i >= 0; i--) {
    unsigned int tmp = rem * 256 + n->b[i];
    n->b[i] = static_cast<unsigned char>(tmp / 10);
    rem = tmp % 10;
  }
  return static_cast<int>(rem);
}

/* Writes n in decimal to outbuf, which needs room for 21 characters (at most
 * 20 digits and the terminator). */
inline void uInt64_toAscii(char *outbuf, const UInt64 *n) {
  char buf[32];
  int nBuf = 0;
  UInt64 n_copy = *n;
  do {
    buf[nBuf++] = static_cast<char>('0' + uInt64_qrm10(&n_copy));
  } while (!uInt64_isZero(&n_copy));
  outbuf[nBuf] = '\0';
  for (int i = 0; i < nBuf; i++) outbuf[i] = buf[nBuf - i - 1];
}

}  // namespace vorp2

#endif /* VORP2_UINT64_H */
