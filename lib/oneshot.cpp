/*
 * oneshot.cpp - the one-shot buffer-to-buffer calls and the stdio-like calls.
 *
 * The one-shot calls run an engine of their own on a stream record on the
 * stack, with one engine call over the whole buffers, and always end the
 * engine before they return.  The stdio-like calls are the buffered file
 * interface over a FILE they open themselves; they hide the status codes,
 * which VO2_voerror recovers from the handle.
 */
#include "fileio.h"
#include "format_constants.h"

#include <cstdio>
#include <cstring>

namespace {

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
    if (blockSize100k < MIN_LEVEL) blockSize100k = MIN_LEVEL;
    if (blockSize100k > MAX_LEVEL) blockSize100k = MAX_LEVEL;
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
  if (dest == nullptr || destLen == nullptr || source == nullptr || blockSize100k < MIN_LEVEL ||
      blockSize100k > MAX_LEVEL || verbosity < 0 || verbosity > 4 || workFactor < 0 || workFactor > 250)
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
  return vo_status_name(err);
}

}  // extern "C"
