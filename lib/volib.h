/*
 * volib.h - public interface of libvo2, a lossless block-sorting compressor.
 *
 * The library compresses data with the Burrows-Wheeler block sort, move-to-front
 * and zero-run coding and Huffman coding, and decompresses it again with both a
 * block CRC and a stream CRC checked.  It offers four families of calls:
 *
 *   1. the stream record, status codes and version text;
 *   2. resumable streaming engines (VO2_voCompress..., VO2_voDecompress...)
 *      driven through caller-supplied buffers;
 *   3. a buffered interface over standard I/O streams (VO2_voWriteOpen...,
 *      VO2_voReadOpen...);
 *   4. one-shot buffer-to-buffer calls and small stdio-like calls.
 *
 * Thread safety: the library keeps no mutable global state.  Separate stream
 * records and handles may be used from separate threads; one record or handle
 * must not be used by two threads at once.
 *
 * This header compiles as C and as C++.
 */
#ifndef VO2_VOLIB_H
#define VO2_VOLIB_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef VO2_API
#define VO2_API
#endif

#define VO2_VERSION_MAJOR 1
#define VO2_VERSION_MINOR 0
#define VO2_VERSION_RELEASE 6
#define VO2_VERSION_STRING "1.0.6"

/* ---------------------------------------------------------------------------
 * Stream record and codes
 * ------------------------------------------------------------------------- */

/* Action codes for VO2_voCompress. */
#define VO_RUN 0
#define VO_FLUSH 1
#define VO_FINISH 2

/* Status codes: 0 and above is success or progress, negative is failure. */
#define VO_OK 0
#define VO_RUN_OK 1
#define VO_FLUSH_OK 2
#define VO_FINISH_OK 3
#define VO_STREAM_END 4
#define VO_SEQUENCE_ERROR (-1)
#define VO_PARAM_ERROR (-2)
#define VO_MEM_ERROR (-3)
#define VO_DATA_ERROR (-4)
#define VO_DATA_ERROR_MAGIC (-5)
#define VO_IO_ERROR (-6)
#define VO_UNEXPECTED_EOF (-7)
#define VO_OUTBUFF_FULL (-8)
#define VO_CONFIG_ERROR (-9)

/* Size of the file interface's buffer, and the most unconsumed bytes that can
 * be handed back by VO2_voReadGetUnused or handed in to VO2_voReadOpen. */
#define VO_MAX_UNUSED 5000

/*
 * The stream record.  The caller allocates and owns it; the engines read and
 * write its fields.  Before each engine call the caller sets next_in/avail_in
 * (input offered) and next_out/avail_out (room for output); afterwards they
 * show how far the engine got.  The totals count bytes consumed and produced
 * since set-up as 64-bit numbers split into two 32-bit halves.
 *
 * voalloc/vofree/opaque: memory hooks.  Null hooks at set-up select the
 * standard allocator.  All engine memory is taken at set-up and at the stream
 * header (decompression), never per block.
 *
 * state belongs to the engine.  A record with an engine attached must not be
 * copied or moved: the engine checks its back pointer on every call.
 */
typedef struct {
  char *next_in;
  unsigned int avail_in;
  unsigned int total_in_lo32;
  unsigned int total_in_hi32;

  char *next_out;
  unsigned int avail_out;
  unsigned int total_out_lo32;
  unsigned int total_out_hi32;

  void *state;

  void *(*voalloc)(void *opaque, int items, int size);
  void (*vofree)(void *opaque, void *addr);
  void *opaque;
} vo_stream;

/* The library's version text, "1.0.6, 6-Sept-2010".  Always the same pointer;
 * never fails. */
VO2_API const char *VO2_volibVersion(void);

/* ---------------------------------------------------------------------------
 * Compression engine
 * ------------------------------------------------------------------------- */

/*
 * Sets up compression on strm.  blockSize100k (1..9) is the level: blocks of
 * up to 100000 x level bytes, about 8 x that many bytes of memory.  verbosity
 * (any value; 0 is silent) selects progress text on standard error.
 * workFactor (0..250, 0 means 30) bounds the sorting effort spent on highly
 * repetitive data before the slower but steady fallback sort takes over; it
 * never changes the output format's validity, only which sort is used.
 * Returns VO_OK, VO_PARAM_ERROR, VO_MEM_ERROR or VO_CONFIG_ERROR.  On failure
 * nothing stays allocated.
 */
VO2_API int VO2_voCompressInit(vo_stream *strm, int blockSize100k, int verbosity,
                               int workFactor);

/*
 * Compresses as much as the buffers allow.  action is VO_RUN (take input),
 * VO_FLUSH (end the current block after the input now offered and deliver it)
 * or VO_FINISH (end the current block and the stream).  Once a flush or finish
 * has begun, repeat the same action with the input left untouched until the
 * call returns VO_RUN_OK (flush done) or VO_STREAM_END (stream done); changing
 * avail_in meanwhile gives VO_SEQUENCE_ERROR.
 * Returns VO_RUN_OK, VO_FLUSH_OK, VO_FINISH_OK, VO_STREAM_END, or
 * VO_PARAM_ERROR (bad record or action, or VO_RUN with nothing to do) and
 * VO_SEQUENCE_ERROR (action not allowed now).
 */
VO2_API int VO2_voCompress(vo_stream *strm, int action);

/* Releases the compression engine of strm, in any state.  Returns VO_OK, or
 * VO_PARAM_ERROR when strm carries no compression engine of its own. */
VO2_API int VO2_voCompressEnd(vo_stream *strm);

/* ---------------------------------------------------------------------------
 * Decompression engine
 * ------------------------------------------------------------------------- */

/*
 * Sets up decompression on strm.  verbosity 0..4; small 0 selects the fast
 * layout (about 4 bytes per block position), 1 the small layout (about 2.5
 * bytes per position, slower).  The block memory is allocated when the stream
 * header has been read.  Returns VO_OK, VO_PARAM_ERROR, VO_MEM_ERROR or
 * VO_CONFIG_ERROR.
 */
VO2_API int VO2_voDecompressInit(vo_stream *strm, int verbosity, int small);

/*
 * Decompresses as much as the buffers allow.  Returns VO_OK when more input or
 * more output room is needed, VO_STREAM_END when the stream ended and both
 * CRCs matched (next_in/avail_in then describe the bytes after the stream,
 * which were not consumed), or a failure: VO_DATA_ERROR, VO_DATA_ERROR_MAGIC,
 * VO_MEM_ERROR, VO_PARAM_ERROR, VO_SEQUENCE_ERROR (called after the end).
 * After a failure only VO2_voDecompressEnd is useful.  Output already written
 * before a CRC failure is not taken back: a block's bytes are checked after
 * they have been delivered.
 */
VO2_API int VO2_voDecompress(vo_stream *strm);

/* Releases the decompression engine of strm, in any state.  Returns VO_OK, or
 * VO_PARAM_ERROR when strm carries no decompression engine of its own. */
VO2_API int VO2_voDecompressEnd(vo_stream *strm);

/* ---------------------------------------------------------------------------
 * Buffered file interface
 *
 * Every call takes voerror, a pointer to an int that may be null.  The call
 * stores its outcome there (and in the handle's last error) on every path:
 * VO_OK or a failure code; VO2_voRead may also store VO_STREAM_END.  The FILE
 * belongs to the caller and is never closed by these calls.
 * ------------------------------------------------------------------------- */

typedef void VOFILE;

/*
 * Opens a write handle that compresses into f at level blockSize100k (1..9),
 * verbosity 0..4, workFactor 0..250 (0 means 30).  Returns the handle, or null
 * with VO_PARAM_ERROR, VO_IO_ERROR (f has its error indicator set),
 * VO_MEM_ERROR or VO_CONFIG_ERROR.
 */
VO2_API VOFILE *VO2_voWriteOpen(int *voerror, FILE *f, int blockSize100k,
                                int verbosity, int workFactor);

/* Compresses len bytes at buf into the handle.  Compressed bytes reach the
 * FILE as blocks fill up.  Outcome VO_OK, VO_PARAM_ERROR, VO_SEQUENCE_ERROR
 * (a read handle) or VO_IO_ERROR. */
VO2_API void VO2_voWrite(int *voerror, VOFILE *b, void *buf, int len);

/*
 * Finishes the stream, flushes the FILE and releases the handle.  The counts,
 * where the pointers are not null, receive the low 32 bits of the plain bytes
 * taken and of the compressed bytes produced.  Closing a null handle
 * succeeds.
 *
 * Without abandon the close either finishes the stream and reports VO_OK, or
 * reports a failure (VO_IO_ERROR, or the failure of an earlier transfer on
 * this handle, which is remembered) and keeps the handle allocated.  With
 * abandon non-zero nothing more is written or flushed, the output holds an
 * incomplete stream, and the handle is always released.  A write call on a
 * read handle is VO_SEQUENCE_ERROR.
 */
VO2_API void VO2_voWriteClose(int *voerror, VOFILE *b, int abandon,
                              unsigned int *nbytes_in, unsigned int *nbytes_out);

/* As VO2_voWriteClose, with both counts as full 64-bit numbers in halves. */
VO2_API void VO2_voWriteClose64(int *voerror, VOFILE *b, int abandon,
                                unsigned int *nbytes_in_lo32,
                                unsigned int *nbytes_in_hi32,
                                unsigned int *nbytes_out_lo32,
                                unsigned int *nbytes_out_hi32);

/*
 * Opens a read handle that decompresses one stream from f.  verbosity 0..4,
 * small 0 or 1 as for VO2_voDecompressInit.  unused/nUnused (at most
 * VO_MAX_UNUSED) are compressed bytes already read from f, normally those that
 * VO2_voReadGetUnused handed back after the previous stream; they are decoded
 * first.  Returns the handle, or null with VO_PARAM_ERROR, VO_IO_ERROR,
 * VO_MEM_ERROR or VO_CONFIG_ERROR.
 */
VO2_API VOFILE *VO2_voReadOpen(int *voerror, FILE *f, int verbosity, int small,
                               void *unused, int nUnused);

/*
 * Reads up to len plain bytes into buf.  Returns len with VO_OK, or the bytes
 * up to the end of the stream (possibly none) with VO_STREAM_END, or 0 with a
 * failure: VO_PARAM_ERROR, VO_SEQUENCE_ERROR (a write handle), VO_IO_ERROR,
 * VO_UNEXPECTED_EOF (the file ended inside the stream), or a decoder failure.
 */
VO2_API int VO2_voRead(int *voerror, VOFILE *b, void *buf, int len);

/*
 * Right after a read that returned VO_STREAM_END: hands back the bytes that
 * were read from the FILE but lie after the stream (at most VO_MAX_UNUSED).
 * *unused points into the handle and is valid until it is closed.  Otherwise
 * VO_SEQUENCE_ERROR; null arguments give VO_PARAM_ERROR.
 */
VO2_API void VO2_voReadGetUnused(int *voerror, VOFILE *b, void **unused, int *nUnused);

/* Releases a read handle.  A null handle succeeds; a write handle gives
 * VO_SEQUENCE_ERROR. */
VO2_API void VO2_voReadClose(int *voerror, VOFILE *b);

/* ---------------------------------------------------------------------------
 * Parallel file interface
 *
 * Handles that compress or decompress the blocks of a stream on several
 * threads.  They are used with the calls of the buffered file interface above
 * (VO2_voWrite, VO2_voWriteClose, VO2_voWriteClose64, VO2_voRead,
 * VO2_voReadGetUnused, VO2_voReadClose) and follow the same error convention.
 * The handle's worker threads never touch the FILE: it is read and written
 * only inside the calls, on the caller's thread, and the worker threads block
 * every asynchronous signal, so signal handlers run on the caller's threads.
 * ------------------------------------------------------------------------- */

/*
 * Opens a write handle like VO2_voWriteOpen whose blocks are encoded by
 * nThreads worker threads (0: one per online processor).  The compressed
 * bytes are exactly those VO2_voWriteOpen would produce for the same writes,
 * whatever nThreads.  Each VO2_voWrite runs the first run-length stage and
 * hands full blocks to the workers; encoded blocks reach the FILE in order
 * during later writes and the close, so a failing FILE may be reported one
 * call later than by an ordinary handle.  At most about 2 x nThreads blocks
 * are held at a time (about 4 x 100000 x level bytes each, plus about
 * 4 x 100000 x level per thread for sorting).  Returns the handle, or null with
 * the outcomes of VO2_voWriteOpen, or VO_PARAM_ERROR for a negative nThreads,
 * or VO_MEM_ERROR.
 */
VO2_API VOFILE *VO2_voWriteOpenMT(int *voerror, FILE *f, int blockSize100k, int verbosity,
                                  int workFactor, int nThreads);

/*
 * Opens a read handle like VO2_voReadOpen whose blocks are decoded by
 * nThreads worker threads (0: one per online processor).  Every read gives
 * exactly the bytes, count and outcome that an ordinary handle gives for the
 * same calls, for intact and damaged streams alike: a damaged block is
 * decoded again the ordinary way, so the same plain bytes arrive before the
 * failure is reported.  The handle reads ahead in the FILE, but never past a
 * place where the stream might end, so after VO_STREAM_END the bytes handed
 * back by VO2_voReadGetUnused followed by the rest of the FILE are exactly the
 * bytes after the stream, as with an ordinary handle.  After a failure the
 * FILE may have been read further than by an ordinary handle.  At most about
 * 2 x nThreads blocks are held at a time (about 6 x 100000 x level bytes each,
 * or 4.5 x with small set), and each worker has about 1.15 x 100000 x level
 * bytes more for decoding.  Returns the handle, or null with the outcomes of
 * VO2_voReadOpen, or VO_PARAM_ERROR for a negative nThreads, or VO_MEM_ERROR.
 */
VO2_API VOFILE *VO2_voReadOpenMT(int *voerror, FILE *f, int verbosity, int small, void *unused,
                                 int nUnused, int nThreads);

/* ---------------------------------------------------------------------------
 * One-shot and stdio-like calls
 * ------------------------------------------------------------------------- */

/*
 * Compresses sourceLen bytes at source into dest.  On entry *destLen is the
 * room at dest; on VO_OK it is the compressed size, on any other outcome it is
 * unchanged.  The room needed is at most sourceLen + sourceLen / 100 + 600.
 * Returns VO_OK, VO_OUTBUFF_FULL, VO_PARAM_ERROR, VO_MEM_ERROR or
 * VO_CONFIG_ERROR.
 */
VO2_API int VO2_voBuffToBuffCompress(char *dest, unsigned int *destLen, char *source,
                                     unsigned int sourceLen, int blockSize100k,
                                     int verbosity, int workFactor);

/*
 * Decompresses the first compressed stream at source into dest; bytes after
 * it are ignored.  *destLen as above.  Returns VO_OK, VO_OUTBUFF_FULL,
 * VO_UNEXPECTED_EOF (source ends inside the stream), VO_DATA_ERROR,
 * VO_DATA_ERROR_MAGIC, VO_PARAM_ERROR, VO_MEM_ERROR or VO_CONFIG_ERROR.
 */
VO2_API int VO2_voBuffToBuffDecompress(char *dest, unsigned int *destLen, char *source,
                                       unsigned int sourceLen, int small, int verbosity);

/*
 * Opens a compressed file by path (null or "" means standard input or
 * output) or by descriptor.  mode: "r" reads, "w" writes, "s" selects the
 * small decoding layout, a digit the level; other characters are ignored and
 * later ones override earlier ones.  Returns a handle or null.
 */
VO2_API VOFILE *VO2_voopen(const char *path, const char *mode);
VO2_API VOFILE *VO2_vodopen(int fd, const char *mode);

/* Reads up to len plain bytes: the count, 0 at the end of the stream, -1 on
 * failure (VO2_voerror tells which). */
VO2_API int VO2_voread(VOFILE *b, void *buf, int len);

/* Writes len plain bytes: len, or -1 on failure. */
VO2_API int VO2_vowrite(VOFILE *b, void *buf, int len);

/* Does nothing and returns 0: compressed data reach the file at close. */
VO2_API int VO2_voflush(VOFILE *b);

/* Finishes a written stream, releases the handle and closes its file (the
 * standard streams excepted).  Failures are not reported. */
VO2_API void VO2_voclose(VOFILE *b);

/* Stores the handle's last status (progress codes count as 0) through errnum
 * and returns its name, such as "OK" or "DATA_ERROR".  Both arguments must be
 * valid. */
VO2_API const char *VO2_voerror(VOFILE *b, int *errnum);

#ifdef __cplusplus
}
#endif

#endif /* VO2_VOLIB_H */
