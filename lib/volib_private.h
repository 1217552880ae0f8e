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
extern VO2_API const Int32 VO2_rNums[512];

/* Reports internal error errcode on standard error and ends the process with
 * status 3. */
[[noreturn]] VO2_API void VO2_vo__AssertH__fail(int errcode);
}

/* The name of status code code ("OK", "SEQUENCE_ERROR", ...; "???" for a
 * code that has none). */
const char *vo_status_name(int code);

/* Checks an internal invariant; a failure is a defect and ends the process. */
inline void vo_assert(bool cond, int errcode) {
  if (!cond) VO2_vo__AssertH__fail(errcode);
}

/* The caller's memory hooks, the standard allocator where none is given
 * (prepare_hooks, common.cpp), and the two calls through them. */
void prepare_hooks(vo_stream *strm);
inline void *vo_alloc(vo_stream *strm, Int32 bytes) { return strm->voalloc(strm->opaque, bytes, 1); }
inline void vo_free(vo_stream *strm, void *p) { strm->vofree(strm->opaque, p); }

/* Adds n to a 64-bit total held as two 32-bit halves. */
inline void add64(unsigned int &lo, unsigned int &hi, std::uint64_t n) {
  const unsigned int old = lo;
  lo += static_cast<unsigned int>(n);
  hi += static_cast<unsigned int>(n >> 32) + (lo < old ? 1U : 0U);
}

/* Tags that tell the two engine records apart, so that a compressing stream
 * handed to a decompression call (or the reverse) is refused as a foreign
 * record instead of being misread.  Each record names its tag as KIND. */
constexpr UInt32 ESTATE_KIND = 0x564F4345U; /* "VOCE" */
constexpr UInt32 DSTATE_KIND = 0x564F4444U; /* "VODD" */

/* The record behind strm, or null when strm carries no engine of its own
 * (none, another stream's, or the other engine's). */
template <typename Record>
Record *owned_record(vo_stream *strm) {
  if (strm == nullptr) return nullptr;
  Record *s = static_cast<Record *>(strm->state);
  if (s == nullptr || s->strm != strm || s->kind != Record::KIND) return nullptr;
  return s;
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
  UInt32 len_pack[MAX_ALPHA][4];
};

/* ---------------------------------------------------------------------------
 * Internal procedures (exported under their VO2_ names, used only inside)
 * ------------------------------------------------------------------------- */

extern "C" {
/* Block sort: leaves the sorted order of s->block in s->ptr and sets origPtr. */
VO2_API void VO2_blockSort(EState *s);

/* Block encoder: frames, sorts and codes the current block (encode_block.cpp). */
VO2_API void VO2_compressBlock(EState *s, Bool is_last_block);
VO2_API void VO2_bsInitWrite(EState *s);

/* Huffman code construction (huffman.cpp). */
VO2_API void VO2_hbMakeCodeLengths(UChar *len, Int32 *freq, Int32 alphaSize, Int32 maxLen);
VO2_API void VO2_hbAssignCodes(Int32 *code, UChar *length, Int32 minLen, Int32 maxLen,
                               Int32 alphaSize);
VO2_API void VO2_hbCreateDecodeTables(Int32 *limit, Int32 *base, Int32 *perm, UChar *length,
                                      Int32 minLen, Int32 maxLen, Int32 alphaSize);

}

/* Suffix array of text[0..n) (suffixsort.cpp): the start of every suffix in
 * ascending order into sa, a suffix before any longer one it is a prefix of.
 * bkt (bktEntries) and bits (bitWords) are scratch; needs bktEntries above n/2
 * and about n/16 bit words, and returns false, sorting nothing, with less. */
bool vo_suffixSort(const UChar *text, Int32 *sa, Int32 n, Int32 *bkt, Int32 bktEntries,
                   UInt32 *bits, Int32 bitWords);


/* ---------------------------------------------------------------------------
 * The compression-engine steps that the parallel writer (parallel.cpp)
 * reuses (compress_stream.cpp).  Not exported: these names stay inside the
 * library.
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


#endif /* VO2_VOLIB_PRIVATE_H */
