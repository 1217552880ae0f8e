/*
 * chainwalk.cpp - the inverse-sort chain of a block, walked on several lanes
 * at once.
 *
 * The output stage takes a block's bytes along its chain of links, one load
 * per byte, each load's address coming from the load before.  At 4 bytes a
 * position the links of a large block do not fit the nearer caches, so one
 * chain costs a full memory latency per byte.  Walked from several places at
 * once, the loads of different lanes are independent and overlap.
 *
 * The walk picks SEGMENTS start positions: the chain's real start and others
 * spread over the block, each marked by the top bit of its entry (links
 * need 20 bits above the byte).  A lane takes a start and follows the links
 * until it arrives at another marked position; the stretch it walked is a
 * segment, and the start it ran into is the segment that follows it.  In a
 * sound block the links form one cycle through every position, so the
 * segments, followed from the real start, give the whole byte sequence once.
 * Links of several cycles (a damaged block) show up as more steps than
 * positions or as segments that do not chain into one cycle; the walk then
 * unmarks the starts and gives up, and the links are walked one byte at a
 * time as before.
 *
 * Segment lengths are known only at the end, so lanes write their bytes into
 * CHUNK-sized pieces of a pool, one chain of pieces per segment.  On success
 * the bytes are copied in chain order over the links, which are then spent.
 */
#include "decoder.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr Int32 SEGMENTS = 256;
constexpr Int32 LANES = 12;
constexpr Int32 CHUNK = 512;
constexpr UInt32 MARK = 0x80000000u;
constexpr UInt32 LINK_MASK = 0x7fffffu;
constexpr Int32 MAX_BLOCK = MAX_LEVEL * BLOCK_UNIT;

/* Pieces for a block of n positions: each segment's last piece may be part
 * full, the others are full. */
constexpr Int32 chunksFor(Int32 n) { return n / CHUNK + SEGMENTS; }
constexpr Int32 MAX_CHUNKS = chunksFor(MAX_BLOCK) + 1;

static_assert(MAX_BLOCK <= static_cast<Int32>(LINK_MASK), "links must fit below the mark");
static_assert(CHAIN_WALK_MIN >= 16 * SEGMENTS, "segments of some length");

struct Start {
  UInt32 pos;
  Int32 seg;
};

/* The walk's state: the starts, the segments found, the pieces of the pool,
 * and the lanes, of which the first `live` are walking. */
struct Walk {
  UInt32 *tt;
  UInt32 n;
  UChar *pool;

  Start starts[SEGMENTS]; /* by segment */
  Start byPos[SEGMENTS];  /* by position */
  Int32 nextStart;

  Int32 segFirstChunk[SEGMENTS];
  Int32 segLen[SEGMENTS];
  Int32 segNext[SEGMENTS];
  Int32 chunkNext[MAX_CHUNKS];
  Int32 chunksUsed;
  Int32 chunkLimit;

  Int32 live;
  UInt32 x[LANES]; /* the next position each lane takes */
  UChar *out[LANES];
  Int32 room[LANES]; /* bytes left in the lane's piece */
  Int32 seg[LANES];
  Int32 chunk[LANES];
};

Int32 segmentAt(const Walk &w, UInt32 pos) {
  const Start *it = std::lower_bound(w.byPos, w.byPos + SEGMENTS, pos,
                                     [](const Start &a, UInt32 p) { return a.pos < p; });
  return it->seg;
}

/* A fresh piece for lane l; false when the pool is spent, which only links
 * that are not one cycle can do. */
bool newChunk(Walk &w, Int32 l) {
  if (w.chunksUsed == w.chunkLimit) return false;
  const Int32 c = w.chunksUsed++;
  if (w.chunk[l] < 0)
    w.segFirstChunk[w.seg[l]] = c;
  else
    w.chunkNext[w.chunk[l]] = c;
  w.chunkNext[c] = -1;
  w.chunk[l] = c;
  w.out[l] = w.pool + static_cast<size_t>(c) * CHUNK;
  w.room[l] = CHUNK;
  return true;
}

/* Takes entry e at lane l's position. */
inline bool take(Walk &w, Int32 l, UInt32 e) {
  const UInt32 next = (e >> 8) & LINK_MASK;
  if (next >= w.n) return false;
  *w.out[l]++ = static_cast<UChar>(e);
  w.room[l]--;
  w.x[l] = next;
  return true;
}

/* Lane l starts the next segment with its first position, whose mark is
 * its own; or, with none left, stops. */
bool beginNext(Walk &w, Int32 l) {
  if (w.nextStart == SEGMENTS) {
    const Int32 last = --w.live;
    w.x[l] = w.x[last];
    w.out[l] = w.out[last];
    w.room[l] = w.room[last];
    w.seg[l] = w.seg[last];
    w.chunk[l] = w.chunk[last];
    return true;
  }
  const Int32 s = w.nextStart++;
  w.seg[l] = s;
  w.chunk[l] = -1;
  return newChunk(w, l) && take(w, l, w.tt[w.starts[s].pos]);
}

/* Everything but the plain step: the end of a segment at a marked position,
 * a full piece, a link out of the block. */
bool slowStep(Walk &w, Int32 l, UInt32 e) {
  if ((e & MARK) != 0) {
    const Int32 s = w.seg[l];
    Int32 pieces = 0;
    for (Int32 c = w.segFirstChunk[s]; c != w.chunk[l]; c = w.chunkNext[c]) pieces++;
    w.segLen[s] = pieces * CHUNK + (CHUNK - w.room[l]);
    w.segNext[s] = segmentAt(w, w.x[l]);
    return beginNext(w, l);
  }
  if (w.room[l] == 0 && !newChunk(w, l)) return false;
  return take(w, l, e);
}

}  // namespace

Int32 vo_chain_pool_size(Int32 nblockMAX) { return (chunksFor(nblockMAX) + 1) * CHUNK; }

bool vo_walk_chain(UInt32 *tt, Int32 nblock, UInt32 first, UChar *pool) {
  if (nblock < CHAIN_WALK_MIN || nblock > MAX_BLOCK || first >= static_cast<UInt32>(nblock))
    return false;
  Walk w;
  w.tt = tt;
  w.n = static_cast<UInt32>(nblock);
  w.pool = pool;
  w.chunksUsed = 0;
  w.chunkLimit = chunksFor(nblock);

  /* The starts: the real start is segment 0, the others spread evenly (at
   * most SEGMENTS - 1 candidates are passed over or taken, so all lie inside
   * the block). */
  Int32 nStarts = 0;
  w.starts[nStarts++] = {first, 0};
  for (Int32 i = 0; nStarts < SEGMENTS; i++) {
    const UInt32 p = static_cast<UInt32>((static_cast<unsigned long long>(w.n) * i) / SEGMENTS);
    if (p == first) continue;
    w.starts[nStarts] = {p, nStarts};
    nStarts++;
  }
  std::copy(w.starts, w.starts + SEGMENTS, w.byPos);
  std::sort(w.byPos, w.byPos + SEGMENTS, [](const Start &a, const Start &b) { return a.pos < b.pos; });
  for (const Start &st : w.starts) tt[st.pos] |= MARK;

  bool ok = true;
  w.nextStart = 0;
  w.live = LANES;
  for (Int32 l = 0; l < LANES && ok; l++) ok = beginNext(w, l);

  /* The lanes step in turn, so that their loads are in flight together. */
  while (ok && w.live > 0) {
    for (Int32 l = 0; l < w.live; l++) {
      const UInt32 e = tt[w.x[l]];
      if ((e & MARK) != 0 || w.room[l] == 0) {
        if (!(ok = slowStep(w, l, e))) break;
        continue;
      }
      if (!(ok = take(w, l, e))) break;
    }
  }

  /* One cycle: from segment 0 through every segment back to segment 0,
   * every position taken once. */
  if (ok) {
    bool seen[SEGMENTS] = {};
    UInt32 steps = 0;
    Int32 s = 0;
    for (Int32 k = 0; k < SEGMENTS && ok; k++) {
      ok = !seen[s];
      seen[s] = true;
      steps += static_cast<UInt32>(w.segLen[s]);
      s = w.segNext[s];
    }
    ok = ok && s == 0 && steps == w.n;
  }
  if (!ok) {
    for (const Start &st : w.starts) tt[st.pos] &= ~MARK;
    return false;
  }

  /* The bytes in chain order over the links, then the two the output stage
   * may take beyond the end, where the cycle starts again. */
  UChar *bytes = reinterpret_cast<UChar *>(tt);
  UChar *dst = bytes;
  Int32 s = 0;
  for (Int32 k = 0; k < SEGMENTS; k++) {
    Int32 left = w.segLen[s];
    for (Int32 c = w.segFirstChunk[s]; left > 0; c = w.chunkNext[c]) {
      const Int32 m = std::min(left, CHUNK);
      std::memcpy(dst, pool + static_cast<size_t>(c) * CHUNK, static_cast<size_t>(m));
      dst += m;
      left -= m;
    }
    s = w.segNext[s];
  }
  bytes[w.n] = bytes[0];
  bytes[w.n + 1] = bytes[1];
  return true;
}
