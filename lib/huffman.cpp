/*
 * huffman.cpp - Huffman code construction shared by the encoder and the
 * decoder: length-limited code lengths, canonical code values, and the
 * limit/base/perm tables the decoder walks.
 *
 * Code lengths come from a plain binary-heap Huffman build.  Each node weight
 * packs the frequency in bits 8..31 and the height of the node's subtree in
 * bits 0..7, so one signed comparison orders nodes by frequency first and,
 * among equal frequencies, prefers the shallower subtree; this keeps trees
 * flat without a second comparison.  Both sift directions compare strictly,
 * and those exact tie rules decide which of several equally frequent symbols
 * get the shorter codes; the encoder's output depends on them, so they must
 * not be "simplified".  When a code comes out longer than allowed, every leaf
 * frequency is roughly halved (f -> 1 + f/2, never below 1) and the tree is
 * built again; this repeats until the limit holds.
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

#include <cstdint>

namespace {

constexpr Int32 HEAP_SIZE = MAX_ALPHA + 2;   /* 1-based heap plus sentinel */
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
 * the low half, so a comparison reads no second array.  Only the weights are
 * compared, strictly, as the rules above require: a < below(b) holds exactly
 * when a's weight is below b's. */
using HeapKey = std::uint64_t;
constexpr HeapKey heap_key(Int32 weight, Int32 node) {
  return (static_cast<HeapKey>(static_cast<UInt32>(weight)) << 32) | static_cast<UInt32>(node);
}
constexpr HeapKey below(HeapKey k) { return k & 0xffffffff00000000ull; }
constexpr Int32 node_of(HeapKey k) { return static_cast<Int32>(k & 0xffffffffu); }
constexpr Int32 key_weight(HeapKey k) { return static_cast<Int32>(k >> 32); }

inline void sift_up(HeapKey *heap, Int32 z) {
  const HeapKey tmp = heap[z];
  while (tmp < below(heap[z >> 1])) {
    heap[z] = heap[z >> 1];
    z >>= 1;
  }
  heap[z] = tmp;
}

/* Takes the root out of the heap of nHeap + 1 entries: the last entry,
 * heap[nHeap + 1], takes its place.  The hole left by the root goes down to
 * the bottom along the lighter children (the right one only when strictly
 * lighter), and the entry then rises from there while strictly lighter than
 * its parent.  The entries on that path do not decrease, so this leaves
 * every entry where stopping on the way down, at the first child strictly
 * heavier than the entry, would: the heap comes out the same, ties included.
 * The entry nearly always belongs at the bottom, and the nodes above the last
 * two levels all have two children, so those levels are walked a counted
 * number of times, with no test of the heap's end and no compare with the
 * entry. */
inline HeapKey pop_root(HeapKey *heap, Int32 nHeap) {
  const HeapKey root = heap[1];
  const HeapKey tmp = heap[nHeap + 1];
  Int32 z = 1;
  const Int32 lastDepth = 31 - __builtin_clz(static_cast<UInt32>(nHeap) | 1u);
  for (Int32 d = 1; d < lastDepth; d++) {
    const Int32 y = (z << 1) + static_cast<Int32>(heap[2 * z + 1] < below(heap[2 * z]));
    heap[z] = heap[y];
    z = y;
  }
  Int32 y = z << 1;
  if (y <= nHeap) {
    y += static_cast<Int32>((heap[y + 1] < below(heap[y])) & (y < nHeap));
    heap[z] = heap[y];
    z = y;
  }
  while (tmp < below(heap[z >> 1])) {
    heap[z] = heap[z >> 1];
    z >>= 1;
  }
  heap[z] = tmp;
  return root;
}

}  // namespace

extern "C" {

void VO2_hbMakeCodeLengths(UChar *len, Int32 *freq, Int32 alphaSize, Int32 maxLen) {
  HeapKey heap[HEAP_SIZE];
  Int32 weight[NODE_COUNT];
  Int32 parent[NODE_COUNT];
  Int32 depth[NODE_COUNT];

  for (Int32 i = 0; i < alphaSize; i++) weight[i + 1] = (freq[i] == 0 ? 1 : freq[i]) << 8;

  while (true) {
    Int32 nNodes = alphaSize;
    Int32 nHeap = 0;

    heap[0] = heap_key(0, 0);
    parent[0] = -2;

    for (Int32 i = 1; i <= alphaSize; i++) {
      parent[i] = -1;
      nHeap++;
      heap[nHeap] = heap_key(weight[i], i);
      sift_up(heap, nHeap);
    }

    vo_assert(nHeap < HEAP_SIZE, 2001);

    while (nHeap > 1) {
      nHeap--;
      const HeapKey k1 = pop_root(heap, nHeap);
      nHeap--;
      const HeapKey k2 = pop_root(heap, nHeap);
      nNodes++;
      parent[node_of(k1)] = parent[node_of(k2)] = nNodes;
      const Int32 w = add_weights(key_weight(k1), key_weight(k2));
      parent[nNodes] = -1;
      nHeap++;
      heap[nHeap] = heap_key(w, nNodes);
      sift_up(heap, nHeap);
    }

    vo_assert(nNodes < NODE_COUNT, 2002);

    /* A leaf's code length is its depth.  Every parent was made after its
     * children, so one pass from the root down gives every depth. */
    depth[nNodes] = 0;
    for (Int32 k = nNodes - 1; k >= 1; k--) depth[k] = depth[parent[k]] + 1;
    bool tooLong = false;
    for (Int32 i = 1; i <= alphaSize; i++) {
      len[i - 1] = static_cast<UChar>(depth[i]);
      if (depth[i] > maxLen) tooLong = true;
    }

    if (!tooLong) break;

    for (Int32 i = 1; i <= alphaSize; i++) {
      Int32 f = weight[i] >> 8;
      f = 1 + (f / 2);
      weight[i] = f << 8;
    }
  }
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
