/*
 * huffman.cpp - Huffman code construction shared by the encoder and the
 * decoder: length-limited code lengths, canonical code values, and the
 * limit/base/perm tables the decoder walks.
 *
 * Code lengths come from a plain binary-heap Huffman build.  Each node weight
 * packs the frequency in bits 8..31 and the height of the node's subtree in
 * bits 0..7, so one comparison orders nodes by frequency first and,
 * among equal frequencies, prefers the shallower subtree; this keeps trees
 * flat without a second comparison.  Both sift directions compare strictly,
 * and those exact tie rules decide which of several equally frequent symbols
 * get the shorter codes; the encoder's output depends on them, so they must
 * not be "simplified".  When a code comes out longer than allowed, every leaf
 * frequency is roughly halved (f -> 1 + f/2, never below 1) and the tree is
 * built again; this repeats until the limit holds.
 *
 * The encoder builds the lengths of up to six tables of one alphabet at a
 * time.  Those builds run side by side in one loop (Builds), step by step,
 * since no step of the heap walks but the last few depends on the weights;
 * each table's lengths are exactly those of its build alone.
 *
 * The packed weights limit the total frequency of one call to below 2^23
 * (the sum must fit in bits 8..30); the encoder's counts stay far below that,
 * as no block has more than 900001 symbols.  The rescaling ends only when
 * 2^maxLen >= alphaSize; the encoder passes 17.
 *
 * Only lengths travel in the stream.  Both sides derive the same canonical
 * codes from them: shorter codes first, and within one length consecutive
 * values in increasing symbol order.
 */
#include "format_constants.h"
#include "huffman.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

constexpr Int32 NODE_COUNT = MAX_ALPHA * 2;  /* leaves and inner nodes */

constexpr Int32 weight_of(Int32 w) { return w & 0xffffff00; }
constexpr Int32 depth_of(Int32 w) { return w & 0x000000ff; }
constexpr Int32 max_of(Int32 a, Int32 b) { return a > b ? a : b; }

/* Weight of the parent of two nodes: frequencies add, depth is one more than
 * the deeper child. */
constexpr Int32 add_weights(Int32 w1, Int32 w2) {
  return (weight_of(w1) + weight_of(w2)) | (1 + max_of(depth_of(w1), depth_of(w2)));
}

/* Heap entries carry their node's weight in the high half and the node in
 * the low half, so a comparison reads no second array, and an entry moves as
 * one word.  Only the weights are compared, strictly, as the rules above
 * require; weight_at reads the high half alone, unsigned, which orders the
 * weights (all below 2^31) as they are and lets a compare feed an add with
 * carry.  Positions are full-width integers, as they index memory at every
 * step. */
using HeapEntry = std::uint64_t;
using Pos = std::ptrdiff_t;
constexpr HeapEntry entry_of(Int32 weight, Int32 node) {
  return (static_cast<HeapEntry>(static_cast<UInt32>(weight)) << 32) | static_cast<UInt32>(node);
}
constexpr Int32 node_of(HeapEntry e) { return static_cast<Int32>(e & 0xffffffffu); }
constexpr Int32 weight_of_entry(HeapEntry e) { return static_cast<Int32>(e >> 32); }
inline UInt32 weight_at(const HeapEntry *heap, Pos i) {
  constexpr std::size_t HIGH_HALF = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 4 : 0;
  UInt32 w;
  std::memcpy(&w, reinterpret_cast<const char *>(heap + i) + HIGH_HALF, sizeof w);
  return w;
}

/* Pos c ? a : b, by a mask: compilers turn some plain conditionals of the
 * heap walks into branches on data, which mispredict. */
constexpr Pos pick(bool c, Pos a, Pos b) { return b + ((a - b) & -static_cast<Pos>(c)); }

/* Lets the entry at heap[s] rise from the hole at z (s may be z itself) while
 * strictly lighter than its parent.  Entries rarely rise more than one level,
 * so the first level is decided without a branch, and only a rise of two
 * levels or more takes the loop; heap[0] is lighter than every entry, which
 * stops every rise at the root. */
inline void rise(HeapEntry *heap, Pos z, Pos s) {
  const UInt32 w = weight_at(heap, s);
  if (__builtin_expect(w < weight_at(heap, z >> 2), 0)) {
    const HeapEntry tmp = heap[s];
    while (w < weight_at(heap, z >> 1)) {
      heap[z] = heap[z >> 1];
      z >>= 1;
    }
    heap[z] = tmp;
    return;
  }
  const bool up = w < weight_at(heap, z >> 1);
  const Pos from = pick(up, z >> 1, s);
  const HeapEntry below = heap[from];
  const HeapEntry above = heap[s + (z >> 1) - from];
  heap[z] = below;
  heap[z >> 1] = above;
}

/* The heaps, node weights and parents of T code-length builds run side by
 * side.  The builds of one block all have the same alphabet, and the shape of
 * the heap walks (how many entries, how many levels) depends on that alone,
 * so T builds can take every step together: their walks are T independent
 * chains of loads, which the processor overlaps, where one build alone waits
 * on each load in turn.  A heap has room for the children of its last level
 * of nodes, so the walks read them without a test of the heap's end, and a
 * spare place for the leaf going in. */
constexpr Pos SPARE = 2 * MAX_ALPHA;
constexpr Pos HEAP_ROOM = SPARE + 1;

template <int T>
struct Builds {
  HeapEntry heap[T][HEAP_ROOM];
  Int32 weight[T][MAX_ALPHA + 1];  /* of the leaves; the inner nodes' are in the heap */
  Int32 parent[T][NODE_COUNT];
};

/* Takes the root out of each heap of nHeap + 1 entries into root[t]: the last
 * entry, heap[nHeap + 1], takes its place.  The hole left by the root goes
 * down to the bottom along the lighter children (the right one only when
 * strictly lighter), and the entry then rises from there while strictly
 * lighter than its parent.  The entries on that path do not decrease, so this
 * leaves every entry where stopping on the way down, at the first child
 * strictly heavier than the entry, would: the heap comes out the same, ties
 * included.  The entry nearly always belongs at the bottom, and the nodes
 * above the last two levels all have two children, so those levels are
 * walked a counted number of times, with no test of the heap's end and no
 * compare with the entry.  The last level, where a node may have one child or
 * none, takes no branch either: a hole without children stays (it takes a
 * copy of whatever lies below it, which the entry then covers), and a hole
 * whose only child is heap[nHeap] may take the entry itself, heap[nHeap + 1],
 * as its lighter "right child", which leaves the same heap, as the entry is
 * no lighter than the hole's parent and rises just into the hole. */
template <int T>
inline void pop_roots(HeapEntry (*heaps)[HEAP_ROOM], Pos nHeap, HeapEntry *root) {
  const Int32 lastDepth = 31 - __builtin_clz(static_cast<UInt32>(nHeap) | 1u);
  Pos z[T];
  for (Int32 t = 0; t < T; t++) {
    root[t] = heaps[t][1];
    z[t] = 1;
  }
  for (Int32 d = 1; d < lastDepth; d++) {
#pragma GCC unroll 6
    for (Int32 t = 0; t < T; t++) {
      HeapEntry *const heap = heaps[t];
      const Pos y = z[t] << 1;
      const Pos c = y + static_cast<Pos>(weight_at(heap, y + 1) < weight_at(heap, y));
      heap[z[t]] = heap[c];
      z[t] = c;
    }
  }
#pragma GCC unroll 6
  for (Int32 t = 0; t < T; t++) {
    HeapEntry *const heap = heaps[t];
    const Pos y = z[t] << 1;
    const Pos c = y + static_cast<Pos>(weight_at(heap, y + 1) < weight_at(heap, y));
    heap[c >> 1] = heap[c];
    z[t] = c >> static_cast<int>(y > nHeap);
    rise(heap, z[t], nHeap + 1);
  }
}

/* Builds the T trees of the leaf weights weight[t][1..alphaSize] into their
 * parents; the root is node 2 * alphaSize - 1, whose parent is 0.  The leaves
 * go into the heaps one by one, each rising while strictly lighter than its
 * parent.  Leaf i's ancestors are known before any compare, and their keys do
 * not decrease downwards, so every level takes the same steps, without a
 * branch: an ancestor strictly heavier than the leaf moves down one place,
 * and the leaf, kept in the spare place, goes just above the lowest of them;
 * from[t] is where the entry for the next place up comes from when its
 * ancestor stays. */
template <int T>
void grow_trees(Builds<T> &b, Int32 alphaSize) {
  for (Int32 t = 0; t < T; t++) {
    b.heap[t][0] = 0;
    for (Pos i = alphaSize + 1; i < 2 * alphaSize; i++) b.heap[t][i] = 0;
  }
  for (Pos i = 1; i <= alphaSize; i++) {
    UInt32 w[T];
    Pos from[T];
    for (Int32 t = 0; t < T; t++) {
      w[t] = static_cast<UInt32>(b.weight[t][i]);
      b.heap[t][SPARE] = entry_of(b.weight[t][i], static_cast<Int32>(i));
      from[t] = SPARE;
    }
    for (Pos z = i; z > 1; z >>= 1) {
#pragma GCC unroll 6
      for (Int32 t = 0; t < T; t++) {
        HeapEntry *const heap = b.heap[t];
        const bool up = w[t] < weight_at(heap, z >> 1);
        heap[z] = heap[pick(up, z >> 1, from[t])];
        from[t] = pick(up, SPARE, z >> 1);
      }
    }
    for (Int32 t = 0; t < T; t++) b.heap[t][1] = b.heap[t][from[t]];
  }

  Pos nHeap = alphaSize;
  Int32 nNodes = alphaSize;
  while (nHeap > 1) {
    HeapEntry k1[T], k2[T];
    nHeap--;
    pop_roots<T>(b.heap, nHeap, k1);
    nHeap--;
    pop_roots<T>(b.heap, nHeap, k2);
    nNodes++;
    nHeap++;
#pragma GCC unroll 6
    for (Int32 t = 0; t < T; t++) {
      b.parent[t][node_of(k1[t])] = b.parent[t][node_of(k2[t])] = nNodes;
      b.heap[t][nHeap] = entry_of(add_weights(weight_of_entry(k1[t]), weight_of_entry(k2[t])), nNodes);
      rise(b.heap[t], nHeap, nHeap);
    }
  }
  vo_assert(nNodes < NODE_COUNT, 2002);
  for (Int32 t = 0; t < T; t++) b.parent[t][nNodes] = 0;
}

/* A leaf's code length is its depth.  Every parent was made after its
 * children, so one pass from the root down gives every inner depth, and a
 * leaf's is one more than its parent's (node 0 stands above the root, for an
 * alphabet of one symbol).  Returns whether a length is above maxLen. */
bool leaf_depths(const Int32 *parent, Int32 alphaSize, Int32 maxLen, UChar *len) {
  Int32 depth[NODE_COUNT];
  const Int32 root = 2 * alphaSize - 1;
  depth[0] = -1;
  depth[root] = 0;
  for (Int32 k = root - 1; k > alphaSize; k--) depth[k] = depth[parent[k]] + 1;
  bool tooLong = false;
  for (Int32 i = 1; i <= alphaSize; i++) {
    const Int32 d = depth[parent[i]] + 1;
    len[i - 1] = static_cast<UChar>(d);
    tooLong |= d > maxLen;
  }
  return tooLong;
}

/* The code lengths of T tables of one alphabet.  A table whose code comes out
 * too long is rescaled and built again on its own until it fits. */
template <int T>
void make_code_lengths(UChar *const *len, const Int32 *const *freq, Int32 alphaSize,
                       Int32 maxLen) {
  vo_assert(alphaSize <= MAX_ALPHA, 2001);
  Builds<T> b;
  for (Int32 t = 0; t < T; t++)
    for (Int32 i = 0; i < alphaSize; i++)
      b.weight[t][i + 1] = (freq[t][i] == 0 ? 1 : freq[t][i]) << 8;
  grow_trees<T>(b, alphaSize);

  for (Int32 t = 0; t < T; t++) {
    if (!leaf_depths(b.parent[t], alphaSize, maxLen, len[t])) continue;
    Builds<1> one;
    for (Int32 i = 1; i <= alphaSize; i++) one.weight[0][i] = b.weight[t][i];
    do {
      for (Int32 i = 1; i <= alphaSize; i++) {
        Int32 f = one.weight[0][i] >> 8;
        f = 1 + (f / 2);
        one.weight[0][i] = f << 8;
      }
      grow_trees<1>(one, alphaSize);
    } while (leaf_depths(one.parent[0], alphaSize, maxLen, len[t]));
  }
}

}  // namespace

void vo_makeCodeLengthsOfTables(UChar (*len)[MAX_ALPHA], Int32 (*freq)[MAX_ALPHA], Int32 nTables,
                                Int32 alphaSize, Int32 maxLen) {
  constexpr Int32 SIDE_BY_SIDE = 6;
  UChar *lens[SIDE_BY_SIDE];
  const Int32 *freqs[SIDE_BY_SIDE];
  Int32 t = 0;
  for (; t + SIDE_BY_SIDE <= nTables; t += SIDE_BY_SIDE) {
    for (Int32 k = 0; k < SIDE_BY_SIDE; k++) {
      lens[k] = len[t + k];
      freqs[k] = freq[t + k];
    }
    make_code_lengths<SIDE_BY_SIDE>(lens, freqs, alphaSize, maxLen);
  }
  for (; t < nTables; t++) VO2_hbMakeCodeLengths(len[t], freq[t], alphaSize, maxLen);
}

extern "C" {

void VO2_hbMakeCodeLengths(UChar *len, Int32 *freq, Int32 alphaSize, Int32 maxLen) {
  const Int32 *const freqs[1] = {freq};
  make_code_lengths<1>(&len, freqs, alphaSize, maxLen);
}

void VO2_hbAssignCodes(Int32 *code, UChar *length, Int32 minLen, Int32 maxLen, Int32 alphaSize) {
  /* The first code of each length, from the count of each length; then one
   * pass over the symbols.  Lengths outside minLen..maxLen get no code. */
  const Int32 lo = minLen < 0 ? 0 : minLen;
  const Int32 hi = maxLen > 255 ? 255 : maxLen;
  Int32 next[256] = {};
  for (Int32 i = 0; i < alphaSize; i++) next[length[i]]++;
  Int32 vec = 0;
  for (Int32 n = lo; n <= hi; n++) {
    const Int32 count = next[n];
    next[n] = vec;
    vec = (vec + count) << 1;
  }
  for (Int32 i = 0; i < alphaSize; i++) {
    const Int32 n = length[i];
    if (n >= lo && n <= hi) code[i] = next[n]++;
  }
}

void VO2_hbCreateDecodeTables(Int32 *limit, Int32 *base, Int32 *perm, UChar *length,
                              Int32 minLen, Int32 maxLen, Int32 alphaSize) {
  Int32 pp = 0;
  for (Int32 i = minLen; i <= maxLen; i++) {
    for (Int32 j = 0; j < alphaSize; j++) {
      if (length[j] == i) {
        perm[pp] = j;
        pp++;
      }
    }
  }

  for (Int32 i = 0; i < CODE_LEN_SLOTS; i++) base[i] = 0;
  for (Int32 i = 0; i < alphaSize; i++) base[length[i] + 1]++;
  for (Int32 i = 1; i < CODE_LEN_SLOTS; i++) base[i] += base[i - 1];

  for (Int32 i = 0; i < CODE_LEN_SLOTS; i++) limit[i] = 0;
  Int32 vec = 0;
  for (Int32 i = minLen; i <= maxLen; i++) {
    vec += (base[i + 1] - base[i]);
    limit[i] = vec - 1;
    vec <<= 1;
  }
  for (Int32 i = minLen + 1; i <= maxLen; i++) base[i] = ((limit[i - 1] + 1) << 1) - base[i];
}

}  // extern "C"
