/*
 * volib.cpp - the library frame: default memory hooks, version text and the
 * internal-error report; the two resumable stream engines; the buffered file
 * interface; the one-shot and stdio-like calls.
 *
 * The compression engine is a small state machine over EState.  Input bytes go
 * through the first run-length stage (runs of 4 to 255 equal bytes become four
 * copies and a count byte) straight into the block, with the block CRC updated
 * per byte.  When the block is full, or a flush or finish has consumed exactly
 * the input offered when it was asked for, the block goes to
 * VO2_compressBlock, and its bytes are handed out to the caller before the
 * next block is begun.  No memory is taken after set-up.
 */
#include "volib_private.h"

#include <cstdlib>
#include <cstring>

/* ---------------------------------------------------------------------------
 * Library frame
 * ------------------------------------------------------------------------- */

extern "C" {

const char *VO2_volibVersion(void) { return "1.0.6, 6-Sept-2010"; }

void VO2_vo__AssertH__fail(int errcode) {
  std::fprintf(stderr,
               "\n\nvorp2/libvorp2: internal error number %d.\n"
               "This is a bug in vorp2/libvorp2, %s.\n"
               "Please report it to the maintainers of vorp2/libvorp2 through the\n"
               "project's issue tracker.  If this happened when you were using a\n"
               "program that uses libvorp2 as a component, you should also report\n"
               "this bug to the authors of that program.  Please make an effort to\n"
               "report this bug; timely and accurate bug reports eventually lead\n"
               "to higher quality software.  Thanks.\n\n",
               errcode, VO2_volibVersion());

  if (errcode == 1007) {
    std::fprintf(stderr,
                 "\n*** A special note about internal error number 1007 ***\n\n"
                 "Experience suggests that a common cause of i.e. 1007 is unreliable\n"
                 "memory or other hardware.  The 1007 assertion cross-checks the\n"
                 "results of a great many memory reads and writes, and so acts as\n"
                 "a stress test of the memory system.\n\n"
                 "Please try to compress the file again, possibly following its\n"
                 "progress in detail with the -vv flag.\n\n"
                 "* If the error cannot be reproduced, or it appears at a different\n"
                 "  point in the compression, you may have a flaky memory system.\n"
                 "  Try a memory-test program.\n\n"
                 "* If the error can be reproduced reliably, it is most likely a\n"
                 "  defect of this software.  Please report it, together with a copy\n"
                 "  of the file that causes it.\n\n");
  }

  std::exit(3);
}

}  // extern "C"

namespace {

void *default_voalloc(void *opaque, Int32 items, Int32 size) {
  (void)opaque;
  return std::malloc(static_cast<size_t>(static_cast<Int32>(items * size)));
}

void default_vofree(void *opaque, void *addr) {
  (void)opaque;
  if (addr != nullptr) std::free(addr);
}

void prepare_hooks(vo_stream *strm) {
  if (strm->voalloc == nullptr) strm->voalloc = default_voalloc;
  if (strm->vofree == nullptr) strm->vofree = default_vofree;
}

inline void *vo_alloc(vo_stream *strm, Int32 bytes) { return strm->voalloc(strm->opaque, bytes, 1); }
inline void vo_free(vo_stream *strm, void *p) { strm->vofree(strm->opaque, p); }

/* Adds one to a 64-bit total held as two 32-bit halves. */
inline void bump64(unsigned int &lo, unsigned int &hi) {
  lo++;
  if (lo == 0) hi++;
}

/* ---------------------------------------------------------------------------
 * Compression engine
 * ------------------------------------------------------------------------- */

void prepare_new_block(EState *s) {
  s->nblock = 0;
  s->numZ = 0;
  s->state_out_pos = 0;
  crc_init(s->blockCRC);
  std::memset(s->inUse, 0, sizeof(s->inUse));
  s->blockNo++;
}

void init_RL(EState *s) {
  s->state_in_ch = 256;
  s->state_in_len = 0;
}

inline bool isempty_RL(const EState *s) { return !(s->state_in_ch < 256 && s->state_in_len > 0); }

/* Writes the pending run (state_in_ch, state_in_len) into the block. */
void add_pair_to_block(EState *s) {
  UChar ch = static_cast<UChar>(s->state_in_ch);
  for (Int32 i = 0; i < s->state_in_len; i++) crc_update(s->blockCRC, ch);
  s->inUse[s->state_in_ch] = True;
  switch (s->state_in_len) {
    case 1:
      s->block[s->nblock++] = ch;
      break;
    case 2:
      s->block[s->nblock++] = ch;
      s->block[s->nblock++] = ch;
      break;
    case 3:
      s->block[s->nblock++] = ch;
      s->block[s->nblock++] = ch;
      s->block[s->nblock++] = ch;
      break;
    default:
      s->inUse[s->state_in_len - 4] = True;
      s->block[s->nblock++] = ch;
      s->block[s->nblock++] = ch;
      s->block[s->nblock++] = ch;
      s->block[s->nblock++] = ch;
      s->block[s->nblock++] = static_cast<UChar>(s->state_in_len - 4);
      break;
  }
}

void flush_RL(EState *s) {
  if (s->state_in_ch < 256) add_pair_to_block(s);
  init_RL(s);
}

/* One input byte through the run-length stage; the run-of-one case is
 * handled here without calling the run writer. */
inline void add_char_to_block(EState *s, UInt32 zchh) {
  if (zchh != s->state_in_ch && s->state_in_len == 1) {
    UChar ch = static_cast<UChar>(s->state_in_ch);
    crc_update(s->blockCRC, ch);
    s->inUse[s->state_in_ch] = True;
    s->block[s->nblock] = ch;
    s->nblock++;
    s->state_in_ch = zchh;
  } else if (zchh != s->state_in_ch || s->state_in_len == 255) {
    if (s->state_in_ch < 256) add_pair_to_block(s);
    s->state_in_ch = zchh;
    s->state_in_len = 1;
  } else {
    s->state_in_len++;
  }
}

bool copy_input_until_stop(EState *s) {
  bool progress_in = false;
  vo_stream *strm = s->strm;

  if (s->mode == MODE_RUNNING) {
    while (true) {
      if (s->nblock >= s->nblockMAX) break;
      if (strm->avail_in == 0) break;
      progress_in = true;
      add_char_to_block(s, static_cast<UInt32>(static_cast<UChar>(*strm->next_in)));
      strm->next_in++;
      strm->avail_in--;
      bump64(strm->total_in_lo32, strm->total_in_hi32);
    }
  } else {
    while (true) {
      if (s->nblock >= s->nblockMAX) break;
      if (strm->avail_in == 0) break;
      if (s->avail_in_expect == 0) break;
      progress_in = true;
      add_char_to_block(s, static_cast<UInt32>(static_cast<UChar>(*strm->next_in)));
      strm->next_in++;
      strm->avail_in--;
      bump64(strm->total_in_lo32, strm->total_in_hi32);
      s->avail_in_expect--;
    }
  }
  return progress_in;
}

bool copy_output_until_stop(EState *s) {
  bool progress_out = false;
  vo_stream *strm = s->strm;

  while (true) {
    if (strm->avail_out == 0) break;
    if (s->state_out_pos >= s->numZ) break;
    progress_out = true;
    *strm->next_out = static_cast<char>(s->zbits[s->state_out_pos]);
    s->state_out_pos++;
    strm->avail_out--;
    strm->next_out++;
    bump64(strm->total_out_lo32, strm->total_out_hi32);
  }
  return progress_out;
}

bool handle_compress(vo_stream *strm) {
  bool progress_in = false;
  bool progress_out = false;
  EState *s = static_cast<EState *>(strm->state);

  while (true) {
    if (s->state == STATE_OUTPUT) {
      progress_out |= copy_output_until_stop(s);
      if (s->state_out_pos < s->numZ) break;
      if (s->mode == MODE_FINISHING && s->avail_in_expect == 0 && isempty_RL(s)) break;
      prepare_new_block(s);
      s->state = STATE_INPUT;
      if (s->mode == MODE_FLUSHING && s->avail_in_expect == 0 && isempty_RL(s)) break;
    }

    if (s->state == STATE_INPUT) {
      progress_in |= copy_input_until_stop(s);
      if (s->mode != MODE_RUNNING && s->avail_in_expect == 0) {
        flush_RL(s);
        VO2_compressBlock(s, static_cast<Bool>(s->mode == MODE_FINISHING));
        s->state = STATE_OUTPUT;
      } else if (s->nblock >= s->nblockMAX) {
        VO2_compressBlock(s, False);
        s->state = STATE_OUTPUT;
      } else if (s->strm->avail_in == 0) {
        break;
      }
    }
  }

  return progress_in || progress_out;
}

/* The record behind strm, or null when strm carries no engine of its own. */
template <typename Record>
Record *owned_record(vo_stream *strm) {
  if (strm == nullptr) return nullptr;
  Record *s = static_cast<Record *>(strm->state);
  if (s == nullptr || s->strm != strm) return nullptr;
  return s;
}

}  // namespace

extern "C" {

int VO2_voCompressInit(vo_stream *strm, int blockSize100k, int verbosity, int workFactor) {
  if (!vo_config_ok()) return VO_CONFIG_ERROR;

  if (strm == nullptr || blockSize100k < 1 || blockSize100k > 9 || workFactor < 0 ||
      workFactor > 250)
    return VO_PARAM_ERROR;

  if (workFactor == 0) workFactor = 30;
  prepare_hooks(strm);

  EState *s = static_cast<EState *>(vo_alloc(strm, sizeof(EState)));
  if (s == nullptr) return VO_MEM_ERROR;
  s->strm = strm;

  s->arr1 = nullptr;
  s->arr2 = nullptr;
  s->ftab = nullptr;

  const Int32 n = 100000 * blockSize100k;
  s->arr1 = static_cast<UInt32 *>(vo_alloc(strm, n * static_cast<Int32>(sizeof(UInt32))));
  s->arr2 = static_cast<UInt32 *>(
      vo_alloc(strm, (n + SORT_OVERSHOOT) * static_cast<Int32>(sizeof(UInt32))));
  s->ftab = static_cast<UInt32 *>(vo_alloc(strm, 65537 * static_cast<Int32>(sizeof(UInt32))));

  if (s->arr1 == nullptr || s->arr2 == nullptr || s->ftab == nullptr) {
    if (s->arr1 != nullptr) vo_free(strm, s->arr1);
    if (s->arr2 != nullptr) vo_free(strm, s->arr2);
    if (s->ftab != nullptr) vo_free(strm, s->ftab);
    vo_free(strm, s);
    return VO_MEM_ERROR;
  }

  s->blockNo = 0;
  s->state = STATE_INPUT;
  s->mode = MODE_RUNNING;
  s->combinedCRC = 0;
  s->blockSize100k = blockSize100k;
  s->nblockMAX = 100000 * blockSize100k - 19;
  s->verbosity = verbosity;
  s->workFactor = workFactor;

  s->block = reinterpret_cast<UChar *>(s->arr2);
  s->mtfv = reinterpret_cast<UInt16 *>(s->arr1);
  s->zbits = nullptr;
  s->ptr = s->arr1;

  strm->state = s;
  strm->total_in_lo32 = 0;
  strm->total_in_hi32 = 0;
  strm->total_out_lo32 = 0;
  strm->total_out_hi32 = 0;
  init_RL(s);
  prepare_new_block(s);
  return VO_OK;
}

int VO2_voCompress(vo_stream *strm, int action) {
  EState *s = owned_record<EState>(strm);
  if (s == nullptr) return VO_PARAM_ERROR;

  while (true) {
    switch (s->mode) {
      case MODE_IDLE:
        return VO_SEQUENCE_ERROR;

      case MODE_RUNNING:
        if (action == VO_RUN) {
          return handle_compress(strm) ? VO_RUN_OK : VO_PARAM_ERROR;
        } else if (action == VO_FLUSH) {
          s->avail_in_expect = strm->avail_in;
          s->mode = MODE_FLUSHING;
          continue;
        } else if (action == VO_FINISH) {
          s->avail_in_expect = strm->avail_in;
          s->mode = MODE_FINISHING;
          continue;
        }
        return VO_PARAM_ERROR;

      case MODE_FLUSHING:
        if (action != VO_FLUSH) return VO_SEQUENCE_ERROR;
        if (s->avail_in_expect != strm->avail_in) return VO_SEQUENCE_ERROR;
        handle_compress(strm);
        if (s->avail_in_expect > 0 || !isempty_RL(s) || s->state_out_pos < s->numZ)
          return VO_FLUSH_OK;
        s->mode = MODE_RUNNING;
        return VO_RUN_OK;

      case MODE_FINISHING:
        if (action != VO_FINISH) return VO_SEQUENCE_ERROR;
        if (s->avail_in_expect != strm->avail_in) return VO_SEQUENCE_ERROR;
        if (!handle_compress(strm)) return VO_SEQUENCE_ERROR;
        if (s->avail_in_expect > 0 || !isempty_RL(s) || s->state_out_pos < s->numZ)
          return VO_FINISH_OK;
        s->mode = MODE_IDLE;
        return VO_STREAM_END;

      default:
        return VO_PARAM_ERROR;
    }
  }
}

int VO2_voCompressEnd(vo_stream *strm) {
  EState *s = owned_record<EState>(strm);
  if (s == nullptr) return VO_PARAM_ERROR;

  if (s->arr1 != nullptr) vo_free(strm, s->arr1);
  if (s->arr2 != nullptr) vo_free(strm, s->arr2);
  if (s->ftab != nullptr) vo_free(strm, s->ftab);
  vo_free(strm, s);
  strm->state = nullptr;
  return VO_OK;
}

}  // extern "C"

/* ---------------------------------------------------------------------------
 * Decompression engine
 * ------------------------------------------------------------------------- */

/* (decompression engine goes here) */

/* ---------------------------------------------------------------------------
 * Buffered file interface
 * ------------------------------------------------------------------------- */

/* (buffered file interface goes here) */

/* ---------------------------------------------------------------------------
 * One-shot and stdio-like calls
 * ------------------------------------------------------------------------- */

/* (one-shot and stdio-like calls go here) */
