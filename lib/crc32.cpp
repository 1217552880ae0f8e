/*
 * crc32.cpp - the exported CRC table, slice 0 of the tables in crc32.h, and
 * the CRC of long inputs by carry-less multiplication.
 *
 * Folding.  The register after bytes M (8n bits, n >= 4) from register R is
 * ((R x^(8n-32) + M) x^32) mod P: R added into the first four bytes, then
 * the remainder of the whole times x^32.  Sixteen bytes at a time, read
 * with the first byte most significant, are a polynomial A of degree < 128;
 * the next sixteen bytes D make A x^128 + D, and A x^128 is congruent to
 * A_hi (x^192 mod P) + A_lo (x^128 mod P), two 64 x 32-bit carry-less
 * products that again fit in 128 bits.  At the end A x^32 mod P comes from
 * two more such steps (x^96 and x^64) and four table lookups; the bytes
 * after the last whole sixteen go the table way.  Taken only when the
 * processor has PCLMULQDQ and SSSE3 (checked once, at run time); the
 * results are those of the table.
 */
#include "crc32.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VO2_CRC_FOLD 1
#include <immintrin.h>
#endif

extern "C" {
const UInt32 VO2_crc32Table[256] = {
#define E(i) vo_crc_slices.t[0][i]
#define E8(i) E(i), E(i + 1), E(i + 2), E(i + 3), E(i + 4), E(i + 5), E(i + 6), E(i + 7)
#define E64(i) E8(i), E8(i + 8), E8(i + 16), E8(i + 24), E8(i + 32), E8(i + 40), E8(i + 48), E8(i + 56)
    E64(0), E64(64), E64(128), E64(192)
#undef E64
#undef E8
#undef E
};
}

namespace {

#if defined(VO2_CRC_FOLD)
/* x^k mod P, as the register's polynomial (degree < 32). */
constexpr UInt64 x_pow_mod(int k) {
  UInt32 r = 1;
  for (int i = 0; i < k; i++) r = (r & 0x80000000U) ? (r << 1) ^ CRC_POLYNOMIAL : (r << 1);
  return r;
}

__attribute__((target("pclmul,ssse3"))) UInt32 crc_fold(UInt32 crc, const UChar *p, UInt32 n) {
  const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  /* lane 0: x^128 mod P for the low half, lane 1: x^192 mod P for the high */
  const __m128i k128_192 = _mm_set_epi64x(static_cast<long long>(x_pow_mod(192)),
                                          static_cast<long long>(x_pow_mod(128)));
#define load(q) _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(q)), reverse)
  __m128i a = _mm_xor_si128(load(p), _mm_set_epi32(static_cast<int>(crc), 0, 0, 0));
  p += 16;
  n -= 16;
  for (; n >= 16; n -= 16, p += 16) {
    const __m128i lo = _mm_clmulepi64_si128(a, k128_192, 0x00);
    const __m128i hi = _mm_clmulepi64_si128(a, k128_192, 0x11);
    a = _mm_xor_si128(_mm_xor_si128(lo, hi), load(p));
  }
#undef load
  /* A x^32 = A_hi x^96 + A_lo x^32: below 96 bits with A_hi (x^96 mod P). */
  const __m128i k96_64 = _mm_set_epi64x(static_cast<long long>(x_pow_mod(64)),
                                        static_cast<long long>(x_pow_mod(96)));
  __m128i t = _mm_xor_si128(_mm_clmulepi64_si128(a, k96_64, 0x01), _mm_slli_si128(_mm_move_epi64(a), 4));
  /* T = T_hh x^64 + (T_hl x^32 + T_lo), T_hh its top 32 of 96 bits: below
   * 64 bits with T_hh (x^64 mod P). */
  const __m128i thh = _mm_srli_si128(t, 8);
  const __m128i u = _mm_xor_si128(_mm_clmulepi64_si128(thh, k96_64, 0x10), _mm_move_epi64(t));
  const UInt64 w = static_cast<UInt64>(_mm_cvtsi128_si64(u));
  /* (U_h x^32 + U_l) mod P: U_h x^32 mod P is U_h as a register run over
   * four zero bytes. */
  UInt32 r = static_cast<UInt32>(w >> 32);
  for (int i = 0; i < 4; i++) crc_update(r, 0);
  r ^= static_cast<UInt32>(w);
  return crc_update_sliced(r, p, n);
}

bool have_fold() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
}
#endif

}  // namespace

UInt32 crc_update_long(UInt32 crc, const UChar *p, UInt32 n) {
#if defined(VO2_CRC_FOLD)
  static const bool fold = have_fold();
  if (fold) return crc_fold(crc, p, n);
#endif
  return crc_update_sliced(crc, p, n);
}
