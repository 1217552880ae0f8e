/*
 * blocksort.cpp - the Burrows-Wheeler sort of one block.
 *
 * VO2_blockSort orders the nblock cyclic rotations of s->block, writes their
 * start positions in ascending order into s->ptr and sets s->origPtr to the
 * index at which rotation 0 stands.
 *
 * When all rotations differ, their order is the only possible result, and
 * any correct sort gives the same output.  Such a block of SMALL_BLOCK_BYTES
 * or more goes through a suffix array (suffixsort.cpp): turned to start at
 * its least rotation the block is a Lyndon word, whose suffixes sort in the
 * order of its rotations (see lyndonSort).  Induced sorting costs linear
 * time on any data, where the comparison sorts below slow down on long
 * repeats.  Blocks with equal rotations, whose order among equals the rules
 * below fix, smaller blocks, and runs at verbosity 2 and up (whose progress
 * text reports the main sort's work) take the classic sorts.  Two algorithms
 * make up the classic sort:
 *
 * The main sort radix-sorts every rotation on its first two bytes into one of
 * 65536 small buckets (ftab), then finishes the big buckets (all rotations
 * starting with one byte) from the smallest to the largest.  Inside a big
 * bucket ss the small buckets (ss, j), j != ss, are sorted by a three-way
 * radix quicksort on single bytes that hands small or deep ranges to a Shell
 * sort with full rotation comparisons.  Once those are done, the rest is
 * derived without comparing: the rotations p - 1 for p in big bucket ss are
 * the small buckets (c, ss) in the same relative order, so a forward and a
 * backward scan over the big bucket fill (ss, ss) and every (c, ss) of a big
 * bucket that is not finished yet.  A finished big bucket records each
 * rotation's rank in the 16-bit quadrant array; a comparison that runs into
 * finished material then stops at the first differing rank instead of
 * scanning on through long equal stretches.  Comparisons read past the end of
 * the block without wrapping for the first 34 positions, which is why block
 * and quadrant repeat their first SORT_OVERSHOOT entries behind nblock.
 *
 * The main sort is fast on ordinary data but degrades badly on highly
 * repetitive data, so every eight positions compared beyond the first twelve
 * bytes cost one unit of a work budget of nblock * ((workFactor - 1) / 3).
 * When the budget runs out the main sort gives up at its next check and the
 * block is sorted again by the fallback sort, a prefix-doubling sort whose
 * cost does not depend on how repetitive the data is (at most about
 * log2(nblock) passes).  Blocks below SMALL_BLOCK_BYTES go to the fallback
 * sort directly.
 *
 * The result, including the order of rotations that are equal as byte
 * sequences, is fixed by the rules below, so the compressed output of a block
 * never depends on the build.  So is the work counted, which decides when the
 * fallback takes over and is reported at -vvv: every comparison the Shell
 * sort makes, and every turn of it, has to happen as described.  The speed
 * therefore comes from doing the same steps cheaply, not from other steps:
 *  - a comparison reads eight block bytes (and eight quadrant ranks) per side
 *    at once and finds the first position where either differs, byte before
 *    rank; the first twelve bytes are one 8-byte and one 4-byte comparison;
 *  - the Shell sort of a small range loads every rotation's leading bytes
 *    once, up front, where the cache misses overlap, and prefetches the
 *    quadrant line a long comparison reads first;
 *  - offsets at which every key of a quicksort range is equal (such a
 *    partition changes nothing) are skipped eight at a time;
 *  - the partition swaps equal keys without a branch; the copying and
 *    quadrant loops prefetch the scattered entries they touch;
 *  - the Shell sort, the comparison tail and the quicksort are separate
 *    functions, which keeps their loop values in registers, and the budget
 *    lives in locals rather than behind a pointer.
 * Mispredicted branches on where two rotations first differ, and cache
 * misses on the scattered block, quadrant and ptr accesses, are most of what
 * remains.  (Branch-free forms of the comparison's decision, wider cached
 * keys and a counting sort of ranges that would spend no budget were
 * measured too; their longer dependency chains and extra instructions cost
 * as much as the mispredictions they saved.)
 *
 * Nothing is allocated: the sorts borrow the record's arr1 (ptr), arr2
 * (block, quadrant, the fallback's class array; for the suffix array the
 * rotated copy and the bucket scratch) and ftab (the fallback's bucket-head
 * bits, the suffix array's type bits), and use fixed-size locals.
 */
#include "bits.h"
#include "encoder.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr Int32 SMALL_BLOCK_BYTES = 10000;

constexpr Int32 FB_STACK_SIZE = 100;
constexpr Int32 FB_SMALL_RANGE = 10;

constexpr Int32 RADIX_BYTES = 2;
constexpr Int32 MS_STACK_SIZE = 100;
constexpr Int32 MS_SMALL_RANGE = 20;
constexpr Int32 MS_MAX_DEPTH = 14;

/* How far ahead the loops that read scattered bytes prefetch them, and how
 * far ahead the loops that write scattered quadrant entries prefetch those. */
constexpr Int32 PF_DIST = 16;
constexpr Int32 PF_STORE_DIST = 32;

constexpr UInt32 BUCKET_DONE = 1u << 21;
constexpr UInt32 BUCKET_MASK = ~BUCKET_DONE;

/* Swaps the n entries starting at a with the n entries starting at b. */
inline void swapRuns(UInt32 *v, Int32 a, Int32 b, Int32 n) {
  for (Int32 k = 0; k < n; k++) std::swap(v[a + k], v[b + k]);
}

/* ---------------------------------------------------------------------------
 * Fallback sort
 * ------------------------------------------------------------------------- */

/* Bucket-head bits: bit i lives in word i / 32 at mask 1 << (i % 32). */
inline bool bhIsSet(const UInt32 *bhtab, Int32 i) { return (bhtab[i >> 5] >> (i & 31)) & 1u; }
inline void bhSet(UInt32 *bhtab, Int32 i) { bhtab[i >> 5] |= 1u << (i & 31); }
inline void bhClear(UInt32 *bhtab, Int32 i) { bhtab[i >> 5] &= ~(1u << (i & 31)); }
inline UInt32 bhWord(const UInt32 *bhtab, Int32 i) { return bhtab[i >> 5]; }
inline bool bhUnaligned(Int32 i) { return (i & 31) != 0; }

/* Insertion sort of fmap[lo..hi] by eclass[fmap[x]]; stable. */
void fallbackSimpleSort(UInt32 *fmap, const UInt32 *eclass, Int32 lo, Int32 hi) {
  if (lo == hi) return;

  if (hi - lo > 3) {
    for (Int32 i = hi - 4; i >= lo; i--) {
      const UInt32 t = fmap[i];
      const UInt32 key = eclass[t];
      Int32 j = i + 4;
      for (; j <= hi && key > eclass[fmap[j]]; j += 4) fmap[j - 4] = fmap[j];
      fmap[j - 4] = t;
    }
  }

  for (Int32 i = hi - 1; i >= lo; i--) {
    const UInt32 t = fmap[i];
    const UInt32 key = eclass[t];
    Int32 j = i + 1;
    for (; j <= hi && key > eclass[fmap[j]]; j++) fmap[j - 1] = fmap[j];
    fmap[j - 1] = t;
  }
}

/* Three-way quicksort of fmap[loSt..hiSt] by eclass[fmap[x]].  The pivot
 * position comes from a small linear congruential generator restarted in
 * every call; the smaller part is always sorted first, which bounds the
 * stack. */
void fallbackQSort3(UInt32 *fmap, const UInt32 *eclass, Int32 loSt, Int32 hiSt) {
  Int32 stackLo[FB_STACK_SIZE];
  Int32 stackHi[FB_STACK_SIZE];
  Int32 sp = 0;
  UInt32 r = 0;

  stackLo[sp] = loSt;
  stackHi[sp] = hiSt;
  sp++;

  while (sp > 0) {
    vo_assert(sp < FB_STACK_SIZE - 1, 1004);
    sp--;
    const Int32 lo = stackLo[sp];
    const Int32 hi = stackHi[sp];

    if (hi - lo < FB_SMALL_RANGE) {
      fallbackSimpleSort(fmap, eclass, lo, hi);
      continue;
    }

    r = ((r * 7621) + 1) % 32768;
    const UInt32 r3 = r % 3;
    Int32 med;
    if (r3 == 0)
      med = (Int32)eclass[fmap[lo]];
    else if (r3 == 1)
      med = (Int32)eclass[fmap[(lo + hi) >> 1]];
    else
      med = (Int32)eclass[fmap[hi]];

    Int32 unLo = lo, ltLo = lo;
    Int32 unHi = hi, gtHi = hi;
    while (true) {
      while (unLo <= unHi) {
        const Int32 n = (Int32)eclass[fmap[unLo]] - med;
        if (n == 0) {
          std::swap(fmap[unLo], fmap[ltLo]);
          ltLo++;
          unLo++;
          continue;
        }
        if (n > 0) break;
        unLo++;
      }
      while (unLo <= unHi) {
        const Int32 n = (Int32)eclass[fmap[unHi]] - med;
        if (n == 0) {
          std::swap(fmap[unHi], fmap[gtHi]);
          gtHi--;
          unHi--;
          continue;
        }
        if (n < 0) break;
        unHi--;
      }
      if (unLo > unHi) break;
      std::swap(fmap[unLo], fmap[unHi]);
      unLo++;
      unHi--;
    }

    if (gtHi < ltLo) continue; /* every key equals the pivot */

    Int32 n = std::min(ltLo - lo, unLo - ltLo);
    swapRuns(fmap, lo, unLo - n, n);
    Int32 m = std::min(hi - gtHi, gtHi - unHi);
    swapRuns(fmap, unLo, hi - m + 1, m);

    n = lo + unLo - ltLo - 1;
    m = hi - (gtHi - unHi) + 1;

    if (n - lo > hi - m) {
      stackLo[sp] = lo;
      stackHi[sp] = n;
      sp++;
      stackLo[sp] = m;
      stackHi[sp] = hi;
      sp++;
    } else {
      stackLo[sp] = m;
      stackHi[sp] = hi;
      sp++;
      stackLo[sp] = lo;
      stackHi[sp] = n;
      sp++;
    }
  }
}

/* Prefix-doubling sort of the whole block into fmap.  eclass shares its
 * storage with the block's bytes (eclass8): they are bucketed once, then
 * overwritten by the classes, and rebuilt from the byte counts at the end.
 * After the pass with prefix length H, a set bit in bhtab marks the first
 * sorted index of each group of rotations that agree on their first 2H
 * bytes. */
void fallbackSort(UInt32 *fmap, UInt32 *eclass, UInt32 *bhtab, Int32 nblock, Int32 verb) {
  Int32 ftab[257];
  Int32 ftabCopy[256];
  UChar *eclass8 = reinterpret_cast<UChar *>(eclass);

  if (verb >= 4) VPrintf("        bucket sorting ...\n");
  for (Int32 i = 0; i < 257; i++) ftab[i] = 0;
  for (Int32 i = 0; i < nblock; i++) ftab[eclass8[i]]++;
  for (Int32 i = 0; i < 256; i++) ftabCopy[i] = ftab[i];
  for (Int32 i = 1; i < 257; i++) ftab[i] += ftab[i - 1];

  for (Int32 i = 0; i < nblock; i++) {
    const Int32 j = eclass8[i];
    const Int32 k = ftab[j] - 1;
    ftab[j] = k;
    fmap[k] = (UInt32)i;
  }

  const Int32 nBhtab = 2 + (nblock / 32);
  for (Int32 i = 0; i < nBhtab; i++) bhtab[i] = 0;
  for (Int32 i = 0; i < 256; i++) bhSet(bhtab, ftab[i]);

  /* Alternating sentinel bits behind the block stop every scan at index
   * nblock or nblock + 1. */
  for (Int32 i = 0; i < 32; i++) {
    bhSet(bhtab, nblock + 2 * i);
    bhClear(bhtab, nblock + 2 * i + 1);
  }

  Int32 H = 1;
  while (true) {
    if (verb >= 4) VPrintf("        depth %6d has ", H);

    Int32 j = 0;
    for (Int32 i = 0; i < nblock; i++) {
      if (bhIsSet(bhtab, i)) j = i;
      Int32 k = (Int32)fmap[i] - H;
      if (k < 0) k += nblock;
      eclass[k] = (UInt32)j;
    }

    Int32 nNotDone = 0;
    Int32 r = -1;
    while (true) {
      /* the next index whose bit is clear: it continues the bucket at l */
      Int32 k = r + 1;
      while (bhIsSet(bhtab, k) && bhUnaligned(k)) k++;
      if (bhIsSet(bhtab, k)) {
        while (bhWord(bhtab, k) == 0xffffffffu) k += 32;
        while (bhIsSet(bhtab, k)) k++;
      }
      const Int32 l = k - 1;
      if (l >= nblock) break;

      /* the next set bit: the head of the following bucket */
      while (!bhIsSet(bhtab, k) && bhUnaligned(k)) k++;
      if (!bhIsSet(bhtab, k)) {
        while (bhWord(bhtab, k) == 0u) k += 32;
        while (!bhIsSet(bhtab, k)) k++;
      }
      r = k - 1;
      if (r >= nblock) break;

      if (r > l) {
        nNotDone += r - l + 1;
        fallbackQSort3(fmap, eclass, l, r);

        Int32 cc = -1;
        for (Int32 i = l; i <= r; i++) {
          const Int32 cc1 = (Int32)eclass[fmap[i]];
          if (cc != cc1) {
            bhSet(bhtab, i);
            cc = cc1;
          }
        }
      }
    }

    if (verb >= 4) VPrintf("%6d unresolved strings\n", nNotDone);

    H *= 2;
    if (H > nblock || nNotDone == 0) break;
  }

  /* The sorted order groups the rotations by first byte, ascending, so the
   * byte counts give back every rotation's first byte. */
  if (verb >= 4) VPrintf("        reconstructing block ...\n");
  Int32 j = 0;
  for (Int32 i = 0; i < nblock; i++) {
    while (j < 256 && ftabCopy[j] == 0) j++;
    vo_assert(j < 256, 1005);
    ftabCopy[j]--;
    eclass8[fmap[i]] = (UChar)j;
  }
}

/* ---------------------------------------------------------------------------
 * Main sort
 * ------------------------------------------------------------------------- */


/* Index of the first differing lane of two non-equal words of 8-bit (shift
 * 3) or 16-bit (shift 4) lanes loaded from memory; 64 >> shift when equal. */
inline UInt32 firstDiffLane(UInt64 x, UInt32 shift) {
  if (x == 0) return 64u >> shift;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return (UInt32)__builtin_ctzll(x) >> shift;
#else
  return (UInt32)__builtin_clzll(x) >> shift;
#endif
}

/* Lane n of a word of 8-bit (shift 3) or 16-bit (shift 4) lanes loaded from
 * memory. */
inline UInt32 lane(UInt64 w, UInt32 n, UInt32 shift) {
  const UInt32 bits = 1u << shift;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return (UInt32)(w >> (n * bits)) & ((1u << bits) - 1);
#else
  return (UInt32)(w >> (64 - (n + 1) * bits)) & ((1u << bits) - 1);
#endif
}

/* One eight-position turn of the rotation comparison from the loaded words:
 * the bytes b1, b2 and the quadrant ranks (qa: positions 0-3, qb: 4-7) of
 * either side.  -1 when all eight positions agree; otherwise whether side 1
 * is greater at the first position where a byte or a rank differs, the byte
 * deciding before the rank of the same position. */
inline int turnGt(UInt64 b1, UInt64 b2, UInt64 qa1, UInt64 qa2, UInt64 qb1, UInt64 qb2) {
  const UInt64 bx = b1 ^ b2;
  const UInt64 qxa = qa1 ^ qa2;
  const UInt64 qxb = qb1 ^ qb2;
  if (__builtin_expect((bx | qxa | qxb) == 0, 1)) return -1;
  const UInt32 pb = firstDiffLane(bx, 3);
  UInt32 pq = firstDiffLane(qxa, 4);
  UInt64 w1 = qa1, w2 = qa2;
  if (pq == 4) {
    pq = 4 + firstDiffLane(qxb, 4);
    w1 = qb1;
    w2 = qb2;
  }
  if (pb <= pq) return lane(b1, pb, 3) > lane(b2, pb, 3);
  return lane(w1, pq & 3, 4) > lane(w2, pq & 3, 4);
}

/* The rotation comparison: whether the rotation read from i1 is greater
 * than the one read from i2.  The first twelve bytes are compared by the
 * caller (as one 8-byte and one 4-byte big-endian word); this is the rest,
 * from the thirteenth byte on: eight positions per turn, byte before
 * quadrant rank at each position, one wrap test and one unit of budget per
 * full turn, k counting down from nblock + 8 by eight per turn.  More than a
 * full cycle without a difference means equal (not greater).  The result is
 * (units of budget spent << 1) | greater, so that the callers keep their
 * budget in a register. */
__attribute__((noinline)) UInt32 mainGtUTail(UInt32 i1, UInt32 i2, const UChar *block,
                                             const UInt16 *quadrant,
                          UInt32 nblock) {
  Int32 k = (Int32)nblock + 8;
  UInt32 turns = 0;
  do {
    const int r = turnGt(load64(block + i1), load64(block + i2), load64(quadrant + i1),
                         load64(quadrant + i2), load64(quadrant + i1 + 4),
                         load64(quadrant + i2 + 4));
    if (r >= 0) return (turns << 1) | (UInt32)r;
    i1 += 8;
    i2 += 8;
    if (i1 >= nblock) i1 -= nblock;
    if (i2 >= nblock) i2 -= nblock;
    k -= 8;
    turns++;
  } while (k >= 0);

  return turns << 1;
}

/* Shell-sort increments, each 3 x the previous + 1. */
constexpr Int32 incs[14] = {1,    4,    13,    40,    121,    364,    1093,
                            3280, 9841, 29524, 88573, 265720, 797161, 2391484};

/* Ranges up to this size keep the leading bytes of every rotation in a
 * local array during the Shell sort (4 KiB of stack). */
constexpr Int32 SS_CACHED = 256;

/* A rotation of a cached Shell-sort range, read from offset d: its first
 * twelve bytes as two numbers (first byte most significant), and its start
 * position. */
struct SsKey {
  UInt64 head;
  UInt32 mid;
  UInt32 pos;
};

/* The passes of the Shell sort over bigN entries, increments incs[hp] down
 * to 1, calling insert(x, h) for each insertion.  Within a pass the budget
 * is looked at after every third insertion; the sort stops there when it is
 * below 0. */
template <class Insert>
inline void shellPasses(Int32 bigN, Int32 hp, const Int32 &work, Insert insert) {
  for (; hp >= 0; hp--) {
    const Int32 h = incs[hp];
    Int32 group = 0;
    for (Int32 x = h; x < bigN; x++) {
      insert(x, h);
      if (++group == 3) {
        group = 0;
        if (work < 0) return;
      }
    }
  }
}

/* The Shell sort of mainSimpleSort on pp[0..bigN-1] with increments
 * incs[hp] down to 1, reading the leading bytes from the block at each
 * comparison.  Returns the budget, stopping early when it is below 0 after
 * a group of three insertions. */
__attribute__((noinline)) Int32 shellSortDirect(UInt32 *pp, Int32 bigN, Int32 hp,
                                                const UChar *block, const UInt16 *quadrant,
                                                UInt32 nblock, UInt32 ud, Int32 work) {
  auto insert = [&](Int32 x, Int32 h) {
    const UInt32 v = pp[x];
    const UInt32 vd = v + ud;
    const UInt64 vHead = be64(block + vd);
    const UInt32 vMid = be32(block + vd + 8);
    Int32 y = x;
    while (true) {
      const UInt32 u = pp[y - h];
      const UInt32 ux = u + ud;
      const UInt64 uHead = be64(block + ux);
      const UInt32 uMid = be32(block + ux + 8);
      bool gt;
      if (uHead != vHead) {
        gt = uHead > vHead;
      } else if (uMid != vMid) {
        gt = uMid > vMid;
      } else {
        const UInt32 r = mainGtUTail(ux + 12, vd + 12, block, quadrant, nblock);
        work -= (Int32)(r >> 1);
        gt = r & 1;
      }
      if (!gt) break;
      pp[y] = u;
      y = y - h;
      if (y <= h - 1) break;
    }
    pp[y] = v;
  };

  shellPasses(bigN, hp, work, insert);
  return work;
}

/* The same Shell sort for a range of at most SS_CACHED rotations, with the
 * first twelve bytes of each rotation read once up front: those loads are
 * independent, so their cache misses overlap, and most comparisons are then
 * decided without touching the block.  The keys move in place of the
 * positions and are written back at the end (also after an early return,
 * where the order no longer matters). */
__attribute__((noinline)) Int32 shellSortCached(UInt32 *pp, Int32 bigN, Int32 hp,
                                                const UChar *block, const UInt16 *quadrant,
                                                UInt32 nblock, UInt32 ud, Int32 work) {
  SsKey key[SS_CACHED];
  for (Int32 x = 0; x < bigN; x++) {
    const UInt32 q = pp[x] + ud;
    key[x].head = be64(block + q);
    key[x].mid = be32(block + q + 8);
    key[x].pos = pp[x];
    /* the quadrant ranks a long comparison reads first */
    __builtin_prefetch(quadrant + q + 12);
  }

  auto insert = [&](Int32 x, Int32 h) {
    const UInt64 vHead = key[x].head;
    const UInt32 vMid = key[x].mid;
    const UInt32 vPos = key[x].pos;
    SsKey *at = key + x;
    Int32 y = x;
    while (true) {
      const SsKey *up = at - h;
      const UInt64 uHead = up->head;
      const UInt32 uMid = up->mid;
      bool gt;
      if ((uHead != vHead) | (uMid != vMid)) {
        gt = (uHead > vHead) | ((uHead == vHead) & (uMid > vMid));
      } else {
        const UInt32 r = mainGtUTail(up->pos + ud + 12, vPos + ud + 12, block, quadrant, nblock);
        work -= (Int32)(r >> 1);
        gt = r & 1;
      }
      if (!gt) break;
      *at = *up;
      at -= h;
      y -= h;
      if (y <= h - 1) break;
    }
    at->head = vHead;
    at->mid = vMid;
    at->pos = vPos;
  };

  shellPasses(bigN, hp, work, insert);

  for (Int32 x = 0; x < bigN; x++) pp[x] = key[x].pos;
  return work;
}

/* Shell sort of ptr[lo..hi] comparing whole rotations from offset d on.  The
 * budget is looked at after every third insertion. */
void mainSimpleSort(UInt32 *ptr, const UChar *block, const UInt16 *quadrant, Int32 nblock, Int32 lo,
                    Int32 hi, Int32 d, Int32 *budget) {
  const Int32 bigN = hi - lo + 1;
  if (bigN < 2) return;

  Int32 hp = 0;
  while (incs[hp] < bigN) hp++;
  hp--;

  if (bigN <= SS_CACHED)
    *budget = shellSortCached(ptr + lo, bigN, hp, block, quadrant, (UInt32)nblock, (UInt32)d,
                              *budget);
  else
    *budget = shellSortDirect(ptr + lo, bigN, hp, block, quadrant, (UInt32)nblock, (UInt32)d,
                              *budget);
}

inline UChar mmed3(UChar a, UChar b, UChar c) {
  if (a > b) std::swap(a, b);
  if (b > c) {
    b = c;
    if (a > b) b = a;
  }
  return b;
}

/* The three-way partition of ptr[lo..hi] by key(x) = bd[ptr[x]] around med,
 * the same steps as the fallback quicksort's: scanning from the left, equal
 * keys are swapped to the left end (ltLo), smaller ones stay, a larger one
 * stops the scan; from the right, equal keys go to the right end (gtHi),
 * larger ones stay, a smaller one stops it; the two stoppers are swapped.
 * The swap of an equal key is done without a branch (a key is as often
 * equal as not), and the scans step with pointers. */
inline void partition3(UInt32 *ptr, const UChar *bd, Int32 lo, Int32 hi, Int32 med, Int32 &ltLo,
                       Int32 &unLo, Int32 &unHi, Int32 &gtHi) {
  UInt32 *pLtLo = ptr + lo, *pUnLo = ptr + lo;
  UInt32 *pUnHi = ptr + hi, *pGtHi = ptr + hi;
  while (true) {
    while (pUnLo <= pUnHi) {
      const UInt32 x = *pUnLo;
      const Int32 key = bd[x];
      if (key > med) break;
      const UInt32 y = *pLtLo;
      const UInt32 eq = (UInt32)(key == med);
      const UInt32 swapBits = (x ^ y) & (0u - eq);
      *pLtLo = y ^ swapBits;
      *pUnLo = x ^ swapBits;
      pLtLo += eq;
      pUnLo++;
    }
    while (pUnLo <= pUnHi) {
      const UInt32 x = *pUnHi;
      const Int32 key = bd[x];
      if (key < med) break;
      const UInt32 y = *pGtHi;
      const UInt32 eq = (UInt32)(key == med);
      const UInt32 swapBits = (x ^ y) & (0u - eq);
      *pGtHi = y ^ swapBits;
      *pUnHi = x ^ swapBits;
      pGtHi -= eq;
      pUnHi--;
    }
    if (pUnLo > pUnHi) break;
    std::swap(*pUnLo, *pUnHi);
    pUnLo++;
    pUnHi--;
  }
  ltLo = (Int32)(pLtLo - ptr);
  unLo = (Int32)(pUnLo - ptr);
  unHi = (Int32)(pUnHi - ptr);
  gtHi = (Int32)(pGtHi - ptr);
}

/* The number of offsets d, d + 1, ... (at most MS_MAX_DEPTH + 1 - d) at
 * which every rotation of ptr[lo..hi] has the same byte.  A partition on
 * such an offset finds every key equal to the pivot, changes nothing and
 * hands the range on to the next offset, so these offsets are skipped
 * together.  The scan stops at the first rotation whose byte at d differs,
 * which is what usually happens. */
inline Int32 commonLead(const UInt32 *ptr, const UChar *block, Int32 lo, Int32 hi, Int32 d) {
  const UChar *bd = block + d;
  const UInt64 ref = load64(bd + ptr[lo]);
  UInt64 acc = 0;
  for (Int32 x = lo + 1; x <= hi; x++) {
    acc |= load64(bd + ptr[x]) ^ ref;
    if (firstDiffLane(acc, 3) == 0) return 0;
  }
  return std::min((Int32)firstDiffLane(acc, 3), MS_MAX_DEPTH + 1 - d);
}

/* Three-way radix quicksort of ptr[loSt..hiSt], whose rotations agree on
 * their first dSt bytes, on the byte at offset d.  Of the three parts of a
 * partition the smallest is sorted next, which bounds the stack. */
__attribute__((noinline)) void mainQSort3(UInt32 *ptr, const UChar *block, const UInt16 *quadrant, Int32 nblock, Int32 loSt,
                Int32 hiSt, Int32 dSt, Int32 *budget) {
  Int32 stackLo[MS_STACK_SIZE];
  Int32 stackHi[MS_STACK_SIZE];
  Int32 stackD[MS_STACK_SIZE];
  Int32 nextLo[3];
  Int32 nextHi[3];
  Int32 nextD[3];
  Int32 sp = 0;

  auto push = [&](Int32 lo, Int32 hi, Int32 d) {
    stackLo[sp] = lo;
    stackHi[sp] = hi;
    stackD[sp] = d;
    sp++;
  };
  auto nextSize = [&](int a) { return nextHi[a] - nextLo[a]; };
  auto nextSwap = [&](int a, int b) {
    std::swap(nextLo[a], nextLo[b]);
    std::swap(nextHi[a], nextHi[b]);
    std::swap(nextD[a], nextD[b]);
  };

  push(loSt, hiSt, dSt);

  while (sp > 0) {
    vo_assert(sp < MS_STACK_SIZE - 2, 1001);
    sp--;
    const Int32 lo = stackLo[sp];
    const Int32 hi = stackHi[sp];
    Int32 d = stackD[sp];

    if (hi - lo >= MS_SMALL_RANGE && d <= MS_MAX_DEPTH) d += commonLead(ptr, block, lo, hi, d);

    if (hi - lo < MS_SMALL_RANGE || d > MS_MAX_DEPTH) {
      mainSimpleSort(ptr, block, quadrant, nblock, lo, hi, d, budget);
      if (*budget < 0) return;
      continue;
    }

    /* key(x) = bd[ptr[x]], the byte at offset d of the rotation at x */
    const UChar *bd = block + d;
    const Int32 med = (Int32)mmed3(bd[ptr[lo]], bd[ptr[hi]], bd[ptr[(lo + hi) >> 1]]);

    Int32 ltLo, unLo, unHi, gtHi;
    partition3(ptr, bd, lo, hi, med, ltLo, unLo, unHi, gtHi);

    if (gtHi < ltLo) {
      push(lo, hi, d + 1);
      continue;
    }

    Int32 n = std::min(ltLo - lo, unLo - ltLo);
    swapRuns(ptr, lo, unLo - n, n);
    Int32 m = std::min(hi - gtHi, gtHi - unHi);
    swapRuns(ptr, unLo, hi - m + 1, m);

    n = lo + unLo - ltLo - 1;
    m = hi - (gtHi - unHi) + 1;

    nextLo[0] = lo;
    nextHi[0] = n;
    nextD[0] = d;
    nextLo[1] = m;
    nextHi[1] = hi;
    nextD[1] = d;
    nextLo[2] = n + 1;
    nextHi[2] = m - 1;
    nextD[2] = d + 1;

    if (nextSize(0) < nextSize(1)) nextSwap(0, 1);
    if (nextSize(1) < nextSize(2)) nextSwap(1, 2);
    if (nextSize(0) < nextSize(1)) nextSwap(0, 1);

    push(nextLo[0], nextHi[0], nextD[0]);
    push(nextLo[1], nextHi[1], nextD[1]);
    push(nextLo[2], nextHi[2], nextD[2]);
  }
}

/* Radix placement, then the big buckets smallest first.  Returns early, with
 * ptr unusable, as soon as the budget is below 0 at a check. */
void mainSort(UInt32 *ptr, UChar *block, UInt16 *quadrant, UInt32 *ftab, Int32 nblock, Int32 verb,
              Int32 *budget) {
  Int32 runningOrder[256];
  Bool bigDone[256];
  Int32 copyStart[256];
  Int32 copyEnd[256];

  if (verb >= 4) VPrintf("        main sort initialise ...\n");

  for (Int32 i = 0; i <= 65536; i++) ftab[i] = 0;

  /* Count the small buckets; rotation i's key is block[i] * 256 + the byte
   * after it, built from the right so that each step shifts in one byte. */
  UInt32 j = (UInt32)block[0] << 8;
  Int32 i = nblock - 1;
  for (; i >= 3; i -= 4) {
    quadrant[i] = 0;
    j = (j >> 8) | ((UInt32)block[i] << 8);
    ftab[j]++;
    quadrant[i - 1] = 0;
    j = (j >> 8) | ((UInt32)block[i - 1] << 8);
    ftab[j]++;
    quadrant[i - 2] = 0;
    j = (j >> 8) | ((UInt32)block[i - 2] << 8);
    ftab[j]++;
    quadrant[i - 3] = 0;
    j = (j >> 8) | ((UInt32)block[i - 3] << 8);
    ftab[j]++;
  }
  for (; i >= 0; i--) {
    quadrant[i] = 0;
    j = (j >> 8) | ((UInt32)block[i] << 8);
    ftab[j]++;
  }

  for (i = 0; i < SORT_OVERSHOOT; i++) {
    block[nblock + i] = block[i];
    quadrant[nblock + i] = 0;
  }

  if (verb >= 4) VPrintf("        bucket sorting ...\n");

  for (i = 1; i <= 65536; i++) ftab[i] += ftab[i - 1];

  /* Placement from the right: within each small bucket the positions end up
   * in ascending order. */
  UInt16 s = (UInt16)(block[0] << 8);
  i = nblock - 1;
  for (; i >= 3; i -= 4) {
    s = (UInt16)((s >> 8) | (block[i] << 8));
    j = ftab[s] - 1;
    ftab[s] = j;
    ptr[j] = (UInt32)i;
    s = (UInt16)((s >> 8) | (block[i - 1] << 8));
    j = ftab[s] - 1;
    ftab[s] = j;
    ptr[j] = (UInt32)(i - 1);
    s = (UInt16)((s >> 8) | (block[i - 2] << 8));
    j = ftab[s] - 1;
    ftab[s] = j;
    ptr[j] = (UInt32)(i - 2);
    s = (UInt16)((s >> 8) | (block[i - 3] << 8));
    j = ftab[s] - 1;
    ftab[s] = j;
    ptr[j] = (UInt32)(i - 3);
  }
  for (; i >= 0; i--) {
    s = (UInt16)((s >> 8) | (block[i] << 8));
    j = ftab[s] - 1;
    ftab[s] = j;
    ptr[j] = (UInt32)i;
  }

  /* Big buckets in ascending order of size (Shell sort, increments 121, 40,
   * 13, 4, 1). */
  for (i = 0; i <= 255; i++) {
    bigDone[i] = False;
    runningOrder[i] = i;
  }
  auto bigSize = [&](Int32 b) { return ftab[(b + 1) << 8] - ftab[b << 8]; };
  {
    Int32 h = 1;
    do h = 3 * h + 1;
    while (h <= 256);
    do {
      h = h / 3;
      for (i = h; i <= 255; i++) {
        const Int32 vv = runningOrder[i];
        Int32 k = i;
        while (bigSize(runningOrder[k - h]) > bigSize(vv)) {
          runningOrder[k] = runningOrder[k - h];
          k = k - h;
          if (k <= (h - 1)) break;
        }
        runningOrder[k] = vv;
      }
    } while (h != 1);
  }

  Int32 numQSorted = 0;

  for (i = 0; i <= 255; i++) {
    const Int32 ss = runningOrder[i];

    /* Sort the small buckets (ss, c) for c != ss that are not final yet. */
    for (Int32 c = 0; c <= 255; c++) {
      if (c == ss) continue;
      const Int32 sb = (ss << 8) + c;
      if (!(ftab[sb] & BUCKET_DONE)) {
        const Int32 lo = (Int32)(ftab[sb] & BUCKET_MASK);
        const Int32 hi = (Int32)(ftab[sb + 1] & BUCKET_MASK) - 1;
        if (hi > lo) {
          if (verb >= 4)
            VPrintf("        qsort [0x%x, 0x%x]   done %d   this %d\n", ss, c, numQSorted,
                    hi - lo + 1);
          mainQSort3(ptr, block, quadrant, nblock, lo, hi, RADIX_BYTES, budget);
          numQSorted += hi - lo + 1;
          if (*budget < 0) return;
        }
      }
      ftab[sb] |= BUCKET_DONE;
    }

    vo_assert(!bigDone[ss], 1006);

    /* Derive (ss, ss) and every (c, ss) of an unfinished big bucket c from
     * the sorted big bucket ss: scanning forward up to (ss, ss) and backward
     * down to it, each rotation p - 1 goes to the next free place of its
     * small bucket (c, ss).  (ss, ss) fills itself from both ends. */
    for (Int32 c = 0; c <= 255; c++) {
      copyStart[c] = (Int32)(ftab[(c << 8) + ss] & BUCKET_MASK);
      copyEnd[c] = (Int32)(ftab[(c << 8) + ss + 1] & BUCKET_MASK) - 1;
    }
    for (Int32 q = (Int32)(ftab[ss << 8] & BUCKET_MASK); q < copyStart[ss]; q++) {
      __builtin_prefetch(block + ptr[std::min(q + PF_DIST, nblock - 1)]);
      Int32 k = (Int32)ptr[q] - 1;
      if (k < 0) k += nblock;
      const UChar c1 = block[k];
      if (!bigDone[c1]) ptr[copyStart[c1]++] = (UInt32)k;
    }
    for (Int32 q = (Int32)(ftab[(ss + 1) << 8] & BUCKET_MASK) - 1; q > copyEnd[ss]; q--) {
      __builtin_prefetch(block + ptr[std::max(q - PF_DIST, 0)]);
      Int32 k = (Int32)ptr[q] - 1;
      if (k < 0) k += nblock;
      const UChar c1 = block[k];
      if (!bigDone[c1]) ptr[copyEnd[c1]--] = (UInt32)k;
    }

    /* The fills must meet, unless the block is one byte value repeated and
     * its order stays as placed. */
    vo_assert(
        (copyStart[ss] - 1 == copyEnd[ss]) || (copyStart[ss] == 0 && copyEnd[ss] == nblock - 1),
        1007);

    for (Int32 c = 0; c <= 255; c++) ftab[(c << 8) + ss] |= BUCKET_DONE;

    /* Record the finished order in the quadrant, scaled to 16 bits.  The last
     * big bucket is never compared against again. */
    bigDone[ss] = True;
    if (i < 255) {
      const Int32 bbStart = (Int32)(ftab[ss << 8] & BUCKET_MASK);
      const Int32 bbSize = (Int32)(ftab[(ss + 1) << 8] & BUCKET_MASK) - bbStart;
      Int32 shifts = 0;
      while ((bbSize >> shifts) > 65534) shifts++;

      for (Int32 q = bbSize - 1; q >= 0; q--) {
        __builtin_prefetch(quadrant + ptr[bbStart + std::max(q - PF_STORE_DIST, 0)], 1);
        const Int32 a2update = (Int32)ptr[bbStart + q];
        const UInt16 qVal = (UInt16)(q >> shifts);
        quadrant[a2update] = qVal;
        if (a2update < SORT_OVERSHOOT) quadrant[a2update + nblock] = qVal;
      }
      vo_assert(((bbSize - 1) >> shifts) <= 65535, 1002);
    }
  }

  if (verb >= 4)
    VPrintf("        %d pointers, %d sorted, %d scanned\n", nblock, numQSorted,
            nblock - numQSorted);
}


/* The classic sort: the main sort within its work budget, the fallback sort
 * for small blocks and when the budget runs out. */
void classicSort(EState *s) {
  UInt32 *ptr = s->ptr;
  UChar *block = s->block;
  UInt32 *ftab = s->ftab;
  const Int32 nblock = s->nblock;
  const Int32 verb = s->verbosity;

  if (nblock < SMALL_BLOCK_BYTES) {
    fallbackSort(s->arr1, s->arr2, ftab, nblock, verb);
  } else {
    /* The quadrant starts behind the block and its overshoot, 2-aligned. */
    Int32 i = nblock + SORT_OVERSHOOT;
    if (i & 1) i++;
    UInt16 *quadrant = reinterpret_cast<UInt16 *>(&block[i]);

    Int32 wfact = s->workFactor;
    if (wfact < 1) wfact = 1;
    if (wfact > 100) wfact = 100;
    const Int32 budgetInit = nblock * ((wfact - 1) / 3);
    Int32 budget = budgetInit;

    mainSort(ptr, block, quadrant, ftab, nblock, verb, &budget);
    if (verb >= 3)
      VPrintf("      %d work, %d block, ratio %5.2f\n", budgetInit - budget, nblock,
              (double)((float)(budgetInit - budget) / (float)nblock));
    if (budget < 0) {
      if (verb >= 2) VPrintf("    too repetitive; using fallback sorting algorithm\n");
      fallbackSort(s->arr1, s->arr2, ftab, nblock, verb);
    }
  }
}

/*
 * Start of the least rotation of b[0..n), or -1 when two rotations are equal
 * (the block repeats a shorter period) or there is no room.  Only the starts
 * of the longest runs of the smallest byte can begin the least rotation; cand
 * (room for n / 2 + 1 entries) gets them in cyclic order.  Two candidates
 * then race: on the first difference after k equal bytes, the larger one and
 * every start within k positions after it cannot begin the least rotation.
 * Equal rotations are never dropped, so with two of them the race ends with
 * k == n.
 */
/* Bit i set where p[i] == c, for the 64 bytes at p. */
inline UInt64 leastMask64(const UChar *p, UChar c) {
#if defined(__SSE2__)
  const __m128i key = _mm_set1_epi8(static_cast<char>(c));
  UInt64 m = 0;
  for (Int32 j = 0; j < 4; j++) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * j));
    m |= static_cast<UInt64>(static_cast<UInt32>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, key))))
         << (16 * j);
  }
  return m;
#else
  UInt64 m = 0;
  for (Int32 i = 0; i < 64; i++) m |= static_cast<UInt64>(p[i] == c) << i;
  return m;
#endif
}

Int32 leastRotation(const UChar *b, Int32 n, Int32 *cand, Int32 candRoom) {
  /* A plain minimum, which the compiler turns into vector minima. */
  UChar least = 255;
  for (Int32 i = 0; i < n; i++) least = b[i] < least ? b[i] : least;
  Int32 q = n - 1;
  while (q >= 0 && b[q] == least) q--;
  if (q < 0) return -1; /* every byte equal */

  /* Runs of the least byte, scanning cyclically from just after q, which is
   * not part of any run.  Candidates are kept as distances from the scan
   * start, so they ascend.  The scan is the two stretches [from, n) and
   * [0, from), a run carried from the one into the other.  Binaries hold
   * many short runs of zeros, so the bytes are taken 64 at a time as a mask
   * of those equal to the least, and only the places where the mask changes
   * are visited (they alternate between the start and the end of a run, a
   * pattern the branches follow); a mask with no change is passed whole. */
  const Int32 from = q + 1 == n ? 0 : q + 1;
  auto pos = [&](Int32 d) { return from + d < n ? from + d : from + d - n; };
  Int32 longest = 0, found = 0;
  Int32 runStart = -1; /* distance of the run's first byte while in a run */
  bool room = true;
  auto runEnds = [&](Int32 d) {
    const Int32 len = d - runStart;
    runStart = -1;
    if (len > longest) {
      longest = len;
      found = 0;
    }
    if (len == longest) {
      if (found == candRoom) {
        room = false;
        return;
      }
      cand[found++] = d - len;
    }
  };
  auto atByte = [&](Int32 d, bool isLeast) {
    if (isLeast && runStart < 0) runStart = d;
    if (!isLeast && runStart >= 0) runEnds(d);
  };
  /* positions [p0, p1), which are the distances from d0 on */
  auto scanStretch = [&](Int32 p0, Int32 p1, Int32 d0) {
    Int32 k = p0;
    for (; k + 64 <= p1 && room; k += 64) {
      const UInt64 m = leastMask64(b + k, least);
      const UInt64 changes = m ^ ((m << 1) | (runStart >= 0 ? 1u : 0u));
      for (UInt64 c = changes; c != 0; c &= c - 1) {
        const Int32 i = __builtin_ctzll(c);
        atByte(d0 + (k - p0) + i, ((m >> i) & 1) != 0);
        if (!room) return;
      }
    }
    for (; k < p1 && room; k++) atByte(d0 + (k - p0), b[k] == least);
  };
  scanStretch(from, n, 0);
  if (from > 0) scanStretch(0, from, n - from);
  if (!room) return -1;
  if (found == 1) return pos(cand[0]);

  Int32 i = 0;
  Int32 j = 1, k = 0;
  while (i < found && j < found && k < n) {
    Int32 x = pos(cand[i]) + k, y = pos(cand[j]) + k;
    if (x >= n) x -= n;
    if (y >= n) y -= n;
    if (x + 8 <= n && y + 8 <= n && k + 8 <= n && load64(b + x) == load64(b + y)) {
      k += 8;
      continue;
    }
    if (b[x] == b[y]) {
      k++;
      continue;
    }
    Int32 &loser = b[x] > b[y] ? i : j;
    const Int32 past = cand[loser] + k;
    while (loser < found && cand[loser] <= past) loser++;
    if (i == j) j++;
    k = 0;
  }
  if (k >= n) return -1;
  return pos(cand[std::min(i, j)]);
}

/*
 * Sorts a block whose rotations all differ through its suffix array.  Turned
 * to start at its least rotation r, the block is a Lyndon word w, and for a
 * Lyndon word the order of the suffixes (a prefix before the longer suffix)
 * is the order of the rotations: if suffix u of w is a prefix of suffix v, the
 * rotations compare as w[0..i) against x w[0..j) for a proper suffix x of w,
 * and w is below every proper suffix of itself at a position inside x.  The
 * order of distinct rotations is unique, so the result is exactly the
 * classic sort's.  Needs arr2 room for the rotated copy and the bucket
 * scratch behind the block; returns false (nothing decided) otherwise, or for
 * a block with equal rotations, whose order among equals the classic sort
 * fixes.
 */
bool lyndonSort(EState *s, UChar *last) {
  const Int32 n = s->nblock;
  const UChar *block = s->block;

  /* arr2 holds (nblockMAX + 19 + SORT_OVERSHOOT) words; the block and its
   * overshoot use the first bytes. */
  UChar *const base = reinterpret_cast<UChar *>(s->arr2);
  const size_t total = static_cast<size_t>(s->nblockMAX + 19 + SORT_OVERSHOOT) * sizeof(UInt32);
  const size_t wAt = (static_cast<size_t>(n) + SORT_OVERSHOOT + 63) & ~static_cast<size_t>(63);
  const size_t bktAt = (wAt + static_cast<size_t>(n) + 63) & ~static_cast<size_t>(63);
  if (bktAt >= total) return false;
  UChar *const w = base + wAt;
  Int32 *const bkt = reinterpret_cast<Int32 *>(base + bktAt);
  const Int32 bktEntries = static_cast<Int32>((total - bktAt) / sizeof(Int32));
  const Int32 r = leastRotation(block, n, bkt, bktEntries);
  if (r < 0) return false;

  std::memcpy(w, block + r, static_cast<size_t>(n - r));
  std::memcpy(w + (n - r), block, static_cast<size_t>(r));
  Int32 *const sa = reinterpret_cast<Int32 *>(s->ptr);
  /* Rotation 0 of the block is suffix n - r of w. */
  Int32 origPtr = r == 0 ? 0 : n - r;
  if (last != nullptr) {
    if (!vo_suffixSort(w, sa, n, bkt, bktEntries, s->ftab, 65537, last, &origPtr)) return false;
    s->origPtr = origPtr;
    return true;
  }
  if (!vo_suffixSort(w, sa, n, bkt, bktEntries, s->ftab, 65537)) return false;
  UInt32 *const ptr = s->ptr;
  for (Int32 i = 0; i < n; i++) {
    Int32 p = sa[i] + r;
    p = p >= n ? p - n : p;
    ptr[i] = static_cast<UInt32>(p);
    origPtr = p == 0 ? i : origPtr;
  }
  s->origPtr = origPtr;
  return true;
}

/* The classic sort, and origPtr from its order. */
void classicSortAndFind(EState *s) {
  const Int32 nblock = s->nblock;
  classicSort(s);
  const UInt32 *ptr = s->ptr;
  s->origPtr = -1;
  for (Int32 i = 0; i < nblock; i++) {
    if (ptr[i] == 0) {
      s->origPtr = i;
      break;
    }
  }
  vo_assert(s->origPtr != -1, 1003);
}

/* Whether the block takes the classic sort (see VO2_blockSort). */
bool classicOnly(const EState *s) { return s->nblock < SMALL_BLOCK_BYTES || s->verbosity >= 2; }

}  // namespace

/* ---------------------------------------------------------------------------
 * Driver
 * ------------------------------------------------------------------------- */

/* Blocks with distinct rotations take the suffix-array route, which costs
 * linear time whatever the data; the order it gives is the only possible one,
 * so the output is the same.  Small blocks, blocks with equal rotations, and
 * verbose runs (which report the classic sort's work) take the classic sort. */
void VO2_blockSort(EState *s) {
  if (classicOnly(s) || !lyndonSort(s, nullptr)) classicSortAndFind(s);
}

/* The same order handed out as the last column, the byte before every
 * rotation, at vo_lastColumn(s).  The suffix array writes it from its final
 * scans; after the classic sort it is gathered, backwards, since its bytes
 * share the storage of the order's last entries. */
void vo_blockSortLastColumn(EState *s) {
  UChar *const last = vo_lastColumn(s);
  if (!classicOnly(s) && lyndonSort(s, last)) return;
  classicSortAndFind(s);
  const Int32 nblock = s->nblock;
  const UInt32 *ptr = s->ptr;
  const UChar *block = s->block;
  for (Int32 i = nblock - 1; i >= 0; i--) {
    const UInt32 p = ptr[i];
    last[i] = block[p == 0 ? nblock - 1 : p - 1];
  }
}
