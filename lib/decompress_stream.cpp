/*
 * decompress_stream.cpp - the decompression engine: VO2_voDecompressInit,
 * VO2_voDecompress and VO2_voDecompressEnd, and the output stage.
 *
 * The engine alternates between the block decoder
 * (VO2_decompress, decode_block.cpp), which leaves a prepared block, and the
 * output stage here, which walks the inverse-sort chain, undoes the first
 * run-length stage and un-randomises old randomised blocks, writes the bytes
 * out and keeps the block CRC.  A block's CRC is compared once all its bytes
 * have been delivered; the combined CRC at the trailer.
 *
 * The chain yields the run-length-coded block one byte at a time; k0 is the
 * byte already taken that starts the next run, and nblock_used counts the
 * bytes taken, so the block is spent at saved.nblock + 1 (the last take reads
 * one step beyond and its byte is dropped).  Four equal bytes are followed by
 * a count of 0 to 255 further copies.
 *
 * Non-randomised blocks run on locals only and write them back once per
 * call, with the 64-bit output count updated by the call's total; in the
 * fast layout the block's bytes have mostly been put in chain order by the
 * chain walk on lanes (chainwalk.cpp), so that runs of single bytes are
 * copied in bulk up to the next four equal bytes; in the small layout they
 * are taken in chain order from a window that the chain walk refills on
 * lanes as the takes move on (chainwalk.cpp), with the same bulk copies, and
 * only blocks it does not take follow the links one by one.  Randomised
 * blocks work on the record.  The block CRC is kept over each call's output
 * at once (crc_update_bytes).
 */
#include "bits.h"
#include "crc32.h"
#include "decoder.h"

#include <algorithm>
#include <cstring>

namespace {

/* Next byte of the chain, fast layout, on the record.  False when the chain
 * position is outside the block arrays. */
inline bool take_fast(DState *s, Int32 &k) {
  if (s->tPos >= static_cast<UInt32>(BLOCK_UNIT * s->blockSize100k)) return false;
  s->tPos = s->tt[s->tPos];
  k = static_cast<Int32>(s->tPos & 0xff);
  s->tPos >>= 8;
  if (s->blockRandomised) k ^= static_cast<Int32>(rand_mask(s));
  return true;
}

/* Next byte of the chain, small layout. */
inline bool take_small(DState *s, Int32 &k) {
  if (s->tPos >= static_cast<UInt32>(BLOCK_UNIT * s->blockSize100k)) return false;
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
  const Int32 end = s->saved.nblock + 1;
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
      add64(strm->total_out_lo32, strm->total_out_hi32, 1);
    }

    if (s->nblock_used == end) return false;
    if (s->nblock_used > end) return true;

    /* Up to four equal bytes, then the count. */
    s->state_out_len = 1;
    s->state_out_ch = static_cast<UChar>(s->k0);
    bool shortRun = false; /* fewer than four: the block or the run ended */
    for (;;) {
      if (!take(s, k1)) return true;
      s->nblock_used++;
      if (s->nblock_used == end) {
        shortRun = true;
        break;
      }
      if (k1 != s->k0) {
        s->k0 = k1;
        shortRun = true;
        break;
      }
      if (s->state_out_len == 3) break;
      s->state_out_len++;
    }
    if (shortRun) continue;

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
 * followed); along the links of the small layout; or in chain order from
 * the small layout's window, filled again whenever a take falls outside it
 * (vo_fill_small_window). */
enum class Chain { LINKS, WALKED, SMALL, WINDOW };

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
  /* Walked and window: the byte of take nblock_used is c_bytes[nblock_used -
   * c_base], for takes up to c_last (the bulk copy of runs of one below
   * reads no take past it). */
  const UChar *c_bytes = reinterpret_cast<const UChar *>(s->tt);
  Int32 c_base = 0;
  UInt32 c_span = 0;
  Int32 c_last = s->saved.nblock;
  const UInt16 *c_ll16 = s->ll16;
  const UChar *c_ll4 = s->ll4;
  const Int32 *c_cftab = s->cftab;
  const UChar *c_byteAt = s->smallByteAt;
  UInt32 c_tPos = s->tPos;
  char *cs_next_out = strm->next_out;
  unsigned int cs_avail_out = strm->avail_out;
  const Int32 ro_blockSize100k = s->blockSize100k;

  const unsigned int avail_out_INIT = cs_avail_out;
  const Int32 s_save_nblockPP = s->saved.nblock + 1;
  const UInt32 tPosLimit = static_cast<UInt32>(BLOCK_UNIT * ro_blockSize100k);
  Int32 k1;

  auto store_back = [&]() {
    add64(strm->total_out_lo32, strm->total_out_hi32, avail_out_INIT - cs_avail_out);

    s->state_out_ch = c_state_out_ch;
    s->state_out_len = c_state_out_len;
    s->nblock_used = c_nblock_used;
    s->k0 = c_k0;
    s->tPos = c_tPos;
    strm->next_out = cs_next_out;
    strm->avail_out = cs_avail_out;
  };
  auto corrupt = [&]() {
    if (chain == Chain::SMALL || chain == Chain::WINDOW) store_back();
    return true;
  };
  auto use_window = [&]() {
    c_bytes = s->smallWindow;
    c_base = s->smallWinLo;
    c_span = static_cast<UInt32>(s->smallWinLen);
    c_last = std::min(c_base + s->smallWinLen - 1, s->saved.nblock);
  };
  if (chain == Chain::WINDOW) use_window();

/* One step along the chain into k, or out as corrupt.  Every take is
 * followed by c_nblock_used++, so walked takes the byte at that count. */
#define TAKE_BYTE(k)                                                   \
  do {                                                                 \
    if (chain == Chain::WALKED) {                                      \
      (k) = c_bytes[c_nblock_used];                                    \
    } else if (chain == Chain::WINDOW) {                               \
      if (static_cast<UInt32>(c_nblock_used - c_base) >= c_span) {     \
        vo_fill_small_window(s, c_nblock_used);                        \
        use_window();                                                  \
      }                                                                \
      (k) = c_bytes[c_nblock_used - c_base];                           \
    } else if (chain == Chain::LINKS) {                                \
      if (c_tPos >= tPosLimit) return corrupt();                       \
      c_tPos = c_tt[c_tPos];                                           \
      (k) = static_cast<Int32>(c_tPos & 0xff);                         \
      c_tPos >>= 8;                                                    \
    } else {                                                           \
      if (c_tPos >= tPosLimit) return corrupt();                       \
      (k) = small_byte_at(c_tPos, c_byteAt, c_cftab);                  \
      c_tPos = get_link(c_ll16, c_ll4, c_tPos);                        \
    }                                                                  \
  } while (0)

  for (;;) {
    /* The pending run, as far as the room allows. */
    if (c_state_out_len > 0) {
      if (cs_avail_out == 0) break; /* next_out may be null when there is no room */
      const unsigned int n = static_cast<unsigned int>(c_state_out_len) < cs_avail_out
                                 ? static_cast<unsigned int>(c_state_out_len)
                                 : cs_avail_out;
      if (n > 0) std::memset(cs_next_out, c_state_out_ch, n); /* the room may be null */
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
      if (chain == Chain::WALKED || chain == Chain::WINDOW) {
        /* Runs of one in bulk.  Before the first place where four equal
         * bytes start, every byte from k0's on is a run of one (a run
         * beginning earlier would hold four equal bytes), so they are
         * copied up to it, eight at a time where there is none, while the
         * last take the test reads, ten past k0's, is at most c_last. */
        const Int32 from = c_nblock_used - 1; /* where k0 was taken */
        Int32 q = from;
        while (cs_avail_out >= 8 && q + 10 <= c_last) {
          const UChar *at = c_bytes + (q - c_base);
          const UInt64 a = load_le64(at);
          const UInt64 four = equal_bytes(a, load_le64(at + 1)) &
                              equal_bytes(a, load_le64(at + 2)) &
                              equal_bytes(a, load_le64(at + 3));
          if (four != 0) {
            const unsigned int m = static_cast<unsigned int>(__builtin_ctzll(four)) >> 3;
            std::memcpy(cs_next_out, at, m);
            cs_next_out += m;
            cs_avail_out -= m;
            q += static_cast<Int32>(m);
            break;
          }
          std::memcpy(cs_next_out, at, 8);
          cs_next_out += 8;
          cs_avail_out -= 8;
          q += 8;
        }
        /* q's byte is the new k0; the byte before it was the last written
         * (in a window refilled at k0's take it lies below the window). */
        if (q != from) {
          c_nblock_used = q + 1;
          c_k0 = c_bytes[q - c_base];
          c_state_out_ch = c_bytes[q - 1 - c_base];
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
  return s->smallIndexed ? unRLE_on_locals<Chain::WINDOW>(s) : unRLE_on_locals<Chain::SMALL>(s);
}

bool unRLE_obuf_to_output_FAST(DState *s) {
  if (s->blockRandomised) return unRLE_on_record<take_fast>(s);
  return s->chainWalked ? unRLE_on_locals<Chain::WALKED>(s) : unRLE_on_locals<Chain::LINKS>(s);
}

}  // namespace

DOutputPos vo_output_pos(const DState *s) {
  return DOutputPos{s->state_out_ch, s->state_out_len, s->nblock_used, s->k0, s->rNToGo,
                    s->rTPos,        s->tPos,          s->calculatedBlockCRC, s->calculatedCombinedCRC};
}

void vo_set_output_pos(DState *s, const DOutputPos &pos) {
  s->state = DS_OUTPUT;
  s->state_out_ch = pos.ch;
  s->state_out_len = pos.len;
  s->nblock_used = pos.used;
  s->k0 = pos.k0;
  s->rNToGo = pos.rNToGo;
  s->rTPos = pos.rTPos;
  s->tPos = pos.tPos;
  s->calculatedBlockCRC = pos.blockCRC;
  s->calculatedCombinedCRC = pos.combinedCRC;
}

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
      if (s->nblock_used != s->saved.nblock + 1 || s->state_out_len != 0) return VO_OK;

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
  if (s->smallChecks != nullptr) vo_free(strm, s->smallChecks);
  if (s->smallWindow != nullptr) vo_free(strm, s->smallWindow);
  vo_free(strm, s);
  strm->state = nullptr;
  return VO_OK;
}

}  // extern "C"
