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

/* Entries of the 16 x 16 move-to-front list. */
constexpr Int32 MTFA_SIZE = 4096;
constexpr Int32 MTFL_SIZE = 16;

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
  /* Pool for walking the chain on several lanes (vo_walk_chain), lent by
   * the caller of VO2_decompress, or null; and whether the current block's
   * bytes have replaced its links in tt, in chain order. */
  UChar *chainPool;
  Bool chainWalked;

  /* small layout */
  UInt16 *ll16;
  UChar *ll4;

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

  UChar mtfa[MTFA_SIZE];
  Int32 mtfbase[256 / MTFL_SIZE];
  UChar selector[MAX_SELECTORS];
  UChar selectorMtf[MAX_SELECTORS];
  UChar len[MAX_TABLES][MAX_ALPHA];

  Int32 limit[MAX_TABLES][MAX_ALPHA];
  Int32 base[MAX_TABLES][MAX_ALPHA];
  Int32 perm[MAX_TABLES][MAX_ALPHA];
  Int32 minLens[MAX_TABLES];

  /* working variables of VO2_decompress saved across calls */
  DecoderWork saved;
};

/* Small layout: 4-bit high parts of the links, two per byte. */
inline void SET_LL4(DState *s, UInt32 i, UInt32 n) {
  if ((i & 1) == 0)
    s->ll4[i >> 1] = (UChar)((s->ll4[i >> 1] & 0xf0) | n);
  else
    s->ll4[i >> 1] = (UChar)((s->ll4[i >> 1] & 0x0f) | (n << 4));
}
inline UInt32 GET_LL4(const DState *s, UInt32 i) {
  return ((UInt32)(s->ll4[i >> 1]) >> ((i << 2) & 0x4)) & 0xF;
}
inline void SET_LL(DState *s, UInt32 i, UInt32 n) {
  s->ll16[i] = (UInt16)(n & 0x0000ffff);
  SET_LL4(s, i, n >> 16);
}
inline UInt32 GET_LL(const DState *s, UInt32 i) {
  return ((UInt32)s->ll16[i]) | (GET_LL4(s, i) << 16);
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

/* The chain of a block in the fast layout walked on several lanes
 * (chainwalk.cpp).  tt holds nblock links from first on; pool has
 * vo_chain_pool_size(nblock) bytes.  When the links form one cycle, their
 * bytes in chain order, then the first two again, replace them at the start
 * of tt (seen as bytes) and the result is true.  Otherwise, or for blocks
 * below CHAIN_WALK_MIN, tt is left as it was and the result is false. */
constexpr Int32 CHAIN_WALK_MIN = 4096;
Int32 vo_chain_pool_size(Int32 nblockMAX);
bool vo_walk_chain(UInt32 *tt, Int32 nblock, UInt32 first, UChar *pool);

#endif /* VO2_DECODER_H */
