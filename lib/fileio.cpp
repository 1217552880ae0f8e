/*
 * fileio.cpp - the buffered file interface: compressed reading and writing
 * over a caller's FILE (VO2_voWriteOpen, VO2_voWrite, VO2_voWriteClose64,
 * VO2_voReadOpen, VO2_voRead, VO2_voReadGetUnused, VO2_voReadClose and the
 * parallel open calls).
 *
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
 * The end-of-file probe (myfeof, file_probe.h) also answers "no more bytes"
 * when the FILE fails, so a read tests the error indicator after each probe:
 * a failing disk is an I/O error, not a truncated stream.  The read loop
 * (vo_read_loop) takes its input through a small source record, so that the
 * parallel read handle, when it decodes the ordinary way, runs the same loop
 * over the bytes it has read ahead.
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
#include "fileio.h"
#include "format_constants.h"

#include <cstdlib>
#include <cstring>

namespace {

/* Stores the outcome of a call for the caller and in the handle. */
inline void set_error(int *voerror, voFile *b, Int32 code) {
  if (voerror != nullptr) *voerror = code;
  if (b != nullptr) b->lastErr = code;
}

/* The ordinary read handle's input: its FILE through its staging buffer. */
bool file_failed(void *self) { return std::ferror(static_cast<voFile *>(self)->handle) != 0; }

Int32 file_refill(void *self, vo_stream *strm) {
  voFile *b = static_cast<voFile *>(self);
  const bool atEnd = myfeof(b->handle);
  size_t n = 0;
  if (!atEnd) n = std::fread(b->buf, 1, VO_MAX_UNUSED, b->handle);
  if (std::ferror(b->handle)) return VO_IO_ERROR;
  if (!atEnd) {
    b->bufN = static_cast<Int32>(n);
    strm->avail_in = static_cast<unsigned int>(n);
    strm->next_in = b->buf;
  }
  return VO_OK;
}

SourceEnd file_at_end(void *self) {
  FILE *f = static_cast<voFile *>(self)->handle;
  if (!myfeof(f)) return SourceEnd::MORE;
  return std::ferror(f) ? SourceEnd::FAILED : SourceEnd::END;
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

/* The start of both open calls: the arguments (argsOk) and the FILE checked,
 * a new handle made; null, with the outcome reported, when one fails. */
voFile *open_handle(int *voerror, FILE *f, bool argsOk, Bool writing) {
  set_error(voerror, nullptr, VO_OK);
  if (f == nullptr || !argsOk) {
    set_error(voerror, nullptr, VO_PARAM_ERROR);
    return nullptr;
  }
  if (std::ferror(f)) {
    set_error(voerror, nullptr, VO_IO_ERROR);
    return nullptr;
  }
  voFile *b = new_handle(f, writing);
  if (b == nullptr) {
    set_error(voerror, nullptr, VO_MEM_ERROR);
    return nullptr;
  }
  set_error(voerror, b, VO_OK);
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

int vo_read_loop(vo_stream *strm, const ReadSource &src, int len, bool resume, int *nread,
                 Int32 *failedWith) {
  *nread = 0;
  for (;; resume = false) {
    if (!resume) {
      if (src.failed(src.self)) return VO_IO_ERROR;
      if (strm->avail_in == 0) {
        const Int32 r = src.refill(src.self, strm);
        if (r != VO_OK) {
          *failedWith = r;
          return r;
        }
      }
    }

    const int ret = VO2_voDecompress(strm);
    if (ret != VO_OK && ret != VO_STREAM_END) {
      *failedWith = ret;
      return ret;
    }
    if (ret == VO_OK && strm->avail_in == 0 && strm->avail_out > 0) {
      const SourceEnd end = src.at_end(src.self);
      if (end == SourceEnd::FAILED) {
        *failedWith = VO_IO_ERROR;
        return VO_IO_ERROR;
      }
      if (end == SourceEnd::END) return VO_UNEXPECTED_EOF;
    }
    if (ret == VO_STREAM_END) {
      *nread = len - static_cast<int>(strm->avail_out);
      return VO_STREAM_END;
    }
    if (strm->avail_out == 0) {
      *nread = len;
      return VO_OK;
    }
  }
}

namespace {

/* A failure the handle keeps: every later call on it reports the same. */
void fail(int *voerror, voFile *b, int code) {
  b->failedWith = code;
  set_error(voerror, b, code);
}

/* The checks that open every write and read: the arguments, the direction
 * of the handle and an earlier failure, in that order.  Returns the handle
 * when the transfer may go on; otherwise the error is set and nullptr
 * returned. */
voFile *handle_for_transfer(int *voerror, VOFILE *handle, const void *buf, int len, Bool writing) {
  voFile *b = static_cast<voFile *>(handle);
  set_error(voerror, b, VO_OK);
  if (b == nullptr || buf == nullptr || len < 0) {
    set_error(voerror, b, VO_PARAM_ERROR);
    return nullptr;
  }
  if (b->writing != writing) {
    set_error(voerror, b, VO_SEQUENCE_ERROR);
    return nullptr;
  }
  if (b->failedWith != VO_OK) {
    set_error(voerror, b, b->failedWith);
    return nullptr;
  }
  return b;
}

/* Gives a newly opened handle its parallel layer, or, when there is none,
 * ends the handle's engine, frees it and reports a memory error. */
VOFILE *with_parallel(int *voerror, voFile *b, voParallel *mt, int (*endEngine)(vo_stream *)) {
  b->mt = mt;
  if (mt != nullptr) return b;
  endEngine(&b->strm);
  std::free(b);
  set_error(voerror, nullptr, VO_MEM_ERROR);
  return nullptr;
}

}  // namespace

extern "C" {

VOFILE *VO2_voWriteOpen(int *voerror, FILE *f, int blockSize100k, int verbosity,
                        int workFactor) {
  const bool argsOk = blockSize100k >= MIN_LEVEL && blockSize100k <= MAX_LEVEL &&
                      workFactor >= 0 && workFactor <= 250 && verbosity >= 0 && verbosity <= 4;
  voFile *b = open_handle(voerror, f, argsOk, True);
  if (b == nullptr) return nullptr;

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
  voFile *b = handle_for_transfer(voerror, handle, buf, len, True);
  if (b == nullptr) return;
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
      fail(voerror, b, ret);
      return;
    }
    if (!write_produced(b)) {
      fail(voerror, b, VO_IO_ERROR);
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
      fail(voerror, b, ret);
      return;
    }
  } else if (!abandon) {
    while (true) {
      b->strm.avail_out = VO_MAX_UNUSED;
      b->strm.next_out = b->buf;
      const int ret = VO2_voCompress(&b->strm, VO_FINISH);
      if (ret != VO_FINISH_OK && ret != VO_STREAM_END) {
        fail(voerror, b, ret);
        return;
      }
      if (!write_produced(b)) {
        fail(voerror, b, VO_IO_ERROR);
        return;
      }
      if (ret == VO_STREAM_END) break;
    }
    if (std::fflush(b->handle) != 0 || std::ferror(b->handle)) {
      fail(voerror, b, VO_IO_ERROR);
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
  const bool argsOk = (small == 0 || small == 1) && verbosity >= 0 && verbosity <= 4 &&
                      (unused != nullptr || nUnused == 0) &&
                      (unused == nullptr || (nUnused >= 0 && nUnused <= VO_MAX_UNUSED));
  voFile *b = open_handle(voerror, f, argsOk, False);
  if (b == nullptr) return nullptr;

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
  voFile *b = handle_for_transfer(voerror, handle, buf, len, False);
  if (b == nullptr) return 0;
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
  int nread = 0;
  const int ret = vo_read_loop(&b->strm, ReadSource{b, file_failed, file_refill, file_at_end}, len,
                               false, &nread, &b->failedWith);
  set_error(voerror, b, ret);
  return nread;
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
  return with_parallel(voerror, b, vo_mt_writer_new(&b->strm, f, nThreads), VO2_voCompressEnd);
}

VOFILE *VO2_voReadOpenMT(int *voerror, FILE *f, int verbosity, int small, void *unused,
                         int nUnused, int nThreads) {
  if (nThreads < 0) {
    set_error(voerror, nullptr, VO_PARAM_ERROR);
    return nullptr;
  }
  voFile *b = static_cast<voFile *>(VO2_voReadOpen(voerror, f, verbosity, small, unused, nUnused));
  if (b == nullptr) return nullptr;
  return with_parallel(voerror, b, vo_mt_reader_new(&b->strm, f, nThreads), VO2_voDecompressEnd);
}

}  // extern "C"
