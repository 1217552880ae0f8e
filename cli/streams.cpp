/*
 * streams.cpp - the stream loops of vorp2.
 *
 * Compression writes the input in 5000-byte pieces into one write handle.
 * Decompression and testing share one loop over back-to-back compressed
 * streams, which hands each read handle the bytes the previous one read past
 * its stream's end, and writes the plain bytes to a sink (decompression) or
 * throws them away (testing).  The loop reads the bytes each handle starts
 * with itself and decides whether they begin a stream, so it still holds
 * them when they do not: with "-f", input that is not compressed data at all
 * (or ends before a complete stream header) is copied unchanged, from pipes
 * too.  Bytes after the last complete stream that hold a block or
 * end-of-stream marker are a stream with a damaged header; other bytes there
 * are reported as trailing garbage and ignored: the plain data already
 * written stand, and the output is finished exactly as on any success.
 *
 * Every loop ends through one close sequence: the output flushed, given the
 * input's attributes and closed, then the input closed, every step checked.
 *
 * "--threads=N" (0: all processors) selects the library's parallel handles,
 * which give the same bytes and outcomes as the ordinary ones; the default 1
 * keeps the ordinary handles.
 */
#include "streams.h"

#include "failure.h"
#include "file_probe.h"
#include "files.h"
#include "format.h"
#include "progress.h"
#include "settings.h"
#include "volib.h"

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstring>

#include <unistd.h>

namespace vorp2 {

namespace {

/* Every stream of data gets a stdio buffer of STDIO_BUFFER bytes before its
 * first use.  With the default 4 KiB, moving the data costs a system call
 * per 4 KiB on this thread, which the worker threads of a parallel handle
 * wait on.  A standard stream keeps its buffer for every file (it may be set
 * only once); terminals keep their own buffering. */
constexpr size_t STDIO_BUFFER = 1 << 18;
char fileInBuffer[STDIO_BUFFER], fileOutBuffer[STDIO_BUFFER];
char stdinBuffer[STDIO_BUFFER], stdoutBuffer[STDIO_BUFFER];
bool stdinBuffered = false, stdoutBuffered = false;

void enlargeBuffer(FILE *f, bool input) {
  char *buf = input ? fileInBuffer : fileOutBuffer;
  if (f == stdin || f == stdout) {
    bool &done = f == stdin ? stdinBuffered : stdoutBuffered;
    if (done) return;
    done = true;
    buf = f == stdin ? stdinBuffer : stdoutBuffer;
  }
  const int fd = fileno(f);
  if (fd >= 0 && !isatty(fd)) std::setvbuf(f, buf, _IOFBF, STDIO_BUFFER);
}

/* The start of every loop: neither stream may carry an error already, and
 * both get their large buffers.  out is null when testing. */
void startStreams(FILE *in, FILE *out) {
  if (out != nullptr && std::ferror(out)) ioError();
  if (std::ferror(in)) ioError();
  enlargeBuffer(in, true);
  if (out != nullptr) enlargeBuffer(out, false);
}

/* The end of every successful loop: the output (null when testing) flushed,
 * given the input's attributes and closed, then the input closed. */
void closeStreams(FILE *in, FILE *out) {
  if (out != nullptr) {
    if (std::ferror(out)) ioError();
    if (std::fflush(out) == EOF) ioError();
    if (out != stdout) {
      int fd = fileno(out);
      if (fd < 0) ioError();
      applySavedFileAttrToOutputFile(fd);
      if (prog.synchronous && fsync(fd) != 0) ioError();
      int ret = std::fclose(out);
      prog.outputHandleJustInCase = nullptr;
      if (ret == EOF) ioError();
    }
    prog.outputHandleJustInCase = nullptr;
  }
  if (std::ferror(in)) ioError();
  if (std::fclose(in) == EOF) ioError();
}

/* Closes the files of a loop that gives up on its input, unchecked; the
 * standard streams stay open. */
void discardStreams(FILE *in, FILE *out) {
  if (in != stdin) std::fclose(in);
  if (out != nullptr && out != stdout) {
    std::fclose(out);
    prog.outputHandleJustInCase = nullptr;
  }
}

void writeOrFail(FILE *stream, const void *buf, size_t n) {
  if (n > 0 && std::fwrite(buf, 1, n, stream) != n) ioError();
  if (std::ferror(stream)) ioError();
}

[[noreturn]] void compressFailure(VOFILE *vo, int code) {
  int savedErrno = errno;
  int ignored;
  VO2_voWriteClose64(&ignored, vo, 1, nullptr, nullptr, nullptr, nullptr);
  errno = savedErrno;
  switch (code) {
    case VO_CONFIG_ERROR: configError();
    case VO_MEM_ERROR: outOfMemory();
    case VO_IO_ERROR: ioError();
    default: panic("compress:unexpected error");
  }
}

std::uint64_t joinHalves(unsigned lo, unsigned hi) {
  return static_cast<std::uint64_t>(hi) << 32 | lo;
}

void printCompressionStats(std::uint64_t nIn, std::uint64_t nOut) {
  if (nIn == 0) {
    std::fprintf(stderr, " no data compressed.\n");
    return;
  }
  double in = static_cast<double>(nIn);
  double out = static_cast<double>(nOut);
  std::fprintf(stderr,
               "%6.3f:1, %6.3f bits/byte, %5.2f%% saved, %" PRIu64 " in, %" PRIu64 " out.\n",
               in / out, (8.0 * out) / in, 100.0 * (1.0 - out / in), nIn, nOut);
}

/* The bytes read past the end of one stream, to be decoded first by the
 * handle for the next. */
struct Carry {
  unsigned char bytes[VO_MAX_UNUSED];
  int n = 0;
};

/* Fills the carried bytes up from zStream, as far as it has bytes. */
void topUp(FILE *zStream, Carry &carry) {
  carry.n += static_cast<int>(std::fread(carry.bytes + carry.n, 1,
                                         sizeof carry.bytes - static_cast<size_t>(carry.n),
                                         zStream));
  if (std::ferror(zStream)) ioError();
}

/* Takes over the bytes the finished handle read past its stream's end, then
 * releases the handle. */
void takeUnusedAndClose(VOFILE *vo, Carry &carry, const char *panicText) {
  int voerr = VO_OK;
  void *unusedTmp = nullptr;
  int nUnusedTmp = 0;
  VO2_voReadGetUnused(&voerr, vo, &unusedTmp, &nUnusedTmp);
  if (voerr != VO_OK || nUnusedTmp < 0 || nUnusedTmp > VO_MAX_UNUSED ||
      (nUnusedTmp > 0 && unusedTmp == nullptr))
    panic(panicText);
  if (nUnusedTmp > 0) std::memmove(carry.bytes, unusedTmp, static_cast<size_t>(nUnusedTmp));
  carry.n = nUnusedTmp;
  VO2_voReadClose(&voerr, vo);
  if (voerr != VO_OK) panic(panicText);
}

/* A read handle for the next stream in zStream, decoding on numThreads
 * threads unless that is 1. */
VOFILE *openReadHandle(int *voerr, FILE *zStream, Carry &carry) {
  if (prog.numThreads == 1)
    return VO2_voReadOpen(voerr, zStream, prog.verbosity, prog.smallMode, carry.bytes, carry.n);
  return VO2_voReadOpenMT(voerr, zStream, prog.verbosity, prog.smallMode, carry.bytes, carry.n,
                          prog.numThreads);
}

/* How the compressed streams of one input ended. */
enum class End {
  Streams,       /* the last stream ended at the end of the input */
  Garbage,       /* bytes without a marker follow the last stream */
  Damaged,       /* bytes holding a marker follow: a stream with a broken header */
  NotCompressed, /* the input does not begin with a stream header */
  Short,         /* the input ends before a complete first stream header */
  Failed,        /* a stream failed with a library code */
};

struct Decoded {
  End end;
  int code;     /* with End::Failed */
  bool padding; /* with End::Garbage: all the bytes are zero */
  explicit Decoded(End e, int c = VO_OK, bool zeros = false) : end(e), code(c), padding(zeros) {}
};

/* Judges the bytes after the last complete stream: the carried ones and the
 * rest of zStream, read as far as needed. */
Decoded judgeTrailingBytes(FILE *zStream, Carry &carry) {
  MarkerScan scan;
  scan.feed(carry.bytes, static_cast<size_t>(carry.n));
  while (!scan.found()) {
    carry.n = 0;
    topUp(zStream, carry);
    if (carry.n == 0) break;
    scan.feed(carry.bytes, static_cast<size_t>(carry.n));
  }
  return Decoded(scan.found() ? End::Damaged : End::Garbage, VO_OK, scan.allZero());
}

/* Decodes the streams of zStream one after the other, handing each read
 * handle the carried bytes first, and writes their plain bytes to sink
 * unless it is null.  Whether the next bytes begin a stream is decided here,
 * before a handle sees them.  When End::NotCompressed or End::Short is
 * returned, the carried bytes are all the input read so far. */
Decoded decodeStreams(FILE *zStream, FILE *sink, Carry &carry, const char *unusedPanicText) {
  unsigned char obuf[IO_CHUNK];
  int voerr = VO_OK;
  int ignored;
  for (bool first = true;; first = false) {
    topUp(zStream, carry);
    if (!first && carry.n == 0) return Decoded(End::Streams);
    Start start = streamStart(carry.bytes, carry.n);
    if (start != Start::Header) {
      if (!first) return judgeTrailingBytes(zStream, carry);
      return Decoded(start == Start::Prefix ? End::Short : End::NotCompressed);
    }

    VOFILE *vo = openReadHandle(&voerr, zStream, carry);
    if (vo == nullptr || voerr != VO_OK) {
      VO2_voReadClose(&ignored, vo);
      return Decoded(End::Failed, voerr == VO_OK ? VO_MEM_ERROR : voerr);
    }
    while (voerr == VO_OK) {
      int nread = VO2_voRead(&voerr, vo, obuf, IO_CHUNK);
      if (sink != nullptr && (voerr == VO_OK || voerr == VO_STREAM_END) && nread > 0)
        writeOrFail(sink, obuf, static_cast<size_t>(nread));
      progressTick(nread > 0 ? static_cast<std::uint64_t>(nread) : 0);
    }
    if (voerr != VO_STREAM_END) {
      VO2_voReadClose(&ignored, vo);
      return Decoded(End::Failed, voerr);
    }
    takeUnusedAndClose(vo, carry, unusedPanicText);
  }
}

/* Copies input that is not compressed data to the output unchanged: the
 * carried bytes (all that was read of it), then the rest. */
void copyUnchanged(FILE *zStream, FILE *stream, Carry &carry) {
  while (carry.n > 0) {
    writeOrFail(stream, carry.bytes, static_cast<size_t>(carry.n));
    carry.n = 0;
    topUp(zStream, carry);
  }
}

/* Ends decompression after a library failure that is fatal. */
[[noreturn]] void readFailure(int code) {
  switch (code) {
    case VO_CONFIG_ERROR: configError();
    case VO_IO_ERROR: ioError();
    case VO_DATA_ERROR: crcError();
    case VO_MEM_ERROR: outOfMemory();
    case VO_UNEXPECTED_EOF: compressedStreamEOF();
    default: panic("decompress:unexpected error");
  }
}

}  // namespace

void compressStream(FILE *stream, FILE *zStream) {
  unsigned char ibuf[IO_CHUNK];
  int voerr = VO_OK;
  unsigned inLo = 0, inHi = 0, outLo = 0, outHi = 0;

  startStreams(stream, zStream);
  VOFILE *vo = prog.numThreads == 1
                   ? VO2_voWriteOpen(&voerr, zStream, prog.blockSize100k, prog.verbosity,
                                     prog.workFactor)
                   : VO2_voWriteOpenMT(&voerr, zStream, prog.blockSize100k, prog.verbosity,
                                       prog.workFactor, prog.numThreads);
  if (voerr != VO_OK || vo == nullptr) compressFailure(vo, voerr == VO_OK ? VO_MEM_ERROR : voerr);

  if (prog.verbosity >= 2) std::fprintf(stderr, "\n");

  progressStart(stream, true);
  while (!myfeof(stream)) {
    size_t nIbuf = std::fread(ibuf, 1, sizeof ibuf, stream);
    if (std::ferror(stream)) ioError();
    if (nIbuf > 0) VO2_voWrite(&voerr, vo, ibuf, static_cast<int>(nIbuf));
    if (voerr != VO_OK) compressFailure(vo, voerr);
    progressTick(nIbuf);
  }

  VO2_voWriteClose64(&voerr, vo, 0, &inLo, &inHi, &outLo, &outHi);
  if (voerr != VO_OK) compressFailure(vo, voerr);
  progressEnd();

  closeStreams(stream, zStream);
  if (prog.verbosity >= 1) printCompressionStats(joinHalves(inLo, inHi), joinHalves(outLo, outHi));
}

Decompressed uncompressStream(FILE *zStream, FILE *stream) {
  Carry carry;
  startStreams(zStream, stream);
  progressStart(zStream, false);
  Decoded d = decodeStreams(zStream, stream, carry, "decompress:voReadGetUnused");
  progressEnd();
  Decompressed result = Decompressed::Complete;
  switch (d.end) {
    case End::Streams: break;
    case End::Garbage:
      if (prog.noisy)
        std::fprintf(stderr, "\n%s: %s: trailing garbage after EOF ignored\n", prog.progName,
                     prog.inName);
      /* Deleting the input would lose the garbage with it, unless it is
       * mere padding. */
      if (!d.padding) result = Decompressed::KeepInput;
      break;
    case End::Damaged: crcError();
    case End::NotCompressed:
      if (!prog.forceOverwrite) {
        discardStreams(zStream, stream);
        return Decompressed::NotCompressed;
      }
      copyUnchanged(zStream, stream, carry);
      break;
    case End::Short:
      /* Too short to be compressed data: with -f, plain data like any other. */
      if (!prog.forceOverwrite) compressedStreamEOF();
      copyUnchanged(zStream, stream, carry);
      break;
    case End::Failed: readFailure(d.code);
  }
  closeStreams(zStream, stream);
  if (prog.verbosity >= 2) std::fprintf(stderr, "\n    ");
  return result;
}

Fault faultOfCode(int code, const char *panicText) {
  switch (code) {
    case VO_CONFIG_ERROR: configError();
    case VO_IO_ERROR: ioError();
    case VO_MEM_ERROR: outOfMemory();
    case VO_DATA_ERROR: return Fault::CRC;
    case VO_UNEXPECTED_EOF: return Fault::Truncated;
    default: panic(panicText);
  }
}

bool reportFault(Fault fault) {
  switch (fault) {
    case Fault::Garbage:
      if (prog.noisy) std::fprintf(stderr, "trailing garbage after EOF ignored\n");
      return true;
    case Fault::LaterHeader:
      std::fprintf(stderr, "bad magic number in a later stream (damaged data)\n");
      break;
    case Fault::NotCompressed:
      std::fprintf(stderr, "bad magic number (file not created by vorp2)\n");
      break;
    case Fault::CRC: std::fprintf(stderr, "data integrity (CRC) error in data\n"); break;
    case Fault::Truncated: std::fprintf(stderr, "file ends unexpectedly\n"); break;
  }
  return false;
}

bool testStream(FILE *zStream) {
  Carry carry;
  startStreams(zStream, nullptr);
  progressStart(zStream, false);
  Decoded d = decodeStreams(zStream, nullptr, carry, "test:voReadGetUnused");
  progressEnd();
  if (d.end == End::Streams) {
    closeStreams(zStream, nullptr);
    if (prog.verbosity >= 2) std::fprintf(stderr, "\n    ");
    return true;
  }

  if (prog.verbosity == 0 && !(d.end == End::Garbage && !prog.noisy))
    std::fprintf(stderr, "%s: %s: ", prog.progName, prog.inName);
  Fault fault = Fault::Garbage;
  switch (d.end) {
    case End::Streams:
    case End::Garbage: break;
    case End::Damaged: fault = Fault::LaterHeader; break;
    case End::NotCompressed: fault = Fault::NotCompressed; break;
    case End::Short: fault = Fault::Truncated; break;
    case End::Failed: fault = faultOfCode(d.code, "test:unexpected error"); break;
  }
  bool result = reportFault(fault);
  discardStreams(zStream, nullptr);
  return result;
}

}  // namespace vorp2
