/*
 * parallel.h - the parallel file interface (parallel_writer.cpp,
 * parallel_reader.cpp, parallel_common.cpp) as the buffered file interface
 * (fileio.cpp) drives it.
 */
#ifndef VO2_PARALLEL_H
#define VO2_PARALLEL_H

#include "volib_private.h"

#include <cstdio>

/* State of a parallel handle, hung on a voFile (fileio.h).  The writer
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

#endif /* VO2_PARALLEL_H */
