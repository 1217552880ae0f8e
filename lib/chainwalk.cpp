/*
 * chainwalk.cpp - the inverse-sort chain of a block, walked on several lanes
 * at once: the fast layout's bytes taken in chain order (vo_walk_chain); the
 * small layout's chain indexed and its bytes taken a window at a time
 * (vo_index_small_chain, vo_fill_small_window, at the end), or, for blocks
 * these do not take, its links turned around (vo_reverse_small_cycle).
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
 * CHUNK-sized pieces of a pool, one chain of pieces per lane; a segment is a
 * stretch of its lane's chain, from a piece and an offset in it.  While every
 * lane is walking, the lanes' pieces are a group of LANES pieces side by side
 * and the lanes are at the same offset in them, so that one cursor serves all
 * lanes and the room is checked once per CHUNK rounds; a plain step is then a
 * load, one compare (a marked entry's link, like a link out of the block, is
 * not below the block's length), a store and a move.  On success the bytes
 * are copied in chain order over the links, which are then spent.
 */
#include "decoder.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr Int32 SEGMENTS = 512;
constexpr Int32 LANES = 12;
constexpr Int32 CHUNK = 256;
constexpr UInt32 MARK = 0x80000000u;
constexpr UInt32 LINK_MASK = 0x7fffffu;
constexpr Int32 MAX_BLOCK = MAX_LEVEL * BLOCK_UNIT;

/* Pieces for a block of n positions: all are full but the last of each lane
 * (a lane that stops leaves one part full), and a group of LANES is taken
 * while at most n / CHUNK are full. */
constexpr Int32 chunksFor(Int32 n) { return n / CHUNK + 2 * LANES + 1; }
constexpr Int32 MAX_CHUNKS = chunksFor(MAX_BLOCK);

static_assert(MAX_BLOCK <= static_cast<Int32>(LINK_MASK), "links must fit below the mark");
static_assert((MARK >> 8) > LINK_MASK, "a marked entry's link is out of every block");
static_assert(CHAIN_WALK_MIN >= 8 * SEGMENTS, "segments of some length");
static_assert(SEGMENTS >= LANES, "every lane starts with a segment");

struct Start {
  UInt32 pos;
  Int32 seg;
};

/* The walk's state: the starts, the segments found, the pieces of the pool,
 * and the lanes, of which the first `live` are walking.  A lane has written
 * done + off bytes: done in the pieces before its current one. */
struct Walk {
  UInt32 *tt;
  UInt32 n;
  UChar *pool;

  Start starts[SEGMENTS]; /* by segment */
  Start byPos[SEGMENTS];  /* by position */
  UInt32 startEntry[SEGMENTS]; /* the entry at each start, read ahead */
  Int32 nextStart;

  Int32 segChunk[SEGMENTS]; /* where the segment's bytes begin */
  Int32 segOff[SEGMENTS];
  Int32 segBegin[SEGMENTS]; /* its lane's count of bytes there */
  Int32 segLen[SEGMENTS];
  Int32 segNext[SEGMENTS];
  Int32 chunkNext[MAX_CHUNKS];
  Int32 chunksUsed;
  Int32 chunkLimit;

  Int32 live;
  UInt32 x[LANES]; /* the next position each lane takes */
  Int32 seg[LANES];
  Int32 chunk[LANES];
  Int32 off[LANES]; /* bytes in the lane's current piece */
  Int32 done[LANES];
};

Int32 segmentAt(const Walk &w, UInt32 pos) {
  const Start *it = std::lower_bound(w.byPos, w.byPos + SEGMENTS, pos,
                                     [](const Start &a, UInt32 p) { return a.pos < p; });
  return it->seg;
}

/* Room for lane l's next byte; false when the pool is spent, which only
 * links that are not one cycle can do. */
bool roomFor(Walk &w, Int32 l) {
  if (w.off[l] < CHUNK) return true;
  if (w.chunksUsed == w.chunkLimit) return false;
  const Int32 c = w.chunksUsed++;
  w.chunkNext[w.chunk[l]] = c;
  w.chunkNext[c] = -1;
  w.chunk[l] = c;
  w.done[l] += CHUNK;
  w.off[l] = 0;
  return true;
}

/* Takes entry e at lane l's position. */
bool take(Walk &w, Int32 l, UInt32 e) {
  const UInt32 next = (e >> 8) & LINK_MASK;
  if (next >= w.n || !roomFor(w, l)) return false;
  w.pool[static_cast<size_t>(w.chunk[l]) * CHUNK + static_cast<size_t>(w.off[l]++)] = static_cast<UChar>(e);
  w.x[l] = next;
  return true;
}

/* Lane l starts the next segment with its first position, whose mark is
 * its own; or, with none left, stops and hands its place to the last lane. */
bool beginNext(Walk &w, Int32 l) {
  if (w.nextStart == SEGMENTS) {
    const Int32 last = --w.live;
    w.x[l] = w.x[last];
    w.seg[l] = w.seg[last];
    w.chunk[l] = w.chunk[last];
    w.off[l] = w.off[last];
    w.done[l] = w.done[last];
    return true;
  }
  if (!roomFor(w, l)) return false;
  const Int32 s = w.nextStart++;
  w.seg[l] = s;
  w.segChunk[s] = w.chunk[l];
  w.segOff[s] = w.off[l];
  w.segBegin[s] = w.done[l] + w.off[l];
  return take(w, l, w.startEntry[s]);
}

/* One step of lane l on the record: a plain one, or the end of a segment at
 * a marked position. */
bool step(Walk &w, Int32 l) {
  const UInt32 e = w.tt[w.x[l]];
  if ((e & MARK) == 0) return take(w, l, e);
  const Int32 s = w.seg[l];
  w.segLen[s] = w.done[l] + w.off[l] - w.segBegin[s];
  w.segNext[s] = segmentAt(w, w.x[l]);
  return beginNext(w, l);
}

/* The lanes step in turn, so that their loads are in flight together, a
 * group of pieces at a time while every lane is walking; their positions
 * are then held in locals that nothing else can reach, so that the compiler
 * need not reload them after each byte stored.  Any step other than the
 * plain one goes to the record, and the lanes after it finish their round
 * there. */
bool walkLanes(Walk &w) {
  const UInt32 *const tt = w.tt;
  const UInt32 n = w.n;
  bool ok = true;
  while (ok && w.live == LANES) {
    Int32 i = w.off[0];
    if (i == CHUNK) {
      if (w.chunksUsed > w.chunkLimit - LANES) return false;
      for (Int32 k = 0; k < LANES; k++) {
        const Int32 c = w.chunksUsed + k;
        w.chunkNext[w.chunk[k]] = c;
        w.chunkNext[c] = -1;
        w.chunk[k] = c;
        w.done[k] += CHUNK;
      }
      w.chunksUsed += LANES;
      i = 0;
    }
    UInt32 x[LANES];
    for (Int32 k = 0; k < LANES; k++) x[k] = w.x[k];
    UChar *p = w.pool + static_cast<size_t>(w.chunk[0]) * CHUNK;
    Int32 stop = LANES;
    for (; i < CHUNK; i++) {
#pragma GCC unroll 16
      for (Int32 k = 0; k < LANES; k++) {
        const UInt32 e = tt[x[k]];
        const UInt32 next = e >> 8;
        if (next >= n) {
          stop = k;
          break;
        }
        p[k * CHUNK + i] = static_cast<UChar>(e);
        x[k] = next;
      }
      if (stop < LANES) break;
    }
    for (Int32 k = 0; k < LANES; k++) {
      w.x[k] = x[k];
      w.off[k] = k < stop && stop < LANES ? i + 1 : i;
    }
    if (stop == LANES) continue;
    for (Int32 k = stop; k < w.live && ok; k++) {
      const Int32 live = w.live;
      ok = step(w, k);
      if (w.live < live) break; /* a lane stopped: the rest go on apart */
    }
  }
  while (ok && w.live > 0)
    for (Int32 l = 0; l < w.live && ok; l++) ok = step(w, l);
  return ok;
}

}  // namespace

Int32 vo_chain_pool_size(Int32 nblockMAX) { return chunksFor(nblockMAX) * CHUNK; }

bool vo_walk_chain(UInt32 *tt, Int32 nblock, UInt32 first, UChar *pool) {
  if (nblock < CHAIN_WALK_MIN || nblock > MAX_BLOCK || first >= static_cast<UInt32>(nblock))
    return false;
  Walk w;
  w.tt = tt;
  w.n = static_cast<UInt32>(nblock);
  w.pool = pool;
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
  for (Int32 k = 0; k < SEGMENTS; k++) w.startEntry[k] = tt[w.starts[k].pos];

  /* The first group of pieces, one a lane, and a segment on every lane. */
  w.nextStart = 0;
  w.live = LANES;
  w.chunksUsed = LANES;
  bool ok = true;
  for (Int32 l = 0; l < LANES && ok; l++) {
    w.chunk[l] = l;
    w.chunkNext[l] = -1;
    w.off[l] = 0;
    w.done[l] = 0;
    ok = beginNext(w, l);
  }
  ok = ok && walkLanes(w);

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
    Int32 o = w.segOff[s];
    for (Int32 c = w.segChunk[s]; left > 0; c = w.chunkNext[c]) {
      const Int32 m = std::min(left, CHUNK - o);
      std::memcpy(dst, pool + static_cast<size_t>(c) * CHUNK + o, static_cast<size_t>(m));
      dst += m;
      left -= m;
      o = 0;
    }
    s = w.segNext[s];
  }
  bytes[w.n] = bytes[0];
  bytes[w.n + 1] = bytes[1];
  return true;
}

namespace {

/*
 * The small layout's links point backwards; this turns the cycle through
 * origPtr around, so that every position on it links to the one before.
 *
 * One walk along the cycle is one dependent load per position.  Instead,
 * lanes walk stretches of it at once, their loads overlapping: the stretches
 * begin at the starts - origPtr and every multiple of REVERSE_STRIDE - and
 * each lane turns the links of its stretch around up to the next start it
 * meets, whose own link it sets to the stretch's last position.  The starts'
 * links are read before any lane moves, so each lane knows where its
 * stretch goes.  Other cycles (a damaged block has several) are walked and
 * turned around as well; the lanes are then run once more from their starts,
 * which turns those back, so that only the cycle through origPtr changes, as
 * in a single walk. */
constexpr Int32 REVERSE_STRIDE = 4096;
constexpr Int32 REVERSE_STARTS = (MAX_BLOCK + REVERSE_STRIDE - 1) / REVERSE_STRIDE + 1;
constexpr Int32 REVERSE_LANES = 12;

/* Runs the lanes from the starts given; ends[k] receives the start at which
 * the stretch of start k ended. */
void reverse_stretches(DState *s, const UInt32 *starts, Int32 n, UInt32 origPtr, UInt32 *ends) {
  /* The arrays through locals, which no byte stored can change. */
  UInt16 *const ll16 = s->ll16;
  UChar *const ll4 = s->ll4;
  auto isStart = [origPtr](UInt32 x) { return (x & (REVERSE_STRIDE - 1)) == 0 || x == origPtr; };
  UInt32 first[REVERSE_STARTS];
  for (Int32 k = 0; k < n; k++) first[k] = get_link(ll16, ll4, starts[k]);

  UInt32 prev[REVERSE_LANES], cur[REVERSE_LANES];
  Int32 which[REVERSE_LANES];
  Int32 live = 0;
  Int32 next = 0;
  while (live < REVERSE_LANES && next < n) {
    prev[live] = starts[next];
    cur[live] = first[next];
    which[live++] = next++;
  }
  while (live > 0) {
    for (Int32 l = 0; l < live; l++) {
      const UInt32 x = cur[l];
      if (isStart(x)) {
        set_link(ll16, ll4, x, prev[l]);
        ends[which[l]] = x;
        if (next < n) {
          prev[l] = starts[next];
          cur[l] = first[next];
          which[l] = next++;
        } else {
          live--;
          prev[l] = prev[live];
          cur[l] = cur[live];
          which[l] = which[live];
          l--;
        }
        continue;
      }
      cur[l] = get_link(ll16, ll4, x);
      set_link(ll16, ll4, x, prev[l]);
      prev[l] = x;
    }
  }
}

}  // namespace

void vo_reverse_small_cycle(DState *s, Int32 nblock) {
  const UInt32 origPtr = static_cast<UInt32>(s->origPtr);
  if (nblock < 4 * REVERSE_STRIDE) {
    UInt32 i = origPtr;
    UInt32 j = GET_LL(s, i);
    do {
      const UInt32 t = GET_LL(s, j);
      SET_LL(s, j, i);
      i = j;
      j = t;
    } while (i != origPtr);
    return;
  }

  /* Start k is k x REVERSE_STRIDE, the last one origPtr unless it is one of
   * those already. */
  UInt32 starts[REVERSE_STARTS];
  Int32 n = 0;
  for (UInt32 x = 0; x < static_cast<UInt32>(nblock); x += REVERSE_STRIDE) starts[n++] = x;
  const Int32 mult = n;
  if ((origPtr & (REVERSE_STRIDE - 1)) != 0) starts[n++] = origPtr;
  auto index = [&](UInt32 x) { return x == origPtr && n > mult ? mult : static_cast<Int32>(x / REVERSE_STRIDE); };

  UInt32 ends[REVERSE_STARTS];
  reverse_stretches(s, starts, n, origPtr, ends);

  /* The starts on the cycle through origPtr, and the others. */
  bool onCycle[REVERSE_STARTS] = {};
  Int32 k = index(origPtr);
  while (!onCycle[k]) {
    onCycle[k] = true;
    k = index(ends[k]);
  }
  UInt32 others[REVERSE_STARTS];
  Int32 nOthers = 0;
  for (Int32 m = 0; m < n; m++)
    if (!onCycle[m]) others[nOthers++] = starts[m];
  if (nOthers > 0) reverse_stretches(s, others, nOthers, origPtr, ends);
}

namespace {

/*
 * The small layout without turning its links around.  The links point from
 * each take's position to the one of the take before, so the chain is walked
 * backwards, from the position of a take whose number is known.
 *
 * vo_index_small_chain finds such positions: lanes walk stretches of the
 * links from the starts - origPtr and every multiple of INDEX_STRIDE - each
 * up to the next start it meets, counting its steps and noting the position
 * at every INDEX_SPAN-th step.  Followed from origPtr (take nblock), the
 * stretches give every start its take, and so every noted position.  Links
 * of several cycles (a damaged block) show up as stretches that do not add
 * up to the block; the block is then left to the walk on turned links.
 *
 * vo_fill_small_window takes the checkpoints at and above a take that fit
 * the window; a lane walks each stretch between two of them backwards from
 * the upper one, so that the loads of different lanes are in flight
 * together.  The byte of a position comes from its place in cftab.
 */
constexpr Int32 INDEX_STRIDE = 4096;
constexpr Int32 INDEX_SPAN = 1024;
constexpr Int32 INDEX_STARTS = (MAX_BLOCK + INDEX_STRIDE - 1) / INDEX_STRIDE + 1;
constexpr Int32 INDEX_NOTES = MAX_BLOCK / INDEX_SPAN;
constexpr Int32 INDEX_LANES = 16;
constexpr Int32 FILL_LANES = 16;

static_assert((INDEX_SPAN & (INDEX_SPAN - 1)) == 0, "steps counted by a mask");
constexpr Int32 SMALL_WINDOW = 1 << 16;

static_assert(INDEX_SPAN < MIN_LEVEL * BLOCK_UNIT && INDEX_SPAN < SMALL_WINDOW,
              "a window holds at least one stretch");

}  // namespace

Int32 vo_small_window_size(Int32 nblockMAX) { return std::min(SMALL_WINDOW, nblockMAX + 1); }

Int32 vo_small_checks_size(Int32 nblockMAX) {
  return (nblockMAX + INDEX_STRIDE - 1) / INDEX_STRIDE + 2 + nblockMAX / INDEX_SPAN;
}

bool vo_index_small_chain(DState *s, Int32 nblock) {
  const UInt16 *const ll16 = s->ll16;
  const UChar *const ll4 = s->ll4;
  const UInt32 n = static_cast<UInt32>(nblock);
  const UInt32 origPtr = static_cast<UInt32>(s->origPtr);
  if (nblock < 1 || nblock > MAX_BLOCK || origPtr >= n) return false;

  UInt32 starts[INDEX_STARTS];
  Int32 nStarts = 0;
  for (UInt32 x = 0; x < n; x += INDEX_STRIDE) starts[nStarts++] = x;
  const Int32 mult = nStarts;
  if ((origPtr & (INDEX_STRIDE - 1)) != 0) starts[nStarts++] = origPtr;
  auto index = [&](UInt32 x) { return x == origPtr && nStarts > mult ? mult : static_cast<Int32>(x / INDEX_STRIDE); };

  /* The notes go into the checkpoints with their step in the stretch for a
   * take, their stretch beside them; no more than one stretch per position
   * or notes per INDEX_SPAN positions can come from links that are a
   * permutation, as they are built. */
  SmallCheck *const notes = s->smallChecks;
  Int32 noteStretch[INDEX_NOTES];
  Int32 nNotes = 0;
  const Int32 maxNotes = nblock / INDEX_SPAN;
  UInt32 endOf[INDEX_STARTS];
  Int32 lenOf[INDEX_STARTS];

  UInt32 cur[INDEX_LANES];
  Int32 len[INDEX_LANES], which[INDEX_LANES];
  Int32 live = 0, next = 0;
  while (live < INDEX_LANES && next < nStarts) {
    cur[live] = starts[next];
    len[live] = 0;
    which[live++] = next++;
  }

  /* Lane l's step to x, other than the plain one: the end of its stretch at
   * a start, a note, a link out of the block. */
  auto slowStep = [&](Int32 &l, UInt32 x, Int32 steps) {
    if (x >= n) return false;
    if ((x & (INDEX_STRIDE - 1)) == 0 || x == origPtr) {
      endOf[which[l]] = x;
      lenOf[which[l]] = steps;
      if (next < nStarts) {
        cur[l] = starts[next];
        len[l] = 0;
        which[l] = next++;
      } else {
        live--;
        cur[l] = cur[live];
        len[l] = len[live];
        which[l] = which[live];
        l--;
      }
      return true;
    }
    if (steps > nblock || nNotes == maxNotes) return false;
    notes[nNotes] = {x, steps};
    noteStretch[nNotes++] = which[l];
    cur[l] = x;
    len[l] = steps;
    return true;
  };

  /* The lanes step in turn, the next position's links fetched ahead. */
  bool ok = true;
  while (ok && live > 0) {
    for (Int32 l = 0; l < live; l++) {
      const UInt32 x = get_link(ll16, ll4, cur[l]);
      const Int32 steps = len[l] + 1;
      __builtin_prefetch(ll16 + x);
      __builtin_prefetch(ll4 + (x >> 1));
      if ((x & (INDEX_STRIDE - 1)) == 0 || x == origPtr || x >= n || (steps & (INDEX_SPAN - 1)) == 0) {
        if (!(ok = slowStep(l, x, steps))) break;
        continue;
      }
      cur[l] = x;
      len[l] = steps;
    }
  }
  if (!ok) return false;

  /* The takes of the starts, from origPtr's round the cycle. */
  Int32 takeOf[INDEX_STARTS];
  const Int32 first = index(origPtr);
  Int32 k = first;
  Int32 take = nblock;
  for (Int32 m = 0; m < nStarts; m++) {
    takeOf[k] = take;
    take -= lenOf[k];
    k = index(endOf[k]);
    if (k == first || take <= 0) break;
  }
  if (k != first || take != 0) return false;

  Int32 nChecks = nNotes;
  for (Int32 m = 0; m < nNotes; m++) notes[m].take = takeOf[noteStretch[m]] - notes[m].take;
  for (Int32 m = 0; m < nStarts; m++) notes[nChecks++] = {starts[m], takeOf[m]};
  notes[nChecks++] = {origPtr, 0};
  std::sort(notes, notes + nChecks, [](const SmallCheck &a, const SmallCheck &b) { return a.take < b.take; });
  s->smallNChecks = nChecks;
  return true;
}

void vo_fill_small_window(DState *s, Int32 take) {
  const UInt16 *const ll16 = s->ll16;
  const UChar *const ll4 = s->ll4;
  const UChar *const byteAt = s->smallByteAt;
  const Int32 *const cftab = s->cftab;
  const SmallCheck *const cp = s->smallChecks;
  const Int32 last = s->smallNChecks - 1;
  const Int32 nblock = cp[last].take;

  /* The take within the first round of the cycle, and the first checkpoint
   * at or above it; the window starts with the take of the one below. */
  const Int32 t = (take - 1) % nblock + 1;
  const Int32 j0 = static_cast<Int32>(
      std::lower_bound(cp + 1, cp + last + 1, t, [](const SmallCheck &c, Int32 v) { return c.take < v; }) - cp);
  const Int32 lo = cp[j0 - 1].take;
  const Int32 room = vo_small_window_size(BLOCK_UNIT * s->blockSize100k);
  Int32 j1 = j0;
  while (j1 < last && cp[j1 + 1].take - lo < room) j1++;

  UChar *const win = s->smallWindow;
  win[0] = static_cast<UChar>(small_byte_at(cp[j0 - 1].pos, byteAt, cftab));

  /* Lane l writes the bytes from win + at[l] down to just above win +
   * stop[l]. */
  UInt32 x[FILL_LANES];
  Int32 at[FILL_LANES], stop[FILL_LANES];
  Int32 live = 0;
  Int32 j = j0;
  auto begin = [&](Int32 l) {
    x[l] = cp[j].pos;
    at[l] = cp[j].take - lo;
    stop[l] = cp[j - 1].take - lo;
    j++;
  };
  while (live < FILL_LANES && j <= j1) begin(live++);

  /* While every lane is walking, the plain steps run on locals; the end of
   * a lane's stretch hands them back. */
  while (live == FILL_LANES) {
    UInt32 xl[FILL_LANES];
    Int32 atl[FILL_LANES];
    std::copy(x, x + FILL_LANES, xl);
    std::copy(at, at + FILL_LANES, atl);
    Int32 l = 0;
    for (bool plain = true; plain;) {
#pragma GCC unroll 16
      for (Int32 k = 0; k < FILL_LANES; k++) {
        const UInt32 p = xl[k];
        win[atl[k]] = static_cast<UChar>(small_byte_at(p, byteAt, cftab));
        if (--atl[k] == stop[k]) {
          l = k;
          plain = false;
          break;
        }
        xl[k] = get_link(ll16, ll4, p);
        __builtin_prefetch(ll16 + xl[k]);
        __builtin_prefetch(ll4 + (xl[k] >> 1));
      }
    }
    std::copy(xl, xl + FILL_LANES, x);
    std::copy(atl, atl + FILL_LANES, at);
    if (j <= j1) {
      begin(l);
    } else {
      live--;
      x[l] = x[live];
      at[l] = at[live];
      stop[l] = stop[live];
    }
  }
  while (live > 0) {
    for (Int32 l = 0; l < live; l++) {
      win[at[l]] = static_cast<UChar>(small_byte_at(x[l], byteAt, cftab));
      if (--at[l] != stop[l]) {
        x[l] = get_link(ll16, ll4, x[l]);
        continue;
      }
      live--;
      x[l] = x[live];
      at[l] = at[live];
      stop[l] = stop[live];
      l--;
    }
  }
  s->smallWinLo = lo + (take - t);
  s->smallWinLen = cp[j1].take - lo + 1;
}
