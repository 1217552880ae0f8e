/*
 * fileio.h - the handle behind a VOFILE, shared by the buffered file
 * interface (fileio.cpp) and the stdio-like calls (oneshot.cpp).
 */
#ifndef VO2_FILEIO_H
#define VO2_FILEIO_H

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

#endif /* VO2_FILEIO_H */
