/*
 * fileio.h - the handle behind a VOFILE, shared by the buffered file
 * interface (fileio.cpp) and the stdio-like calls (oneshot.cpp).
 */
#ifndef VO2_FILEIO_H
#define VO2_FILEIO_H

#include "file_probe.h"
#include "parallel.h"
#include "volib_private.h"

#include <cstdio>

/* The caller's FILE, one staging buffer of VO_MAX_UNUSED bytes and the
 * engine's stream record; lastErr is the outcome of the last call. */
struct voFile {
  FILE *handle;
  Char buf[VO_MAX_UNUSED];
  Int32 bufN;
  Bool writing;
  vo_stream strm;
  Int32 lastErr;
  Bool initialisedOk;
  Int32 failedWith; /* VO_OK, or the failure that broke the data flow */
  voParallel *mt;   /* parallel handles only (parallel_*.cpp); null otherwise */
};

/* Where the read loop takes its input from.  failed: the FILE's error
 * indicator as far as the handle has met it; refill: strm has taken all of
 * its input, so give it the next bytes (none at the end of the data),
 * returning VO_OK or the failure; at_end: whether more bytes come, and
 * whether the FILE failed when there are none. */
enum class SourceEnd { MORE, END, FAILED };
struct ReadSource {
  void *self;
  bool (*failed)(void *self);
  Int32 (*refill)(void *self, vo_stream *strm);
  SourceEnd (*at_end)(void *self);
};

/* The read loop of the read handles: decodes from src into the len bytes
 * of output lent to strm until they are full or the stream ends, or to a
 * failure.  Returns the read's outcome with *nread the bytes it delivers;
 * a failure that breaks the data flow is also kept in *failedWith.  With
 * resume set the loop starts right after its refill step. */
int vo_read_loop(vo_stream *strm, const ReadSource &src, int len, bool resume, int *nread,
                 Int32 *failedWith);

#endif /* VO2_FILEIO_H */
