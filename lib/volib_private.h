/*
 * volib_private.h - the private side of volib.h, included by every library
 * source (directly or through the headers below): the exporting form of
 * VO2_API, the type-width check, the internal-error report, the status names, the memory hooks, the
 * record tags and the progress text.
 *
 * The records and the procedures between the parts have headers of their
 * own: types.h (fixed-width types), format_constants.h, bits.h (word
 * helpers), crc32.h, huffman.h, encoder.h (EState), compress_stream.h,
 * decoder.h (DState), fileio.h (the VOFILE handle), parallel.h.
 *
 * This header defines VO2_API before volib.h sees it, so it must come before
 * volib.h.
 */
#ifndef VO2_VOLIB_PRIVATE_H
#define VO2_VOLIB_PRIVATE_H

#ifdef VO2_VOLIB_H
#error "volib_private.h must be included before volib.h"
#endif

#define VO2_API __attribute__((visibility("default")))

#include "volib.h"

#include "types.h"

#include <cstdio>

/* The type-width check made at build time, reported at set-up. */
inline int vo_config_ok() {
  return (sizeof(Int32) == 4 && sizeof(UInt16) == 2 && sizeof(UChar) == 1) ? 1 : 0;
}

extern "C" {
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

/* Progress text on standard error.  A worker thread of the parallel writer
 * (parallel_writer.cpp) points vo_progress_sink at a buffer of its own while
 * it encodes a block, so that the block's text can be printed later, in
 * block order; on every other thread it stays null. */
inline thread_local FILE *vo_progress_sink = nullptr;
inline FILE *vo_progress_stream() { return vo_progress_sink != nullptr ? vo_progress_sink : stderr; }
#define VPrintf(...) std::fprintf(vo_progress_stream(), __VA_ARGS__)

#endif /* VO2_VOLIB_PRIVATE_H */
