/*
 * crc32.cpp - the exported CRC table, slice 0 of the tables in crc32.h, and
 * the CRC of long stretches on the carry-less multiply of x86 processors.
 *
 * The register and the bytes are polynomials over GF(2) with the first bit
 * the highest power, so a 16-byte block, byte-reversed into a 128-bit lane,
 * has its first bit at the top.  The register enters the top 32 bits of the
 * first block, and the CRC of the stretch is then (its blocks as one
 * polynomial V) V x^32 mod P.  Any polynomial congruent to V mod P will do
 * on the way, so a 128-bit accumulator R = H x^64 + L is moved k bits along
 * as H (x^(k+64) mod P) + L (x^k mod P), two carry-less products of 64 x 32
 * bits, and the next block is XORed in.  Four accumulators move 512 bits at
 * a step, independent of one another; they are then folded into one, which
 * takes the remaining whole blocks.  At the end R x^32 is brought to 64 bits
 * by two more such moves, and its top 32 bits are reduced with the tables.
 */
#include "crc32.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VO2_CRC_CLMUL 1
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

#ifdef VO2_CRC_CLMUL
namespace {

#define VO2_CLMUL_TARGET __attribute__((target("pclmul,ssse3")))

/* The pair of constants that moves an accumulator k bits along. */
template <int k>
VO2_CLMUL_TARGET inline __m128i move_by() {
  constexpr UInt32 high = crc_x_pow(k + 64), low = crc_x_pow(k);
  return _mm_set_epi64x(high, low);
}

VO2_CLMUL_TARGET inline __m128i fold(__m128i r, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(r, k, 0x11), _mm_clmulepi64_si128(r, k, 0x00)),
                       next);
}

VO2_CLMUL_TARGET inline __m128i block_at(const UChar *p) {
  const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), reverse);
}

/* The register after the whole blocks of n >= 64 bytes. */
VO2_CLMUL_TARGET UInt32 crc_blocks_clmul(UInt32 crc, const UChar *p, UInt32 n) {
  __m128i r0 = _mm_xor_si128(block_at(p), _mm_set_epi32(static_cast<int>(crc), 0, 0, 0));
  __m128i r1 = block_at(p + 16), r2 = block_at(p + 32), r3 = block_at(p + 48);
  p += 64;
  n -= 64;
  const __m128i by512 = move_by<512>();
  for (; n >= 64; n -= 64, p += 64) {
    r0 = fold(r0, by512, block_at(p));
    r1 = fold(r1, by512, block_at(p + 16));
    r2 = fold(r2, by512, block_at(p + 32));
    r3 = fold(r3, by512, block_at(p + 48));
  }
  const __m128i by128 = move_by<128>();
  __m128i r = fold(fold(fold(r0, by128, r1), by128, r2), by128, r3);
  for (; n >= 16; n -= 16, p += 16) r = fold(r, by128, block_at(p));

  /* R x^32 = H x^96 + L x^32, to 96 bits, then its top 32 bits moved 64
   * along, to 64 bits U; U mod P is (U's top half) x^32 mod P + its low. */
  constexpr UInt32 by96 = crc_x_pow(96), by64 = crc_x_pow(64);
  const __m128i t = _mm_xor_si128(_mm_clmulepi64_si128(r, _mm_set_epi64x(0, by96), 0x01),
                                  _mm_slli_si128(_mm_move_epi64(r), 4));
  const __m128i u = _mm_xor_si128(_mm_clmulepi64_si128(t, _mm_set_epi64x(0, by64), 0x01),
                                  _mm_move_epi64(t));
  const unsigned long long v = static_cast<unsigned long long>(_mm_cvtsi128_si64(u));
  const UInt32 a = static_cast<UInt32>(v >> 32);
  const auto &tab = vo_crc_slices.t;
  return tab[3][a >> 24] ^ tab[2][(a >> 16) & 0xff] ^ tab[1][(a >> 8) & 0xff] ^ tab[0][a & 0xff] ^
         static_cast<UInt32>(v);
}

#undef VO2_CLMUL_TARGET

bool have_clmul() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
}

}  // namespace
#endif

UInt32 crc_update_long(UInt32 crc, const UChar *p, UInt32 n) {
#ifdef VO2_CRC_CLMUL
  static const bool clmul = have_clmul();
  if (clmul && n >= 64) {
    const UInt32 whole = n & ~15u;
    return crc_update_tables(crc_blocks_clmul(crc, p, whole), p + whole, n - whole);
  }
#endif
  return crc_update_tables(crc, p, n);
}
