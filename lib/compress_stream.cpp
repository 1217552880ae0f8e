/*
 * compress_stream.cpp - the compression engine: VO2_voCompressInit,
 * VO2_voCompress and VO2_voCompressEnd, and the first run-length stage.
 *
 * The engine is a small state machine over EState.  Input bytes go through
 * the first run-length stage (runs of 4 to 255 equal bytes become four copies
 * and a count byte) straight into the block; the block CRC covers the same
 * input, computed over each stretch of input that went into the block at
 * once (crc_update_bytes).  The run-length stage itself takes sixteen bytes
 * a step (eight without SSE2) wherever no run of four starts among them, and
 * eight inside a long run.
 * When the block is full, or a flush or finish has consumed exactly the
 * input offered when it was asked for, the block goes to
 * VO2_compressBlock (encode_block.cpp), and its bytes are handed out to the
 * caller before the next block is begun.  No memory is taken after set-up.
 *
 * The parallel writer (parallel_writer.cpp) runs the same stage through the
 * vo_engine_ steps at the end and encodes the blocks elsewhere.
 */
#include "bits.h"
#include "compress_stream.h"
#include "crc32.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

/* An empty block: no bytes, a fresh CRC, no byte value in use. */
void clear_block(EState *s) {
  s->nblock = 0;
  crc_init(s->blockCRC);
  std::memset(s->inUse, 0, sizeof(s->inUse));
}

void prepare_new_block(EState *s) {
  clear_block(s);
  s->numZ = 0;
  s->state_out_pos = 0;
  s->blockNo++;
}

void init_RL(EState *s) {
  s->state_in_ch = 256;
  s->state_in_len = 0;
}

inline bool isempty_RL(const EState *s) { return !(s->state_in_ch < 256 && s->state_in_len > 0); }

/* Writes a run of len bytes ch (1 <= len <= 255) into the block as the
 * run-length stage codes it, marking the byte values used; no CRC. */
inline void put_run(UChar *block, Int32 &nblock, Bool *inUse, UInt32 ch, Int32 len) {
  const UChar c = static_cast<UChar>(ch);
  inUse[ch] = True;
  if (len < 4) {
    for (Int32 i = 0; i < len; i++) block[nblock++] = c;
  } else {
    inUse[len - 4] = True;
    block[nblock++] = c;
    block[nblock++] = c;
    block[nblock++] = c;
    block[nblock++] = c;
    block[nblock++] = static_cast<UChar>(len - 4);
  }
}

/* Writes the pending run (state_in_ch, state_in_len) into the block. */
void add_pair_to_block(EState *s) {
  UChar ch = static_cast<UChar>(s->state_in_ch);
  for (Int32 i = 0; i < s->state_in_len; i++) crc_update(s->blockCRC, ch);
  put_run(s->block, s->nblock, s->inUse, s->state_in_ch, s->state_in_len);
}

void flush_RL(EState *s) {
  if (s->state_in_ch < 256) add_pair_to_block(s);
  init_RL(s);
}

/* The bytes of one step of the fast path: sixteen compared at once with
 * SSE2, else eight within a word. */
#if defined(__SSE2__)
constexpr Int32 STEP_BYTES = 16;
constexpr Int32 MASK_STRIDE = 1; /* movemask: bit i for byte i */
#else
constexpr Int32 STEP_BYTES = 8;
constexpr Int32 MASK_STRIDE = 8; /* equal_bytes: bit 8i + 7 for byte i */
#endif
constexpr UInt64 LANE0_BIT = MASK_STRIDE == 1 ? 1u : 0x80u;

/* For each of the STEP_BYTES bytes at in, whether it equals the byte before
 * it (for the first: ch), as a mask with one bit per byte at MASK_STRIDE. */
inline UInt64 same_as_before(const UChar *in, UInt32 ch) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
  const __m128i prev = _mm_or_si128(_mm_slli_si128(v, 1), _mm_cvtsi32_si128(static_cast<int>(ch)));
  return static_cast<UInt64>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, prev)));
#else
  const UInt64 w = load_le64(in);
  return equal_bytes(w, (w << 8) | ch);
#endif
}

/* With a run of len (1 to 3) bytes pending before the step's bytes, whose
 * same_as_before mask is same, returns k, the number of leading bytes
 * before the first that completes a run of four (STEP_BYTES when none
 * does), and sets after to the length of the run that then ends the input
 * so far, the pending bytes counted: 3 when a run of four follows (it may
 * take in pending bytes, so after can exceed k), else that of the last
 * bytes of the step, as no run of four lies in them. */
inline Int32 bytes_before_four(UInt64 same, Int32 len, Int32 &after) {
  /* byte i equals the one before it, the one before that does too, and the
   * one before that */
  const UInt64 before1 = (same << MASK_STRIDE) | (len >= 2 ? LANE0_BIT : 0u);
  const UInt64 before2 = (same << 2 * MASK_STRIDE) | (len >= 2 ? LANE0_BIT << MASK_STRIDE : 0u) |
                         (len >= 3 ? LANE0_BIT : 0u);
  const UInt64 four = same & before1 & before2;
  if (four != 0) {
    after = 3;
    return __builtin_ctzll(four) / MASK_STRIDE;
  }
  constexpr UInt64 LAST = LANE0_BIT << (MASK_STRIDE * (STEP_BYTES - 1));
  after = (same & LAST) == 0 ? 1 : (same & (LAST >> MASK_STRIDE)) == 0 ? 2 : 3;
  return STEP_BYTES;
}

/* The fast step of the run-length stage.  With a run of len (1 to 3) bytes
 * ch pending and STEP_BYTES input bytes at in, finds k, the number of
 * leading bytes before the first that would make a run of four (STEP_BYTES
 * when none does), and the run of after bytes that ends them.  Runs below
 * four go into the block as they are, so the pending run and the first
 * k - after bytes are the block's next len + k - after bytes (none when
 * after exceeds k); STEP_BYTES + 3 are stored at out, of which the rest is
 * overwritten later (the caller leaves room), and they are marked in use.
 * Returns k, 0 to STEP_BYTES; the last after of those bytes are then the
 * pending run. */
inline Int32 copy_short_runs(const UChar *in, UInt32 ch, Int32 len, UChar *out, Bool *inUse,
                             Int32 &after) {
  const Int32 k = bytes_before_four(same_as_before(in, ch), len, after);
  if (k == 0) return 0;
  const UChar c = static_cast<UChar>(ch);
  out[0] = c;
  out[1] = c;
  out[2] = c;
  std::memcpy(out + len, in, STEP_BYTES);
  /* Fewer than none: the pending run is part of the one left pending. */
  const Int32 copied = k - after;
  if (copied >= 0) inUse[ch] = True;
  if (copied == STEP_BYTES - 1) {
    for (Int32 i = 0; i < STEP_BYTES - 1; i++) inUse[in[i]] = True;
  } else {
    for (Int32 i = 0; i < copied; i++) inUse[in[i]] = True;
  }
  return k;
}

/* Takes those of the eight bytes at in + used that extend a run of len (4
 * or more) bytes ch, up to its limit of 255, into the run; false when none
 * does. */
inline bool extend_long_run(const UChar *in, UInt32 ch, Int32 &len, UInt32 &used) {
  constexpr UInt64 ONES = 0x0101010101010101ull;
  const UInt64 d = load_le64(in + used) ^ (ch * ONES);
  const Int32 k = std::min(d == 0 ? 8 : __builtin_ctzll(d) >> 3, 255 - len);
  len += k;
  used += (UInt32)k;
  return k > 0;
}

/* Takes input bytes through the run-length stage into the block until the
 * block is full (checked before each byte), the input is used up or, when
 * flushing or finishing, the bytes expected for that have all come.  Each
 * byte either extends the pending run (state_in_ch, state_in_len) or ends
 * it and is written with put_run.  The run state and block length live in
 * locals for the loop (the block's byte stores could otherwise alias every
 * field) and go back into the record at the end.
 *
 * The block CRC covers exactly the bytes written into the block, in input
 * order: every byte taken except those of the run still pending.  So the
 * loop does not CRC byte by byte.  The run pending on entry came from
 * earlier input and is CRC'd when it ends; from there on, every written byte
 * lies in this call's input, from its first byte (ended) up to the start of
 * the run pending at the end, and that stretch is CRC'd in one go. */
bool copy_input_until_stop(EState *s) {
  vo_stream *strm = s->strm;
  UInt32 avail = strm->avail_in;
  if (s->mode != MODE_RUNNING && s->avail_in_expect < avail) avail = s->avail_in_expect;

  const UChar *in = reinterpret_cast<const UChar *>(strm->next_in);
  UChar *block = s->block;
  Bool *inUse = s->inUse;
  const Int32 nblockMAX = s->nblockMAX;
  UInt32 ch = s->state_in_ch;
  Int32 len = s->state_in_len;
  Int32 nblock = s->nblock;
  UInt32 crc = s->blockCRC;

  UInt32 used = 0;
  /* The run pending on entry, up to the first byte that ends it. */
  while (used < avail && nblock < nblockMAX) {
    const UInt32 z = in[used++];
    if (z == ch && len != 255) {
      len++;
      continue;
    }
    if (ch < 256) {
      for (Int32 i = 0; i < len; i++) crc_update(crc, static_cast<UChar>(ch));
      put_run(block, nblock, inUse, ch, len);
    }
    ch = z;
    len = 1;
    break;
  }

  /* Runs that start in this input; [crcFrom, runStart) is written and not
   * yet CRC'd. */
  const UInt32 crcFrom = used - (len == 1 && used > 0 ? 1 : 0);
  UInt32 runStart = used - (UInt32)len;
  if (used > 0 && len == 1) {
    while (used < avail && nblock < nblockMAX) {
      /* Many bytes at once: outside runs of four or more, the bytes up to
       * the next run of four go into the block as they are (STEP_BYTES at
       * a time); inside one, the bytes that extend it only count (eight at
       * a time). */
      if (avail - used >= static_cast<UInt32>(STEP_BYTES)) {
        if (len >= 4) {
          if (extend_long_run(in, ch, len, used)) continue;
        } else if (nblockMAX - nblock >= STEP_BYTES + 4) {
          Int32 after = 0;
          const Int32 k = copy_short_runs(in + used, ch, len, block + nblock, inUse, after);
          if (k > 0) {
            nblock += len + k - after;
            used += (UInt32)k;
            len = after;
            ch = in[used - 1];
            runStart = used - (UInt32)after;
            continue;
          }
        }
      }
      const UInt32 z = in[used++];
      if (z == ch && len != 255) {
        len++;
        continue;
      }
      put_run(block, nblock, inUse, ch, len);
      ch = z;
      len = 1;
      runStart = used - 1;
    }
    crc = crc_update_bytes(crc, in + crcFrom, runStart - crcFrom);
  }

  s->state_in_ch = ch;
  s->state_in_len = len;
  s->nblock = nblock;
  s->blockCRC = crc;
  strm->next_in += used;
  strm->avail_in -= used;
  add64(strm->total_in_lo32, strm->total_in_hi32, used);
  if (s->mode != MODE_RUNNING) s->avail_in_expect -= used;
  return used > 0;
}

/* Hands out as many of the block's coded bytes as the output room takes;
 * true when it handed out any. */
bool copy_output_until_stop(EState *s) {
  vo_stream *strm = s->strm;
  if (strm->avail_out == 0 || s->state_out_pos >= s->numZ) return false;
  const UInt32 n = std::min(strm->avail_out, static_cast<UInt32>(s->numZ - s->state_out_pos));
  std::memcpy(strm->next_out, s->zbits + s->state_out_pos, n);
  s->state_out_pos += static_cast<Int32>(n);
  strm->avail_out -= n;
  strm->next_out += n;
  add64(strm->total_out_lo32, strm->total_out_hi32, n);
  return true;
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

}  // namespace

/* The same run-length stage and block cut, for the parallel writer, which
 * encodes the blocks elsewhere (parallel_writer.cpp). */
UInt32 vo_engine_count_block(EState *s, const UChar *in, UInt32 n) {
  const Int32 nblockMAX = s->nblockMAX;
  UInt32 ch = s->state_in_ch;
  Int32 len = s->state_in_len;
  Int32 nblock = s->nblock;
  UInt32 used = 0;
  while (used < n && nblock < nblockMAX) {
    if (n - used >= static_cast<UInt32>(STEP_BYTES)) {
      if (len >= 4) {
        if (extend_long_run(in, ch, len, used)) continue;
      } else if (len > 0 && nblockMAX - nblock >= STEP_BYTES + 4) {
        /* The bytes before the first that makes a run of four (the whole
         * step when none does) each go into the block once, after the
         * pending bytes of ch, less the run they end, which is left pending. */
        Int32 after = 0;
        const Int32 k = bytes_before_four(same_as_before(in + used, ch), len, after);
        if (k > 0) {
          nblock += k + len - after;
          len = after;
          ch = in[used + (UInt32)k - 1];
          used += (UInt32)k;
          continue;
        }
      }
    }
    const UInt32 z = in[used++];
    if (z == ch && len != 255) {
      len++;
      continue;
    }
    if (ch < 256) nblock += len < 4 ? len : 5;
    ch = z;
    len = 1;
  }
  s->state_in_ch = ch;
  s->state_in_len = len;
  s->nblock = nblock;
  return used;
}

void vo_engine_end_count(EState *s) {
  if (s->state_in_ch < 256) s->nblock += s->state_in_len < 4 ? s->state_in_len : 5;
  init_RL(s);
}

void vo_engine_restart_block(EState *s, UInt32 runCh, Int32 runLen) {
  clear_block(s);
  s->state_in_ch = runCh;
  s->state_in_len = runLen;
}

UInt32 vo_engine_take(EState *s, const UChar *in, UInt32 n) {
  vo_stream *const strm = s->strm;
  vo_stream from{};
  from.next_in = reinterpret_cast<char *>(const_cast<UChar *>(in));
  from.avail_in = n;
  s->strm = &from;
  copy_input_until_stop(s);
  s->strm = strm;
  return n - from.avail_in;
}

bool vo_engine_fill_block(EState *s) {
  copy_input_until_stop(s);
  return s->nblock >= s->nblockMAX;
}
void vo_engine_end_input(EState *s) { flush_RL(s); }
void vo_engine_next_block(EState *s) { prepare_new_block(s); }

void vo_engine_use_block_buffer(EState *s, UInt32 *buf) {
  s->arr2 = buf;
  s->block = reinterpret_cast<UChar *>(buf);
}

void vo_engine_drop_block_buffer(EState *s) {
  vo_stream *strm = s->strm;
  if (s->arr2 != nullptr) strm->vofree(strm->opaque, s->arr2);
  vo_engine_use_block_buffer(s, nullptr);
}

void vo_engine_drop_sorting(EState *s) {
  vo_stream *strm = s->strm;
  if (s->arr1 != nullptr) strm->vofree(strm->opaque, s->arr1);
  if (s->ftab != nullptr) strm->vofree(strm->opaque, s->ftab);
  s->arr1 = s->ftab = nullptr;
  s->ptr = nullptr;
  s->mtfv = nullptr;
}

void vo_engine_continue_after(EState *s, UInt32 combinedCRC, UInt32 bits, Int32 live) {
  s->combinedCRC = combinedCRC;
  s->bsBuff = bits;
  s->bsLive = live;
}

extern "C" {

int VO2_voCompressInit(vo_stream *strm, int blockSize100k, int verbosity, int workFactor) {
  if (!vo_config_ok()) return VO_CONFIG_ERROR;

  if (strm == nullptr || blockSize100k < MIN_LEVEL || blockSize100k > MAX_LEVEL || workFactor < 0 ||
      workFactor > 250)
    return VO_PARAM_ERROR;

  if (workFactor == 0) workFactor = 30;
  prepare_hooks(strm);

  EState *s = static_cast<EState *>(vo_alloc(strm, sizeof(EState)));
  if (s == nullptr) return VO_MEM_ERROR;
  s->strm = strm;
  s->kind = ESTATE_KIND;

  s->arr1 = nullptr;
  s->arr2 = nullptr;
  s->ftab = nullptr;

  const Int32 n = BLOCK_UNIT * blockSize100k;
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
  s->nblockMAX = BLOCK_UNIT * blockSize100k - 19;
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
