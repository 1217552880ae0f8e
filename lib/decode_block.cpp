/*
 * decode_block.cpp - the block decoder.
 *
 * VO2_decompress turns compressed bits into a prepared block: it reads the
 * stream header once, then per block the header, the byte-usage map, the
 * coding tables and selectors, and the Huffman-coded symbols, undoes the
 * zero-run and move-to-front coding, and lays out the links of the inverse
 * block sort for the output stage in decompress_stream.cpp.  After the last block it reads
 * the trailer.
 *
 * Resumption.  The caller may hand over the input in pieces of any size, down
 * to one byte per call.  The decoder is therefore a state machine: DState's
 * state number names the field being fetched, and every working variable that
 * lives across a fetch is kept in the record's saved DecoderWork.  A call
 * loads it into a local, runs until the input runs out, a block is ready,
 * the stream ends or a check fails, and stores it back.  A fetch
 * that finds too few bits consumes none; it only moves whole input bytes into
 * the bit buffer, so the next call repeats the same fetch from its start.  The
 * bit buffer and the input cursor are kept in locals as well (BitIn), which
 * lets the compiler hold the hot values in registers instead of reloading
 * them after every byte stored through the record's arrays.
 *
 * Hostile input.  Every field that steers a later memory access is checked
 * before use, with the one FAIL_IF helper, so the checks read alike:
 *   - counts that index arrays (table count, code lengths, selectors, symbol
 *     indices) are bounded by the array sizes;
 *   - every byte stored into the block is counted against 100000 x level,
 *     the size the arrays were allocated with at the stream header;
 *   - the decoded perm index is checked against the block's alphabet, so a
 *     symbol is always one the tables define;
 *   - a stated selector count above the arrays' capacity is read through but
 *     only the first MAX_SELECTORS selectors are kept; a block that would need
 *     a later one fails.
 * Since the links built for the inverse sort are a permutation of the block
 * positions, the output stage's walk cannot leave the block either; it checks
 * its position all the same.
 *
 * Move-to-front list.  The list holds the block's byte values themselves (not
 * their indices into the byte map), so a taken entry is the output byte.  A
 * move from position p shifts the p entries before it up one place with
 * 16-byte vector moves (mtf_take).
 */
#include "bits.h"
#include "crc32.h"
#include "decoder.h"
#include "huffman.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

/* Returns the status code from the decoder when a check on the input fails. */
#define FAIL_IF(cond, code) \
  do {                      \
    if (cond) return (code); \
  } while (0)

/* Fetches n bits into var, or leaves the decoder (resumable) when the input
 * has run out. */
#define GET_BITS(n, var)                   \
  do {                                     \
    if (!in.fetch((n), (var))) return VO_OK; \
  } while (0)

constexpr Int32 ZRUN_DIGIT_LIMIT = 1 << 21; /* weight of a 22nd zero-run digit */

/* The bit buffer and the input cursor, held in locals during a call. */
struct BitIn {
  UInt32 buff;
  Int32 live;
  const UChar *next;
  UInt32 avail;
  UInt32 total_lo;
  UInt32 total_hi;

  /* Takes n bits (1 to 20), most significant first, into v.  Returns false,
   * consuming no bits, when the input runs out first. */
  inline bool fetch(Int32 n, Int32 &v) {
    while (live < n) {
      if (avail == 0) return false;
      buff = (buff << 8) | *next;
      live += 8;
      next++;
      avail--;
      add64(total_lo, total_hi, 1);
    }
    v = static_cast<Int32>((buff >> (live - n)) & ((1u << n) - 1));
    live -= n;
    return true;
  }
};

BitIn load_bits(const DState *s) {
  const vo_stream *strm = s->strm;
  return BitIn{s->bsBuff,
               s->bsLive,
               reinterpret_cast<const UChar *>(strm->next_in),
               strm->avail_in,
               strm->total_in_lo32,
               strm->total_in_hi32};
}

void store_bits(DState *s, const BitIn &in) {
  vo_stream *strm = s->strm;
  s->bsBuff = in.buff;
  s->bsLive = in.live;
  strm->next_in = const_cast<char *>(reinterpret_cast<const char *>(in.next));
  strm->avail_in = in.avail;
  strm->total_in_lo32 = in.total_lo;
  strm->total_in_hi32 = in.total_hi;
}

/* Allocates the block arrays for 100000 x level positions. */
Int32 allocate_block_arrays(DState *s) {
  vo_stream *strm = s->strm;
  const Int32 n = BLOCK_UNIT * s->blockSize100k;
  if (s->smallDecompress) {
    s->ll16 = static_cast<UInt16 *>(
        strm->voalloc(strm->opaque, n * static_cast<Int32>(sizeof(UInt16)), 1));
    s->ll4 = static_cast<UChar *>(strm->voalloc(strm->opaque, (n + 1) / 2, 1));
    s->smallChecks = static_cast<SmallCheck *>(strm->voalloc(
        strm->opaque, vo_small_checks_size(n) * static_cast<Int32>(sizeof(SmallCheck)), 1));
    s->smallWindow = static_cast<UChar *>(strm->voalloc(strm->opaque, vo_small_window_size(n), 1));
    if (s->ll16 == nullptr || s->ll4 == nullptr || s->smallChecks == nullptr || s->smallWindow == nullptr)
      return VO_MEM_ERROR;
    /* Nibbles are set one at a time, keeping their neighbour: start defined. */
    std::memset(s->ll4, 0, static_cast<size_t>((n + 1) / 2));
  } else {
    s->tt = static_cast<UInt32 *>(
        strm->voalloc(strm->opaque, n * static_cast<Int32>(sizeof(UInt32)), 1));
    if (s->tt == nullptr) return VO_MEM_ERROR;
    /* The lanes of the chain walk write into this pool. */
    s->chainPool = static_cast<UChar *>(strm->voalloc(strm->opaque, vo_chain_pool_size(n), 1));
    if (s->chainPool == nullptr) return VO_MEM_ERROR;
  }
  return VO_OK;
}

void makeMaps_d(DState *s) {
  s->nInUse = 0;
  for (Int32 b = 0; b < 256; b++) {
    if (s->inUse[b]) {
      s->seqToUnseq[s->nInUse] = static_cast<UChar>(b);
      s->nInUse++;
    }
  }
}

/* Undoes the move-to-front coding of the selectors. */
void undo_selector_mtf(DState *s, Int32 nGroups, Int32 nSelectors) {
  UChar pos[MAX_TABLES];
  for (Int32 v = 0; v < nGroups; v++) pos[v] = static_cast<UChar>(v);
  for (Int32 i = 0; i < nSelectors; i++) {
    Int32 v = s->selectorMtf[i];
    const UChar tmp = pos[v];
    while (v > 0) {
      pos[v] = pos[v - 1];
      v--;
    }
    pos[0] = tmp;
    s->selector[i] = tmp;
  }
}

void make_decode_tables(DState *s, Int32 nGroups, Int32 alphaSize) {
  for (Int32 t = 0; t < nGroups; t++) {
    Int32 minLen = 32;
    Int32 maxLen = 0;
    for (Int32 i = 0; i < alphaSize; i++) {
      if (s->len[t][i] > maxLen) maxLen = s->len[t][i];
      if (s->len[t][i] < minLen) minLen = s->len[t][i];
    }
    VO2_hbCreateDecodeTables(&s->limit[t][0], &s->base[t][0], &s->perm[t][0], &s->len[t][0],
                             minLen, maxLen, alphaSize);
    s->minLens[t] = minLen;
  }
  s->fastLookupReady = False;
}

/* The move-to-front list at a block's start: the block's bytes in order.
 * Entries from nInUse on are never taken (a symbol's list position is below
 * nInUse), only moved. */
void reset_mtf_list(DState *s) {
  std::memset(s->mtfList, 0, sizeof s->mtfList);
  std::memcpy(s->mtfList, s->seqToUnseq, static_cast<size_t>(s->nInUse));
}

/* Takes the byte at position p (1 to 255) out of the move-to-front list l,
 * puts it at the front and returns it.  The entries before p move up one
 * place: as one 16-byte vector with the moved lanes chosen by a compare when
 * p is below 16, otherwise 16 bytes at a time from the top down, each block
 * loaded before the store below it can reach it, and the first 16 bytes last
 * from the value loaded at the start.  l has 16 bytes of room beyond the 256. */
inline UChar mtf_take(UChar *l, Int32 p) {
  const UChar u = l[p];
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(l));
  const __m128i up = _mm_or_si128(_mm_slli_si128(v, 1), _mm_cvtsi32_si128(u));
  __m128i r;
  if (p < 16) {
    const __m128i lane = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i moved = _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(p + 1)), lane);
    r = _mm_or_si128(_mm_and_si128(moved, up), _mm_andnot_si128(moved, v));
  } else {
    for (Int32 a = p - 16; a >= 0; a -= 16)
      _mm_storeu_si128(reinterpret_cast<__m128i *>(l + a + 1),
                       _mm_loadu_si128(reinterpret_cast<const __m128i *>(l + a)));
    r = up;
  }
  _mm_storeu_si128(reinterpret_cast<__m128i *>(l), r);
#else
  std::memmove(l + 1, l, static_cast<size_t>(p));
  l[0] = u;
#endif
  return u;
}

/* Counts the next symbol against its group, switching to the next selector's
 * table every GROUP_SPAN symbols.  False when the selectors are used up. */
inline bool start_symbol(DState *s, DecoderWork &w) {
  if (w.groupPos == 0) {
    w.groupNo++;
    if (w.groupNo >= w.nSelectors) return false;
    w.groupPos = GROUP_SPAN;
    w.gSel = s->selector[w.groupNo];
    w.gMinlen = s->minLens[w.gSel];
    w.gLimit = &s->limit[w.gSel][0];
    w.gBase = &s->base[w.gSel][0];
    w.gPerm = &s->perm[w.gSel][0];
  }
  w.groupPos--;
  w.zn = w.gMinlen;
  return true;
}

/* Stores count copies of byte b at the block's end. */
inline void store_bytes(DState *s, Int32 at, UChar b, Int32 count) {
  if (s->smallDecompress) {
    UInt16 *ll16 = s->ll16 + at;
    for (Int32 k = 0; k < count; k++) ll16[k] = b;
  } else {
    UInt32 *tt = s->tt + at;
    for (Int32 k = 0; k < count; k++) tt[k] = b;
  }
}

/* ---------------------------------------------------------------------------
 * The fast symbol path.
 *
 * Most of a block's symbols are decoded here instead of by the state machine
 * below, which stays the one definition of the format: the fast path runs
 * only between two symbols, takes a symbol only when it can finish that whole
 * step, and hands back exactly the record, working variables, bit buffer and
 * input position the state machine would have reached after the same
 * symbols.  Everything else - the last bytes of the input, a code the tables
 * do not define, the end-of-block symbol, any step that fails a check, the
 * selectors running out - is left to the state machine, which then decides
 * at the same bit and with the same outcome as it always does.
 *
 * Bits come from a 64-bit buffer, left-aligned, refilled by one unaligned
 * 8-byte load whenever a symbol starts (at least 56 bits are then present,
 * more than a 20-bit code needs); the path runs only while those 8 bytes lie
 * inside the caller's input.  The state machine moves a byte into its own
 * buffer only when a fetch needs it, so on the way out the path gives back
 * the bytes it loaded ahead: the position is a bit count, from which the
 * state machine's input position and buffer follow.
 *
 * Per coding table a lookup on the next FAST_LOOKUP_BITS bits gives the
 * symbol and its length at once.  The lookup is built by running the state
 * machine's own code walk (limit, base, perm) on every bit pattern, so it
 * agrees with it for any table, complete or not; codes longer than the
 * lookup continue that walk on the buffered bits.
 * ------------------------------------------------------------------------- */

constexpr Int32 FAST_MIN_INPUT = 16; /* input bytes that make the path worth entering */

/* Lookup entries: the symbol in bits 0 to 8, the code length from bit 11.
 * LOOKUP_LONG: the code is longer; the walk continues at the length given.
 * LOOKUP_STOP: the walk fails within the lookup's bits. */
constexpr UInt16 LOOKUP_LONG = 0x200;
constexpr UInt16 LOOKUP_STOP = 0x400;
constexpr Int32 LOOKUP_LEN_SHIFT = 11;
static_assert(DEC_MAX_CODE_LEN < (1 << (16 - LOOKUP_LEN_SHIFT)) && MAX_ALPHA <= 0x200,
              "lookup entry fields");

void build_fast_lookups(DState *s, Int32 nGroups, Int32 alphaSize) {
  constexpr Int32 K = FAST_LOOKUP_BITS;
  for (Int32 t = 0; t < nGroups; t++) {
    const Int32 *limit = s->limit[t];
    const Int32 *base = s->base[t];
    const Int32 *perm = s->perm[t];
    const Int32 minLen = s->minLens[t];
    UInt16 *lookup = s->fastLookup[t];
    for (Int32 v = 0; v < (1 << K); v++) {
      Int32 zn = minLen;
      Int32 zvec = 0;
      while (zn <= K) {
        zvec = v >> (K - zn);
        if (zvec <= limit[zn]) break;
        zn++;
      }
      if (zn > K) {
        lookup[v] = static_cast<UInt16>(LOOKUP_LONG | (zn << LOOKUP_LEN_SHIFT));
        continue;
      }
      const Int32 idx = zvec - base[zn];
      lookup[v] = (idx < 0 || idx >= alphaSize)
                      ? LOOKUP_STOP
                      : static_cast<UInt16>(perm[idx] | (zn << LOOKUP_LEN_SHIFT));
    }
  }
}

/* Stores count copies of byte b into the entries of block from position at
 * on, where the block has room for end entries: 16 bytes at a time, the last
 * store running past the count into entries that later ones overwrite,
 * while that stays inside the room. */
template <typename Entry>
inline void store_run(Entry *block, Int32 at, Int32 count, Int32 end, UChar b) {
  constexpr Int32 PER_STORE = 16 / static_cast<Int32>(sizeof(Entry));
  Entry *d = block + at;
#if defined(__SSE2__)
  if (count <= end - at - PER_STORE) {
    const __m128i v = sizeof(Entry) == 2 ? _mm_set1_epi16(static_cast<short>(b)) : _mm_set1_epi32(b);
    for (Int32 k = 0; k < count; k += PER_STORE) _mm_storeu_si128(reinterpret_cast<__m128i *>(d + k), v);
    return;
  }
#endif
  std::fill(d, d + count, static_cast<Entry>(b));
}

/* Decodes symbols from a symbol state (DS_SYM_FIRST, DS_SYM_RUN or
 * DS_SYM_NEXT, the symbol's group already counted) for as long as it can
 * finish them, and leaves the state machine at the next such point. */
template <bool small>
void fast_symbols(DState *s, DecoderWork &work, BitIn &in) {
  if (!s->fastLookupReady) {
    build_fast_lookups(s, work.nGroups, work.alphaSize);
    s->fastLookupReady = True;
  }

  const UChar *const start = in.next;
  const UChar *p = start;
  const UChar *const lastLoad = start + (in.avail - 8);
  UInt64 bits = in.live == 0 ? 0 : static_cast<UInt64>(in.buff & ((1u << in.live) - 1)) << (64 - in.live);
  Int32 count = in.live;

  /* Locals that nothing else can reach, so that the compiler keeps them in
   * registers across the stores into the block: the working variables. */
  DecoderWork w = work;
  bool inRun = s->state == DS_SYM_RUN;
  bool taken = false;
  const UInt16 *lookup = s->fastLookup[w.gSel];
  UChar *const mtf = s->mtfList;
  Int32 *const unzftab = s->unzftab;

  while (p <= lastLoad) {
    bits |= be64(p) >> count;
    p += (63 - count) >> 3;
    count |= 56;

    const UInt16 e = lookup[bits >> (64 - FAST_LOOKUP_BITS)];
    Int32 len;
    Int32 sym;
    if ((e & (LOOKUP_LONG | LOOKUP_STOP)) == 0) {
      len = e >> LOOKUP_LEN_SHIFT;
      sym = e & 0x1ff;
    } else {
      if (e & LOOKUP_STOP) break;
      len = e >> LOOKUP_LEN_SHIFT;
      Int32 zvec;
      for (;;) {
        if (len > DEC_MAX_CODE_LEN) break;
        zvec = static_cast<Int32>(bits >> (64 - len));
        if (zvec <= w.gLimit[len]) break;
        len++;
      }
      if (len > DEC_MAX_CODE_LEN) break;
      const Int32 idx = zvec - w.gBase[len];
      if (idx < 0 || idx >= w.alphaSize) break;
      sym = w.gPerm[idx];
    }

    /* The step must finish: the next symbol needs a selector if this one
     * ends its group, and the checks of the symbol itself. */
    const bool groupEnds = w.groupPos == 0;
    if (groupEnds && w.groupNo + 1 >= w.nSelectors) break;
    if (sym <= SYM_RUN_B) {
      const Int32 N = inRun ? w.N : 1;
      if (N >= ZRUN_DIGIT_LIMIT) break;
      w.es = (inRun ? w.es : -1) + (sym + 1) * N;
      w.N = 2 * N;
      inRun = true;
    } else {
      if (sym == w.EOB) break;
      if (inRun) {
        if (w.es + 1 > w.nblockMAX - w.nblock || w.es + 1 + w.nblock >= w.nblockMAX) break;
        w.es++;
        const UChar b = mtf[0];
        unzftab[b] += w.es;
        if (small)
          store_run(s->ll16, w.nblock, w.es, w.nblockMAX, b);
        else
          store_run(s->tt, w.nblock, w.es, w.nblockMAX, b);
        w.nblock += w.es;
        inRun = false;
      } else if (w.nblock >= w.nblockMAX) {
        break;
      }
      const UChar b = mtf_take(mtf, sym - 1);
      unzftab[b]++;
      if (small)
        s->ll16[w.nblock] = b;
      else
        s->tt[w.nblock] = b;
      w.nblock++;
    }

    /* The symbol is taken: its bits, the variables the state machine would
     * leave, and the next symbol's group. */
    taken = true;
    w.zvec = static_cast<Int32>(bits >> (64 - len));
    if (len > w.gMinlen) w.zj = w.zvec & 1;
    bits <<= len;
    count -= len;
    w.nextSym = sym;
    if (groupEnds) {
      start_symbol(s, w);
      lookup = s->fastLookup[w.gSel];
    } else {
      w.groupPos--;
    }
  }
  w.zn = w.gMinlen;
  work = w;
  if (taken) s->state = inRun ? DS_SYM_RUN : DS_SYM_NEXT;

  /* Back to the state machine's position: it has taken the bytes that hold
   * the bits consumed beyond those its buffer had. */
  const Int32 consumed = in.live + 8 * static_cast<Int32>(p - start) - count;
  const Int32 beyond = consumed - in.live;
  const Int32 bytes = beyond <= 0 ? 0 : (beyond + 7) / 8;
  for (Int32 k = bytes > 4 ? bytes - 4 : 0; k < bytes; k++) in.buff = (in.buff << 8) | start[k];
  in.live += 8 * bytes - consumed;
  in.next = start + bytes;
  in.avail -= static_cast<UInt32>(bytes);
  add64(in.total_lo, in.total_hi, static_cast<UInt64>(bytes));
}

/* The small layout's links are made by four interleaved walks over the
 * quarters of the block, of q positions each, each walk with its own free
 * entries of every byte's range, because equal bytes in a row would
 * otherwise chain every step on the store of the step before.  These are
 * the walks' first free entries: cftab[b] on, after the counts of the
 * quarters before, byteOf(x) being the byte of position x. */
constexpr Int32 WAYS = 4;
template <typename ByteOf>
void first_free_entries(Int32 (&next)[WAYS][256], Int32 q, const Int32 *cftab, ByteOf byteOf) {
  std::memset(next, 0, sizeof next);
  for (Int32 i = 0; i < q; i++)
    for (Int32 k = 0; k < WAYS - 1; k++) next[k + 1][byteOf(k * q + i)]++;
  for (Int32 b = 0; b < 256; b++) {
    next[0][b] = cftab[b];
    for (Int32 k = 1; k < WAYS; k++) next[k][b] += next[k - 1][b];
  }
}

/* The links of the fast layout: the position of every byte b, taken in
 * block order, goes into the next free entry of b's range (cftab[b] on).
 * Done as two interleaved walks, because equal bytes in a row would
 * otherwise chain every step on the store of the step before: one forwards
 * from the block's start filling the ranges from their bottom, one
 * backwards from its end filling them from their top, meeting in the middle
 * without a pass that counts the bytes of either half. */
void link_fast_layout(UInt32 *tt, Int32 nblock, const Int32 *cftab) {
  Int32 up[256];
  Int32 down[256];
  std::memcpy(up, cftab, sizeof up);
  std::memcpy(down, cftab + 1, sizeof down);
  const Int32 mid = nblock / 2;
  for (Int32 i = 0; i < mid; i++) {
    const Int32 x = nblock - 1 - i;
    tt[up[tt[i] & 0xff]++] |= static_cast<UInt32>(i) << 8;
    tt[--down[tt[x] & 0xff]] |= static_cast<UInt32>(x) << 8;
  }
  if (nblock & 1) tt[up[tt[mid] & 0xff]] |= static_cast<UInt32>(mid) << 8;
}

/* The links of the small layout: position x, whose byte b is in ll16[x],
 * links to the next free entry of b's range (cftab[b] on), into which it
 * goes in the fast layout; the free entries end in next.  Each walk takes
 * two positions a step, which fill one byte of ll4. */
void link_small_layout(UInt16 *ll16, UChar *ll4, Int32 nblock, const Int32 *cftab, Int32 *next) {
  const Int32 q = nblock / (2 * WAYS) * 2;
  Int32 free[WAYS][256];
  first_free_entries(free, q, cftab, [ll16](Int32 x) { return ll16[x] & 0xff; });
  for (Int32 i = 0; i < q; i += 2) {
    for (Int32 k = 0; k < WAYS; k++) {
      const Int32 x = k * q + i;
      const UInt32 l0 = static_cast<UInt32>(free[k][ll16[x] & 0xff]++);
      const UInt32 l1 = static_cast<UInt32>(free[k][ll16[x + 1] & 0xff]++);
      ll16[x] = static_cast<UInt16>(l0);
      ll16[x + 1] = static_cast<UInt16>(l1);
      ll4[x >> 1] = static_cast<UChar>((l0 >> 16) | ((l1 >> 16) << 4));
    }
  }
  for (Int32 x = WAYS * q; x < nblock; x++)
    set_link(ll16, ll4, static_cast<UInt32>(x), static_cast<UInt32>(free[WAYS - 1][ll16[x] & 0xff]++));
  std::memcpy(next, free[WAYS - 1], 256 * sizeof(Int32));
}

/* The checks on a decoded block, then the links of the inverse sort in the
 * chosen layout and the first byte of the chain. */
Int32 finish_block(DState *s, const DecoderWork &w) {
  const Int32 nblock = w.nblock;

  FAIL_IF(s->origPtr < 0 || s->origPtr >= nblock, VO_DATA_ERROR);
  for (Int32 b = 0; b < 256; b++) FAIL_IF(s->unzftab[b] < 0 || s->unzftab[b] > nblock, VO_DATA_ERROR);

  s->cftab[0] = 0;
  for (Int32 b = 1; b <= 256; b++) s->cftab[b] = s->unzftab[b - 1];
  for (Int32 b = 1; b <= 256; b++) s->cftab[b] += s->cftab[b - 1];
  for (Int32 b = 0; b <= 256; b++) FAIL_IF(s->cftab[b] < 0 || s->cftab[b] > nblock, VO_DATA_ERROR);
  for (Int32 b = 1; b <= 256; b++) FAIL_IF(s->cftab[b - 1] > s->cftab[b], VO_DATA_ERROR);

  s->state_out_len = 0;
  s->state_out_ch = 0;
  crc_init(s->calculatedBlockCRC);
  s->chainWalked = False;
  s->state = DS_OUTPUT;
  if (s->verbosity >= 2) VPrintf("rt+rld");

  const UInt32 tPosLimit = static_cast<UInt32>(w.nblockMAX);
  if (s->smallDecompress) {
    s->cftabCopy[256] = s->cftab[256];
    link_small_layout(s->ll16, s->ll4, nblock, s->cftab, s->cftabCopy);

    s->smallWinLen = 0;
    s->smallIndexed = !s->blockRandomised && vo_index_small_chain(s, nblock);
    if (!s->smallIndexed) vo_reverse_small_cycle(s, nblock);

    Int32 b = 0;
    for (Int32 k = 0; k <= (w.nblockMAX - 1) >> SMALL_BYTE_SHIFT; k++) {
      while (b < 255 && s->cftab[b + 1] <= k << SMALL_BYTE_SHIFT) b++;
      s->smallByteAt[k] = static_cast<UChar>(b);
    }

    s->tPos = static_cast<UInt32>(s->origPtr);
    s->nblock_used = 0;
    FAIL_IF(s->tPos >= tPosLimit, VO_DATA_ERROR);
    s->k0 = small_byte_at(s->tPos, s->smallByteAt, s->cftab);
    s->tPos = GET_LL(s, s->tPos);
  } else {
    UInt32 *tt = s->tt;
    link_fast_layout(tt, nblock, s->cftab);

    s->tPos = tt[s->origPtr] >> 8;
    s->nblock_used = 0;
    FAIL_IF(s->tPos >= tPosLimit, VO_DATA_ERROR);
    s->chainWalked = !s->blockRandomised && vo_walk_chain(tt, nblock, s->tPos, s->chainPool);
    if (s->chainWalked) {
      s->k0 = reinterpret_cast<const UChar *>(tt)[0];
    } else {
      s->tPos = tt[s->tPos];
      s->k0 = static_cast<Int32>(s->tPos & 0xff);
      s->tPos >>= 8;
    }
  }
  s->nblock_used++;

  if (s->blockRandomised) {
    s->rNToGo = 0;
    s->rTPos = 0;
    s->k0 ^= static_cast<Int32>(rand_mask(s));
  }
  return VO_OK;
}

/* The state machine.  Each case is one fetch point: it fetches its bits,
 * acts on them and names the next fetch point in s->state. */
Int32 decode(DState *s, DecoderWork &w, BitIn &in) {
  Int32 uc;
  for (;;) {
    switch (s->state) {
      /* Stream header. */
      case DS_SIG_1:
        GET_BITS(8, uc);
        FAIL_IF(uc != VO_HDR_V, VO_DATA_ERROR_MAGIC);
        s->state = DS_SIG_2;
        break;
      case DS_SIG_2:
        GET_BITS(8, uc);
        FAIL_IF(uc != VO_HDR_O, VO_DATA_ERROR_MAGIC);
        s->state = DS_SIG_3;
        break;
      case DS_SIG_3:
        GET_BITS(8, uc);
        FAIL_IF(uc != VO_HDR_h, VO_DATA_ERROR_MAGIC);
        s->state = DS_SIG_LEVEL;
        break;
      case DS_SIG_LEVEL: {
        GET_BITS(8, uc);
        FAIL_IF(uc < VO_HDR_0 + MIN_LEVEL || uc > VO_HDR_0 + MAX_LEVEL, VO_DATA_ERROR_MAGIC);
        s->blockSize100k = uc - VO_HDR_0;
        const Int32 r = allocate_block_arrays(s);
        if (r != VO_OK) return r;
        s->state = DS_MARK_1;
        break;
      }

      /* Block header, or the trailer. */
      case DS_MARK_1:
        GET_BITS(8, uc);
        if (uc == EOS_MAGIC_BYTES[0]) {
          s->state = DS_EOS_MARK_2;
        } else {
          FAIL_IF(uc != BLOCK_MAGIC_BYTES[0], VO_DATA_ERROR);
          s->state = DS_BLOCK_MARK_2;
        }
        break;
      case DS_BLOCK_MARK_2:
      case DS_BLOCK_MARK_3:
      case DS_BLOCK_MARK_4:
      case DS_BLOCK_MARK_5:
      case DS_BLOCK_MARK_6:
        GET_BITS(8, uc);
        FAIL_IF(uc != BLOCK_MAGIC_BYTES[s->state - DS_MARK_1], VO_DATA_ERROR);
        if (s->state == DS_BLOCK_MARK_6) {
          s->currBlockNo++;
          if (s->verbosity >= 2) VPrintf("\n    [%d: huff+mtf ", s->currBlockNo);
          s->storedBlockCRC = 0;
        }
        s->state++;
        break;
      case DS_BLOCK_CRC_1:
      case DS_BLOCK_CRC_2:
      case DS_BLOCK_CRC_3:
      case DS_BLOCK_CRC_4:
        GET_BITS(8, uc);
        s->storedBlockCRC = (s->storedBlockCRC << 8) | static_cast<UInt32>(uc);
        s->state++;
        break;
      case DS_RAND_BIT:
        GET_BITS(1, uc);
        s->blockRandomised = static_cast<Bool>(uc);
        s->origPtr = 0;
        s->state = DS_ORIGIN_1;
        break;
      case DS_ORIGIN_1:
      case DS_ORIGIN_2:
      case DS_ORIGIN_3:
        GET_BITS(8, uc);
        s->origPtr = (s->origPtr << 8) | uc;
        if (s->state == DS_ORIGIN_3) {
          FAIL_IF(s->origPtr > 10 + BLOCK_UNIT * s->blockSize100k, VO_DATA_ERROR);
          w.i = 0;
        }
        s->state++;
        break;

      /* Byte-usage map. */
      case DS_MAP_GROUPS:
        while (w.i < 16) {
          GET_BITS(1, uc);
          s->inUse16[w.i] = static_cast<Bool>(uc);
          w.i++;
        }
        std::memset(s->inUse, 0, sizeof(s->inUse));
        w.i = 0;
        w.j = 0;
        s->state = DS_MAP_BYTES;
        break;
      case DS_MAP_BYTES:
        for (; w.i < 16; w.i++) {
          if (!s->inUse16[w.i]) continue;
          for (; w.j < 16; w.j++) {
            GET_BITS(1, uc);
            if (uc) s->inUse[w.i * 16 + w.j] = True;
          }
          w.j = 0;
        }
        makeMaps_d(s);
        FAIL_IF(s->nInUse == 0, VO_DATA_ERROR);
        w.alphaSize = s->nInUse + 2;
        s->state = DS_TABLE_COUNT;
        break;

      /* Coding tables and selectors. */
      case DS_TABLE_COUNT:
        GET_BITS(3, w.nGroups);
        FAIL_IF(w.nGroups < MIN_TABLES || w.nGroups > MAX_TABLES, VO_DATA_ERROR);
        s->state = DS_SELECTOR_COUNT;
        break;
      case DS_SELECTOR_COUNT:
        GET_BITS(15, w.nSelectors);
        FAIL_IF(w.nSelectors < 1, VO_DATA_ERROR);
        w.i = 0;
        w.j = 0;
        s->state = DS_SELECTOR_BIT;
        break;
      case DS_SELECTOR_BIT:
        for (; w.i < w.nSelectors; w.i++) {
          for (;;) {
            GET_BITS(1, uc);
            if (uc == 0) break;
            w.j++;
            FAIL_IF(w.j >= w.nGroups, VO_DATA_ERROR);
          }
          /* Selectors beyond the arrays are read and dropped. */
          if (w.i < MAX_SELECTORS) s->selectorMtf[w.i] = static_cast<UChar>(w.j);
          w.j = 0;
        }
        if (w.nSelectors > MAX_SELECTORS) w.nSelectors = MAX_SELECTORS;
        undo_selector_mtf(s, w.nGroups, w.nSelectors);
        w.t = 0;
        s->state = DS_LEN_START;
        break;

      /* Code lengths. */
      case DS_LEN_START:
        GET_BITS(5, w.curr);
        w.i = 0;
        s->state = DS_LEN_MORE;
        break;
      case DS_LEN_MORE:
        FAIL_IF(w.curr < 1 || w.curr > DEC_MAX_CODE_LEN, VO_DATA_ERROR);
        GET_BITS(1, uc);
        if (uc != 0) {
          s->state = DS_LEN_STEP;
          break;
        }
        s->len[w.t][w.i] = static_cast<UChar>(w.curr);
        w.i++;
        if (w.i < w.alphaSize) break;
        w.t++;
        if (w.t < w.nGroups) {
          s->state = DS_LEN_START;
          break;
        }

        /* All lengths read: build the tables, start the block's symbols. */
        make_decode_tables(s, w.nGroups, w.alphaSize);
        w.EOB = s->nInUse + 1;
        w.nblockMAX = BLOCK_UNIT * s->blockSize100k;
        w.groupNo = -1;
        w.groupPos = 0;
        std::memset(s->unzftab, 0, sizeof(s->unzftab));
        reset_mtf_list(s);
        w.nblock = 0;
        FAIL_IF(!start_symbol(s, w), VO_DATA_ERROR);
        s->state = DS_SYM_FIRST;
        break;
      case DS_LEN_STEP:
        GET_BITS(1, uc);
        w.curr += (uc == 0) ? 1 : -1;
        s->state = DS_LEN_MORE;
        break;

      /* Symbols.  The three pairs of states differ only in what follows the
       * symbol: the first one of a pair fetches the table's shortest code
       * length, the second one bit more. */
      case DS_SYM_FIRST:
      case DS_SYM_FIRST_BIT:
      case DS_SYM_RUN:
      case DS_SYM_RUN_BIT:
      case DS_SYM_NEXT:
      case DS_SYM_NEXT_BIT: {
        if (((s->state - DS_SYM_FIRST) & 1) == 0 && in.avail >= FAST_MIN_INPUT) {
          if (s->smallDecompress)
            fast_symbols<true>(s, w, in);
          else
            fast_symbols<false>(s, w, in);
        }
        const Int32 pair = s->state - ((s->state - DS_SYM_FIRST) & 1);
        if (s->state != pair) {
          GET_BITS(1, w.zj);
          w.zvec = (w.zvec << 1) | w.zj;
        } else {
          GET_BITS(w.zn, w.zvec);
        }
        for (;;) {
          FAIL_IF(w.zn > DEC_MAX_CODE_LEN, VO_DATA_ERROR);
          if (w.zvec <= w.gLimit[w.zn]) break;
          w.zn++;
          s->state = pair + 1;
          GET_BITS(1, w.zj);
          w.zvec = (w.zvec << 1) | w.zj;
        }
        const Int32 idx = w.zvec - w.gBase[w.zn];
        FAIL_IF(idx < 0 || idx >= w.alphaSize, VO_DATA_ERROR);
        w.nextSym = w.gPerm[idx];

        if (w.nextSym <= SYM_RUN_B) {
          /* A zero-run digit, least significant first. */
          if (pair != DS_SYM_RUN) {
            w.es = -1;
            w.N = 1;
          }
          FAIL_IF(w.N >= ZRUN_DIGIT_LIMIT, VO_DATA_ERROR);
          w.es += (w.nextSym + 1) * w.N;
          w.N *= 2;
          FAIL_IF(!start_symbol(s, w), VO_DATA_ERROR);
          s->state = DS_SYM_RUN;
          break;
        }

        if (pair == DS_SYM_RUN) {
          /* The run ends: es copies of the byte at the front of the list. */
          w.es++;
          const UChar b = s->mtfList[0];
          s->unzftab[b] += w.es;
          FAIL_IF(w.es > w.nblockMAX - w.nblock, VO_DATA_ERROR);
          store_bytes(s, w.nblock, b, w.es);
          w.nblock += w.es;
        }

        if (w.nextSym == w.EOB) return finish_block(s, w);

        /* A literal: move-to-front position nextSym - 1. */
        FAIL_IF(w.nblock >= w.nblockMAX, VO_DATA_ERROR);
        const UChar b = mtf_take(s->mtfList, w.nextSym - 1);
        s->unzftab[b]++;
        store_bytes(s, w.nblock, b, 1);
        w.nblock++;
        FAIL_IF(!start_symbol(s, w), VO_DATA_ERROR);
        s->state = DS_SYM_NEXT;
        break;
      }

      /* Trailer. */
      case DS_EOS_MARK_2:
      case DS_EOS_MARK_3:
      case DS_EOS_MARK_4:
      case DS_EOS_MARK_5:
      case DS_EOS_MARK_6:
        GET_BITS(8, uc);
        FAIL_IF(uc != EOS_MAGIC_BYTES[s->state - DS_EOS_MARK_2 + 1], VO_DATA_ERROR);
        if (s->state == DS_EOS_MARK_6) s->storedCombinedCRC = 0;
        s->state++;
        break;
      case DS_STREAM_CRC_1:
      case DS_STREAM_CRC_2:
      case DS_STREAM_CRC_3:
      case DS_STREAM_CRC_4:
        GET_BITS(8, uc);
        s->storedCombinedCRC = (s->storedCombinedCRC << 8) | static_cast<UInt32>(uc);
        if (s->state == DS_STREAM_CRC_4) {
          s->state = DS_IDLE;
          return VO_STREAM_END;
        }
        s->state++;
        break;

      default:
        VO2_vo__AssertH__fail(4001);
    }
  }
}

#undef GET_BITS
#undef FAIL_IF

}  // namespace

Int32 vo_decoder_prepare(DState *s, Int32 level) {
  vo_assert(s->state == DS_SIG_1, 4904);
  s->blockSize100k = level;
  const Int32 r = allocate_block_arrays(s);
  if (r == VO_OK) s->state = DS_MARK_1;
  return r;
}

void vo_decoder_resume_at(DState *s, UInt32 bits, Int32 live, UInt32 combinedCRC, Int32 blocksDone) {
  s->state = DS_MARK_1;
  s->bsBuff = bits;
  s->bsLive = live;
  s->calculatedCombinedCRC = combinedCRC;
  s->currBlockNo = blocksDone;
}

Int32 vo_decoder_bits_held(const DState *s) { return s->bsLive; }

extern "C" {

Int32 VO2_decompress(DState *s) {
  vo_assert(s->state >= DS_SIG_1 && s->state <= DS_STREAM_CRC_4, 4001);
  if (s->state == DS_SIG_1) s->saved = DecoderWork{};

  DecoderWork w = s->saved;
  BitIn in = load_bits(s);
  const Int32 r = decode(s, w, in);
  store_bits(s, in);
  s->saved = w;
  return r;
}

Int32 VO2_indexIntoF(Int32 indx, Int32 *cftab) {
  Int32 nb = 0;
  Int32 na = 256;
  do {
    const Int32 mid = (nb + na) >> 1;
    if (indx >= cftab[mid])
      nb = mid;
    else
      na = mid;
  } while (na - nb != 1);
  return nb;
}

}  // extern "C"
