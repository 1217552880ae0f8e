/*
 * suffixsort.cpp - suffix array of a string by induced sorting.
 *
 * vo_suffixSort puts the start positions of the suffixes of text[0..n) into
 * sa in ascending order, a suffix before any longer suffix it is a prefix of.
 * The block sort uses it for blocks whose rotations are all different: such a
 * block, turned to start at its least rotation, is a Lyndon word, and the
 * suffixes of a Lyndon word stand in the same order as its rotations.
 *
 * The method is induced sorting (Nong, Zhang and Chan).  Every suffix is
 * S-type (smaller than the suffix one position on) or L-type (larger); the
 * end of the text counts as a sentinel smaller than every byte, so the last
 * suffix is L-type.  An S-type suffix right after an L-type one is a left-most
 * S (LMS) suffix.  Once the LMS suffixes stand in order at the ends of their
 * first-byte buckets, one left-to-right scan places every L-type suffix (each
 * is induced from the suffix one position on, which is already placed) and
 * one right-to-left scan places every S-type suffix.  The order of the LMS
 * suffixes comes from the same two scans run on the LMS substrings (an LMS
 * position up to the next one): equal substrings get the same name, and if
 * any name repeats, the string of names, at most half as long, is sorted the
 * same way one level down.  Time is linear in n, whatever the data.
 *
 * The scans read no type bits: the sign of every entry tells whether its
 * predecessor is still to be placed (see stepL).  For the block encoder the
 * final scans can also hand out the byte before every suffix in place of
 * the order, which is the block's last column (see lastStepL).
 *
 * Memory is the caller's: sa (n entries) also holds the shorter string of
 * each level below; bucket pointers live in one scratch array that every
 * level refills when it needs them, copied from the level's bucket starts,
 * which it keeps at the top of the scratch where there is room (the levels
 * below then get the rest; otherwise the symbols are counted again for
 * every scan), or on the stack for an alphabet of at most 256; and the S/L
 * bits of every level live side by side in a bit arena.  The byte before
 * the text is borrowed as a guard for the scans and given back.
 */
#include "bits.h"
#include "encoder.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

/* S/L type of every suffix of one level: bit set means S-type. */
struct Types {
  UInt32 *w;
  bool s(Int32 i) const { return (w[i >> 5] >> (i & 31)) & 1u; }
  bool lms(Int32 i) const { return i > 0 && s(i) && !s(i - 1); }
};

inline Int32 typeWords(Int32 n) { return (n + 31) / 32; }

#if defined(__SSE2__)
/* For the 64 positions from p: bit i of lt is set when p[i] < p[i + 1], bit i
 * of eq when p[i] == p[i + 1].  Reads p[0..64]. */
inline void compareNext(const UChar *p, UInt64 &lt, UInt64 &eq) {
  lt = eq = 0;
  for (Int32 part = 0; part < 4; part++) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + part * 16));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + part * 16 + 1));
    const UInt64 e = static_cast<UInt32>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)));
    const UInt64 le = static_cast<UInt32>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(a, b), a)));
    eq |= e << (part * 16);
    lt |= (le & ~e) << (part * 16);
  }
}

/* The same for names, which are never negative, so the signed compare
 * serves. */
inline void compareNext(const Int32 *p, UInt64 &lt, UInt64 &eq) {
  lt = eq = 0;
  for (Int32 part = 0; part < 16; part++) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + part * 4));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + part * 4 + 1));
    const UInt64 e = static_cast<UInt32>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(a, b))));
    const UInt64 l = static_cast<UInt32>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmplt_epi32(a, b))));
    eq |= e << (part * 4);
    lt |= l << (part * 4);
  }
}
#endif

template <class Ch>
void classify(const Ch *t, Int32 n, UInt32 *w) {
  std::memset(w, 0, static_cast<size_t>(typeWords(n)) * sizeof(UInt32));
  /* Right to left, a word of bits gathered in a register: a suffix is S-type
   * when its symbol is below the next one's, or equal to it and the next
   * suffix is S-type.  The last suffix is L-type.  With SSE2 this loop only
   * takes the top positions, and every whole chunk of 64 below them goes at
   * once (below). */
#if defined(__SSE2__)
  const Int32 chunks = (n - 1) / 64; /* chunks whose every position has a next symbol */
#else
  const Int32 chunks = 0;
#endif
  UInt32 sType = 0, word = 0;
  for (Int32 i = n - 2; i >= chunks * 64; --i) {
    sType = static_cast<UInt32>(t[i] < t[i + 1]) | (static_cast<UInt32>(t[i] == t[i + 1]) & sType);
    word |= sType << (i & 31);
    if ((i & 31) == 0) {
      w[i >> 5] = word;
      word = 0;
    }
  }
#if defined(__SSE2__)
  /* An equal position takes the type of the one after it, so within a chunk
   * a type is the lt of the first unequal position at or after it, or the
   * carry (the type just past the chunk) when there is none: a prefix over
   * the word from the top bit down, in six doubling steps.  The carry enters
   * as the type of the top position if that one equals the next. */
  UInt64 carry = sType;
  for (Int32 q = chunks - 1; q >= 0; --q) {
    UInt64 lt, eq;
    compareNext(t + q * 64, lt, eq);
    UInt64 types = lt | (eq & (carry << 63)), prop = eq;
    for (Int32 step = 1; step < 64; step *= 2) {
      types |= prop & (types >> step);
      prop &= prop >> step;
    }
    w[2 * q] = static_cast<UInt32>(types);
    w[2 * q + 1] = static_cast<UInt32>(types >> 32);
    carry = types & 1;
  }
#endif
}

/* How often every symbol below k occurs. */
inline void histogram(const UChar *t, Int32 n, Int32 *count, Int32 k) {
  /* Four counters per byte value keep runs of one byte from queueing on a
   * single counter. */
  Int32 part[4][256] = {};
  Int32 i = 0;
  for (; i + 4 <= n; i += 4) {
    part[0][t[i]]++;
    part[1][t[i + 1]]++;
    part[2][t[i + 2]]++;
    part[3][t[i + 3]]++;
  }
  for (; i < n; i++) part[0][t[i]]++;
  for (Int32 c = 0; c < k; c++) count[c] = part[0][c] + part[1][c] + part[2][c] + part[3][c];
}

inline void histogram(const Int32 *t, Int32 n, Int32 *count, Int32 k) {
  std::memset(count, 0, static_cast<size_t>(k) * sizeof(Int32));
  for (Int32 i = 0; i < n; i++) count[t[i]]++;
}

/* Counts in a[0..k) become the start (ends false) or one-past-end (ends
 * true) of every symbol's bucket. */
inline void countsToEdges(Int32 *a, Int32 k, bool ends) {
  Int32 sum = 0;
  for (Int32 c = 0; c < k; c++) {
    const Int32 x = a[c];
    sum += x;
    a[c] = ends ? sum : sum - x;
  }
}

/* The start of every symbol's bucket into starts[0..k), and n into
 * starts[k], which is where the last bucket ends. */
template <class Ch>
void bucketStarts(const Ch *t, Int32 n, Int32 *starts, Int32 k) {
  histogram(t, n, starts, k);
  countsToEdges(starts, k, false);
  starts[k] = n;
}

/* Start (ends false) or one-past-end (ends true) of every symbol's bucket:
 * a copy from the starts kept for the level, or counted afresh when starts
 * is null. */
template <class Ch>
void bucketEdges(const Ch *t, Int32 n, const Int32 *starts, Int32 *bkt, Int32 k, bool ends) {
  if (starts != nullptr) {
    std::memcpy(bkt, starts + (ends ? 1 : 0), static_cast<size_t>(k) * sizeof(Int32));
    return;
  }
  histogram(t, n, bkt, k);
  countsToEdges(bkt, k, ends);
}

constexpr Int32 PREFETCH_AHEAD = 32;
/* How far ahead a mapped right-to-left scan fetches the map entry of the
 * suffix it will hand out: the map is read at random, but the entry to read
 * is known only once its slot of sa is final, which is not far ahead. */
constexpr Int32 MAP_AHEAD = 8;

/* The type tests of the scans read t[j - 1] for every suffix j they place,
 * suffix 0 too, so t[-1] is a guard slot that every scan first sets to the
 * value that gives suffix 0 its answer (it has no predecessor): the largest
 * symbol where the test is "below c" or "above c, or suffix 0", and 0 where
 * it is "above c" alone.  An S-type suffix 0 is below a later symbol, so its
 * own symbol is never the largest. */
template <class Ch>
inline void setGuard(const Ch *t, bool largest) {
  const_cast<Ch *>(t)[-1] = largest ? std::numeric_limits<Ch>::max() : Ch(0);
}

/* Fetches ahead the symbols that entry x of sa will read, t[x - 2] and
 * t[x - 1].  The address is formed as an integer: for an entry that reads
 * nothing it points outside t, which a prefetch may do. */
template <class Ch>
inline void prefetchSymbols(const Ch *t, Int32 x) {
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(t) +
                            static_cast<std::uintptr_t>(static_cast<std::intptr_t>(x) - 2) * sizeof(Ch);
  __builtin_prefetch(reinterpret_cast<const void *>(at));
}

/* The inducing scans keep the type work out of the loop by a sign in every
 * entry of sa: x > 0 stands for suffix x, whose predecessor x - 1 this scan
 * still has to place; x < 0 (~p) for suffix p with nothing to place here;
 * 0 for an empty slot or suffix 0.  A suffix placed in the left-to-right scan
 * is L-type, so its predecessor is L-type (placed by the same scan) exactly
 * when the predecessor's symbol is not below its own; in the right-to-left
 * scan the placed suffix is S-type and its predecessor S-type exactly when
 * the predecessor's symbol is not above its own.  Each entry is written with
 * that answer as its sign, and a scan flips the entries it passes so that
 * the next scan sees which predecessors are left for it.  Each scan runs in
 * two loops, the first with the prefetch and no bound check on it.
 *
 * One step left to right: entry i places its predecessor, if it has one left,
 * at the front of that symbol's bucket.  With lmsOnly (the sort of the LMS
 * substrings) an entry that placed its predecessor is cleared, since only
 * the LMS suffixes are wanted afterwards. */
template <bool lmsOnly, class Ch>
inline void stepL(const Ch *t, Int32 *sa, Int32 *bkt, Int32 i) {
  const Int32 x = sa[i];
  sa[i] = lmsOnly ? (x < 0 ? ~x : 0) : ~x;
  if (x > 0) {
    const Int32 j = x - 1;
    const Ch c = t[j];
    sa[bkt[c]++] = j ^ -static_cast<Int32>(t[j - 1] < c);
  }
}

/* Places every L-type suffix from the suffixes already in sa. */
template <bool lmsOnly, class Ch>
void induceL(const Ch *t, Int32 *sa, Int32 n, const Int32 *starts, Int32 *bkt, Int32 k) {
  setGuard(t, true);
  bucketEdges(t, n, starts, bkt, k, false);
  {
    const Int32 j = n - 1; /* induced by the end of the text */
    const Ch c = t[j];
    sa[bkt[c]++] = j ^ -static_cast<Int32>(t[j - 1] < c);
  }
  Int32 i = 0;
#pragma GCC unroll 8
  for (; i < n - PREFETCH_AHEAD; i++) {
    prefetchSymbols(t, sa[i + PREFETCH_AHEAD]);
    stepL<lmsOnly>(t, sa, bkt, i);
  }
  for (; i < n; i++) stepL<lmsOnly>(t, sa, bkt, i);
}

/* One step right to left: entry i places its predecessor, if it has one
 * left, at the back of that symbol's bucket.  With lmsOnly an LMS suffix goes
 * in complemented, and when the scan passes it, it is final and moves to
 * the back of sa at tail, right to left: afterwards sa[tail..n) holds the
 * LMS suffixes in order.  The slot it goes to has been passed (or is its
 * own), and every placement lands before i, so nothing still to be read is
 * overwritten.  Otherwise an entry that places nothing is flipped back, and
 * sa ends as the plain suffix array, or with mapped as map[] of it: entry i
 * is final once passed, and the scan reads none it has passed. */
template <bool lmsOnly, bool mapped, class Ch>
inline void stepS(const Ch *t, Int32 *sa, Int32 *bkt, Int32 i, Int32 &tail, const Int32 *map) {
  const Int32 x = sa[i];
  if (x > 0) {
    const Int32 j = x - 1;
    const Ch c = t[j];
    sa[--bkt[c]] = j ^ -static_cast<Int32>(t[j - 1] > c);
    if (mapped) sa[i] = map[x];
  } else if (!lmsOnly) {
    sa[i] = mapped ? map[~x] : ~x;
  } else if (x < 0) {
    sa[--tail] = ~x;
  }
}

template <bool lmsOnly, bool mapped, class Ch>
Int32 scanS(const Ch *t, Int32 *sa, Int32 n, Int32 *bkt, const Int32 *map) {
  Int32 tail = n;
  Int32 i = n - 1;
#pragma GCC unroll 8
  for (; i >= PREFETCH_AHEAD; i--) {
    prefetchSymbols(t, sa[i - PREFETCH_AHEAD]);
    if (mapped) {
      /* An entry not yet final there fetches a slot of map at random. */
      const Int32 y = sa[i - MAP_AHEAD];
      __builtin_prefetch(map + (y ^ (y >> 31)));
    }
    stepS<lmsOnly, mapped>(t, sa, bkt, i, tail, map);
  }
  for (; i >= 0; i--) stepS<lmsOnly, mapped>(t, sa, bkt, i, tail, map);
  return n - tail;
}

/* Places every S-type suffix from the L-type ones; with lmsOnly returns the
 * number of LMS suffixes, gathered at the back (see stepS).  With a map
 * (not with lmsOnly) sa ends as map[] of the suffix array. */
template <bool lmsOnly, class Ch>
Int32 induceS(const Ch *t, Int32 *sa, Int32 n, const Int32 *starts, Int32 *bkt, Int32 k,
              const Int32 *map = nullptr) {
  setGuard(t, !lmsOnly);
  bucketEdges(t, n, starts, bkt, k, true);
  if (!lmsOnly && map != nullptr) return scanS<lmsOnly, true>(t, sa, n, bkt, map);
  return scanS<lmsOnly, false>(t, sa, n, bkt, map);
}

/* The sort of the LMS substrings also names them, without comparing any
 * text: every entry it places carries GROUP_START when its substring (up to
 * and including the next LMS position) differs from that of the entry placed
 * before it into the same bucket with the same type of predecessor.  Two
 * entries so placed one after the other are equal exactly when the entries
 * that placed them are, and a scan sees equal entries side by side, so it
 * keeps a group number that steps at every group start among the entries
 * that place, and every bucket keeps, beside its pointer, for each type of
 * predecessor the group number of the entry that last placed into it (three
 * entries a bucket, see spreadBuckets).  The
 * entries the left-to-right scan leaves to the other one (L-type with an
 * S-type predecessor) are marked against the previous one of their kind, the
 * boundary on their left; as the scan passes them it moves every such mark
 * to the one of them it passed before, so that the right-to-left scan finds
 * each marked against the next one to its right, as its own placements are.
 * The LMS suffixes that scan places reach the back of sa with their marks,
 * each against the next larger one: from there the names are a running
 * count.  Positions stay below GROUP_START. */
constexpr Int32 GROUP_START = 1 << 30;
constexpr Int32 POSITION = GROUP_START - 1;

/* The left-to-right scans of a byte text pass only the entries that can
 * hold anything then: the front of every bucket up to its pointer, which
 * grows as the scan places, and the LMS suffixes at its back (from lmsFrom[c]
 * on).  The S-type slots between them are filled only by the right-to-left
 * scan, each before that scan reads it, so they need not be cleared.  A
 * bucket's pointer stops growing once the scan has reached it: what is left
 * of the bucket places only into higher buckets (an LMS suffix's predecessor
 * has a larger symbol).  front(c) reads the pointer of bucket c. */
template <bool ahead, class Front, class Step>
inline void scanBucket(const UChar *t, const Int32 *sa, Int32 c, Int32 from, Int32 lmsFrom, Int32 end, Front front,
                       Step step) {
  for (Int32 i = from; i < front(c); i++) {
    if (ahead) prefetchSymbols(t, sa[i + PREFETCH_AHEAD] & POSITION);
    step(i);
  }
#pragma GCC unroll 4
  for (Int32 i = lmsFrom; i < end; i++) {
    if (ahead) prefetchSymbols(t, sa[i + PREFETCH_AHEAD] & POSITION);
    step(i);
  }
}

/* Every bucket in turn, those that end PREFETCH_AHEAD entries before the
 * end of sa with the prefetch; done(c) follows bucket c. */
template <class Front, class Step, class Done>
inline void scanFilled(const UChar *t, const Int32 *sa, Int32 n, const Int32 *starts, const Int32 *lmsFrom,
                       Front front, Step step, Done done) {
  for (Int32 c = 0; c < 256; c++) {
    if (starts[c + 1] <= n - PREFETCH_AHEAD) {
      scanBucket<true>(t, sa, c, starts[c], lmsFrom[c], starts[c + 1], front, step);
    } else {
      scanBucket<false>(t, sa, c, starts[c], lmsFrom[c], starts[c + 1], front, step);
    }
    done(c);
  }
}

/* The right-to-left scan of a byte text's LMS substring sort, bucket by
 * bucket from the top: first the S-type part (from sFrom[c] on), then the
 * entries the left-to-right scan left for it, which it has gathered at the
 * front of the bucket, below leftEnd[c] (see sortSubstrings); the entries of
 * that scan that placed, and the slots behind the gathered ones, are not
 * read. */
template <bool ahead, class Step>
inline void scanBucketDown(const UChar *t, const Int32 *sa, Int32 from, Int32 sFrom, Int32 leftEnd, Int32 end,
                           Step step) {
#pragma GCC unroll 4
  for (Int32 i = end - 1; i >= sFrom; i--) {
    if (ahead) prefetchSymbols(t, sa[i - PREFETCH_AHEAD] & POSITION);
    step(i);
  }
  for (Int32 i = leftEnd - 1; i >= from; i--) {
    if (ahead) prefetchSymbols(t, sa[i - PREFETCH_AHEAD] & POSITION);
    step(i);
  }
}

template <class Step>
inline void scanDown(const UChar *t, const Int32 *sa, const Int32 *starts, const Int32 *sFrom,
                     const Int32 *leftEnd, Step step) {
  for (Int32 c = 255; c >= 0; c--) {
    if (starts[c] >= PREFETCH_AHEAD) {
      scanBucketDown<true>(t, sa, starts[c], sFrom[c], leftEnd[c], starts[c + 1], step);
    } else {
      scanBucketDown<false>(t, sa, starts[c], sFrom[c], leftEnd[c], starts[c + 1], step);
    }
  }
}

/* Entry j, placed by the current group into bucket b (see spreadBuckets),
 * with its mark, complemented when flip is -1 (else 0: the type of j's
 * predecessor that the scan tests).  A bucket's group number is never above
 * the current one, and never more than n below it, so the difference has
 * GROUP_START set exactly when they differ. */
inline Int32 namedEntry(Int32 *b, Int32 group, Int32 j, std::intptr_t flip) {
  Int32 &last = b[2 + flip];
  const Int32 m = (last - group) & GROUP_START;
  last = group;
  return (j | m) ^ static_cast<Int32>(flip);
}

/* The start (ends false) or one-past-end of every bucket into b[3c], and -1,
 * below every group number, into the group numbers b[3c + 1] and b[3c + 2].
 * b may be bkt itself, spread from the top down. */
template <class Ch>
void spreadBuckets(const Ch *t, Int32 n, const Int32 *starts, Int32 *bkt, Int32 k, bool ends, Int32 *b) {
  bucketEdges(t, n, starts, bkt, k, ends);
  for (Int32 c = k - 1; c >= 0; c--) {
    const Int32 edge = bkt[c];
    b[3 * c] = edge;
    b[3 * c + 1] = -1;
    b[3 * c + 2] = -1;
  }
}

/* Entry x (positive), read by a named scan: it steps the group when marked
 * and places its predecessor, if it has one, at the front of that symbol's
 * bucket left to right, at the back right to left, complemented when the
 * predecessor's type is the one the scan leaves (see stepL and stepS).
 * Suffix 0 places nothing but may still start a group. */
template <bool rightToLeft, class Ch, bool lmsApart = false>
inline void placeNamed(const Ch *t, Int32 *sa, Int32 *b, Int32 x, Int32 &group, Int32 *lmsAt = nullptr) {
  group += x >> 30;
  const Int32 j = (x & POSITION) - 1;
  if (j < 0) return;
  const Ch c = t[j];
  const Ch before = t[j - 1];
  Int32 *const bc = b + 3 * static_cast<size_t>(c);
  const std::intptr_t flip = -static_cast<std::intptr_t>(rightToLeft ? before > c : before < c);
  if constexpr (lmsApart) {
    /* Right to left, an LMS suffix goes below its bucket's other S-type
     * suffixes, at lmsAt[c], uncomplemented, as no scan reads it. */
    Int32 *const to = flip != 0 ? lmsAt + c : bc;
    const Int32 at = --*to;
    sa[at] = namedEntry(bc, group, j, flip) ^ static_cast<Int32>(flip);
  } else {
    const Int32 at = rightToLeft ? --bc[0] : bc[0]++;
    sa[at] = namedEntry(bc, group, j, flip);
  }
}

/* One step left to right of the named substring sort (stepL with lmsOnly;
 * left is the entry of the kind left to the other scan passed last). */
template <class Ch>
inline void namedStepL(const Ch *t, Int32 *sa, Int32 *b, Int32 i, Int32 &group, Int32 *&left) {
  const Int32 x = sa[i];
  if (x < 0) {
    *left |= ~x & GROUP_START;
    sa[i] = ~x & POSITION;
    left = sa + i;
  } else {
    sa[i] = 0;
    if (x > 0) placeNamed<false>(t, sa, b, x, group);
  }
}

/* The same for a byte text, whose scans pass only the filled entries (see
 * scanFilled and scanDown): the entries left to the other scan are gathered
 * in order at the front of their bucket, at to, and those that place are not
 * cleared, as no scan reads them again. */
inline void namedStepLGathered(const UChar *t, Int32 *sa, Int32 *b, Int32 i, Int32 &group, Int32 *&left,
                               Int32 &to) {
  const Int32 x = sa[i];
  if (x < 0) {
    *left |= ~x & GROUP_START;
    left = sa + to;
    sa[to++] = ~x & POSITION;
  } else if (x > 0) {
    placeNamed<false>(t, sa, b, x, group);
  }
}

/* One step right to left (stepS with lmsOnly). */
template <class Ch>
inline void namedStepS(const Ch *t, Int32 *sa, Int32 *b, Int32 i, Int32 &tail, Int32 &group) {
  const Int32 x = sa[i];
  if (x > 0) {
    placeNamed<true>(t, sa, b, x, group);
  } else if (x < 0) {
    sa[--tail] = ~x;
  }
}

/* The LMS substrings of t sorted and named: the LMS suffixes stand in sa at
 * the ends of their buckets, the leftmost of each bucket marked, as a group
 * of its own.  Afterwards sa[n - n1..n) holds the LMS suffixes in the order
 * of their substrings, each marked when the next one's differs (the last
 * one always); returns n1.  b has 3k entries (it may be bkt). */
template <class Ch>
Int32 sortSubstrings(const Ch *t, Int32 *sa, Int32 n, const Int32 *starts, Int32 *bkt, Int32 k, Int32 *b,
                     const Int32 *lmsFrom) {
  setGuard(t, true);
  spreadBuckets(t, n, starts, bkt, k, false, b);
  Int32 group = 0; /* the end of the text's own group; the first entry read starts the next */
  placeNamed<false>(t, sa, b, n, group);
  Int32 none = 0; /* where the first mark moved goes: nothing is on its left */
  Int32 *left = &none;
  Int32 i = 0;
  Int32 leftEnd[sizeof(Ch) == 1 ? 256 : 1], sFrom[sizeof(Ch) == 1 ? 256 : 1];
  if constexpr (sizeof(Ch) == 1) {
    Int32 to = 0;
    scanFilled(
        t, sa, n, starts, lmsFrom, [b](Int32 c) { return b[3 * c]; },
        [&](Int32 at) { namedStepLGathered(t, sa, b, at, group, left, to); },
        [&](Int32 c) {
          leftEnd[c] = to;
          sFrom[c] = b[3 * c];
          to = starts[c + 1];
        });
  } else {
#pragma GCC unroll 4
    for (; i < n - PREFETCH_AHEAD; i++) {
      prefetchSymbols(t, sa[i + PREFETCH_AHEAD] & POSITION);
      namedStepL(t, sa, b, i, group, left);
    }
    for (; i < n; i++) namedStepL(t, sa, b, i, group, left);
  }
  /* The last entry left needs no mark: an S-type suffix in its bucket or
   * above would climb to an L-type one with an S-type predecessor in a
   * higher bucket, so no entry that places comes before it. */

  setGuard(t, false);
  spreadBuckets(t, n, starts, bkt, k, true, b);
  Int32 tail = n;
  if constexpr (sizeof(Ch) == 1) {
    /* Every bucket's LMS suffixes (as many as stood at its end) gather at
     * the bottom of its S-type part, from lmsAt[c] down, in the order the
     * scan would have passed them; the scan reads only the S-type suffixes
     * above them, which all place, and the entries left to it.  Then the
     * groups move to the back of sa, the highest bucket's last. */
    Int32 lmsAt[256];
    for (Int32 c = 0; c < 256; c++) lmsAt[c] = sFrom[c] + (starts[c + 1] - lmsFrom[c]);
    Int32 above[256];
    std::memcpy(above, lmsAt, sizeof above);
    scanDown(t, sa, starts, above, leftEnd, [&](Int32 at) {
      const Int32 x = sa[at];
      if (x > 0) placeNamed<true, UChar, true>(t, sa, b, x, group, lmsAt);
    });
    for (Int32 c = 255; c >= 0; c--) {
      const Int32 count = starts[c + 1] - lmsFrom[c];
      tail -= count;
      std::memmove(sa + tail, sa + sFrom[c], static_cast<size_t>(count) * sizeof(Int32));
    }
    return n - tail;
  }
#pragma GCC unroll 4
  for (i = n - 1; i >= PREFETCH_AHEAD; i--) {
    prefetchSymbols(t, sa[i - PREFETCH_AHEAD] & POSITION);
    namedStepS(t, sa, b, i, tail, group);
  }
  for (; i >= 0; i--) namedStepS(t, sa, b, i, tail, group);
  return n - tail;
}

/* The final scans can hand out the sorted order as the symbol before every
 * suffix instead: an entry is read last by the scan that places its
 * predecessor, which reads that symbol anyway, so it is kept in the entry's
 * place, marked as done (negative, and not -1), and the position is dropped.
 * Only suffix 0, which places nothing, is left as a position (-1 after the
 * flips).  The right-to-left scan is the last to pass every entry, and
 * writes its symbol out there, into last[i]: last may be the upper quarter
 * of sa's bytes, as byte i of it lies in entry (3n + i) / 4, which is i or
 * has been passed.  markAt becomes the index of suffix mark: every suffix
 * stays where it is placed last (an L-type one by the left-to-right scan,
 * an S-type one by the right-to-left scan, suffix n - 1 before both), so
 * only the placing steps look at it. */
constexpr Int32 DONE = INT32_MIN;

struct LastScan {
  Int32 *sa;
  Int32 *bkt;
  UChar *last;
  UChar lastSymbol; /* the symbol before suffix 0 */
  Int32 mark;
  Int32 markAt;
};

/* Where the final scans of the top level write the last column and the
 * index of the marked suffix (see LastScan). */
struct LastColumn {
  UChar *out;
  Int32 mark;
};

inline void lastStepL(const UChar *t, LastScan &z, Int32 i) {
  Int32 *const sa = z.sa;
  const Int32 x = sa[i];
  if (x > 0) {
    const Int32 j = x - 1;
    const UChar c = t[j];
    const Int32 at = z.bkt[c]++;
    sa[at] = j ^ -static_cast<Int32>(t[j - 1] < c);
    sa[i] = DONE | c;
    z.markAt = j == z.mark ? at : z.markAt;
  } else {
    sa[i] = ~x;
  }
}

/* An LMS suffix placed here is read by no later scan: it goes in done at
 * once, with the symbol before it that the type test has just read. */
inline void lastStepS(const UChar *t, LastScan &z, Int32 i) {
  Int32 *const sa = z.sa;
  const Int32 x = sa[i];
  if (x > 0) {
    const Int32 j = x - 1;
    const UChar c = t[j];
    const UChar before = t[j - 1];
    const Int32 at = --z.bkt[c];
    sa[at] = j == 0 ? -1 : before > c ? DONE | before : j;
    z.last[i] = c;
    z.markAt = j == z.mark ? at : z.markAt;
  } else {
    z.last[i] = x == -1 ? z.lastSymbol : static_cast<UChar>(x);
  }
}

/* Both final scans of a byte text in that form. */
Int32 induceLast(const UChar *t, Int32 *sa, Int32 n, const Int32 *starts, Int32 *bkt, LastColumn lc,
                 const Int32 *lmsFrom) {
  LastScan z{sa, bkt, lc.out, t[n - 1], lc.mark, -1};
  setGuard(t, true);
  bucketEdges(t, n, starts, bkt, 256, false);
  {
    const Int32 j = n - 1;
    const UChar c = t[j];
    const Int32 at = bkt[c]++;
    sa[at] = j ^ -static_cast<Int32>(t[j - 1] < c);
    z.markAt = j == z.mark ? at : z.markAt;
  }
  scanFilled(
      t, sa, n, starts, lmsFrom, [bkt](Int32 c) { return bkt[c]; }, [&](Int32 i) { lastStepL(t, z, i); },
      [](Int32) {});
  bucketEdges(t, n, starts, bkt, 256, true);
  Int32 i;
#pragma GCC unroll 4
  for (i = n - 1; i >= PREFETCH_AHEAD; i--) {
    prefetchSymbols(t, sa[i - PREFETCH_AHEAD]);
    lastStepS(t, z, i);
  }
  for (; i >= 0; i--) lastStepS(t, z, i);
  return z.markAt;
}

/* Whether a[0..len) and b[0..len) hold the same symbols; avail symbols
 * can be read from either.  Eight bytes at a time, the last eight masked to
 * the ones that count when they can be read. */
inline bool sameSymbols(const UChar *a, const UChar *b, Int32 len, Int32 avail) {
  Int32 d = 0;
  for (; d + 8 <= len; d += 8) {
    if (load64(a + d) != load64(b + d)) return false;
  }
  if (d == len) return true;
  if (d + 8 <= avail) {
    UInt64 x, y;
    std::memcpy(&x, a + d, 8);
    std::memcpy(&y, b + d, 8);
    const Int32 unused = 64 - 8 * (len - d);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return ((x ^ y) << unused) == 0;
#else
    return ((x ^ y) >> unused) == 0;
#endif
  }
  for (; d < len; d++)
    if (a[d] != b[d]) return false;
  return true;
}

inline bool sameSymbols(const Int32 *a, const Int32 *b, Int32 len, Int32) {
  for (Int32 d = 0; d < len; d++)
    if (a[d] != b[d]) return false;
  return true;
}

/* Calls f(i) for every LMS position i in ascending order (descending with
 * down), 64 types at a time: i is LMS when its bit is set and the one below
 * is clear.  Wide words halve the loop exits, which no branch predicts. */
template <bool down = false, class F>
void forEachLms(const UInt32 *w, Int32 n, F f) {
  const Int32 words = typeWords(n);
  const Int32 pairs = (words + 1) / 2;
  for (Int32 r = 0; r < pairs; r++) {
    const Int32 q = 2 * (down ? pairs - 1 - r : r);
    const UInt64 x = w[q] | (q + 1 < words ? static_cast<UInt64>(w[q + 1]) << 32 : 0);
    const UInt64 below = q == 0 ? 1 : w[q - 1] >> 31; /* position 0 is never LMS */
    UInt64 m = x & ~((x << 1) | below);
    while (m != 0) {
      const Int32 b = down ? 63 - __builtin_clzll(m) : __builtin_ctzll(m);
      f(q * 32 + b);
      m = down ? m ^ (UInt64{1} << b) : m & (m - 1);
    }
  }
}

/* Where a level of names with k symbols and bktRoom entries of bkt keeps
 * its bucket starts (k + 1 entries, see sais): at the top of bkt when there
 * is room for 2k + 1, else nowhere (they are counted for every scan). */
inline Int32 *keptStarts(Int32 *bkt, Int32 bktRoom, Int32 k) {
  return 2 * static_cast<size_t>(k) + 1 <= static_cast<size_t>(bktRoom) ? bkt + bktRoom - (k + 1) : nullptr;
}

template <class Ch>
void sais(const Ch *t, Int32 *sa, Int32 n, Int32 k, Int32 *bkt, Int32 bktRoom, UInt32 *bits,
          LastColumn *lastColumn = nullptr, bool startsGiven = false, const Int32 *map = nullptr);

/* The order of the LMS suffixes from a shorter string of names, when many
 * names are unique.  A unique name differs from every other symbol of the
 * string of names, so no comparison of two of its suffixes reads past the
 * first unique name in either, and after a unique name the next names only
 * matter when they start a suffix of their own: a unique name right after
 * another (in text order) is dropped, as its suffix's rank is its name's,
 * and the level below sorts only the rest, in the same order.
 *
 * On entry (step 2 of sais) the slot pos / 2 of every LMS position holds its
 * name (the other slots -1), belowStarts (bkt) where each name's group starts
 * in the sorted list, and that list at sa[n - n1..n) with the last of every
 * group marked.  When it takes the case, it sorts the kept names one level
 * down, with sa[0..kept) for their order, the names at sa[n - n1 - 2 kept..)
 * and their positions behind them, and merges the order into the list in
 * place: the order comes by ascending name, each name's suffixes in turn
 * take its group's entries, and the groups of dropped names keep theirs.
 * Returns false, having changed only flags in the slots, when too few names
 * would drop or the kept ones leave no room. */
inline bool sortKeptNames(Int32 *sa, Int32 n, Int32 n1, Int32 names, Int32 lastLms, Types types,
                          Int32 *bkt, Int32 bktRoom, UInt32 *bits) {
  const Int32 *const st = bkt;
  Int32 unique = 0;
  for (Int32 x = 0; x < names; x++) unique += st[x + 1] - st[x] == 1;
  if (4 * static_cast<size_t>(unique) < 3 * static_cast<size_t>(n1)) return false; /* too few would drop */
  constexpr Int32 UNIQUE = GROUP_START;
  const Int32 slots = (lastLms >> 1) + 1;
  Int32 kept = 0;
  {
    /* Without a branch, as the slots alternate at random. */
    Int32 prevUnique = 0;
    for (Int32 i = 0; i < slots; i++) {
      const Int32 v = sa[i];
      const Int32 lms = v >= 0, name = lms ? v : 0;
      const Int32 u = (st[name + 1] - st[name] == 1) & lms;
      sa[i] = v | (u << 30);
      kept += lms & ((u & prevUnique) ^ 1);
      prevUnique = lms ? u : prevUnique;
    }
  }
  const Int32 room = n - n1 - 3 * kept - 1; /* what the kept names leave in front of the sorted list */
  /* Dropping a few costs more in the passes than it saves below. */
  if (room < 0 || n - n1 - kept < slots || 2 * static_cast<size_t>(kept) > static_cast<size_t>(n1)) return false;
  Int32 *const positions = sa + n - n1 - kept;
  Int32 *const kept1 = positions - kept;
  {
    /* Every slot writes, the kept ones step j: the last write may go one
     * past the positions, into the sorted list's first entry. */
    Int32 *const sorted = sa + n - n1;
    const Int32 first = sorted[0];
    Int32 j = 0, prevUnique = 0;
    for (Int32 i = 0; i < slots; i++) {
      const Int32 v = sa[i];
      const Int32 lms = v >= 0, u = (v & UNIQUE) != 0;
      sa[j] = v & POSITION;
      /* Slot i is position 2i or 2i + 1, whichever is LMS (never 0). */
      const UInt32 even = static_cast<UInt32>(types.s(2 * i)) & static_cast<UInt32>(!types.s(2 * i - (i > 0))) &
                          static_cast<UInt32>(i > 0);
      positions[j] = 2 * i + 1 - static_cast<Int32>(even);
      j += lms & ((u & prevUnique) ^ 1);
      prevUnique = lms ? u : prevUnique;
    }
    sorted[0] = first;
  }
  std::memcpy(kept1, sa, static_cast<size_t>(kept) * sizeof(Int32));
  sais<Int32>(kept1, sa, kept, names, bkt, bktRoom, bits);
  /* The order names its groups in ascending order: c walks the list, past
   * the groups of the names it skips (dropped ones) by their marks, and
   * every suffix of the order takes the next entry of its group. */
  Int32 *const sorted = sa + n - n1;
  Int32 c = 0, group = 0;
  for (Int32 q = 0; q < kept; q++) {
    if (q + PREFETCH_AHEAD < kept) {
      __builtin_prefetch(&positions[sa[q + PREFETCH_AHEAD]]);
      __builtin_prefetch(&kept1[sa[q + PREFETCH_AHEAD]]);
    }
    const Int32 r = sa[q];
    for (const Int32 name = kept1[r]; group < name; c++) group += sorted[c] >> 30;
    const Int32 x = sorted[c];
    sorted[c++] = positions[r];
    group += x >> 30;
  }
  for (Int32 i = 0; i < n1; i++) sa[i] = sorted[i] & POSITION;
  return true;
}

/* Sorts the suffixes of t[0..n), symbols below k, into sa.  bkt holds
 * bktRoom entries: at least 256 for bytes, more than n and at least k + 1
 * for names, as the caller leaves room for half the text (a level of the
 * names kept by sortKeptNames may have more symbols than suffixes).  For k above 256 and room
 * for 2k + 1 the bucket starts are kept at the top of bkt, and the level
 * below gets the rest, still more than its length: at least (bktRoom - 1) / 2
 * entries against at most (n - 1) / 2 symbols.  bits has room for this
 * level's types and those of every level below.  With startsGiven the
 * level above has already put the bucket starts where this level keeps
 * them, or, for an alphabet of at most 256, in bkt[0..k].  With a map, sa
 * ends as map[] of the suffix array (map lies outside sa[0..n) and t). */
template <class Ch>
void sais(const Ch *t, Int32 *sa, Int32 n, Int32 k, Int32 *bkt, Int32 bktRoom, UInt32 *bits,
          LastColumn *lastColumn, bool startsGiven, const Int32 *map) {
  if (n == 1) {
    sa[0] = map != nullptr ? map[0] : 0;
    return;
  }
  classify(t, n, bits);
  /* A small alphabet's bucket starts stay on the stack. */
  Int32 smallStarts[257];
  Int32 *const starts = k <= 256 ? smallStarts : keptStarts(bkt, bktRoom, k);
  if (startsGiven && starts != nullptr) {
    /* At the top of bkt the kept starts may share their first entry with
     * the given ones' last, when bkt has just 2k + 1 entries. */
    std::memmove(starts, bkt, (static_cast<size_t>(k) + 1) * sizeof(Int32));
  } else if (starts != nullptr) {
    bucketStarts(t, n, starts, k);
  }
  const Int32 roomBelow = starts != nullptr && starts != smallStarts ? bktRoom - (k + 1) : bktRoom;

  /* 1. Sort the LMS substrings: LMS suffixes at their bucket ends in any
   *    order, then the two inducing scans.  They name the substrings too
   *    (see sortSubstrings), on the stack for bytes, else in bkt below the
   *    starts, which the level below gets later, when there is room.  For an
   *    alphabet of names above a third of the length the substrings are
   *    short and mostly distinct, the comparisons cheap, and three entries
   *    a bucket cost more in the cache than they save. */
  Int32 smallBuckets[sizeof(Ch) == 1 ? 3 * 256 : 1];
  Int32 *spread = nullptr;
  if (sizeof(Ch) == 1) {
    spread = smallBuckets;
  } else if (3 * static_cast<size_t>(k) <= static_cast<size_t>(std::min(roomBelow, n))) {
    spread = bkt;
  }
  /* Every bucket's LMS suffixes start at lmsFrom (bytes only), where the
   * left-to-right scans resume after the bucket's front (see scanFilled):
   * for bytes sa needs no clearing. */
  Int32 lmsFrom[sizeof(Ch) == 1 ? 256 : 1];
  if constexpr (sizeof(Ch) != 1) std::memset(sa, 0, static_cast<size_t>(n) * sizeof(Int32));
  bucketEdges(t, n, starts, bkt, k, true);
  Int32 lastLms = -1;
  forEachLms(bits, n, [&](Int32 i) {
    sa[--bkt[t[i]]] = i;
    lastLms = i;
  });
  Int32 n1, names = 0;
  if (spread != nullptr) {
    /* bkt[c] is now the leftmost LMS suffix of bucket c, or, when there is
     * none, the start of the next bucket, which holds an LMS suffix only
     * when that is the leftmost of its own. */
    if constexpr (sizeof(Ch) == 1) {
      for (Int32 c = 0; c < k; c++) {
        const Int32 at = bkt[c];
        lmsFrom[c] = at;
        if (at < starts[c + 1]) sa[at] |= GROUP_START;
      }
    } else {
      for (Int32 c = 0; c < k; c++) {
        const Int32 at = bkt[c];
        if (at < n && sa[at] != 0) sa[at] |= GROUP_START;
      }
    }
    n1 = sortSubstrings(t, sa, n, starts, bkt, k, spread, lmsFrom);
  } else {
    induceL<true>(t, sa, n, starts, bkt, k);
    n1 = induceS<true>(t, sa, n, starts, bkt, k);
  }

  /* 2. Name them, from their sorted order at the back of sa: equal
   *    substrings (the same length up to and including the next LMS
   *    position, and the same symbols, which fixes the types) share a name.
   *    The slot pos / 2 (LMS positions are at least two apart, and there are
   *    at most (n - 1) / 2 of them, so the slots stay below the sorted list)
   *    takes the substring's name (for the comparison first its length);
   *    the other slots hold -1, so one pass over the slots moves the names
   *    to the back in text order.  The substring that runs into the
   *    sentinel equals no other.  The names are numbered in sorted order,
   *    so the bucket starts of the level below are where each name's group
   *    starts in the list: they go to belowStarts, bkt[0..names], which is
   *    free now. */
  Int32 *const sorted = sa + n - n1;
  Int32 *const belowStarts = bkt;
  belowStarts[0] = 0;
  std::fill(sa, sa + (lastLms >> 1) + 1, -1);
  if (spread != nullptr) {
    for (Int32 i = 0; i < n1; i++) {
      const Int32 x = sorted[i];
      sa[(x & POSITION) >> 1] = names;
      belowStarts[names + 1] = i + 1; /* the last of a group writes the next one's start */
      names += x >> 30;
    }
  } else {
    Int32 last = -1;
    forEachLms(bits, n, [&](Int32 i) {
      if (last >= 0) sa[last >> 1] = i - last + 1;
      last = i;
    });
    if (last >= 0) sa[last >> 1] = n - last + 1;
    Int32 prev = -1, prevLen = 0;
    for (Int32 i = 0; i < n1; i++) {
      if (i + PREFETCH_AHEAD < n1) {
        const Int32 ahead = sorted[i + PREFETCH_AHEAD];
        __builtin_prefetch(&sa[ahead >> 1]);
        __builtin_prefetch(t + ahead);
      }
      const Int32 pos = sorted[i];
      Int32 &slot = sa[pos >> 1];
      const Int32 len = slot;
      const bool runsOut = pos + len > n;
      if (runsOut || len != prevLen || !sameSymbols(t + pos, t + prev, len, n - std::max(pos, prev))) {
        if (i > 0) sorted[i - 1] |= GROUP_START; /* marks as the scans leave them */
        belowStarts[names] = i;
        names++;
        prev = pos;
        prevLen = runsOut ? -1 : len;
      }
      slot = names - 1;
    }
    belowStarts[names] = n1;
    sorted[n1 - 1] |= GROUP_START;
  }

  /* 3. Order the LMS suffixes: when every name is unique the sorted list is
   *    the order (without its marks); when most are, from the names that are
   *    not dropped (see sortKeptNames); otherwise sort the string of names
   *    one level down and turn its ranks back into positions. */
  if (names == n1) {
    for (Int32 i = 0; i < n1; i++) sa[i] = sorted[i] & POSITION;
  } else if (!sortKeptNames(sa, n, n1, names, lastLms, Types{bits}, bkt, roomBelow, bits + typeWords(n))) {
    Int32 *const s1 = sa + n - n1;
    Int32 j = 0;
    for (Int32 i = 0; i <= lastLms >> 1; i++) {
      const Int32 v = sa[i];
      s1[j] = v & POSITION;
      j += v >= 0;
    }
    /* The level below leaves its ranks in sa[0..n1) and its text in s1.
     * When the LMS positions fit between the two, they go there first, and
     * that level's last scan hands out positions in place of ranks; else
     * they go to s1 afterwards, and the ranks are turned over here.  The
     * scans of a level with many names already wait on memory, and the
     * separate pass costs less there. */
    const bool between = 3 * static_cast<size_t>(n1) < static_cast<size_t>(n) &&
                         4 * static_cast<size_t>(names) < static_cast<size_t>(n1);
    Int32 *const lmsAt = between ? sa + n1 : s1;
    const auto gatherLms = [&] {
      Int32 m = 0;
      forEachLms(bits, n, [&](Int32 i) { lmsAt[m++] = i; });
    };
    if (between) gatherLms();
    sais<Int32>(s1, sa, n1, names, bkt, roomBelow, bits + typeWords(n), nullptr, true, between ? lmsAt : nullptr);
    if (!between) {
      gatherLms();
      for (Int32 i = 0; i < n1; i++) {
        if (i + PREFETCH_AHEAD < n1) __builtin_prefetch(&s1[sa[i + PREFETCH_AHEAD]]);
        sa[i] = s1[sa[i]];
      }
    }
  }

  /* 4. Set the LMS suffixes at their bucket ends in order and induce
   *    everything else. */
  /* The last-column scans read no slot they have not filled (see
   * scanFilled); the others need every other slot empty. */
  const bool clear = sizeof(Ch) != 1 || lastColumn == nullptr;
  if (clear) std::memset(sa + n1, 0, static_cast<size_t>(n - n1) * sizeof(Int32));
  /* The suffixes come in descending order, so their buckets descend too:
   * the next free slot is the one below the last placed, or the end of a
   * lower bucket, whichever is lower, and no pointer goes through memory. */
  const Int32 *const ends = starts != nullptr ? starts + 1 : bkt;
  if (starts == nullptr) bucketEdges(t, n, starts, bkt, k, true);
  Int32 at = n;
  for (Int32 i = n1 - 1; i >= 0; i--) {
    if (i >= PREFETCH_AHEAD) __builtin_prefetch(t + sa[i - PREFETCH_AHEAD]);
    const Int32 j = sa[i];
    if (clear) sa[i] = 0;
    at = std::min(at, ends[t[j]]) - 1;
    sa[at] = j;
  }
  if constexpr (sizeof(Ch) == 1) {
    if (lastColumn != nullptr) {
      lastColumn->mark = induceLast(t, sa, n, starts, bkt, *lastColumn, lmsFrom);
      return;
    }
  }
  induceL<false>(t, sa, n, starts, bkt, k);
  induceS<false>(t, sa, n, starts, bkt, k, map);
}

}  // namespace

bool vo_suffixSort(const UChar *text, Int32 *sa, Int32 n, Int32 *bkt, Int32 bktEntries,
                   UInt32 *bits, Int32 bitWords, UChar *last, Int32 *mark) {
  if (n < 1 || n > GROUP_START / 2) return false; /* positions leave the top bits for marks */
  /* Every level below has at most half the symbols of the one above and at
   * most that many distinct names. */
  Int32 need = 0;
  for (Int32 m = n; m > 1; m /= 2) need += typeWords(m);
  need += 32;
  if (bitWords < need || bktEntries < 256 || bktEntries < n / 2 + 1) return false;
  /* text[-1] is the guard slot of the scans (see setGuard); the levels below
   * have theirs in the middle of sa, which they leave alone: a level of n
   * symbols has at most (n - 1) / 2 LMS positions. */
  const UChar before = text[-1];
  struct Restore {
    const UChar *at;
    UChar v;
    ~Restore() { const_cast<UChar *>(at)[-1] = v; }
  } restore{text, before};
  if (last == nullptr) {
    sais<UChar>(text, sa, n, 256, bkt, bktEntries, bits);
    return true;
  }
  if (n == 1) {
    last[0] = text[0];
    *mark = 0;
    return true;
  }
  LastColumn lc{last, *mark};
  sais<UChar>(text, sa, n, 256, bkt, bktEntries, bits, &lc);
  *mark = lc.mark;
  return true;
}
