/*
 * decoder.h - the decompressor record DState with its state numbers, shared
 * by the block decoder (decode_block.cpp), the chain walk (chainwalk.cpp),
 * the decompressing stream engine (decompress_stream.cpp) and the parallel
 * reader (parallel_reader.cpp), and the procedures between them.
 */
#ifndef VO2_DECODER_H
#define VO2_DECODER_H

#include "format_constants.h"
#include "volib_private.h"

constexpr Int32 DS_IDLE = 1;
constexpr Int32 DS_OUTPUT = 2;
constexpr Int32 DS_SIG_1 = 10;
constexpr Int32 DS_SIG_2 = 11;
constexpr Int32 DS_SIG_3 = 12;
constexpr Int32 DS_SIG_LEVEL = 13;
constexpr Int32 DS_MARK_1 = 14;
constexpr Int32 DS_BLOCK_MARK_2 = 15;
constexpr Int32 DS_BLOCK_MARK_3 = 16;
constexpr Int32 DS_BLOCK_MARK_4 = 17;
constexpr Int32 DS_BLOCK_MARK_5 = 18;
constexpr Int32 DS_BLOCK_MARK_6 = 19;
constexpr Int32 DS_BLOCK_CRC_1 = 20;
constexpr Int32 DS_BLOCK_CRC_2 = 21;
constexpr Int32 DS_BLOCK_CRC_3 = 22;
constexpr Int32 DS_BLOCK_CRC_4 = 23;
constexpr Int32 DS_RAND_BIT = 24;
constexpr Int32 DS_ORIGIN_1 = 25;
constexpr Int32 DS_ORIGIN_2 = 26;
constexpr Int32 DS_ORIGIN_3 = 27;
constexpr Int32 DS_MAP_GROUPS = 28;
constexpr Int32 DS_MAP_BYTES = 29;
constexpr Int32 DS_TABLE_COUNT = 30;
constexpr Int32 DS_SELECTOR_COUNT = 31;
constexpr Int32 DS_SELECTOR_BIT = 32;
constexpr Int32 DS_LEN_START = 33;
constexpr Int32 DS_LEN_MORE = 34;
constexpr Int32 DS_LEN_STEP = 35;
constexpr Int32 DS_SYM_FIRST = 36;
constexpr Int32 DS_SYM_FIRST_BIT = 37;
constexpr Int32 DS_SYM_RUN = 38;
constexpr Int32 DS_SYM_RUN_BIT = 39;
constexpr Int32 DS_SYM_NEXT = 40;
constexpr Int32 DS_SYM_NEXT_BIT = 41;
constexpr Int32 DS_EOS_MARK_2 = 42;
constexpr Int32 DS_EOS_MARK_3 = 43;
constexpr Int32 DS_EOS_MARK_4 = 44;
constexpr Int32 DS_EOS_MARK_5 = 45;
constexpr Int32 DS_EOS_MARK_6 = 46;
constexpr Int32 DS_STREAM_CRC_1 = 47;
constexpr Int32 DS_STREAM_CRC_2 = 48;
constexpr Int32 DS_STREAM_CRC_3 = 49;
constexpr Int32 DS_STREAM_CRC_4 = 50;

/* Bits of the first-level lookup of the block decoder's fast symbol path. */
constexpr Int32 FAST_LOOKUP_BITS = 10;

/* The small layout's index of the byte at every 2^SMALL_BYTE_SHIFT-th
 * position (small_byte_at). */
constexpr Int32 SMALL_BYTE_SHIFT = 8;
constexpr Int32 SMALL_BYTE_ENTRIES = ((MAX_LEVEL * BLOCK_UNIT - 1) >> SMALL_BYTE_SHIFT) + 1;

/* The block decoder's working variables that live across a fetch of input
 * bits: loaded into a local at the start of a call to VO2_decompress and
 * stored back at its end.  nblock is also the length of the prepared block
 * that the output stage writes out. */
struct DecoderWork {
  Int32 i, j, t;
  Int32 alphaSize, nGroups, nSelectors, EOB;
  Int32 groupNo, groupPos, nextSym;
  Int32 nblockMAX, nblock;
  Int32 es, N, curr;
  Int32 zt, zn, zvec, zj;
  Int32 gSel, gMinlen;
  Int32 *gLimit, *gBase, *gPerm;
};

/* A position of the small layout's chain and the take that reads it (the
 * chain's start, origPtr, is take 0 and take nblock). */
struct SmallCheck {
  UInt32 pos;
  Int32 take;
};

struct DState {
  static constexpr UInt32 KIND = DSTATE_KIND;

  vo_stream *strm;
  UInt32 kind; /* KIND */

  Int32 state;

  /* output stage */
  UChar state_out_ch;
  Int32 state_out_len;
  Bool blockRandomised;
  Int32 rNToGo;
  Int32 rTPos;

  /* bit reader */
  UInt32 bsBuff;
  Int32 bsLive;

  Int32 blockSize100k;
  Bool smallDecompress;
  Int32 currBlockNo;
  Int32 verbosity;

  /* inverse transform */
  Int32 origPtr;
  UInt32 tPos;
  Int32 k0;
  Int32 unzftab[256];
  Int32 nblock_used;
  Int32 cftab[257];
  Int32 cftabCopy[257];

  /* fast layout */
  UInt32 *tt;
  /* Pool for walking the chain on several lanes (vo_walk_chain), allocated
   * with tt; and whether the current block's bytes have replaced its links
   * in tt, in chain order. */
  UChar *chainPool;
  Bool chainWalked;

  /* small layout; and the byte at every position that is a multiple of
   * 2^SMALL_BYTE_SHIFT, where the search for a position's byte in cftab
   * starts (small_byte_at) */
  UInt16 *ll16;
  UChar *ll4;
  UChar smallByteAt[SMALL_BYTE_ENTRIES];
  /* The small layout's chain on lanes (chainwalk.cpp), both allocated with
   * ll16: checkpoints, positions at known takes, and a window of the bytes
   * of takes smallWinLo on, smallWinLen of them (0: none); and whether the
   * current block's chain is indexed so, instead of turned around. */
  SmallCheck *smallChecks;
  Int32 smallNChecks;
  UChar *smallWindow;
  Int32 smallWinLo;
  Int32 smallWinLen;
  Bool smallIndexed;

  /* CRCs */
  UInt32 storedBlockCRC;
  UInt32 storedCombinedCRC;
  UInt32 calculatedBlockCRC;
  UInt32 calculatedCombinedCRC;

  /* byte maps and symbol decoding */
  Int32 nInUse;
  Bool inUse[256];
  Bool inUse16[16];
  UChar seqToUnseq[256];

  /* The move-to-front list of bytes, with 16 bytes of room for the moves
   * done 16 at a time (decode_block.cpp). */
  UChar mtfList[256 + 16];
  UChar selector[MAX_SELECTORS];
  UChar selectorMtf[MAX_SELECTORS];
  UChar len[MAX_TABLES][MAX_ALPHA];

  Int32 limit[MAX_TABLES][MAX_ALPHA];
  Int32 base[MAX_TABLES][MAX_ALPHA];
  Int32 perm[MAX_TABLES][MAX_ALPHA];
  Int32 minLens[MAX_TABLES];

  /* First-level lookups of the fast symbol path (decode_block.cpp), one per
   * coding table, built on the path's first use in a block. */
  UInt16 fastLookup[MAX_TABLES][1 << FAST_LOOKUP_BITS];
  Bool fastLookupReady;

  /* working variables of VO2_decompress saved across calls */
  DecoderWork saved;
};

/* Small layout: the 20-bit link of position i, its low 16 bits in ll16 and
 * its high 4 bits in ll4, two per byte (the low nibble for even i). */
inline void set_link(UInt16 *ll16, UChar *ll4, UInt32 i, UInt32 n) {
  ll16[i] = (UInt16)(n & 0x0000ffff);
  const UInt32 hi = n >> 16;
  if ((i & 1) == 0)
    ll4[i >> 1] = (UChar)((ll4[i >> 1] & 0xf0) | hi);
  else
    ll4[i >> 1] = (UChar)((ll4[i >> 1] & 0x0f) | (hi << 4));
}
inline UInt32 get_link(const UInt16 *ll16, const UChar *ll4, UInt32 i) {
  return ((UInt32)ll16[i]) | ((((UInt32)(ll4[i >> 1]) >> ((i << 2) & 0x4)) & 0xF) << 16);
}
inline void SET_LL(DState *s, UInt32 i, UInt32 n) { set_link(s->ll16, s->ll4, i, n); }
inline UInt32 GET_LL(const DState *s, UInt32 i) { return get_link(s->ll16, s->ll4, i); }

/* The byte at block position x of the small layout: the largest b with
 * cftab[b] <= x, as VO2_indexIntoF finds it, searched upwards from the byte
 * at the nearest multiple of 2^SMALL_BYTE_SHIFT at or below x (byteAt).  A
 * stretch of 256 positions seldom holds more than one range's end, so the
 * first step is taken without a branch and the search mostly stops there. */
inline Int32 small_byte_at(UInt32 x, const UChar *byteAt, const Int32 *cftab) {
  Int32 b = byteAt[x >> SMALL_BYTE_SHIFT];
  b += static_cast<Int32>((b < 255) & (static_cast<UInt32>(cftab[b + 1]) <= x));
  while (b < 255 && static_cast<UInt32>(cftab[b + 1]) <= x) b++;
  return b;
}

/* The randomisation table of old randomised blocks (randtable.cpp). */
extern "C" {
extern VO2_API const Int32 VO2_rNums[512];
}

/* Randomisation step for the next byte of a randomised block: advances the
 * countdown (rNToGo) through VO2_rNums (rTPos) and returns the value, 0 or 1,
 * to XOR into the byte. */
inline UInt32 rand_mask(DState *s) {
  if (s->rNToGo == 0) {
    s->rNToGo = VO2_rNums[s->rTPos];
    s->rTPos++;
    if (s->rTPos == 512) s->rTPos = 0;
  }
  s->rNToGo--;
  return (s->rNToGo == 1) ? 1u : 0u;
}

extern "C" {
/* Block decoder (decode_block.cpp): reads compressed bits from s->strm until
 * a block is prepared (state DS_OUTPUT), the stream ends (VO_STREAM_END), the
 * input runs out (VO_OK) or the input is found damaged. */
VO2_API Int32 VO2_decompress(DState *s);

/* Byte value whose cumulative-count range holds indx. */
VO2_API Int32 VO2_indexIntoF(Int32 indx, Int32 *cftab);
}

/* Steps for a reader that decodes a stream's blocks apart, each from its
 * own marker (parallel_reader.cpp), on decoders of its own and on the
 * ordinary one.
 *
 * vo_decoder_prepare readies a fresh decoder (state DS_SIG_1) for blocks of
 * level as the stream header would: its block arrays are allocated and it
 * looks for a block marker next.  vo_decoder_resume_at sets a decoder that
 * has read a header to go on at a marker: the live low bits of bits (0 to
 * 7) are the rest of the byte the marker starts in, the next byte of input
 * follows them; combinedCRC and blocksDone are those of the blocks before.
 * vo_decoder_bits_held tells how many bits of the input taken the decoder
 * has not used yet. */
Int32 vo_decoder_prepare(DState *s, Int32 level);
void vo_decoder_resume_at(DState *s, UInt32 bits, Int32 live, UInt32 combinedCRC, Int32 blocksDone);
Int32 vo_decoder_bits_held(const DState *s);

/* Where the output stage stands in a prepared block (state DS_OUTPUT), so
 * that the block's bytes can be delivered again from there: the pending
 * run, the place in the chain, the randomisation step and both CRCs so far.
 * vo_output_pos takes it from the decoder; vo_set_output_pos puts it back
 * (decompress_stream.cpp). */
struct DOutputPos {
  UChar ch;
  Int32 len, used, k0, rNToGo, rTPos;
  UInt32 tPos, blockCRC, combinedCRC;
};
DOutputPos vo_output_pos(const DState *s);
void vo_set_output_pos(DState *s, const DOutputPos &pos);

/* The chain of a block in the fast layout walked on several lanes
 * (chainwalk.cpp).  tt holds nblock links from first on; pool has
 * vo_chain_pool_size(nblock) bytes.  When the links form one cycle, their
 * bytes in chain order, then the first two again, replace them at the start
 * of tt (seen as bytes) and the result is true.  Otherwise, or for blocks
 * below CHAIN_WALK_MIN, tt is left as it was and the result is false. */
constexpr Int32 CHAIN_WALK_MIN = 4096;
Int32 vo_chain_pool_size(Int32 nblockMAX);
bool vo_walk_chain(UInt32 *tt, Int32 nblock, UInt32 first, UChar *pool);

/* The small layout's links of the nblock positions, which point backwards,
 * turned around along the cycle through s->origPtr, on several lanes at once
 * (chainwalk.cpp); every other link is left as it was. */
void vo_reverse_small_cycle(DState *s, Int32 nblock);

/* The small layout's chain of the nblock positions taken on lanes without
 * turning its links around (chainwalk.cpp).  vo_index_small_chain walks the
 * links, which point backwards, once and, when they form one cycle, sets
 * s->smallChecks (vo_small_checks_size(nblockMAX) entries) in the order of
 * the takes, a bounded number of takes apart, and returns true; otherwise it
 * returns false.  The links are not changed.  vo_fill_small_window then puts
 * the bytes of a stretch of takes holding take (1 or more; beyond nblock the
 * cycle starts again) into s->smallWindow (vo_small_window_size(nblockMAX)
 * bytes), walking backwards from the checkpoints on lanes. */
Int32 vo_small_checks_size(Int32 nblockMAX);
Int32 vo_small_window_size(Int32 nblockMAX);
bool vo_index_small_chain(DState *s, Int32 nblock);
void vo_fill_small_window(DState *s, Int32 take);

#endif /* VO2_DECODER_H */
