/*
 * encoder.h - the compressor record EState, shared by the compression engine
 * (compress_stream.cpp), the block encoder (encode_block.cpp), the block sort
 * (blocksort.cpp, suffixsort.cpp) and the parallel writer
 * (parallel_writer.cpp), and the procedures between them.
 */
#ifndef VO2_ENCODER_H
#define VO2_ENCODER_H

#include "format_constants.h"
#include "volib_private.h"

/* Entries that the block and the sort's quadrant repeat behind the block's
 * end, so that comparisons can run past it without wrapping. */
constexpr Int32 SORT_OVERSHOOT = 34;

constexpr Int32 MODE_IDLE = 1;
constexpr Int32 MODE_RUNNING = 2;
constexpr Int32 MODE_FLUSHING = 3;
constexpr Int32 MODE_FINISHING = 4;

constexpr Int32 STATE_OUTPUT = 1;
constexpr Int32 STATE_INPUT = 2;

struct EState {
  static constexpr UInt32 KIND = ESTATE_KIND;

  vo_stream *strm;
  UInt32 kind; /* KIND */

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
  UInt64 len_pack[MAX_ALPHA]; /* six tables' lengths per symbol, for selection */
};

extern "C" {
/* Block sort: leaves the sorted order of s->block in s->ptr and sets origPtr. */
VO2_API void VO2_blockSort(EState *s);

/* Block encoder: frames, sorts and codes the current block (encode_block.cpp). */
VO2_API void VO2_compressBlock(EState *s, Bool is_last_block);
VO2_API void VO2_bsInitWrite(EState *s);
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

/* The move-to-front coder takes the AVX2 form where the processor has it
 * (encode_block.cpp); set, the SSE2 form is taken everywhere, which lets
 * the tests hold both to the same output.  Read once per block. */
extern bool vo_mtfAvoidAvx2;

/* One block encoded on its own, for a writer that places the encoded blocks
 * of a stream one behind the other itself (parallel_writer.cpp).  The
 * engine's block area holds the block's nblock bytes; inUse is their byte
 * map, crcReg their CRC register (not yet complemented), combinedPrev the
 * combined CRC of the blocks before (it shows in the progress text) and
 * blockNo the block's number (1: the stream header comes first).  The bits
 * start behind lead dummy bits (0 to 7), so that the byte counts in the
 * progress text are those of the block's place in the stream.  The result
 * is numZ bytes at z, of which the first lead bits are not the block's,
 * then tailLive (0 to 31) bits at the top of tailBits, and the block's CRC;
 * z lies in the engine's block area. */
struct LoneBlock {
  Int32 nblock;
  const Bool *inUse;
  UInt32 crcReg;
  UInt32 combinedPrev;
  Int32 blockNo;
  Int32 lead;
};
struct LoneBits {
  const UChar *z;
  Int32 lead;
  Int32 numZ;
  UInt32 tailBits;
  Int32 tailLive;
  UInt32 blockCRC;
};
LoneBits vo_encode_lone_block(EState *s, const LoneBlock &b);

/* Suffix array of text[0..n) (suffixsort.cpp): the start of every suffix in
 * ascending order into sa, a suffix before any longer one it is a prefix of.
 * bkt (bktEntries) and bits (bitWords) are scratch; needs bktEntries above n/2
 * and about n/16 bit words, and returns false, sorting nothing, with less.
 * text[-1] must be a byte that may be read and written: the sort uses it as
 * a guard and puts it back before it returns.
 * With last, the order comes out instead as the symbol before each suffix
 * (text[n - 1] for suffix 0) into last[0..n), which may be the last quarter
 * of sa's bytes, and *mark, a suffix on entry, becomes its index in the
 * order. */
bool vo_suffixSort(const UChar *text, Int32 *sa, Int32 n, Int32 *bkt, Int32 bktEntries,
                   UInt32 *bits, Int32 bitWords, UChar *last = nullptr, Int32 *mark = nullptr);

#endif /* VO2_ENCODER_H */
