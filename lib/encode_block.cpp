/*
 * encode_block.cpp - the block encoder: the bit writer, the framing of one block
 * (stream header, block header, trailer), move-to-front and zero-run coding of
 * the sorted block, and the choice and emission of its Huffman tables.
 *
 * The encoder's output is fully determined by its input: for the same bytes
 * and the same sequence of calls every conforming encoder writes the same
 * bits.  That is why the rules below are spelled out so literally (which
 * range goes to which table, the give-back of the last symbol in every
 * second initial range, strict "<" on every tie, 16-bit costs, the lengths of
 * the fourth refinement pass being the ones written).  Changing any of them
 * still gives valid streams, but different ones.
 *
 * Memory.  Nothing is allocated here.  The sort leaves the block's last
 * column in the last quarter of arr1's bytes for the block (from byte
 * 3 * nblock on), and the move-to-front symbols (16 bits) are written from
 * the front of arr1 as it is read: symbol k takes bytes 2k and 2k + 1 and is
 * written only once column byte k has been read, since a zero run of N
 * positions never needs more than N symbols (generateMTFValues writes a few
 * symbols ahead, still short of the column bytes not yet read).  The
 * encoded bits go into arr2 right behind the block's bytes, which leaves at
 * least 3 bytes per block position: more than the worst case of 17 bits per
 * symbol plus the tables.
 *
 * Table selection.  The alphabet is first cut into nGroups ranges of about
 * equal symbol count, each range getting length 0 inside and 15 outside in its
 * own table.  Four passes then assign every group of 50 symbols to the table
 * that codes it cheapest and rebuild each table's lengths from the symbols it
 * was given.  Selection is the hot part of the encoder; with six tables and a
 * full group the six costs are summed side by side, in 10-bit fields of one
 * 64-bit word per symbol (one load and one add per symbol).  A cost is at
 * most 50 x 17, so no field carries into the next, and the costs are exactly
 * those of the plain loop.
 *
 * Move-to-front.  A zero is a column byte equal to the one before, so the
 * runs of zeros are found eight column bytes at a time and only the bytes
 * that end them go through the list.  With SSE2 the list is searched sixteen
 * entries at a time; a symbol among the first sixteen moves with one blend,
 * further back the chunks passed are shifted as they are searched.  Where
 * the processor has AVX2 (asked at run time; the build stays generic) the
 * list is kept as each byte's place instead: a place is read directly and
 * the update is a few whole-vector steps (only the vectors holding bytes in
 * use), with no search branch to miss, which is what costs on binary data
 * where many places are past sixteen.  The places live in registers and
 * each move is applied one symbol late, so reading a place never waits on
 * the stores of the move just before.  Both give the same list as carrying
 * the entries along one by one.
 *
 * Emission.  The selectors, the code lengths and the coded symbols go
 * through a 64-bit bit buffer, several writes at a time (three codes, read
 * from one code-and-length entry each); it hands back the state the
 * byte-at-a-time writer would have, so the byte counts of the progress text
 * are unchanged.  The selectors are moved to front over the table numbers
 * held as the bytes of one word, which takes no branch.
 */
#include "bits.h"
#include "crc32.h"
#include "encoder.h"
#include "huffman.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VO2_MTF_AVX2 1
#include <immintrin.h>
#endif

namespace {

constexpr Int32 COST_INSIDE = 0;
constexpr Int32 COST_OUTSIDE = 15;
constexpr Int32 REFINE_PASSES = 4;

/* The six lengths of a symbol side by side in one word, a field per table:
 * a group's cost is at most GROUP_SPAN x ENC_MAX_CODE_LEN, so sums of
 * fields never carry into the next one. */
constexpr Int32 COST_FIELD_BITS = 10;
constexpr UInt64 COST_FIELD_MASK = (1u << COST_FIELD_BITS) - 1;
static_assert(GROUP_SPAN * ENC_MAX_CODE_LEN <= COST_FIELD_MASK, "a group's cost fits its field");
static_assert(6 * COST_FIELD_BITS <= 64, "six fields fit one word");

/* ---------------------------------------------------------------------------
 * Bit writer
 * ------------------------------------------------------------------------- */

/* Appends the n low bits of v (v < 2^n, 1 <= n <= 24).  Whole bytes leave the
 * accumulator only at the start of a write, so up to 31 bits stay held. */
inline void bsW(EState *s, Int32 n, UInt32 v) {
  while (s->bsLive >= 8) {
    s->zbits[s->numZ] = static_cast<UChar>(s->bsBuff >> 24);
    s->numZ++;
    s->bsBuff <<= 8;
    s->bsLive -= 8;
  }
  s->bsBuff |= (v << (32 - s->bsLive - n));
  s->bsLive += n;
}

/* The bit writer with its state in locals, for the long runs of writes of
 * the selectors, the code lengths and the coded symbols (the byte stores
 * into zbits would otherwise make the compiler reload the record's fields
 * at every write).  The bits wait in a 64-bit word, first bit at the top;
 * put adds up to 57 bits (several writes of bsW at once, such as three codes
 * of at most 17 bits) and then leaves the whole bytes as one 8-byte store,
 * of which only the complete bytes count (the rest is rewritten by later
 * writes; zbits has room to spare behind the output), so at most 7 bits stay
 * held.  The bytes are those bsW writes, and store hands back the state bsW
 * would have after the same writes: the bytes of the last write not yet
 * counted (bsW lets whole bytes go only at the start of a write), which keeps
 * the byte counts of the progress text; so put is told how many of its bits
 * the last of its writes holds. */
struct LocalBits {
  static constexpr Int32 MAX_PUT = 57;
  UChar *out;
  Int32 numZ;
  UInt64 buff;
  Int32 live;
  Int32 lastN; /* bits of the last write; the held bits before any */

  explicit LocalBits(const EState *s)
      : out(s->zbits),
        numZ(s->numZ),
        buff(static_cast<UInt64>(s->bsBuff) << 32),
        live(s->bsLive),
        lastN(s->bsLive) {
    flush();
  }

  void flush() {
    const UInt64 be = LITTLE_ENDIAN_HOST ? __builtin_bswap64(buff) : buff;
    std::memcpy(out + numZ, &be, sizeof be);
    const Int32 bytes = live >> 3;
    numZ += bytes;
    buff <<= 8 * bytes;
    live -= 8 * bytes;
  }

  /* The n low bits of v (1 <= n <= MAX_PUT, v < 2^n), of which the last
   * write held the last `last`. */
  void put(Int32 n, UInt64 v, Int32 last) {
    buff |= v << (64 - live - n);
    live += n;
    lastN = last;
    flush();
  }

  void store(EState *s) const {
    const Int32 bits = 8 * numZ + live;
    const Int32 counted = (bits - lastN) >> 3;
    const Int32 back = numZ - counted; /* 0 to 3 bytes handed back */
    UInt32 held = static_cast<UInt32>(buff >> 32) >> (8 * back);
    for (Int32 k = 0; k < back; k++)
      held |= static_cast<UInt32>(out[counted + k]) << (24 - 8 * k);
    s->numZ = counted;
    s->bsBuff = held;
    s->bsLive = bits - 8 * counted;
  }
};

inline void bsPutUInt32(EState *s, UInt32 u) {
  bsW(s, 8, (u >> 24) & 0xff);
  bsW(s, 8, (u >> 16) & 0xff);
  bsW(s, 8, (u >> 8) & 0xff);
  bsW(s, 8, u & 0xff);
}

inline void bsPutUChar(EState *s, UChar c) { bsW(s, 8, c); }

/* Empties the accumulator; the unused low bits of the last byte are zero. */
void bsFinishWrite(EState *s) {
  while (s->bsLive > 0) {
    s->zbits[s->numZ] = static_cast<UChar>(s->bsBuff >> 24);
    s->numZ++;
    s->bsBuff <<= 8;
    s->bsLive -= 8;
  }
}

void putMagic(EState *s, const UChar (&magic)[6]) {
  for (UChar b : magic) bsPutUChar(s, b);
}

/* ---------------------------------------------------------------------------
 * Move-to-front and zero-run coding
 * ------------------------------------------------------------------------- */

void makeMaps_e(EState *s) {
  s->nInUse = 0;
  for (Int32 i = 0; i < 256; i++) {
    if (s->inUse[i]) {
      s->unseqToSeq[i] = static_cast<UChar>(s->nInUse);
      s->nInUse++;
    }
  }
}

/* Writes a run of zPend (0 or more) move-to-front zeros as bijective base-2
 * digits, least significant first (SYM_RUN_A for 0, SYM_RUN_B for 1): the
 * bits of zPend + 1 below its top one.  Up to four digits are written
 * without a branch (always four places, of which only the run's count), so
 * the caller leaves four symbols of room and keeps writing behind wr. */
inline void putZeroRun(UInt16 *mtfv, Int32 &wr, Int32 &runB, Int32 zPend) {
  constexpr Int32 UNCHECKED = 4;
  const UInt32 m = static_cast<UInt32>(zPend) + 1;
  const Int32 digits = 31 - __builtin_clz(m);
  if (LITTLE_ENDIAN_HOST) {
    /* bit d of m to bit 16d: the four shifted copies never overlap */
    const UInt64 spread = ((m & 0xfu) * 0x0000200040008001ull) & 0x0001000100010001ull;
    std::memcpy(mtfv + wr, &spread, sizeof spread);
  } else {
    for (Int32 d = 0; d < UNCHECKED; d++) mtfv[wr + d] = static_cast<UInt16>((m >> d) & 1);
  }
  if (__builtin_expect(digits > UNCHECKED, 0))
    for (Int32 d = UNCHECKED; d < digits; d++) mtfv[wr + d] = static_cast<UInt16>((m >> d) & 1);
  /* ones among the digits: the bits of m but its top one */
  UInt32 b = m ^ (1u << digits);
  b = b - ((b >> 1) & 0x55555555u);
  b = (b & 0x33333333u) + ((b >> 2) & 0x33333333u);
  const Int32 ones = static_cast<Int32>((((b + (b >> 4)) & 0x0f0f0f0fu) * 0x01010101u) >> 24);
  runB += ones;
  wr += digits;
}

/* Moves c, which the list holds, to the front of yy (256 entries, aligned to
 * 16) and returns its old place.  With SSE2 the list is searched sixteen
 * entries at a time, and a symbol among the first sixteen, which on text is
 * nearly every one, moves with one blend of the list and the list shifted by
 * one.  Further back, every sixteen entries passed on the search are stored
 * back shifted by one as they are read (the last entry of one chunk becoming
 * the first of the next), so the search and the shift are one pass of
 * aligned loads and stores, and the next search reads whole stored vectors. */
inline Int32 moveToFront(UChar *yy, UChar c) {
#if defined(__SSE2__)
  const __m128i key = _mm_set1_epi8(static_cast<char>(c));
  const __m128i place = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  __m128i *const list = reinterpret_cast<__m128i *>(yy);
  __m128i cur = _mm_load_si128(list);
  __m128i shifted = _mm_or_si128(_mm_slli_si128(cur, 1), _mm_cvtsi32_si128(c));
  unsigned hit = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(cur, key)));
  Int32 k = 0;
  while (hit == 0) {
    _mm_store_si128(list + k, shifted);
    const __m128i prev = cur;
    k++;
    cur = _mm_load_si128(list + k);
    shifted = _mm_or_si128(_mm_slli_si128(cur, 1), _mm_srli_si128(prev, 15));
    hit = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(cur, key)));
  }
  const Int32 q = __builtin_ctz(hit);
  const __m128i upToQ = _mm_cmplt_epi8(place, _mm_set1_epi8(static_cast<char>(q + 1)));
  _mm_store_si128(list + k,
                  _mm_or_si128(_mm_and_si128(upToQ, shifted), _mm_andnot_si128(upToQ, cur)));
  return 16 * k + q;
#else
  const Int32 p = static_cast<Int32>(static_cast<const UChar *>(std::memchr(yy, c, 256)) - yy);
  std::memmove(yy + 1, yy, static_cast<size_t>(p));
  yy[0] = c;
  return p;
#endif
}

/* A mover keeps the list in 256 bytes, which both start as the identity;
 * move(c) moves c, which is never the list's front, to the front and
 * returns its old place.  The loop takes it as a parameter so that it is
 * compiled once more for AVX2. */
struct SseMover {
  UChar *yy;
  SseMover(UChar *list, UChar /* front */) : yy(list) {}
  Int32 move(UChar c) { return moveToFront(yy, c); }
};

#if defined(VO2_MTF_AVX2)
/* All ones but a zero at byte 256, read from 256 - c on: 256 bytes that
 * clear the byte of c. */
struct KeepMask {
  UChar m[512];
  constexpr KeepMask() : m() {
    for (Int32 i = 0; i < 512; i++) m[i] = i == 256 ? 0 : 0xff;
  }
};
constexpr KeepMask KEEP_ALL_BUT{};

/* The list kept as the place of every byte (its inverse), in N vectors
 * (those holding the bytes in use) held in registers and stored after every
 * move: every byte placed before c moves one place back and c goes to 0, in
 * whole-vector steps without a branch.  A byte not in use keeps its place, which is past every byte in
 * use, so the places stay all different.
 *
 * A place is read from the stored copy, and that load is what the moves
 * would wait on; so each move is applied one call late.  The byte after c
 * is never c (it would be a zero), so its place under c's move is its place
 * before it, plus one if that was before c's: the load reads the copy of one
 * move earlier, whose stores are long done.  The pending move of the first
 * call is that of the front byte at place 0, which changes nothing. */
template <Int32 N>
struct Avx2RankMover {
  UChar *rank;
  __m256i r[N];
  const UChar *pendingKeep; /* KEEP_ALL_BUT for the pending byte */
  Int32 pendingPlace;

  __attribute__((target("avx2"))) Avx2RankMover(UChar *places, UChar front)
      : rank(places), pendingKeep(KEEP_ALL_BUT.m + 256 - front), pendingPlace(0) {
    for (Int32 j = 0; j < N; j++) r[j] = _mm256_load_si256(reinterpret_cast<const __m256i *>(rank) + j);
  }

  __attribute__((target("avx2"))) Int32 move(UChar c) {
    const Int32 before = rank[c];
    const Int32 p = before + (before < pendingPlace ? 1 : 0);
    const __m256i bias = _mm256_set1_epi8(static_cast<char>(0x80));
    const __m256i pb = _mm256_set1_epi8(static_cast<char>(pendingPlace ^ 0x80));
    const UChar *keep = pendingKeep;
    for (Int32 j = 0; j < N; j++) {
      const __m256i ahead = _mm256_cmpgt_epi8(pb, _mm256_xor_si256(r[j], bias));
      const __m256i k = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(keep + 32 * j));
      r[j] = _mm256_and_si256(_mm256_sub_epi8(r[j], ahead), k);
      _mm256_store_si256(reinterpret_cast<__m256i *>(rank) + j, r[j]);
    }
    pendingKeep = KEEP_ALL_BUT.m + 256 - c;
    pendingPlace = p;
    return p;
  }
};
#endif

template <class Mover>
inline void codeColumn(EState *s, const UChar *last, UChar *yy, Int32 front) {
  constexpr UInt64 ONES = 0x0101010101010101ull;
  UInt16 *mtfv = s->mtfv;
  Int32 *mtfFreq = s->mtfFreq;
  const Int32 nblock = s->nblock;
  const UChar *unseqToSeq = s->unseqToSeq;
  Int32 wr = 0;
  Int32 zPend = 0;
  Int32 runB = 0;
  Int32 i = 0;
  Mover mover(yy, unseqToSeq[front]);
  while (true) {
    /* the zeros up to the next byte that differs from front */
    if (i + 8 <= nblock) {
      const UInt64 x = load_le64(last + i) ^ (static_cast<UInt64>(front) * ONES);
      if (x == 0) {
        zPend += 8;
        i += 8;
        continue;
      }
      const Int32 z = __builtin_ctzll(x) >> 3;
      zPend += z;
      i += z;
    } else {
      while (i < nblock && last[i] == front) {
        zPend++;
        i++;
      }
      if (i == nblock) break;
    }

    front = last[i];
    i++;
    putZeroRun(mtfv, wr, runB, zPend);
    zPend = 0;
    const Int32 p = mover.move(unseqToSeq[front]);
    mtfv[wr] = static_cast<UInt16>(p + 1);
    wr++;
    mtfFreq[p + 1]++;
  }

  if (zPend > 0) putZeroRun(mtfv, wr, runB, zPend);
  /* the digits are all the symbols but the places */
  Int32 places = 0;
  for (Int32 v = SYM_RUN_B + 1; v <= s->nInUse; v++) places += mtfFreq[v];
  mtfFreq[SYM_RUN_A] = wr - places - runB;
  mtfFreq[SYM_RUN_B] = runB;
  s->nMTF = wr;
}

#if defined(VO2_MTF_AVX2)
template <Int32 N>
__attribute__((target("avx2"), flatten)) void codeColumnAvx2(EState *s, const UChar *last,
                                                             UChar *yy, Int32 front) {
  codeColumn<Avx2RankMover<N>>(s, last, yy, front);
}

/* Only the vectors that hold the places of bytes in use change. */
void codeColumnAvx2Dispatch(EState *s, const UChar *last, UChar *yy, Int32 front) {
  switch ((s->nInUse + 63) / 64) {
    case 1: codeColumnAvx2<2>(s, last, yy, front); break;
    case 2: codeColumnAvx2<4>(s, last, yy, front); break;
    case 3: codeColumnAvx2<6>(s, last, yy, front); break;
    default: codeColumnAvx2<8>(s, last, yy, front); break;
  }
}
#endif

/* A move-to-front zero is a column byte equal to the one before it (the
 * first byte: equal to the lowest byte in use, the list's first entry), so
 * the runs of zeros are found eight column bytes per step, and only the
 * bytes that end a run go through the list.  The symbols are written from
 * the front of arr1 while the column (in the same array) is read: symbol k
 * only after column byte k has been read, and the four run digits written
 * without a check (putZeroRun) reach at most seven bytes past symbol k, which
 * stays below the column bytes not yet read once the block has three bytes
 * (symbol k is at bytes 2k and 2k + 1, column byte k at 3 * nblock + k). */
void generateMTFValues(EState *s) {
  alignas(32) UChar yy[256];
  const UChar *last = vo_lastColumn(s);
  const Int32 nblock = s->nblock;

  /* The writes ahead stay clear of the column bytes not yet read from three
   * bytes on; a shorter column is read from a copy. */
  UChar shortColumn[3];
  if (nblock < 3) {
    std::memcpy(shortColumn, last, static_cast<size_t>(nblock));
    last = shortColumn;
  }

  makeMaps_e(s);
  const Int32 EOB = s->nInUse + 1;

  for (Int32 i = 0; i <= EOB; i++) s->mtfFreq[i] = 0;

  /* Entries past nInUse are never searched for; they are set so that the
   * whole-vector search reads defined bytes. */
  for (Int32 i = 0; i < 256; i++) yy[i] = static_cast<UChar>(i);

  Int32 front = 0;
  while (!s->inUse[front]) front++;

#if defined(VO2_MTF_AVX2)
  if (!vo_mtfAvoidAvx2 && __builtin_cpu_supports("avx2"))
    codeColumnAvx2Dispatch(s, last, yy, front);
  else
#endif
    codeColumn<SseMover>(s, last, yy, front);

  s->mtfv[s->nMTF] = static_cast<UInt16>(EOB);
  s->nMTF++;
  s->mtfFreq[EOB]++;
}

/* ---------------------------------------------------------------------------
 * Table selection and emission
 * ------------------------------------------------------------------------- */

Int32 tableCount(Int32 nMTF) {
  if (nMTF < 200) return 2;
  if (nMTF < 600) return 3;
  if (nMTF < 1200) return 4;
  if (nMTF < 2400) return 5;
  return 6;
}

/* Gives each table an initial range of the alphabet: length 0 inside, 15
 * outside.  The lowest range goes to the highest table. */
void initialPartition(EState *s, Int32 nGroups, Int32 alphaSize) {
  Int32 nPart = nGroups;
  Int32 remF = s->nMTF;
  Int32 gs = 0;
  while (nPart > 0) {
    const Int32 tFreq = remF / nPart;
    Int32 ge = gs - 1;
    Int32 aFreq = 0;
    while (aFreq < tFreq && ge < alphaSize - 1) {
      ge++;
      aFreq += s->mtfFreq[ge];
    }

    if (ge > gs && nPart != nGroups && nPart != 1 && ((nGroups - nPart) % 2 == 1)) {
      aFreq -= s->mtfFreq[ge];
      ge--;
    }

    if (s->verbosity >= 3)
      VPrintf("      initial group %d, [%d .. %d], has %d syms (%4.1f%%)\n", nPart, gs, ge, aFreq,
              (100.0 * static_cast<double>(aFreq)) / static_cast<double>(s->nMTF));

    for (Int32 v = 0; v < alphaSize; v++)
      s->len[nPart - 1][v] = static_cast<UChar>((v >= gs && v <= ge) ? COST_INSIDE : COST_OUTSIDE);

    nPart--;
    gs = ge + 1;
    remF -= aFreq;
  }
}

/* Hides v from the optimiser, which then keeps a sum apart from the
 * others instead of joining all into one chain of adds. */
inline void keepApart(UInt64 &v) {
#if defined(__GNUC__) || defined(__clang__)
  __asm__("" : "+r"(v));
#else
  (void)v;
#endif
}

/* The cheapest of nGroups tables by cost(t), the lowest number among
 * equals, as cost * 8 + table: the least of those, taken without branches. */
template <class Cost>
inline Int32 cheapest(Int32 nGroups, Cost cost) {
  Int32 best = cost(0) << 3;
  for (Int32 t = 1; t < nGroups; t++) best = std::min(best, (cost(t) << 3) | t);
  return best;
}

/* One pass of selection: chooses a table per group with the current lengths,
 * counts each table's symbols, then rebuilds every table's lengths from its
 * counts.  The first pass counts every group; a later one keeps the counts
 * and moves only the symbols of the groups whose table changed (most settle
 * after a pass or two), which gives the same counts.  Returns the number of
 * selectors. */
Int32 refinementPass(EState *s, Int32 nGroups, Int32 alphaSize, Int32 pass) {
  const UInt16 *mtfv = s->mtfv;
  Int32 fave[MAX_TABLES];

  const bool countAll = (pass == 1);
  Int32 oddFreq[MAX_TABLES][MAX_ALPHA];
  for (Int32 t = 0; t < nGroups; t++) {
    fave[t] = 0;
    if (countAll)
      for (Int32 v = 0; v < alphaSize; v++) s->rfreq[t][v] = oddFreq[t][v] = 0;
  }

  const bool sixTables = (nGroups == 6);
  UInt64 *const lenPack = s->len_pack;
  if (sixTables)
    for (Int32 v = 0; v < alphaSize; v++) {
      UInt64 p = 0;
      for (Int32 t = 0; t < 6; t++) p |= static_cast<UInt64>(s->len[t][v]) << (COST_FIELD_BITS * t);
      lenPack[v] = p;
    }

  Int32 nSelectors = 0;
  Int32 totc = 0;
  Int32 gs = 0;
  while (gs < s->nMTF) {
    Int32 ge = gs + GROUP_SPAN - 1;
    if (ge >= s->nMTF) ge = s->nMTF - 1;
    const bool fullGroup = (ge - gs + 1 == GROUP_SPAN);

    Int32 best;
    if (sixTables && fullGroup) {
      /* Two sums side by side, so that the adds do not all wait on one
       * another (the compiler would make them one chain again). */
      const UInt16 *g = mtfv + gs;
      UInt64 sumA = 0, sumB = 0;
      static_assert(GROUP_SPAN % 2 == 0, "a group is whole pairs");
#pragma GCC unroll 25
      for (Int32 k = 0; k < GROUP_SPAN; k += 2) {
        sumA += lenPack[g[k]];
        sumB += lenPack[g[k + 1]];
        keepApart(sumB);
      }
      const UInt64 sum = sumA + sumB;
      best = cheapest(6, [sum](Int32 t) {
        return static_cast<Int32>((sum >> (COST_FIELD_BITS * t)) & COST_FIELD_MASK);
      });
    } else {
      UInt16 cost[MAX_TABLES] = {};
      for (Int32 i = gs; i <= ge; i++) {
        const UInt16 icv = mtfv[i];
        for (Int32 t = 0; t < nGroups; t++) cost[t] = static_cast<UInt16>(cost[t] + s->len[t][icv]);
      }
      best = cheapest(nGroups, [&cost](Int32 t) { return static_cast<Int32>(cost[t]); });
    }
    const Int32 bc = best >> 3;
    const Int32 bt = best & 7;
    totc += bc;
    fave[bt]++;
    const Int32 before = s->selector[nSelectors];
    s->selector[nSelectors] = static_cast<UChar>(bt);
    nSelectors++;

    Int32 *rf = s->rfreq[bt];
    if (!countAll) {
      if (before != bt) {
        Int32 *rfBefore = s->rfreq[before];
        const auto move = [rfBefore, rf](UInt16 v) {
          rfBefore[v]--;
          rf[v]++;
        };
        if (fullGroup) {
          const UInt16 *g = mtfv + gs;
#pragma GCC unroll 50
          for (Int32 k = 0; k < GROUP_SPAN; k++) move(g[k]);
        } else {
          for (Int32 i = gs; i <= ge; i++) move(mtfv[i]);
        }
      }
    } else if (fullGroup) {
      /* A group repeats a few symbols many times; counting the odd places
       * apart halves the chains of increments of one counter. */
      Int32 *rfOdd = oddFreq[bt];
      const UInt16 *g = mtfv + gs;
#pragma GCC unroll 25
      for (Int32 k = 0; k < GROUP_SPAN; k += 2) {
        rf[g[k]]++;
        rfOdd[g[k + 1]]++;
      }
    } else {
      for (Int32 i = gs; i <= ge; i++) rf[mtfv[i]]++;
    }

    gs = ge + 1;
  }

  if (s->verbosity >= 3) {
    VPrintf("      pass %d: size is %d, grp uses are ", pass, totc / 8);
    for (Int32 t = 0; t < nGroups; t++) VPrintf("%d ", fave[t]);
    VPrintf("\n");
  }

  if (countAll)
    for (Int32 t = 0; t < nGroups; t++)
      for (Int32 v = 0; v < alphaSize; v++) s->rfreq[t][v] += oddFreq[t][v];
  vo_makeCodeLengthsOfTables(s->len, s->rfreq, nGroups, alphaSize, ENC_MAX_CODE_LEN);

  return nSelectors;
}

void sendMTFValues(EState *s) {
  const Int32 alphaSize = s->nInUse + 2;

  if (s->verbosity >= 3)
    VPrintf("      %d in block, %d after MTF & 1-2 coding, %d+2 syms in use\n", s->nblock, s->nMTF,
            s->nInUse);

  for (Int32 t = 0; t < MAX_TABLES; t++)
    for (Int32 v = 0; v < alphaSize; v++) s->len[t][v] = static_cast<UChar>(COST_OUTSIDE);

  vo_assert(s->nMTF > 0, 3001);
  const Int32 nGroups = tableCount(s->nMTF);

  initialPartition(s, nGroups, alphaSize);

  Int32 nSelectors = 0;
  for (Int32 pass = 1; pass <= REFINE_PASSES; pass++)
    nSelectors = refinementPass(s, nGroups, alphaSize, pass);

  vo_assert(nGroups < 8, 3002);
  vo_assert(nSelectors < 32768 && nSelectors <= MAX_SELECTORS, 3003);

  /* Selectors, move-to-front coded over the table numbers.  The list is
   * the bytes of one word, place j in byte j and the places past the tables
   * never matching; a selector's place is the first zero byte of the list
   * xor the selector, found and moved without a branch. */
  {
    constexpr UInt64 LOW_BITS = 0x0101010101010101ull;
    constexpr UInt64 HIGH_BITS = 0x8080808080808080ull;
    UInt64 list = ~UInt64{0};
    for (Int32 t = nGroups - 1; t >= 0; t--) list = (list << 8) | static_cast<UInt64>(t);
    for (Int32 i = 0; i < nSelectors; i++) {
      const UInt64 sel = s->selector[i];
      const UInt64 x = list ^ (sel * LOW_BITS);
      const Int32 j = __builtin_ctzll((x - LOW_BITS) & ~x & HIGH_BITS) >> 3;
      const UInt64 upToJ = (UInt64{2} << (8 * j + 7)) - 1; /* bytes 0 to j */
      list = (list & ~upToJ) | ((list << 8) & upToJ) | sel;
      s->selectorMtf[i] = static_cast<UChar>(j);
    }
  }

  /* Canonical codes from the final lengths. */
  for (Int32 t = 0; t < nGroups; t++) {
    Int32 minLen = 32;
    Int32 maxLen = 0;
    for (Int32 v = 0; v < alphaSize; v++) {
      if (s->len[t][v] > maxLen) maxLen = s->len[t][v];
      if (s->len[t][v] < minLen) minLen = s->len[t][v];
    }
    vo_assert(!(maxLen > ENC_MAX_CODE_LEN), 3004);
    vo_assert(!(minLen < 1), 3005);
    VO2_hbAssignCodes(&s->code[t][0], &s->len[t][0], minLen, maxLen, alphaSize);
  }

  /* Used-byte map: one bit per range of 16 values, then 16 bits per range
   * in use. */
  {
    Bool inUse16[16];
    for (Int32 i = 0; i < 16; i++) {
      inUse16[i] = False;
      for (Int32 j = 0; j < 16; j++)
        if (s->inUse[i * 16 + j]) inUse16[i] = True;
    }

    const Int32 nBytes = s->numZ;
    for (Int32 i = 0; i < 16; i++) bsW(s, 1, inUse16[i] ? 1 : 0);
    for (Int32 i = 0; i < 16; i++) {
      if (!inUse16[i]) continue;
      for (Int32 j = 0; j < 16; j++) bsW(s, 1, s->inUse[i * 16 + j] ? 1 : 0);
    }
    if (s->verbosity >= 3) VPrintf("      bytes: mapping %d, ", s->numZ - nBytes);
  }

  /* Table count, selector count and the unary selectors. */
  {
    const Int32 nBytes = s->numZ;
    bsW(s, 3, static_cast<UInt32>(nGroups));
    bsW(s, 15, static_cast<UInt32>(nSelectors));
    LocalBits bits(s);
    for (Int32 i = 0; i < nSelectors; i++) {
      /* j ones and a zero */
      const Int32 j = s->selectorMtf[i];
      bits.put(j + 1, ((UInt64{1} << j) - 1) << 1, 1);
    }
    bits.store(s);
    if (s->verbosity >= 3) VPrintf("selectors %d, ", s->numZ - nBytes);
  }

  /* Code lengths as deltas from the previous symbol's length. */
  {
    const Int32 nBytes = s->numZ;
    /* A step of +1 is 10, of -1 is 11, and a zero ends the steps of one
     * symbol: at most 16 steps and the zero in one write. */
    static_assert(2 * (ENC_MAX_CODE_LEN - 1) + 1 <= LocalBits::MAX_PUT, "a symbol's steps fit a write");
    constexpr UInt64 STEPS_UP = 0xaaaaaaaaaaaaaaaaull;
    constexpr UInt64 STEPS_DOWN = ~UInt64{0};
    LocalBits bits(s);
    for (Int32 t = 0; t < nGroups; t++) {
      Int32 curr = s->len[t][0];
      bits.put(5, static_cast<UInt32>(curr), 5);
      for (Int32 i = 0; i < alphaSize; i++) {
        const Int32 next = s->len[t][i];
        const Int32 steps = next > curr ? next - curr : curr - next;
        const UInt64 pattern = next > curr ? STEPS_UP : STEPS_DOWN;
        const UInt64 stepBits = steps == 0 ? 0 : pattern >> (64 - 2 * steps);
        bits.put(2 * steps + 1, stepBits << 1, 1);
        curr = next;
      }
    }
    bits.store(s);
    if (s->verbosity >= 3) VPrintf("code lengths %d, ", s->numZ - nBytes);
  }

  /* The symbols, each group with its chosen table. */
  {
    const Int32 nBytes = s->numZ;
    const UInt16 *mtfv = s->mtfv;
    const Int32 nMTF = s->nMTF;
    /* Each table's codes and lengths in one entry: code << 5 | length. */
    UInt32 codeLen[MAX_TABLES][MAX_ALPHA];
    for (Int32 t = 0; t < nGroups; t++)
      for (Int32 v = 0; v < alphaSize; v++)
        codeLen[t][v] = (static_cast<UInt32>(s->code[t][v]) << 5) | s->len[t][v];
    LocalBits bits(s);
    Int32 selCtr = 0;
    Int32 gs = 0;
    while (gs < nMTF) {
      Int32 ge = gs + GROUP_SPAN - 1;
      if (ge >= nMTF) ge = nMTF - 1;
      const Int32 sel = s->selector[selCtr];
      vo_assert(sel < nGroups, 3006);
      const UInt32 *sCode = codeLen[sel];

      if (ge - gs + 1 == GROUP_SPAN) {
        /* Three codes to a write: at most 3 x 17 bits. */
        static_assert(3 * ENC_MAX_CODE_LEN <= LocalBits::MAX_PUT, "three codes fit a write");
        static_assert(GROUP_SPAN % 3 == 2, "a group is threes and a pair");
        const UInt16 *g = mtfv + gs;
#pragma GCC unroll 16
        for (Int32 k = 0; k + 3 <= GROUP_SPAN; k += 3) {
          const UInt32 e1 = sCode[g[k]], e2 = sCode[g[k + 1]], e3 = sCode[g[k + 2]];
          const Int32 n2 = static_cast<Int32>(e2 & 31), n3 = static_cast<Int32>(e3 & 31);
          const UInt64 v = (((static_cast<UInt64>(e1 >> 5) << n2) | (e2 >> 5)) << n3) | (e3 >> 5);
          bits.put(static_cast<Int32>(e1 & 31) + n2 + n3, v, n3);
        }
        const UInt32 e1 = sCode[g[GROUP_SPAN - 2]], e2 = sCode[g[GROUP_SPAN - 1]];
        const Int32 n2 = static_cast<Int32>(e2 & 31);
        bits.put(static_cast<Int32>(e1 & 31) + n2, (static_cast<UInt64>(e1 >> 5) << n2) | (e2 >> 5), n2);
      } else {
        for (Int32 i = gs; i <= ge; i++) {
          const UInt32 e = sCode[mtfv[i]];
          bits.put(static_cast<Int32>(e & 31), e >> 5, static_cast<Int32>(e & 31));
        }
      }

      gs = ge + 1;
      selCtr++;
    }
    bits.store(s);
    vo_assert(selCtr == nSelectors, 3007);
    if (s->verbosity >= 3) VPrintf("codes %d\n", s->numZ - nBytes);
  }
}

}  // namespace

bool vo_mtfAvoidAvx2 = false;

/* ---------------------------------------------------------------------------
 * Block framing
 * ------------------------------------------------------------------------- */

extern "C" {

void VO2_bsInitWrite(EState *s) {
  s->bsLive = 0;
  s->bsBuff = 0;
}

void VO2_compressBlock(EState *s, Bool is_last_block) {
  if (s->nblock > 0) {
    crc_final(s->blockCRC);
    s->combinedCRC = crc_combine(s->combinedCRC, s->blockCRC);
    if (s->verbosity >= 2)
      VPrintf("    block %d: crc = 0x%08x, combined CRC = 0x%08x, size = %d\n", s->blockNo,
              s->blockCRC, s->combinedCRC, s->nblock);
    vo_blockSortLastColumn(s);
  }

  s->zbits = reinterpret_cast<UChar *>(s->arr2) + s->nblock;

  if (s->blockNo == 1) {
    VO2_bsInitWrite(s);
    bsPutUChar(s, VO_HDR_V);
    bsPutUChar(s, VO_HDR_O);
    bsPutUChar(s, VO_HDR_h);
    bsPutUChar(s, static_cast<UChar>(VO_HDR_0 + s->blockSize100k));
  }

  if (s->nblock > 0) {
    putMagic(s, BLOCK_MAGIC_BYTES);
    bsPutUInt32(s, s->blockCRC);
    bsW(s, 1, 0); /* never randomised */
    bsW(s, 24, static_cast<UInt32>(s->origPtr));
    generateMTFValues(s);
    sendMTFValues(s);
  }

  if (is_last_block) {
    putMagic(s, EOS_MAGIC_BYTES);
    bsPutUInt32(s, s->combinedCRC);
    if (s->verbosity >= 2) VPrintf("    final combined CRC = 0x%08x\n   ", s->combinedCRC);
    bsFinishWrite(s);
  }
}

}  // extern "C"

LoneBits vo_encode_lone_block(EState *s, const LoneBlock &b) {
  s->nblock = b.nblock;
  if (s->inUse != b.inUse) std::memcpy(s->inUse, b.inUse, sizeof(s->inUse));
  s->blockCRC = b.crcReg;
  s->combinedCRC = b.combinedPrev;
  s->blockNo = b.blockNo;
  s->numZ = 0;
  s->state_out_pos = 0;
  VO2_bsInitWrite(s);
  s->bsLive = b.lead;
  VO2_compressBlock(s, False);
  /* Block 1 starts the bit writer anew for the stream header. */
  return LoneBits{s->zbits, b.blockNo == 1 ? 0 : b.lead, s->numZ, s->bsBuff, s->bsLive, s->blockCRC};
}
