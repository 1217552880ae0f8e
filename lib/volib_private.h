/*
 * volib_private.h - definitions shared by the library's source units: the
 * fixed-width types, the format constants, the compressor record EState, the
 * decompressor record DState and the internal procedures that connect them.
 *
 * Library sources include this header instead of volib.h.  It defines the
 * exporting form of VO2_API first, so it must come before volib.h.
 */
#ifndef VO2_VOLIB_PRIVATE_H
#define VO2_VOLIB_PRIVATE_H

#ifdef VO2_VOLIB_H
#error "volib_private.h must be included before volib.h"
#endif

#define VO2_API __attribute__((visibility("default")))

#include "volib.h"

#include <cstdint>
#include <cstdio>

/* ---------------------------------------------------------------------------
 * Fixed-width types
 * ------------------------------------------------------------------------- */

typedef char Char;
typedef unsigned char Bool;
typedef unsigned char UChar;
typedef int Int32;
typedef unsigned int UInt32;
typedef short Int16;
typedef unsigned short UInt16;

#define True ((Bool)1)
#define False ((Bool)0)

static_assert(sizeof(Int32) == 4 && sizeof(UInt32) == 4, "32-bit types must be 4 bytes");
static_assert(sizeof(UInt16) == 2 && sizeof(Int16) == 2, "16-bit types must be 2 bytes");
static_assert(sizeof(UChar) == 1 && sizeof(Bool) == 1, "8-bit types must be 1 byte");

/* The type-width check made at build time, reported at set-up. */
inline int vo_config_ok() {
  return (sizeof(Int32) == 4 && sizeof(UInt16) == 2 && sizeof(UChar) == 1) ? 1 : 0;
}

/* ---------------------------------------------------------------------------
 * Format constants and shared limits
 * ------------------------------------------------------------------------- */

constexpr UChar VO_HDR_V = 0x56; /* 'V' */
constexpr UChar VO_HDR_O = 0x4F; /* 'O' */
constexpr UChar VO_HDR_h = 0x68; /* 'h' */
constexpr UChar VO_HDR_0 = 0x30; /* '0'; the level digit is '0' + level */

constexpr UChar BLOCK_MAGIC_BYTES[6] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
constexpr UChar EOS_MAGIC_BYTES[6] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};

constexpr Int32 GROUP_SPAN = 50;
constexpr Int32 MIN_TABLES = 2;
constexpr Int32 MAX_TABLES = 6;
constexpr Int32 MAX_ALPHA = 258;
constexpr Int32 MAX_SELECTORS = 2 + (900000 / GROUP_SPAN); /* 18002 */
constexpr Int32 SYM_RUN_A = 0;
constexpr Int32 SYM_RUN_B = 1;

constexpr Int32 SORT_OVERSHOOT = 34;

/* Limit and base entries cleared by the decode-table builder (lengths up to 21). */
constexpr Int32 CODE_LEN_SLOTS = 23;

/* Longest code the encoder builds; longest code the decoder accepts. */
constexpr Int32 ENC_MAX_CODE_LEN = 17;
constexpr Int32 DEC_MAX_CODE_LEN = 20;

static_assert(MAX_SELECTORS == 18002, "selector limit");

/* ---------------------------------------------------------------------------
 * Tables, CRC and internal errors
 * ------------------------------------------------------------------------- */

extern "C" {
extern VO2_API const UInt32 VO2_crc32Table[256];
extern VO2_API const Int32 VO2_rNums[512];

/* Reports internal error errcode on standard error and ends the process with
 * status 3. */
[[noreturn]] VO2_API void VO2_vo__AssertH__fail(int errcode);
}

/* Checks an internal invariant; a failure is a defect and ends the process. */
inline void vo_assert(bool cond, int errcode) {
  if (!cond) VO2_vo__AssertH__fail(errcode);
}

inline void crc_init(UInt32 &crc) { crc = 0xffffffffU; }
inline void crc_final(UInt32 &crc) { crc = ~crc; }
inline void crc_update(UInt32 &crc, UChar b) {
  crc = (crc << 8) ^ VO2_crc32Table[(crc >> 24) ^ b];
}
inline UInt32 crc_combine(UInt32 combined, UInt32 blockCRC) {
  return ((combined << 1) | (combined >> 31)) ^ blockCRC;
}

/* Progress text on standard error.  A worker thread of the parallel file
 * interface (parallel.cpp) points vo_progress_sink at a buffer of its own
 * while it encodes a block, so that the block's text can be printed later,
 * in block order; on every other thread it stays null. */
inline thread_local FILE *vo_progress_sink = nullptr;
inline FILE *vo_progress_stream() { return vo_progress_sink != nullptr ? vo_progress_sink : stderr; }
#define VPrintf(...) std::fprintf(vo_progress_stream(), __VA_ARGS__)

/* ---------------------------------------------------------------------------
 * Compressor record
 * ------------------------------------------------------------------------- */

constexpr Int32 MODE_IDLE = 1;
constexpr Int32 MODE_RUNNING = 2;
constexpr Int32 MODE_FLUSHING = 3;
constexpr Int32 MODE_FINISHING = 4;

constexpr Int32 STATE_OUTPUT = 1;
constexpr Int32 STATE_INPUT = 2;

/* Tags that tell the two engine records apart, so that a compressing stream
 * handed to a decompression call (or the reverse) is refused as a foreign
 * record instead of being misread. */
constexpr UInt32 ESTATE_KIND = 0x564F4345U; /* "VOCE" */
constexpr UInt32 DSTATE_KIND = 0x564F4444U; /* "VODD" */

struct EState {
  vo_stream *strm;
  UInt32 kind; /* ESTATE_KIND */

  Int32 mode;
  Int32 state;

  UInt32 avail_in_expect;

  /* storage of the block and the sorter */
  UInt32 *arr1;
  UInt32 *arr2;
  UInt32 *ftab;
  Int32 origPtr;

  /* aliases into arr1 and arr2 */
  UInt32 *ptr;
  UChar *block;
  UInt16 *mtfv;
  UChar *zbits;

  Int32 workFactor;

  /* first run-length stage */
  UInt32 state_in_ch;
  Int32 state_in_len;
  Int32 rNToGo;
  Int32 rTPos;

  Int32 nblock;
  Int32 nblockMAX;
  Int32 numZ;
  Int32 state_out_pos;

  Int32 nInUse;
  Bool inUse[256];
  UChar unseqToSeq[256];

  /* bit writer */
  UInt32 bsBuff;
  Int32 bsLive;

  UInt32 blockCRC;
  UInt32 combinedCRC;

  Int32 verbosity;
  Int32 blockNo;
  Int32 blockSize100k;

  /* symbol coding */
  Int32 nMTF;
  Int32 mtfFreq[MAX_ALPHA];
  UChar selector[MAX_SELECTORS];
  UChar selectorMtf[MAX_SELECTORS];

  UChar len[MAX_TABLES][MAX_ALPHA];
  Int32 code[MAX_TABLES][MAX_ALPHA];
  Int32 rfreq[MAX_TABLES][MAX_ALPHA];
  UInt32 len_pack[MAX_ALPHA][4];
};

/* ---------------------------------------------------------------------------
 * Decompressor record
 * ------------------------------------------------------------------------- */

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

struct DState {
  vo_stream *strm;
  UInt32 kind; /* DSTATE_KIND */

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
  Int32 save_i;
  Int32 save_j;
  Int32 save_t;
  Int32 save_alphaSize;
  Int32 save_nGroups;
  Int32 save_nSelectors;
  Int32 save_EOB;
  Int32 save_groupNo;
  Int32 save_groupPos;
  Int32 save_nextSym;
  Int32 save_nblockMAX;
  Int32 save_nblock;
  Int32 save_es;
  Int32 save_N;
  Int32 save_curr;
  Int32 save_zt;
  Int32 save_zn;
  Int32 save_zvec;
  Int32 save_zj;
  Int32 save_gSel;
  Int32 save_gMinlen;
  Int32 *save_gLimit;
  Int32 *save_gBase;
  Int32 *save_gPerm;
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

/* ---------------------------------------------------------------------------
 * Internal procedures (exported under their VO2_ names, used only inside)
 * ------------------------------------------------------------------------- */

extern "C" {
/* Block sort: leaves the sorted order of s->block in s->ptr and sets origPtr. */
VO2_API void VO2_blockSort(EState *s);

/* Block encoder: frames, sorts and codes the current block (compress.cpp). */
VO2_API void VO2_compressBlock(EState *s, Bool is_last_block);
VO2_API void VO2_bsInitWrite(EState *s);

/* Huffman code construction (huffman.cpp). */
VO2_API void VO2_hbMakeCodeLengths(UChar *len, Int32 *freq, Int32 alphaSize, Int32 maxLen);
VO2_API void VO2_hbAssignCodes(Int32 *code, UChar *length, Int32 minLen, Int32 maxLen,
                               Int32 alphaSize);
VO2_API void VO2_hbCreateDecodeTables(Int32 *limit, Int32 *base, Int32 *perm, UChar *length,
                                      Int32 minLen, Int32 maxLen, Int32 alphaSize);

/* Block decoder (decompress.cpp). */
VO2_API Int32 VO2_decompress(DState *s);

/* Byte value whose cumulative-count range holds indx. */
VO2_API Int32 VO2_indexIntoF(Int32 indx, Int32 *cftab);
}

/* The block's order as its last column (blocksort.cpp): the byte before
 * every rotation, in sorted order, at vo_lastColumn(s); sets origPtr.  The
 * column takes the last quarter of arr1's bytes for the block, where the
 * move-to-front symbols written from the front of arr1 never reach bytes
 * not yet read. */
void vo_blockSortLastColumn(EState *s);
inline UChar *vo_lastColumn(const EState *s) {
  return reinterpret_cast<UChar *>(s->arr1) + 3 * static_cast<size_t>(s->nblock);
}

/* Suffix array of text[0..n) (suffixsort.cpp): the start of every suffix in
 * ascending order into sa, a suffix before any longer one it is a prefix of.
 * bkt (bktEntries) and bits (bitWords) are scratch; needs bktEntries above n/2
 * and about n/16 bit words, and returns false, sorting nothing, with less.
 * With last, the order comes out instead as the symbol before each suffix
 * (text[n - 1] for suffix 0) into last[0..n), which may be the last quarter
 * of sa's bytes, and *mark, a suffix on entry, becomes its index in the
 * order. */
bool vo_suffixSort(const UChar *text, Int32 *sa, Int32 n, Int32 *bkt, Int32 bktEntries,
                   UInt32 *bits, Int32 bitWords, UChar *last = nullptr, Int32 *mark = nullptr);

/* The chain of a block in the fast layout walked on several lanes
 * (chainwalk.cpp).  tt holds nblock links from first on; pool has
 * vo_chain_pool_size(nblock) bytes.  When the links form one cycle, their
 * bytes in chain order, then the first two again, replace them at the start
 * of tt (seen as bytes) and the result is true.  Otherwise, or for blocks
 * below CHAIN_WALK_MIN, tt is left as it was and the result is false. */
constexpr Int32 CHAIN_WALK_MIN = 4096;
Int32 vo_chain_pool_size(Int32 nblockMAX);
bool vo_walk_chain(UInt32 *tt, Int32 nblock, UInt32 first, UChar *pool);

/* ---------------------------------------------------------------------------
 * Parallel file interface (parallel.cpp) and the compression-engine steps it
 * reuses (volib.cpp).  Not exported: these names stay inside the library.
 * ------------------------------------------------------------------------- */

/* The engine's run-length stage and block cut, one block at a time:
 * vo_engine_fill_block takes input from s->strm until the block is full
 * (true) or the input is used up (false); vo_engine_end_input writes the
 * pending run into the block; vo_engine_next_block starts the next block. */
bool vo_engine_fill_block(EState *s);
void vo_engine_end_input(EState *s);
void vo_engine_next_block(EState *s);

/* The same stage without the block, for handing a block's raw input to
 * another thread: vo_engine_count_block advances the run state and nblock
 * over in[0..n) exactly as vo_engine_fill_block would, writing nothing,
 * and returns how many bytes it took (it stops when the block is full);
 * vo_engine_end_count counts the pending run in as vo_engine_end_input
 * writes it.  vo_engine_restart_block empties the engine's block and sets
 * the run state it starts from; vo_engine_take runs the full stage over
 * in[0..n) instead of s->strm (whose totals it leaves alone) and returns
 * the bytes taken. */
UInt32 vo_engine_count_block(EState *s, const UChar *in, UInt32 n);
void vo_engine_end_count(EState *s);
void vo_engine_restart_block(EState *s, UInt32 runCh, Int32 runLen);
UInt32 vo_engine_take(EState *s, const UChar *in, UInt32 n);

/* State of a parallel handle, hung on a voFile (volib.cpp).  The writer
 * drives the compression engine on strm; the reader decodes through the
 * decompression engine on strm, whose input holds the bytes handed in at
 * open.  The calls return VO_OK or a failure code of the file interface. */
struct voParallel;
voParallel *vo_mt_writer_new(vo_stream *strm, FILE *f, int nThreads);
int vo_mt_write(voParallel *p, char *buf, int len);
int vo_mt_write_finish(voParallel *p);
voParallel *vo_mt_reader_new(vo_stream *strm, FILE *f, int nThreads);
int vo_mt_read(voParallel *p, char *buf, int len, int *nread, Int32 *failedWith);
void vo_mt_free(voParallel *p);

#endif /* VO2_VOLIB_PRIVATE_H */
