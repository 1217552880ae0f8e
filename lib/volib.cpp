/*
 * volib.cpp - the library frame: default memory hooks, version text and the
 * internal-error report; the two resumable stream engines; the buffered file
 * interface; the one-shot and stdio-like calls.
 *
 * The compression engine is a small state machine over EState.  Input bytes go
 * through the first run-length stage (runs of 4 to 255 equal bytes become four
 * copies and a count byte) straight into the block; the block CRC covers the
 * same input, computed eight bytes per step over each stretch of input that
 * went into the block.  When the block is full, or a flush or finish has consumed exactly
 * the input offered when it was asked for, the block goes to
 * VO2_compressBlock, and its bytes are handed out to the caller before the
 * next block is begun.  No memory is taken after set-up.
 */
#include "volib_private.h"

#include <algorithm>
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

/* CRC tables for eight bytes per step: crcSlice[k][i] is the register after
 * byte i followed by k zero bytes (crcSlice[0] is VO2_crc32Table). */
struct CrcSlices {
  UInt32 t[8][256];
};
constexpr CrcSlices makeCrcSlices() {
  CrcSlices s{};
  for (UInt32 i = 0; i < 256; i++) {
    UInt32 c = i << 24;
    for (int k = 0; k < 8; k++) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : (c << 1);
    s.t[0][i] = c;
  }
  for (int k = 1; k < 8; k++)
    for (UInt32 i = 0; i < 256; i++)
      s.t[k][i] = (s.t[k - 1][i] << 8) ^ s.t[0][s.t[k - 1][i] >> 24];
  return s;
}
constexpr CrcSlices crcSlice = makeCrcSlices();

/* crc_update over n bytes, eight at a time. */
UInt32 crc_update_bytes(UInt32 crc, const UChar *p, UInt32 n) {
  const auto &t = crcSlice.t;
  for (; n >= 8; n -= 8, p += 8) {
    const UInt32 a = crc ^ ((UInt32)p[0] << 24 | (UInt32)p[1] << 16 | (UInt32)p[2] << 8 | p[3]);
    crc = t[7][a >> 24] ^ t[6][(a >> 16) & 0xff] ^ t[5][(a >> 8) & 0xff] ^ t[4][a & 0xff] ^
          t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
  }
  for (; n > 0; n--, p++) crc_update(crc, *p);
  return crc;
}

/* The high bit of each byte set where the bytes of a and b are equal, every
 * other bit clear. */
inline std::uint64_t equal_bytes(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t LOW7 = 0x7f7f7f7f7f7f7f7full;
  const std::uint64_t x = a ^ b;
  return ~(((x & LOW7) + LOW7) | x | LOW7);
}

/* Eight bytes as a little-endian word: in[0] in the low byte. */
inline std::uint64_t load_le64(const UChar *in) {
  std::uint64_t w;
  std::memcpy(&w, in, sizeof w);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  w = __builtin_bswap64(w);
#endif
  return w;
}

/* The fast step of the run-length stage.  With a run of one byte ch pending
 * and eight input bytes at in, finds k, the number of leading bytes none of
 * which equals the byte before it (the first is compared with ch).  Each of
 * them ends a run of one: ch and the first k - 1 of them are the block's
 * next k bytes (eight are stored at out, of which the rest is overwritten
 * later; the caller leaves room) and are marked in use.  Returns k, 0 to 8;
 * in[k - 1] is then the pending byte. */
inline Int32 copy_singles(const UChar *in, UInt32 ch, UChar *out, Bool *inUse) {
  std::uint64_t w;
  std::memcpy(&w, in, sizeof w);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  const std::uint64_t prev = (w << 8) | ch;
#else
  const std::uint64_t prev = (w >> 8) | (static_cast<std::uint64_t>(ch) << 56);
#endif
  /* high bit of each byte set where the byte equals the one before it */
  const std::uint64_t same = equal_bytes(w, prev);
  Int32 k = 8;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (same != 0) k = __builtin_ctzll(same) >> 3;
#else
  if (same != 0) k = __builtin_clzll(same) >> 3;
#endif
  std::memcpy(out, &prev, sizeof prev);
  if (k == 8) {
    for (Int32 i = 0; i < 8; i++) inUse[out[i]] = True;
  } else {
    for (Int32 i = 0; i < k; i++) inUse[out[i]] = True;
  }
  return k;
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
      /* Eight bytes at once while no byte equals the one before it (most of
       * text): each ends a run of one, so the pending byte and the first
       * seven go into the block as they are. */
      if (len == 1 && avail - used >= 8 && nblockMAX - nblock >= 8) {
        const Int32 k = copy_singles(in + used, ch, block + nblock, inUse);
        if (k > 0) {
          ch = in[used + k - 1];
          used += (UInt32)k;
          nblock += k;
          runStart = used - 1;
          continue;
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
  strm->total_in_lo32 += used;
  if (strm->total_in_lo32 < used) strm->total_in_hi32++;
  if (s->mode != MODE_RUNNING) s->avail_in_expect -= used;
  return used > 0;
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

template <typename Record>
constexpr UInt32 record_kind();
template <>
constexpr UInt32 record_kind<EState>() { return ESTATE_KIND; }
template <>
constexpr UInt32 record_kind<DState>() { return DSTATE_KIND; }

/* The record behind strm, or null when strm carries no engine of its own
 * (none, another stream's, or the other engine's). */
template <typename Record>
Record *owned_record(vo_stream *strm) {
  if (strm == nullptr) return nullptr;
  Record *s = static_cast<Record *>(strm->state);
  if (s == nullptr || s->strm != strm || s->kind != record_kind<Record>()) return nullptr;
  return s;
}

}  // namespace

/* The same run-length stage and block cut, for the parallel writer, which
 * encodes the blocks elsewhere (parallel.cpp). */
UInt32 vo_engine_count_block(EState *s, const UChar *in, UInt32 n) {
  constexpr std::uint64_t ONES = 0x0101010101010101ull;
  const Int32 nblockMAX = s->nblockMAX;
  UInt32 ch = s->state_in_ch;
  Int32 len = s->state_in_len;
  Int32 nblock = s->nblock;
  UInt32 used = 0;
  while (used < n && nblock < nblockMAX) {
    if (n - used >= 8) {
      const std::uint64_t w = load_le64(in + used);
      if (len >= 4) {
        /* Inside a long run: the bytes that extend it, up to its limit. */
        const std::uint64_t d = w ^ (ch * ONES);
        const Int32 k = std::min(d == 0 ? 8 : __builtin_ctzll(d) >> 3, 255 - len);
        if (k > 0) {
          len += k;
          used += (UInt32)k;
          continue;
        }
      } else if (len > 0 && nblockMAX - nblock >= 12) {
        /* The bytes before the first that makes a run of four (all eight
         * when none does) each go into the block once, after the pending
         * bytes of ch: the block grows by their count plus len, less the
         * run left pending, which is 3 bytes long when a run of four
         * follows. */
        /* Bit 7 of byte i: byte i equals the one before it (same), the one
         * before that does too (before1), and the one before that (before2),
         * the pending run standing in for the bytes before in[0]. */
        const std::uint64_t same = equal_bytes(w, (w << 8) | ch);
        const std::uint64_t before1 = (same << 8) | (len >= 2 ? 0x80u : 0u);
        const std::uint64_t before2 =
            (same << 16) | (len >= 2 ? 0x8000u : 0u) | (len >= 3 ? 0x80u : 0u);
        const std::uint64_t four = same & before1 & before2;
        Int32 k = 8, after = 3;
        if (four != 0)
          k = __builtin_ctzll(four) >> 3;
        else
          after = (same >> 63) == 0 ? 1 : ((same >> 55) & 1) == 0 ? 2 : 3;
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
  s->kind = ESTATE_KIND;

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

/*
 * The decompression engine alternates between the block decoder
 * (VO2_decompress, decompress.cpp), which leaves a prepared block, and the
 * output stage here, which walks the inverse-sort chain, undoes the first
 * run-length stage and un-randomises old randomised blocks, writes the bytes
 * out and keeps the block CRC.  A block's CRC is compared once all its bytes
 * have been delivered; the combined CRC at the trailer.
 *
 * The chain yields the run-length-coded block one byte at a time; k0 is the
 * byte already taken that starts the next run, and nblock_used counts the
 * bytes taken, so the block is spent at save_nblock + 1 (the last take reads
 * one step beyond and its byte is dropped).  Four equal bytes are followed by
 * a count of 0 to 255 further copies.
 *
 * The common case, a non-randomised block in the fast layout, runs on locals
 * only and writes them back once per call, with the 64-bit output count
 * updated by the call's total.  The other cases work on the record.
 */

namespace {

/* Next byte of the chain, fast layout, on the record.  False when the chain
 * position is outside the block arrays. */
inline bool take_fast(DState *s, Int32 &k) {
  if (s->tPos >= static_cast<UInt32>(100000 * s->blockSize100k)) return false;
  s->tPos = s->tt[s->tPos];
  k = static_cast<Int32>(s->tPos & 0xff);
  s->tPos >>= 8;
  if (s->blockRandomised) k ^= static_cast<Int32>(rand_mask(s));
  return true;
}

/* Next byte of the chain, small layout. */
inline bool take_small(DState *s, Int32 &k) {
  if (s->tPos >= static_cast<UInt32>(100000 * s->blockSize100k)) return false;
  k = small_byte_at(s->tPos, s->smallByteAt, s->cftab);
  s->tPos = GET_LL(s, s->tPos);
  if (s->blockRandomised) k ^= static_cast<Int32>(rand_mask(s));
  return true;
}

/* The output stage on the record, with take() as the next-byte step.
 * Returns true when the block is found corrupt. */
template <bool (*take)(DState *, Int32 &)>
bool unRLE_on_record(DState *s) {
  vo_stream *strm = s->strm;
  const Int32 end = s->save_nblock + 1;
  Int32 k1;

  for (;;) {
    /* The pending run. */
    for (;;) {
      if (strm->avail_out == 0) return false;
      if (s->state_out_len == 0) break;
      *strm->next_out = static_cast<char>(s->state_out_ch);
      s->state_out_len--;
      strm->next_out++;
      strm->avail_out--;
      bump64(strm->total_out_lo32, strm->total_out_hi32);
    }

    if (s->nblock_used == end) return false;
    if (s->nblock_used > end) return true;

    /* Up to four equal bytes, then the count. */
    s->state_out_len = 1;
    s->state_out_ch = static_cast<UChar>(s->k0);
    if (!take(s, k1)) return true;
    s->nblock_used++;
    if (s->nblock_used == end) continue;
    if (k1 != s->k0) {
      s->k0 = k1;
      continue;
    }

    s->state_out_len = 2;
    if (!take(s, k1)) return true;
    s->nblock_used++;
    if (s->nblock_used == end) continue;
    if (k1 != s->k0) {
      s->k0 = k1;
      continue;
    }

    s->state_out_len = 3;
    if (!take(s, k1)) return true;
    s->nblock_used++;
    if (s->nblock_used == end) continue;
    if (k1 != s->k0) {
      s->k0 = k1;
      continue;
    }

    if (!take(s, k1)) return true;
    s->nblock_used++;
    s->state_out_len = k1 + 4;
    if (!take(s, s->k0)) return true;
    s->nblock_used++;
  }
}


/* How the output stage on locals takes the block's bytes: along the links
 * of the fast layout; in chain order from tt, where vo_walk_chain has put
 * them (the byte of every take is the one at nblock_used, no link is
 * followed); or along the links of the small layout. */
enum class Chain { LINKS, WALKED, SMALL };

/* The non-randomised cases on locals, written back once per call.  A corrupt
 * block leaves the record as the call found it, except in the small layout,
 * which has always worked on the record and so leaves it as far as it got. */
template <Chain chain>
bool unRLE_on_locals(DState *s) {
  vo_stream *strm = s->strm;
  UChar c_state_out_ch = s->state_out_ch;
  Int32 c_state_out_len = s->state_out_len;
  Int32 c_nblock_used = s->nblock_used;
  Int32 c_k0 = s->k0;
  const UInt32 *c_tt = s->tt;
  const UChar *c_bytes = reinterpret_cast<const UChar *>(s->tt);
  const UInt16 *c_ll16 = s->ll16;
  const UChar *c_ll4 = s->ll4;
  const Int32 *c_cftab = s->cftab;
  const UChar *c_byteAt = s->smallByteAt;
  UInt32 c_tPos = s->tPos;
  char *cs_next_out = strm->next_out;
  unsigned int cs_avail_out = strm->avail_out;
  const Int32 ro_blockSize100k = s->blockSize100k;

  const unsigned int avail_out_INIT = cs_avail_out;
  const Int32 s_save_nblockPP = s->save_nblock + 1;
  const UInt32 tPosLimit = static_cast<UInt32>(100000 * ro_blockSize100k);
  Int32 k1;

  auto store_back = [&]() {
    const unsigned int total_out_lo32_old = strm->total_out_lo32;
    strm->total_out_lo32 += avail_out_INIT - cs_avail_out;
    if (strm->total_out_lo32 < total_out_lo32_old) strm->total_out_hi32++;

    s->state_out_ch = c_state_out_ch;
    s->state_out_len = c_state_out_len;
    s->nblock_used = c_nblock_used;
    s->k0 = c_k0;
    s->tPos = c_tPos;
    strm->next_out = cs_next_out;
    strm->avail_out = cs_avail_out;
  };
  auto corrupt = [&]() {
    if (chain == Chain::SMALL) store_back();
    return true;
  };

/* One step along the chain into k, or out as corrupt.  Every take is
 * followed by c_nblock_used++, so walked takes the byte at that count. */
#define TAKE_BYTE(k)                                                   \
  do {                                                                 \
    if (chain == Chain::WALKED) {                                      \
      (k) = c_bytes[c_nblock_used];                                    \
    } else if (chain == Chain::LINKS) {                                \
      if (c_tPos >= tPosLimit) return corrupt();                       \
      c_tPos = c_tt[c_tPos];                                           \
      (k) = static_cast<Int32>(c_tPos & 0xff);                         \
      c_tPos >>= 8;                                                    \
    } else {                                                           \
      if (c_tPos >= tPosLimit) return corrupt();                       \
      (k) = small_byte_at(c_tPos, c_byteAt, c_cftab);                  \
      c_tPos = c_ll16[c_tPos] | (((c_ll4[c_tPos >> 1] >> ((c_tPos << 2) & 4)) & 0xf) << 16); \
    }                                                                  \
  } while (0)

  for (;;) {
    /* The pending run, as far as the room allows. */
    if (c_state_out_len > 0) {
      const unsigned int n = static_cast<unsigned int>(c_state_out_len) < cs_avail_out
                                 ? static_cast<unsigned int>(c_state_out_len)
                                 : cs_avail_out;
      std::memset(cs_next_out, c_state_out_ch, n);
      cs_next_out += n;
      cs_avail_out -= n;
      c_state_out_len -= static_cast<Int32>(n);
      if (c_state_out_len > 0) break;
    }

    if (c_nblock_used == s_save_nblockPP) break;
    if (c_nblock_used > s_save_nblockPP) return corrupt();

    c_state_out_ch = static_cast<UChar>(c_k0);
    c_state_out_len = 1;
    TAKE_BYTE(k1);
    c_nblock_used++;
    if (k1 != c_k0 || c_nblock_used == s_save_nblockPP) {
      /* A run of one, written at once when there is room. */
      c_k0 = k1;
      if (cs_avail_out == 0) break;
      *cs_next_out++ = static_cast<char>(c_state_out_ch);
      cs_avail_out--;
      c_state_out_len = 0;
      if (chain == Chain::WALKED) {
        /* Runs of one, eight at a time: while none of the next eight bytes
         * equals the one before it and the end is more than eight takes
         * away, each take writes the byte before it. */
        while (cs_avail_out >= 8 && c_nblock_used + 8 < s_save_nblockPP) {
          if (equal_bytes(load_le64(c_bytes + c_nblock_used - 1),
                          load_le64(c_bytes + c_nblock_used)) != 0)
            break;
          std::memcpy(cs_next_out, c_bytes + c_nblock_used - 1, 8);
          cs_next_out += 8;
          cs_avail_out -= 8;
          c_nblock_used += 8;
          c_k0 = c_bytes[c_nblock_used - 1];
          c_state_out_ch = c_bytes[c_nblock_used - 2];
        }
      }
      continue;
    }

    c_state_out_len = 2;
    TAKE_BYTE(k1);
    c_nblock_used++;
    if (c_nblock_used == s_save_nblockPP) continue;
    if (k1 != c_k0) {
      c_k0 = k1;
      continue;
    }

    c_state_out_len = 3;
    TAKE_BYTE(k1);
    c_nblock_used++;
    if (c_nblock_used == s_save_nblockPP) continue;
    if (k1 != c_k0) {
      c_k0 = k1;
      continue;
    }

    TAKE_BYTE(k1);
    c_nblock_used++;
    c_state_out_len = k1 + 4;
    TAKE_BYTE(c_k0);
    c_nblock_used++;
  }
#undef TAKE_BYTE

  store_back();
  return false;
}

bool unRLE_obuf_to_output_SMALL(DState *s) {
  if (s->blockRandomised) return unRLE_on_record<take_small>(s);
  return unRLE_on_locals<Chain::SMALL>(s);
}

bool unRLE_obuf_to_output_FAST(DState *s) {
  if (s->blockRandomised) return unRLE_on_record<take_fast>(s);
  return s->chainWalked ? unRLE_on_locals<Chain::WALKED>(s) : unRLE_on_locals<Chain::LINKS>(s);
}

}  // namespace

extern "C" {

int VO2_voDecompressInit(vo_stream *strm, int verbosity, int small) {
  if (!vo_config_ok()) return VO_CONFIG_ERROR;

  if (strm == nullptr) return VO_PARAM_ERROR;
  if (small != 0 && small != 1) return VO_PARAM_ERROR;
  if (verbosity < 0 || verbosity > 4) return VO_PARAM_ERROR;

  prepare_hooks(strm);

  DState *s = static_cast<DState *>(vo_alloc(strm, static_cast<Int32>(sizeof(DState))));
  if (s == nullptr) return VO_MEM_ERROR;
  /* A defined start: the decoder sets every field before use, and a damaged
   * stream then cannot make it act on leftovers of the allocator. */
  std::memset(static_cast<void *>(s), 0, sizeof(DState));

  s->strm = strm;
  s->kind = DSTATE_KIND;
  strm->state = s;
  s->state = DS_SIG_1;
  s->bsLive = 0;
  s->bsBuff = 0;
  s->calculatedCombinedCRC = 0;
  strm->total_in_lo32 = 0;
  strm->total_in_hi32 = 0;
  strm->total_out_lo32 = 0;
  strm->total_out_hi32 = 0;
  s->smallDecompress = static_cast<Bool>(small);
  s->ll4 = nullptr;
  s->ll16 = nullptr;
  s->tt = nullptr;
  s->currBlockNo = 0;
  s->verbosity = verbosity;
  return VO_OK;
}

int VO2_voDecompress(vo_stream *strm) {
  DState *s = owned_record<DState>(strm);
  if (s == nullptr) return VO_PARAM_ERROR;

  for (;;) {
    if (s->state == DS_IDLE) return VO_SEQUENCE_ERROR;

    if (s->state == DS_OUTPUT) {
      const UChar *from = reinterpret_cast<const UChar *>(strm->next_out);
      const bool corrupt =
          s->smallDecompress ? unRLE_obuf_to_output_SMALL(s) : unRLE_obuf_to_output_FAST(s);
      s->calculatedBlockCRC = crc_update_bytes(
          s->calculatedBlockCRC, from,
          static_cast<UInt32>(reinterpret_cast<const UChar *>(strm->next_out) - from));
      if (corrupt) return VO_DATA_ERROR;
      if (s->nblock_used != s->save_nblock + 1 || s->state_out_len != 0) return VO_OK;

      /* The block is written out.  Its CRC is finished into a local, so that a
       * repeated call after a mismatch repeats the same check. */
      const UInt32 blockCRC = ~s->calculatedBlockCRC;
      if (s->verbosity >= 3) VPrintf(" {0x%08x, 0x%08x}", s->storedBlockCRC, blockCRC);
      if (s->verbosity >= 2) VPrintf("]");
      if (blockCRC != s->storedBlockCRC) return VO_DATA_ERROR;
      s->calculatedBlockCRC = blockCRC;
      s->calculatedCombinedCRC = crc_combine(s->calculatedCombinedCRC, blockCRC);
      s->state = DS_MARK_1;
      continue;
    }

    const Int32 r = VO2_decompress(s);
    if (r == VO_STREAM_END) {
      if (s->verbosity >= 3)
        VPrintf("\n    combined CRCs: stored = 0x%08x, computed = 0x%08x", s->storedCombinedCRC,
                s->calculatedCombinedCRC);
      if (s->calculatedCombinedCRC != s->storedCombinedCRC) return VO_DATA_ERROR;
      return VO_STREAM_END;
    }
    if (s->state != DS_OUTPUT) return r;
  }
}

int VO2_voDecompressEnd(vo_stream *strm) {
  DState *s = owned_record<DState>(strm);
  if (s == nullptr) return VO_PARAM_ERROR;

  if (s->tt != nullptr) vo_free(strm, s->tt);
  if (s->chainPool != nullptr) vo_free(strm, s->chainPool);
  if (s->ll16 != nullptr) vo_free(strm, s->ll16);
  if (s->ll4 != nullptr) vo_free(strm, s->ll4);
  vo_free(strm, s);
  strm->state = nullptr;
  return VO_OK;
}

}  // extern "C"

/* ---------------------------------------------------------------------------
 * Buffered file interface
 * ------------------------------------------------------------------------- */

/*
 * A VOFILE is a voFile: the caller's FILE, one 5000-byte staging buffer and
 * the engine's stream record.  A write handle hands the engine 5000 bytes of
 * output room per step and writes whatever came out with one fwrite; a read
 * handle refills the buffer with one fread only when the engine has taken
 * everything in it, so the bytes after the end of a stream are still in the
 * buffer when the stream ends and can be handed to the next read handle.
 *
 * Every call reports its outcome through the caller's int (when given) and
 * the handle's lastErr (when there is a handle), on every path.
 *
 * The end-of-file probe (myfeof) also answers "no more bytes" when the FILE
 * fails, so a read tests the error indicator after each probe: a failing
 * disk is an I/O error, not a truncated stream.
 *
 * A transfer that fails half-way (a short fwrite, a failed fread, probe or
 * flush, an engine failure) leaves the stream with a hole in it.  The handle remembers
 * that in failedWith, and from then on read and write calls, and a close that
 * would finish the stream, report the failure again instead of carrying on:
 * clearing the FILE's error indicator must not turn a stream with lost bytes
 * into one that looks complete.  Rejected arguments and calls of the wrong
 * direction touch neither the engine nor the FILE, so they do not stop a later
 * close from finishing the stream.
 *
 * So a write close without abandon either finishes and flushes the stream and
 * reports VO_OK, or reports a failure and keeps the handle.  A close with
 * abandon set writes and flushes nothing, does not depend on the FILE, and
 * always releases the handle.
 */

namespace {

struct voFile {
  FILE *handle;
  Char buf[VO_MAX_UNUSED];
  Int32 bufN;
  Bool writing;
  vo_stream strm;
  Int32 lastErr;
  Bool initialisedOk;
  Int32 failedWith; /* VO_OK, or the failure that broke the data flow */
  voParallel *mt;   /* parallel handles only (parallel.cpp); null otherwise */
};

/* Stores the outcome of a call for the caller and in the handle. */
inline void set_error(int *voerror, voFile *b, Int32 code) {
  if (voerror != nullptr) *voerror = code;
  if (b != nullptr) b->lastErr = code;
}

/* True when f has no more bytes; otherwise the probed byte is pushed back. */
Bool myfeof(FILE *f) {
  int c = std::fgetc(f);
  if (c == EOF) return True;
  std::ungetc(c, f);
  return False;
}

voFile *new_handle(FILE *f, Bool writing) {
  voFile *b = static_cast<voFile *>(std::malloc(sizeof(voFile)));
  if (b == nullptr) return nullptr;
  std::memset(b, 0, sizeof(voFile));
  b->handle = f;
  b->writing = writing;
  b->lastErr = VO_OK;
  b->initialisedOk = False;
  b->failedWith = VO_OK;
  b->strm.voalloc = nullptr;
  b->strm.vofree = nullptr;
  b->strm.opaque = nullptr;
  return b;
}

/* Writes the bytes the engine just produced in buf to the FILE; false when
 * the FILE did not take them all. */
bool write_produced(voFile *b) {
  if (b->strm.avail_out >= VO_MAX_UNUSED) return true;
  const size_t n = VO_MAX_UNUSED - b->strm.avail_out;
  const size_t n2 = std::fwrite(b->buf, 1, n, b->handle);
  return n2 == n && std::ferror(b->handle) == 0;
}

}  // namespace

extern "C" {

VOFILE *VO2_voWriteOpen(int *voerror, FILE *f, int blockSize100k, int verbosity,
                        int workFactor) {
  set_error(voerror, nullptr, VO_OK);

  if (f == nullptr || blockSize100k < 1 || blockSize100k > 9 || workFactor < 0 ||
      workFactor > 250 || verbosity < 0 || verbosity > 4) {
    set_error(voerror, nullptr, VO_PARAM_ERROR);
    return nullptr;
  }
  if (std::ferror(f)) {
    set_error(voerror, nullptr, VO_IO_ERROR);
    return nullptr;
  }

  voFile *b = new_handle(f, True);
  if (b == nullptr) {
    set_error(voerror, nullptr, VO_MEM_ERROR);
    return nullptr;
  }
  set_error(voerror, b, VO_OK);

  if (workFactor == 0) workFactor = 30;
  const int ret = VO2_voCompressInit(&b->strm, blockSize100k, verbosity, workFactor);
  if (ret != VO_OK) {
    set_error(voerror, b, ret);
    std::free(b);
    return nullptr;
  }

  b->strm.avail_in = 0;
  b->initialisedOk = True;
  return b;
}

void VO2_voWrite(int *voerror, VOFILE *handle, void *buf, int len) {
  voFile *b = static_cast<voFile *>(handle);
  set_error(voerror, b, VO_OK);

  if (b == nullptr || buf == nullptr || len < 0) {
    set_error(voerror, b, VO_PARAM_ERROR);
    return;
  }
  if (!b->writing) {
    set_error(voerror, b, VO_SEQUENCE_ERROR);
    return;
  }
  if (b->failedWith != VO_OK) {
    set_error(voerror, b, b->failedWith);
    return;
  }
  if (std::ferror(b->handle)) {
    set_error(voerror, b, VO_IO_ERROR);
    return;
  }
  if (len == 0) {
    set_error(voerror, b, VO_OK);
    return;
  }
  if (b->mt != nullptr) {
    const int ret = vo_mt_write(b->mt, static_cast<char *>(buf), len);
    if (ret != VO_OK) b->failedWith = ret;
    set_error(voerror, b, ret);
    return;
  }

  b->strm.avail_in = static_cast<unsigned int>(len);
  b->strm.next_in = static_cast<char *>(buf);

  while (true) {
    b->strm.avail_out = VO_MAX_UNUSED;
    b->strm.next_out = b->buf;
    const int ret = VO2_voCompress(&b->strm, VO_RUN);
    if (ret != VO_RUN_OK) {
      b->failedWith = ret;
      set_error(voerror, b, ret);
      return;
    }
    if (!write_produced(b)) {
      b->failedWith = VO_IO_ERROR;
      set_error(voerror, b, VO_IO_ERROR);
      return;
    }
    if (b->strm.avail_in == 0) {
      set_error(voerror, b, VO_OK);
      return;
    }
  }
}

void VO2_voWriteClose64(int *voerror, VOFILE *handle, int abandon, unsigned int *nbytes_in_lo32,
                        unsigned int *nbytes_in_hi32, unsigned int *nbytes_out_lo32,
                        unsigned int *nbytes_out_hi32) {
  voFile *b = static_cast<voFile *>(handle);

  if (b == nullptr) {
    set_error(voerror, nullptr, VO_OK);
    return;
  }
  if (!b->writing) {
    set_error(voerror, b, VO_SEQUENCE_ERROR);
    return;
  }
  if (!abandon) {
    if (std::ferror(b->handle)) {
      set_error(voerror, b, VO_IO_ERROR);
      return;
    }
    if (b->failedWith != VO_OK) {
      set_error(voerror, b, b->failedWith);
      return;
    }
  }

  if (nbytes_in_lo32 != nullptr) *nbytes_in_lo32 = 0;
  if (nbytes_in_hi32 != nullptr) *nbytes_in_hi32 = 0;
  if (nbytes_out_lo32 != nullptr) *nbytes_out_lo32 = 0;
  if (nbytes_out_hi32 != nullptr) *nbytes_out_hi32 = 0;

  if (!abandon && b->mt != nullptr) {
    const int ret = vo_mt_write_finish(b->mt);
    if (ret != VO_OK) {
      b->failedWith = ret;
      set_error(voerror, b, ret);
      return;
    }
  } else if (!abandon) {
    while (true) {
      b->strm.avail_out = VO_MAX_UNUSED;
      b->strm.next_out = b->buf;
      const int ret = VO2_voCompress(&b->strm, VO_FINISH);
      if (ret != VO_FINISH_OK && ret != VO_STREAM_END) {
        b->failedWith = ret;
        set_error(voerror, b, ret);
        return;
      }
      if (!write_produced(b)) {
        b->failedWith = VO_IO_ERROR;
        set_error(voerror, b, VO_IO_ERROR);
        return;
      }
      if (ret == VO_STREAM_END) break;
    }
    if (std::fflush(b->handle) != 0 || std::ferror(b->handle)) {
      b->failedWith = VO_IO_ERROR;
      set_error(voerror, b, VO_IO_ERROR);
      return;
    }
  }

  if (nbytes_in_lo32 != nullptr) *nbytes_in_lo32 = b->strm.total_in_lo32;
  if (nbytes_in_hi32 != nullptr) *nbytes_in_hi32 = b->strm.total_in_hi32;
  if (nbytes_out_lo32 != nullptr) *nbytes_out_lo32 = b->strm.total_out_lo32;
  if (nbytes_out_hi32 != nullptr) *nbytes_out_hi32 = b->strm.total_out_hi32;

  set_error(voerror, b, VO_OK);
  if (b->mt != nullptr) vo_mt_free(b->mt);
  VO2_voCompressEnd(&b->strm);
  std::free(b);
}

void VO2_voWriteClose(int *voerror, VOFILE *b, int abandon, unsigned int *nbytes_in,
                      unsigned int *nbytes_out) {
  VO2_voWriteClose64(voerror, b, abandon, nbytes_in, nullptr, nbytes_out, nullptr);
}

VOFILE *VO2_voReadOpen(int *voerror, FILE *f, int verbosity, int small, void *unused,
                       int nUnused) {
  set_error(voerror, nullptr, VO_OK);

  if (f == nullptr || (small != 0 && small != 1) || verbosity < 0 || verbosity > 4 ||
      (unused == nullptr && nUnused != 0) ||
      (unused != nullptr && (nUnused < 0 || nUnused > VO_MAX_UNUSED))) {
    set_error(voerror, nullptr, VO_PARAM_ERROR);
    return nullptr;
  }
  if (std::ferror(f)) {
    set_error(voerror, nullptr, VO_IO_ERROR);
    return nullptr;
  }

  voFile *b = new_handle(f, False);
  if (b == nullptr) {
    set_error(voerror, nullptr, VO_MEM_ERROR);
    return nullptr;
  }
  set_error(voerror, b, VO_OK);

  if (nUnused > 0) std::memcpy(b->buf, unused, static_cast<size_t>(nUnused));
  b->bufN = nUnused;

  const int ret = VO2_voDecompressInit(&b->strm, verbosity, small);
  if (ret != VO_OK) {
    set_error(voerror, b, ret);
    std::free(b);
    return nullptr;
  }

  b->strm.avail_in = static_cast<unsigned int>(b->bufN);
  b->strm.next_in = b->buf;
  b->initialisedOk = True;
  return b;
}

int VO2_voRead(int *voerror, VOFILE *handle, void *buf, int len) {
  voFile *b = static_cast<voFile *>(handle);
  set_error(voerror, b, VO_OK);

  if (b == nullptr || buf == nullptr || len < 0) {
    set_error(voerror, b, VO_PARAM_ERROR);
    return 0;
  }
  if (b->writing) {
    set_error(voerror, b, VO_SEQUENCE_ERROR);
    return 0;
  }
  if (b->failedWith != VO_OK) {
    set_error(voerror, b, b->failedWith);
    return 0;
  }
  if (len == 0) {
    set_error(voerror, b, VO_OK);
    return 0;
  }
  if (b->mt != nullptr) {
    int nread = 0;
    const int ret = vo_mt_read(b->mt, static_cast<char *>(buf), len, &nread, &b->failedWith);
    set_error(voerror, b, ret);
    return nread;
  }

  b->strm.avail_out = static_cast<unsigned int>(len);
  b->strm.next_out = static_cast<char *>(buf);

  while (true) {
    if (std::ferror(b->handle)) {
      set_error(voerror, b, VO_IO_ERROR);
      return 0;
    }

    if (b->strm.avail_in == 0) {
      const bool atEnd = myfeof(b->handle);
      size_t n = 0;
      if (!atEnd) n = std::fread(b->buf, 1, VO_MAX_UNUSED, b->handle);
      if (std::ferror(b->handle)) {
        b->failedWith = VO_IO_ERROR;
        set_error(voerror, b, VO_IO_ERROR);
        return 0;
      }
      if (!atEnd) {
        b->bufN = static_cast<Int32>(n);
        b->strm.avail_in = static_cast<unsigned int>(n);
        b->strm.next_in = b->buf;
      }
    }

    const int ret = VO2_voDecompress(&b->strm);
    if (ret != VO_OK && ret != VO_STREAM_END) {
      b->failedWith = ret;
      set_error(voerror, b, ret);
      return 0;
    }

    if (ret == VO_OK && b->strm.avail_in == 0 && b->strm.avail_out > 0 && myfeof(b->handle)) {
      if (std::ferror(b->handle)) {
        b->failedWith = VO_IO_ERROR;
        set_error(voerror, b, VO_IO_ERROR);
      } else {
        set_error(voerror, b, VO_UNEXPECTED_EOF);
      }
      return 0;
    }

    if (ret == VO_STREAM_END) {
      set_error(voerror, b, VO_STREAM_END);
      return len - static_cast<int>(b->strm.avail_out);
    }

    if (b->strm.avail_out == 0) {
      set_error(voerror, b, VO_OK);
      return len;
    }
  }
}

void VO2_voReadGetUnused(int *voerror, VOFILE *handle, void **unused, int *nUnused) {
  voFile *b = static_cast<voFile *>(handle);

  if (b == nullptr) {
    set_error(voerror, nullptr, VO_PARAM_ERROR);
    return;
  }
  if (b->lastErr != VO_STREAM_END) {
    set_error(voerror, b, VO_SEQUENCE_ERROR);
    return;
  }
  if (unused == nullptr || nUnused == nullptr) {
    set_error(voerror, b, VO_PARAM_ERROR);
    return;
  }

  set_error(voerror, b, VO_OK);
  *nUnused = static_cast<int>(b->strm.avail_in);
  *unused = b->strm.next_in;
}

void VO2_voReadClose(int *voerror, VOFILE *handle) {
  voFile *b = static_cast<voFile *>(handle);
  set_error(voerror, b, VO_OK);

  if (b == nullptr) {
    set_error(voerror, nullptr, VO_OK);
    return;
  }
  if (b->writing) {
    set_error(voerror, b, VO_SEQUENCE_ERROR);
    return;
  }
  if (b->mt != nullptr) vo_mt_free(b->mt);
  if (b->initialisedOk) VO2_voDecompressEnd(&b->strm);
  std::free(b);
}

/* The parallel handles are ordinary handles with the parallel state hung on
 * them; the calls above hand over to it after their own checks. */
VOFILE *VO2_voWriteOpenMT(int *voerror, FILE *f, int blockSize100k, int verbosity,
                          int workFactor, int nThreads) {
  if (nThreads < 0) {
    set_error(voerror, nullptr, VO_PARAM_ERROR);
    return nullptr;
  }
  voFile *b = static_cast<voFile *>(VO2_voWriteOpen(voerror, f, blockSize100k, verbosity,
                                                    workFactor));
  if (b == nullptr) return nullptr;
  b->mt = vo_mt_writer_new(&b->strm, f, nThreads);
  if (b->mt == nullptr) {
    VO2_voCompressEnd(&b->strm);
    std::free(b);
    set_error(voerror, nullptr, VO_MEM_ERROR);
    return nullptr;
  }
  return b;
}

VOFILE *VO2_voReadOpenMT(int *voerror, FILE *f, int verbosity, int small, void *unused,
                         int nUnused, int nThreads) {
  if (nThreads < 0) {
    set_error(voerror, nullptr, VO_PARAM_ERROR);
    return nullptr;
  }
  voFile *b = static_cast<voFile *>(VO2_voReadOpen(voerror, f, verbosity, small, unused, nUnused));
  if (b == nullptr) return nullptr;
  b->mt = vo_mt_reader_new(&b->strm, f, nThreads);
  if (b->mt == nullptr) {
    VO2_voDecompressEnd(&b->strm);
    std::free(b);
    set_error(voerror, nullptr, VO_MEM_ERROR);
    return nullptr;
  }
  return b;
}

}  // extern "C"

/* ---------------------------------------------------------------------------
 * One-shot and stdio-like calls
 * ------------------------------------------------------------------------- */

/*
 * The one-shot calls run an engine of their own on a stream record on the
 * stack, with one engine call over the whole buffers, and always end the
 * engine before they return.  The stdio-like calls are the buffered file
 * interface over a FILE they open themselves; they hide the status codes,
 * which VO2_voerror recovers from the handle.
 */

namespace {

/* Names of the status codes, indexed by the negated code. */
constexpr const char *voerrorstrings[16] = {
    "OK",         "SEQUENCE_ERROR",   "PARAM_ERROR", "MEM_ERROR",
    "DATA_ERROR", "DATA_ERROR_MAGIC", "IO_ERROR",    "UNEXPECTED_EOF",
    "OUTBUFF_FULL", "CONFIG_ERROR",   "???",         "???",
    "???",        "???",              "???",         "???"};

inline bool is_std_stream(FILE *f) { return f == stdin || f == stdout; }

/*
 * mode: 'r' reads, 'w' writes, 's' selects the small decoding layout, a digit
 * sets the level; anything else is ignored and later characters win.  Only
 * "rb" or "wb" ever reaches the system.
 */
VOFILE *voopen_or_vodopen(const char *path, int fd, const char *mode, int open_mode) {
  if (mode == nullptr) return nullptr;

  bool writing = false;
  int blockSize100k = 9;
  int smallMode = 0;
  for (const char *p = mode; *p != '\0'; p++) {
    switch (*p) {
      case 'r':
        writing = false;
        break;
      case 'w':
        writing = true;
        break;
      case 's':
        smallMode = 1;
        break;
      default:
        if (*p >= '0' && *p <= '9') blockSize100k = *p - '0';
        break;
    }
  }
  const char *sysMode = writing ? "wb" : "rb";

  FILE *fp = nullptr;
  if (open_mode == 0) {
    if (path == nullptr || path[0] == '\0')
      fp = writing ? stdout : stdin;
    else
      fp = std::fopen(path, sysMode);
  } else {
    fp = fdopen(fd, sysMode);
  }
  if (fp == nullptr) return nullptr;

  VOFILE *b;
  int err;
  if (writing) {
    if (blockSize100k < 1) blockSize100k = 1;
    if (blockSize100k > 9) blockSize100k = 9;
    b = VO2_voWriteOpen(&err, fp, blockSize100k, 0, 30);
  } else {
    b = VO2_voReadOpen(&err, fp, 0, smallMode, nullptr, 0);
  }
  if (b == nullptr) {
    if (!is_std_stream(fp)) std::fclose(fp);
    return nullptr;
  }
  return b;
}

}  // namespace

extern "C" {

int VO2_voBuffToBuffCompress(char *dest, unsigned int *destLen, char *source,
                             unsigned int sourceLen, int blockSize100k, int verbosity,
                             int workFactor) {
  if (dest == nullptr || destLen == nullptr || source == nullptr || blockSize100k < 1 ||
      blockSize100k > 9 || verbosity < 0 || verbosity > 4 || workFactor < 0 || workFactor > 250)
    return VO_PARAM_ERROR;

  /* Even an empty stream needs 14 bytes; with no room at all the engine could
   * make no progress and would answer with a sequence error. */
  if (*destLen == 0) return VO_OUTBUFF_FULL;

  if (workFactor == 0) workFactor = 30;

  vo_stream strm;
  std::memset(&strm, 0, sizeof(strm));
  int ret = VO2_voCompressInit(&strm, blockSize100k, verbosity, workFactor);
  if (ret != VO_OK) return ret;

  strm.next_in = source;
  strm.avail_in = sourceLen;
  strm.next_out = dest;
  strm.avail_out = *destLen;

  ret = VO2_voCompress(&strm, VO_FINISH);
  if (ret == VO_FINISH_OK) {
    VO2_voCompressEnd(&strm);
    return VO_OUTBUFF_FULL;
  }
  if (ret != VO_STREAM_END) {
    VO2_voCompressEnd(&strm);
    return ret;
  }

  *destLen -= strm.avail_out;
  VO2_voCompressEnd(&strm);
  return VO_OK;
}

int VO2_voBuffToBuffDecompress(char *dest, unsigned int *destLen, char *source,
                               unsigned int sourceLen, int small, int verbosity) {
  if (dest == nullptr || destLen == nullptr || source == nullptr || (small != 0 && small != 1) ||
      verbosity < 0 || verbosity > 4)
    return VO_PARAM_ERROR;

  vo_stream strm;
  std::memset(&strm, 0, sizeof(strm));
  int ret = VO2_voDecompressInit(&strm, verbosity, small);
  if (ret != VO_OK) return ret;

  strm.next_in = source;
  strm.avail_in = sourceLen;
  strm.next_out = dest;
  strm.avail_out = *destLen;

  ret = VO2_voDecompress(&strm);
  if (ret == VO_OK) {
    /* The stream did not end.  With input left over the output room ran out;
     * with none left the source is cut short, whatever room remains (the
     * end-of-stream trailer is never held back inside the engine). */
    const bool inputLeft = strm.avail_in > 0;
    const bool outputFull = strm.avail_out == 0;
    VO2_voDecompressEnd(&strm);
    return (outputFull && inputLeft) ? VO_OUTBUFF_FULL : VO_UNEXPECTED_EOF;
  }
  if (ret != VO_STREAM_END) {
    VO2_voDecompressEnd(&strm);
    return ret;
  }

  *destLen -= strm.avail_out;
  VO2_voDecompressEnd(&strm);
  return VO_OK;
}

VOFILE *VO2_voopen(const char *path, const char *mode) {
  return voopen_or_vodopen(path, -1, mode, 0);
}

VOFILE *VO2_vodopen(int fd, const char *mode) { return voopen_or_vodopen(nullptr, fd, mode, 1); }

int VO2_voread(VOFILE *b, void *buf, int len) {
  if (b == nullptr) return -1;
  if (static_cast<voFile *>(b)->lastErr == VO_STREAM_END) return 0;
  int err;
  const int nread = VO2_voRead(&err, b, buf, len);
  return (err == VO_OK || err == VO_STREAM_END) ? nread : -1;
}

int VO2_vowrite(VOFILE *b, void *buf, int len) {
  int err;
  VO2_voWrite(&err, b, buf, len);
  return err == VO_OK ? len : -1;
}

int VO2_voflush(VOFILE *b) {
  (void)b;
  return 0;
}

void VO2_voclose(VOFILE *b) {
  if (b == nullptr) return;
  voFile *f = static_cast<voFile *>(b);
  FILE *fp = f->handle;

  if (f->writing) {
    int err;
    VO2_voWriteClose(&err, b, 0, nullptr, nullptr);
    if (err != VO_OK) VO2_voWriteClose(nullptr, b, 1, nullptr, nullptr);
  } else {
    int err;
    VO2_voReadClose(&err, b);
  }

  if (!is_std_stream(fp)) std::fclose(fp);
}

const char *VO2_voerror(VOFILE *b, int *errnum) {
  int err = (b != nullptr) ? static_cast<voFile *>(b)->lastErr : VO_PARAM_ERROR;
  if (err > 0) err = VO_OK;
  if (errnum != nullptr) *errnum = err;
  const int index = -err;
  return (index >= 0 && index < 16) ? voerrorstrings[index] : "???";
}

}  // extern "C"
