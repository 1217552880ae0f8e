/*
 * vorp2.cpp - the vorp2 command-line compressor, also installed as unvorp2
 * (decompresses) and vocat (decompresses to standard output).
 *
 * Flow.  main() gathers the words of $VORP2, $VORP and the command line into
 * one list, applies the short flags and then the long flags, checks that they
 * fit together, and runs compress(), uncompress() or testf() once for standard
 * input or once per file name.  Each per-file operation checks its input and
 * output, opens both, and hands them to a stream loop (compressStream,
 * uncompressStream, testStream), which moves the data through the library's
 * buffered file interface in 5000-byte pieces and closes both files.  The
 * exit status only rises (setExit); fatal failures end in cleanUpAndFail().
 *
 * Keeping the user's data safe is the first concern:
 *   - Every name is copied into a fixed buffer only after its length has been
 *     checked; a name longer than MAX_NAME_LEN ends the program.
 *   - Output files are created with O_CREAT|O_EXCL and mode 0600, so nothing
 *     that exists is ever opened for writing, and a symbolic link planted at
 *     the output name is never followed.  "-f" removes an existing output
 *     (the link itself, never its target) before creating a new one.
 *   - The interrupt signals are blocked from just before an output file is
 *     created until it is marked for deletion, so an interrupt can never
 *     leave a stray partial output behind.
 *   - The input is deleted only after its output has been flushed, closed and
 *     given its times.  A failure before that point deletes the output
 *     (never the input), and only while the input still exists.
 *   - The owner is copied onto the output before the permission bits, so a
 *     set-user-ID file never exists, even briefly, owned by the wrong user.
 *   - Standard input, output and error are made to exist at start-up, so a
 *     file opened later cannot take descriptor 1 or 2 and receive messages.
 *   - An interrupt, termination or hang-up signal that the program was
 *     started with ignored (nohup, background jobs) stays ignored.
 *
 * Signal catchers run in a signal context: they write with write(2), delete
 * with unlink(2) and end with _exit(2), and never touch stdio or the
 * allocator.  The names they print are fixed buffers filled by the main flow
 * before the flag that lets a catcher use them is raised.  The same
 * async-signal-safe reporting helpers serve the main flow's clean-up, so both
 * paths print exactly the same texts.
 *
 * Decompression reads back-to-back compressed streams, handing each read
 * handle the bytes the previous one read past its stream's end.  With "-f",
 * input that is not compressed data at all is copied unchanged; to make that
 * work on pipes too, the first bytes are read here and handed to the first
 * handle, so they are still at hand when the copy starts.  Bytes after the
 * last complete stream are reported as trailing garbage and ignored; the
 * plain data already written stand, and the output is finished (attributes,
 * flush and close all checked) exactly as on any success.
 *
 * "--threads=N" (0: all processors) selects the library's parallel handles,
 * which give the same bytes and outcomes as the ordinary ones; the default 1
 * keeps the ordinary handles.  The library's worker threads block the
 * asynchronous signals, so the catchers run on the main thread.
 */
#include "volib.h"
#include "uint64.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

using namespace vorp2;

typedef char Char;
typedef unsigned char Bool;
typedef unsigned char UChar;
typedef int Int32;
typedef unsigned int UInt32;
typedef short Int16;
typedef unsigned short UInt16;

constexpr Bool True = 1;
constexpr Bool False = 0;

constexpr Int32 MAX_NAME_LEN = 1024;
constexpr Int32 NAME_BUFFER_LEN = MAX_NAME_LEN + 10;
constexpr Int32 IO_CHUNK = 5000;

constexpr Int32 OP_COMPRESS = 1;
constexpr Int32 OP_DECOMPRESS = 2;
constexpr Int32 OP_TEST = 3;

constexpr Int32 SRC_STDIN_TO_STDOUT = 1;
constexpr Int32 SRC_FILES_TO_STDOUT = 2;
constexpr Int32 SRC_FILES_TO_FILES = 3;

constexpr const Char *PANIC_CONTACT = "the libvo2 project's issue tracker.";

/* ---------------------------------------------------------------------------
 * Settings and progress
 *
 * The values a signal catcher reads while the main flow may be changing them
 * are volatile sig_atomic_t; the name buffers are zero-initialised and never
 * filled beyond MAX_NAME_LEN + 5 characters, so their last byte is always a
 * terminator whatever moment a catcher looks at them.
 * ------------------------------------------------------------------------- */

Int32 verbosity;
Bool keepInputFiles, smallMode, forceOverwrite, testFailsExist, unzFailsExist, noisy;
Int32 numFileNames, blockSize100k, workFactor, longestFileName;
Int32 numThreads; /* --threads=N: 1 uses the ordinary handles, else the parallel ones */
volatile std::sig_atomic_t opMode, srcMode;
volatile std::sig_atomic_t deleteOutputOnInterrupt, numFilesProcessed, exitValue;

Char inName[NAME_BUFFER_LEN];
Char outName[NAME_BUFFER_LEN];
Char tmpName[NAME_BUFFER_LEN];
Char progNameReally[NAME_BUFFER_LEN];
const Char *progName = "vorp2";
FILE *outputHandleJustInCase;

struct stat fileMetaInfo;

/* The argument list: every environment and command-line word, in order. */
struct Cell {
  Char *name;
  Cell *link;
};
Cell *argList;

/* Compressed suffixes and, index for index, what replaces them when
 * decompressing; tried in this order. */
constexpr Int32 SUFFIX_PAIRS = 4;
constexpr const Char *zSuffix[SUFFIX_PAIRS] = {".vo2", ".vo", ".tvo2", ".tvo"};
constexpr const Char *unzSuffix[SUFFIX_PAIRS] = {"", "", ".tar", ".tar"};

[[noreturn]] void ioError();
[[noreturn]] void outOfMemory();
[[noreturn]] void panic(const Char *s);

void setExit(Int32 v) {
  if (v > exitValue) exitValue = v;
}

/* ---------------------------------------------------------------------------
 * Async-signal-safe reporting
 *
 * These write straight to descriptor 2.  Standard error is unbuffered, so
 * they interleave correctly with the main flow's fprintf(stderr, ...).
 * ------------------------------------------------------------------------- */

size_t boundedLen(const Char *s) {
  size_t n = 0;
  while (n < static_cast<size_t>(NAME_BUFFER_LEN) * 64 && s[n] != '\0') n++;
  return n;
}

void sayOne(const Char *s) {
  size_t n = boundedLen(s);
  while (n > 0) {
    ssize_t w = write(STDERR_FILENO, s, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s += w;
    n -= static_cast<size_t>(w);
  }
}

void say(std::initializer_list<const Char *> parts) {
  for (const Char *p : parts) sayOne(p);
}

/* Decimal text of v in buf (at least 12 characters); returns buf. */
const Char *decimal(Char *buf, long v) {
  Char tmp[24];
  Int32 n = 0;
  bool neg = v < 0;
  unsigned long u = neg ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  do {
    tmp[n++] = static_cast<Char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  Int32 k = 0;
  if (neg) buf[k++] = '-';
  while (n > 0) buf[k++] = tmp[--n];
  buf[k] = '\0';
  return buf;
}

void showFileNames() {
  if (noisy) say({"\tInput file = ", inName, ", output file = ", outName, "\n"});
}

void cadvise() {
  if (noisy)
    say({"\nIt is possible that the compressed file(s) have become corrupted.\n"
         "You can use the -tvv option to test integrity of such files.\n\n"
         "You can use the `vorp2recover' program to attempt to recover\n"
         "data from undamaged sections of corrupted files.\n\n"});
}

/* The common part of every fatal ending: removes the partial output while its
 * input still exists, and warns about files not reached.  A catcher passes
 * mayCloseOutput false: it must not call fclose, and the descriptor goes
 * with the process anyway. */
void cleanUpPartialOutput(bool mayCloseOutput) {
  if (srcMode == SRC_FILES_TO_FILES && opMode != OP_TEST && deleteOutputOnInterrupt) {
    struct stat statBuf;
    if (stat(inName, &statBuf) == 0) {
      if (noisy) say({progName, ": Deleting output file ", outName, ", if it exists.\n"});
      if (mayCloseOutput && outputHandleJustInCase != nullptr) {
        std::fclose(outputHandleJustInCase);
        outputHandleJustInCase = nullptr;
      }
      if (unlink(outName) != 0)
        say({progName, ": WARNING: deletion of output file (apparently) failed.\n"});
    } else {
      say({progName, ": WARNING: deletion of output file suppressed\n"});
      say({progName, ":    since input file no longer exists.  Output file\n"});
      say({progName, ":    `", outName, "' may be incomplete.\n"});
      say({progName, ":    I suggest doing an integrity test (vorp2 -tv) of it.\n"});
    }
  }

  if (noisy && numFileNames > 0 && numFilesProcessed < numFileNames) {
    Char specified[24], pending[24];
    say({progName, ": WARNING: some files have not been processed:\n", progName, ":    ",
         decimal(specified, numFileNames), " specified on command line, ",
         decimal(pending, numFileNames - numFilesProcessed), " not processed yet.\n\n"});
  }
}

/* Blocks the interrupt, termination and hang-up signals for its lifetime. */
class InterruptBlock {
 public:
  InterruptBlock() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigprocmask(SIG_BLOCK, &set, &saved_);
  }
  ~InterruptBlock() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
  InterruptBlock(const InterruptBlock &) = delete;
  InterruptBlock &operator=(const InterruptBlock &) = delete;

 private:
  sigset_t saved_;
};

[[noreturn]] void cleanUpAndFail(Int32 ec) {
  InterruptBlock noInterrupts; /* a late Control-C must not run a second clean-up */
  cleanUpPartialOutput(true);
  setExit(ec);
  std::exit(exitValue);
}

/* ---------------------------------------------------------------------------
 * Failure reports
 * ------------------------------------------------------------------------- */

[[noreturn]] void panic(const Char *s) {
  std::fprintf(stderr,
               "\n%s: PANIC -- internal consistency error:\n"
               "\t%s\n"
               "\tThis is a BUG.  Please report it to me at:\n"
               "\t%s\n",
               progName, s, PANIC_CONTACT);
  showFileNames();
  cleanUpAndFail(3);
}

[[noreturn]] void crcError() {
  std::fprintf(stderr, "\n%s: Data integrity error when decompressing.\n", progName);
  showFileNames();
  cadvise();
  cleanUpAndFail(2);
}

[[noreturn]] void compressedStreamEOF() {
  if (noisy) {
    int savedErrno = errno;
    std::fprintf(stderr,
                 "\n%s: Compressed file ends unexpectedly;\n\t"
                 "perhaps it is corrupted?  *Possible* reason follows.\n",
                 progName);
    errno = savedErrno;
    std::perror(progName);
    showFileNames();
    cadvise();
  }
  cleanUpAndFail(2);
}

[[noreturn]] void ioError() {
  int savedErrno = errno;
  std::fprintf(stderr, "\n%s: I/O or other error, bailing out.  Possible reason follows.\n",
               progName);
  errno = savedErrno;
  std::perror(progName);
  showFileNames();
  cleanUpAndFail(1);
}

[[noreturn]] void outOfMemory() {
  std::fprintf(stderr, "\n%s: couldn't allocate enough memory\n", progName);
  showFileNames();
  cleanUpAndFail(1);
}

[[noreturn]] void configError() {
  std::fprintf(stderr,
               "vorp2: I'm not configured correctly for this platform!\n"
               "\tI require Int32, Int16 and Char to have sizes\n"
               "\tof 4, 2 and 1 bytes to run properly, and they don't.\n"
               "\tProbably you can fix this by defining them correctly,\n"
               "\tand recompiling.  Bye!\n");
  setExit(3);
  std::exit(exitValue);
}

/* ---------------------------------------------------------------------------
 * Signal catchers
 * ------------------------------------------------------------------------- */

void mySignalCatcher(int) {
  say({"\n", progName, ": Control-C or similar caught, quitting.\n"});
  cleanUpPartialOutput(false);
  _exit(exitValue > 1 ? exitValue : 1);
}

constexpr const Char *CRASH_REPORT_PARAGRAPH =
    "   If you suspect a defect in vorp2, or are unsure about the hardware\n"
    "   and compiler causes named above, please report it through the\n"
    "   libvo2 project's issue tracker.  Section 4.3 of the user's manual\n"
    "   describes what a useful report contains.  Please read the manual\n"
    "   first; if it is not at hand, report the problem anyway.\n"
    "\n";

void mySIGSEGVorSIGBUScatcher(int) {
  if (opMode == OP_COMPRESS)
    say({"\n", progName,
         ": Caught a SIGSEGV or SIGBUS whilst compressing.\n\n"
         "   Possible causes are (most likely first):\n"
         "   (1) This computer has unreliable memory or cache hardware\n"
         "       (a surprisingly common problem; try a different machine.)\n"
         "   (2) A bug in the compiler used to create this executable\n"
         "       (unlikely, if you didn't compile vorp2 yourself.)\n"
         "   (3) A real bug in vorp2 -- I hope this should never be the case.\n"
         "   The user's manual, Section 4.3, has more info on (1) and (2).\n"
         "   \n"});
  else
    say({"\n", progName,
         ": Caught a SIGSEGV or SIGBUS whilst decompressing.\n\n"
         "   Possible causes are (most likely first):\n"
         "   (1) The compressed data is corrupted, and vorp2's usual checks\n"
         "       failed to detect this.  Try vorp2 -tvv my_file.vo2.\n"
         "   (2) This computer has unreliable memory or cache hardware\n"
         "       (a surprisingly common problem; try a different machine.)\n"
         "   (3) A bug in the compiler used to create this executable\n"
         "       (unlikely, if you didn't compile vorp2 yourself.)\n"
         "   (4) A real bug in vorp2 -- I hope this should never be the case.\n"
         "   The user's manual, Section 4.3, has more info on (2) and (3).\n"
         "   \n"});
  sayOne(CRASH_REPORT_PARAGRAPH);
  showFileNames();
  Int32 ec = 3;
  if (opMode != OP_COMPRESS) {
    cadvise();
    ec = 2;
  }
  cleanUpPartialOutput(false);
  _exit(exitValue > ec ? exitValue : ec);
}

/* With keepIgnored, a signal the program was started with ignored (as by
 * nohup, or for a background job) stays ignored: the caller asked for the
 * program not to be stopped by it. */
void installCatcher(int sig, void (*fn)(int), int flags, bool keepIgnored) {
  struct sigaction sa;
  if (keepIgnored && sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN) return;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = fn;
  sa.sa_flags = flags;
  /* One catcher at a time: none of them may interrupt another. */
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGINT);
  sigaddset(&sa.sa_mask, SIGTERM);
  sigaddset(&sa.sa_mask, SIGHUP);
  sigaction(sig, &sa, nullptr);
}

/* ---------------------------------------------------------------------------
 * Stream loops
 * ------------------------------------------------------------------------- */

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

/* True when f has no more bytes; the stream position is left unchanged. */
Bool myfeof(FILE *f) {
  Int32 c = std::fgetc(f);
  if (c == EOF) return True;
  std::ungetc(c, f);
  return False;
}

void applySavedFileAttrToOutputFile(int fd);

/* Closes the compressed input and the plain output after all data are
 * written: attributes onto the open output, then flush and close, every step
 * checked. */
void finishPlainOutput(FILE *stream, FILE *zStream) {
  if (stream != stdout) {
    int fd = fileno(stream);
    if (fd < 0) ioError();
    applySavedFileAttrToOutputFile(fd);
  }
  if (std::fclose(zStream) == EOF) ioError();
  if (std::ferror(stream)) ioError();
  if (std::fflush(stream) == EOF) ioError();
  if (stream != stdout) {
    int ret = std::fclose(stream);
    outputHandleJustInCase = nullptr;
    if (ret == EOF) ioError();
  }
  outputHandleJustInCase = nullptr;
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

void printCompressionStats(UInt32 inLo, UInt32 inHi, UInt32 outLo, UInt32 outHi) {
  if (inLo == 0 && inHi == 0) {
    std::fprintf(stderr, " no data compressed.\n");
    return;
  }
  Char buf_nin[32], buf_nout[32];
  UInt64 nbytes_in, nbytes_out;
  uInt64_from_UInt32s(&nbytes_in, inLo, inHi);
  uInt64_from_UInt32s(&nbytes_out, outLo, outHi);
  double nbytes_in_d = uInt64_to_double(&nbytes_in);
  double nbytes_out_d = uInt64_to_double(&nbytes_out);
  uInt64_toAscii(buf_nin, &nbytes_in);
  uInt64_toAscii(buf_nout, &nbytes_out);
  std::fprintf(stderr, "%6.3f:1, %6.3f bits/byte, %5.2f%% saved, %s in, %s out.\n",
               nbytes_in_d / nbytes_out_d, (8.0 * nbytes_out_d) / nbytes_in_d,
               100.0 * (1.0 - nbytes_out_d / nbytes_in_d), buf_nin, buf_nout);
}

/* Compresses all of stream into zStream and closes both; returns only on
 * success. */
void compressStream(FILE *stream, FILE *zStream) {
  UChar ibuf[IO_CHUNK];
  int voerr = VO_OK;
  UInt32 inLo = 0, inHi = 0, outLo = 0, outHi = 0;

  if (std::ferror(stream)) ioError();
  if (std::ferror(zStream)) ioError();
  enlargeBuffer(stream, true);
  enlargeBuffer(zStream, false);

  VOFILE *vo = numThreads == 1
                   ? VO2_voWriteOpen(&voerr, zStream, blockSize100k, verbosity, workFactor)
                   : VO2_voWriteOpenMT(&voerr, zStream, blockSize100k, verbosity, workFactor,
                                       numThreads);
  if (voerr != VO_OK || vo == nullptr) compressFailure(vo, voerr == VO_OK ? VO_MEM_ERROR : voerr);

  if (verbosity >= 2) std::fprintf(stderr, "\n");

  while (!myfeof(stream)) {
    size_t nIbuf = std::fread(ibuf, 1, sizeof ibuf, stream);
    if (std::ferror(stream)) ioError();
    if (nIbuf > 0) VO2_voWrite(&voerr, vo, ibuf, static_cast<int>(nIbuf));
    if (voerr != VO_OK) compressFailure(vo, voerr);
  }

  VO2_voWriteClose64(&voerr, vo, 0, &inLo, &inHi, &outLo, &outHi);
  if (voerr != VO_OK) compressFailure(vo, voerr);

  if (std::ferror(zStream)) ioError();
  if (std::fflush(zStream) == EOF) ioError();
  if (zStream != stdout) {
    int fd = fileno(zStream);
    if (fd < 0) ioError();
    applySavedFileAttrToOutputFile(fd);
    int ret = std::fclose(zStream);
    outputHandleJustInCase = nullptr;
    if (ret == EOF) ioError();
  }
  outputHandleJustInCase = nullptr;

  if (std::ferror(stream)) ioError();
  if (std::fclose(stream) == EOF) ioError();

  if (verbosity >= 1) printCompressionStats(inLo, inHi, outLo, outHi);
}

/* Ends decompression or testing after a library failure that is fatal. */
[[noreturn]] void readFailure(int code, const Char *unexpectedText) {
  switch (code) {
    case VO_CONFIG_ERROR: configError();
    case VO_IO_ERROR: ioError();
    case VO_DATA_ERROR: crcError();
    case VO_MEM_ERROR: outOfMemory();
    case VO_UNEXPECTED_EOF: compressedStreamEOF();
    default: panic(unexpectedText);
  }
}

/* Takes over the bytes the finished handle read past its stream's end, then
 * releases the handle. */
void takeUnusedAndClose(VOFILE *vo, UChar *unused, Int32 *nUnused, const Char *panicText) {
  int voerr = VO_OK;
  void *unusedTmp = nullptr;
  int nUnusedTmp = 0;
  VO2_voReadGetUnused(&voerr, vo, &unusedTmp, &nUnusedTmp);
  if (voerr != VO_OK || nUnusedTmp < 0 || nUnusedTmp > VO_MAX_UNUSED ||
      (nUnusedTmp > 0 && unusedTmp == nullptr))
    panic(panicText);
  if (nUnusedTmp > 0) std::memmove(unused, unusedTmp, static_cast<size_t>(nUnusedTmp));
  *nUnused = nUnusedTmp;
  VO2_voReadClose(&voerr, vo);
  if (voerr != VO_OK) panic(panicText);
}

/* A read handle for the next stream in zStream, decoding on numThreads
 * threads unless that is 1. */
VOFILE *openReadHandle(int *voerr, FILE *zStream, UChar *unused, Int32 nUnused) {
  if (numThreads == 1) return VO2_voReadOpen(voerr, zStream, verbosity, smallMode, unused, nUnused);
  return VO2_voReadOpenMT(voerr, zStream, verbosity, smallMode, unused, nUnused, numThreads);
}

/* Decompresses every stream in zStream into stream and closes both.  False
 * when the input is not compressed data at all (nothing was written then). */
Bool uncompressStream(FILE *zStream, FILE *stream) {
  UChar obuf[IO_CHUNK];
  UChar unused[VO_MAX_UNUSED];
  Int32 nUnused = 0;
  Int32 streamNo = 0;
  int voerr = VO_OK;
  int ignored;

  if (std::ferror(stream)) ioError();
  if (std::ferror(zStream)) ioError();
  enlargeBuffer(zStream, true);
  enlargeBuffer(stream, false);

  /* Under -f the first bytes are read here, so that a non-compressed input
   * can be copied whole even from a pipe: the first handle decodes them
   * before it reads anything from zStream, and a bad header shows within
   * its first four bytes. */
  if (forceOverwrite) {
    nUnused = static_cast<Int32>(std::fread(unused, 1, sizeof unused, zStream));
    if (std::ferror(zStream)) ioError();
  }

  for (;;) {
    VOFILE *vo = openReadHandle(&voerr, zStream, unused, nUnused);
    if (vo == nullptr || voerr != VO_OK) {
      VO2_voReadClose(&ignored, vo);
      readFailure(voerr == VO_OK ? VO_MEM_ERROR : voerr, "decompress:unexpected error");
    }
    streamNo++;

    while (voerr == VO_OK) {
      int nread = VO2_voRead(&voerr, vo, obuf, IO_CHUNK);
      if (voerr == VO_DATA_ERROR_MAGIC) break;
      if ((voerr == VO_OK || voerr == VO_STREAM_END) && nread > 0)
        writeOrFail(stream, obuf, static_cast<size_t>(nread));
    }

    if (voerr == VO_DATA_ERROR_MAGIC) {
      VO2_voReadClose(&ignored, vo);
      if (streamNo == 1 && forceOverwrite) {
        /* Not compressed data: copy it unchanged, starting with the bytes
         * read above. */
        writeOrFail(stream, unused, static_cast<size_t>(nUnused));
        while (!myfeof(zStream)) {
          size_t n = std::fread(obuf, 1, sizeof obuf, zStream);
          if (std::ferror(zStream)) ioError();
          writeOrFail(stream, obuf, n);
        }
        break;
      }
      if (streamNo == 1) {
        if (zStream != stdin) std::fclose(zStream);
        if (stream != stdout) {
          std::fclose(stream);
          outputHandleJustInCase = nullptr;
        }
        return False;
      }
      /* Bytes after the last complete stream. */
      if (noisy)
        std::fprintf(stderr, "\n%s: %s: trailing garbage after EOF ignored\n", progName, inName);
      break;
    }

    if (voerr != VO_STREAM_END) {
      VO2_voReadClose(&ignored, vo);
      readFailure(voerr, "decompress:unexpected error");
    }

    takeUnusedAndClose(vo, unused, &nUnused, "decompress:voReadGetUnused");
    if (nUnused == 0 && myfeof(zStream)) break;
  }

  if (std::ferror(zStream)) ioError();
  finishPlainOutput(stream, zStream);
  if (verbosity >= 2) std::fprintf(stderr, "\n    ");
  return True;
}

/* Decodes every stream in zStream, throwing the data away, and closes it.
 * False when a stream is damaged, truncated or not compressed data. */
Bool testStream(FILE *zStream) {
  UChar obuf[IO_CHUNK];
  UChar unused[VO_MAX_UNUSED];
  Int32 nUnused = 0;
  Int32 streamNo = 0;
  int voerr = VO_OK;
  int ignored;

  if (std::ferror(zStream)) ioError();
  enlargeBuffer(zStream, true);

  for (;;) {
    VOFILE *vo = openReadHandle(&voerr, zStream, unused, nUnused);
    if (vo == nullptr || voerr != VO_OK) {
      if (voerr == VO_OK) voerr = VO_MEM_ERROR;
      break;
    }
    streamNo++;

    while (voerr == VO_OK) VO2_voRead(&voerr, vo, obuf, IO_CHUNK);
    if (voerr != VO_STREAM_END) {
      VO2_voReadClose(&ignored, vo);
      break;
    }
    takeUnusedAndClose(vo, unused, &nUnused, "test:voReadGetUnused");
    if (nUnused == 0 && myfeof(zStream)) {
      if (std::ferror(zStream)) ioError();
      if (std::fclose(zStream) == EOF) ioError();
      if (verbosity >= 2) std::fprintf(stderr, "\n    ");
      return True;
    }
  }

  /* A failure: voerr says which. */
  bool trailingGarbage = voerr == VO_DATA_ERROR_MAGIC && streamNo > 1;
  if (verbosity == 0 && !(trailingGarbage && !noisy))
    std::fprintf(stderr, "%s: %s: ", progName, inName);

  Bool result = False;
  switch (voerr) {
    case VO_CONFIG_ERROR: configError();
    case VO_IO_ERROR: ioError();
    case VO_MEM_ERROR: outOfMemory();
    case VO_DATA_ERROR:
      std::fprintf(stderr, "data integrity (CRC) error in data\n");
      break;
    case VO_UNEXPECTED_EOF:
      std::fprintf(stderr, "file ends unexpectedly\n");
      break;
    case VO_DATA_ERROR_MAGIC:
      if (streamNo == 1) {
        std::fprintf(stderr, "bad magic number (file not created by vorp2)\n");
      } else {
        if (noisy) std::fprintf(stderr, "trailing garbage after EOF ignored\n");
        result = True;
      }
      break;
    default: panic("test:unexpected error");
  }
  if (zStream != stdin) std::fclose(zStream);
  return result;
}

/* ---------------------------------------------------------------------------
 * Names and file-system checks
 * ------------------------------------------------------------------------- */

void copyFileName(Char *to, const Char *from) {
  if (std::strlen(from) > static_cast<size_t>(MAX_NAME_LEN)) {
    std::fprintf(stderr,
                 "vorp2: file name\n`%s'\n"
                 "is suspiciously (more than %d chars) long.\n"
                 "Try using a reasonable file name instead.  Sorry! :-)\n",
                 from, MAX_NAME_LEN);
    setExit(1);
    std::exit(exitValue);
  }
  std::strncpy(to, from, MAX_NAME_LEN);
  to[MAX_NAME_LEN] = '\0';
}

/* Appends suffix to a name held in a NAME_BUFFER_LEN buffer (the name is at
 * most MAX_NAME_LEN long, the suffixes at most 5). */
void appendSuffix(Char *name, const Char *suffix) {
  size_t len = std::strlen(name);
  size_t add = std::strlen(suffix);
  if (len + add >= static_cast<size_t>(NAME_BUFFER_LEN)) panic("name buffer overflow");
  std::memcpy(name + len, suffix, add + 1);
}

/* True when the file may be read.  Asked without opening it: opening a FIFO
 * would block or disturb its writer, and opening a device may act on it. */
Bool fileExists(const Char *name) { return access(name, R_OK) == 0 ? True : False; }

/* True when anything, a dangling symbolic link included, has this name. */
Bool nameTaken(const Char *name) {
  struct stat statBuf;
  return lstat(name, &statBuf) == 0 ? True : False;
}

/* Creates name exclusively with permissions 0600: fails if anything of that
 * name exists, a symbolic link included. */
FILE *fopen_output_safely(const Char *name, const char *mode) {
  int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, S_IWUSR | S_IRUSR);
  if (fd == -1) return nullptr;
  FILE *fp = fdopen(fd, mode);
  if (fp == nullptr) {
    int savedErrno = errno;
    close(fd);
    unlink(name);
    errno = savedErrno;
  }
  return fp;
}

/* Opens an input file for reading.  With noFollow a symbolic link planted
 * after the checks is refused rather than followed. */
FILE *openInputFile(const Char *name, bool noFollow) {
  int flags = O_RDONLY | O_NOCTTY;
  if (noFollow) flags |= O_NOFOLLOW;
  int fd = open(name, flags);
  if (fd == -1) return nullptr;
  FILE *fp = fdopen(fd, "rb");
  if (fp == nullptr) {
    int savedErrno = errno;
    close(fd);
    errno = savedErrno;
  }
  return fp;
}

Bool notAStandardFile(const Char *name) {
  struct stat statBuf;
  if (lstat(name, &statBuf) != 0) return True;
  return S_ISREG(statBuf.st_mode) ? False : True;
}

Int32 countHardLinks(const Char *name) {
  struct stat statBuf;
  if (lstat(name, &statBuf) != 0) return 0;
  return static_cast<Int32>(statBuf.st_nlink) - 1;
}

Bool isDirectory(const Char *name) {
  struct stat statBuf;
  return (stat(name, &statBuf) == 0 && S_ISDIR(statBuf.st_mode)) ? True : False;
}

/* Saves the status of the input actually opened, so that the attributes
 * copied are those of the data read. */
void saveInputFileMetaInfo(FILE *input) {
  int fd = fileno(input);
  if (fd < 0 || fstat(fd, &fileMetaInfo) != 0) ioError();
}

void applySavedTimeInfoToOutputFile(const Char *dstName) {
  struct timespec times[2];
  times[0].tv_sec = fileMetaInfo.st_atime;
  times[0].tv_nsec = 0;
  times[1].tv_sec = fileMetaInfo.st_mtime;
  times[1].tv_nsec = 0;
  if (utimensat(AT_FDCWD, dstName, times, AT_SYMLINK_NOFOLLOW) != 0) ioError();
}

/* Owner first, then permissions: a set-user-ID bit is never combined with
 * the wrong owner.  Giving a file away is not allowed to every user, so a
 * failed ownership change is not an error. */
void applySavedFileAttrToOutputFile(int fd) {
  if (fchown(fd, fileMetaInfo.st_uid, fileMetaInfo.st_gid) != 0) {
    /* not permitted: the output keeps the user's own owner and group */
  }
  if (fchmod(fd, fileMetaInfo.st_mode & 07777) != 0) ioError();
}

Bool hasSuffix(const Char *s, const Char *suffix) {
  size_t ns = std::strlen(s);
  size_t nx = std::strlen(suffix);
  if (ns < nx) return False;
  return std::strcmp(s + ns - nx, suffix) == 0 ? True : False;
}

Bool mapSuffix(Char *name, const Char *oldSuffix, const Char *newSuffix) {
  if (!hasSuffix(name, oldSuffix)) return False;
  name[std::strlen(name) - std::strlen(oldSuffix)] = '\0';
  appendSuffix(name, newSuffix);
  return True;
}

void pad(const Char *s) {
  Int32 len = static_cast<Int32>(std::strlen(s));
  for (Int32 i = len; i < longestFileName; i++) std::fputc(' ', stderr);
}

const Char *errnoText() { return std::strerror(errno); }

/* Creates the output file and marks it for deletion on failure, with the
 * interrupt signals held off in between, so that no moment exists in which
 * an interrupt could leave the new file behind. */
FILE *createOutputFile() {
  InterruptBlock noInterrupts;
  FILE *out = fopen_output_safely(outName, "wb");
  if (out != nullptr) {
    outputHandleJustInCase = out;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    deleteOutputOnInterrupt = True;
  }
  return out;
}

void startVerboseLine() {
  if (verbosity >= 1) {
    std::fprintf(stderr, "  %s: ", inName);
    pad(inName);
    std::fflush(stderr);
  }
}

/* message: a format with one %s, for the program name. */
void refuseTerminal(const Char *message) {
  std::fprintf(stderr, message, progName);
  std::fprintf(stderr, "%s: For help, type: `%s --help'.\n", progName, progName);
  setExit(1);
}

constexpr const Char *NO_WRITE_TO_TERMINAL = "%s: I won't write compressed data to a terminal.\n";
constexpr const Char *NO_READ_FROM_TERMINAL = "%s: I won't read compressed data from a terminal.\n";

/* The checks on an output name in files-to-files mode; false if refused. */
Bool outputNameUsable() {
  if (nameTaken(outName)) {
    if (forceOverwrite) {
      unlink(outName);
    } else {
      std::fprintf(stderr, "%s: Output file %s already exists.\n", progName, outName);
      setExit(1);
      return False;
    }
  }
  return True;
}

Bool inputHasNoOtherLinks() {
  if (!forceOverwrite) {
    Int32 n = countHardLinks(inName);
    if (n > 0) {
      std::fprintf(stderr, "%s: Input file %s has %d other link%s.\n", progName, inName, n,
                   n > 1 ? "s" : "");
      setExit(1);
      return False;
    }
  }
  return True;
}

/* Opens the input, then creates the output, for files-to-files mode.  The
 * input is opened first so that a failure there leaves nothing behind. */
Bool openFilePair(FILE **input, FILE **output) {
  *input = openInputFile(inName, !forceOverwrite);
  if (*input == nullptr) {
    std::fprintf(stderr, "%s: Can't open input file %s: %s.\n", progName, inName, errnoText());
    setExit(1);
    return False;
  }
  saveInputFileMetaInfo(*input);
  *output = createOutputFile();
  if (*output == nullptr) {
    std::fprintf(stderr, "%s: Can't create output file %s: %s.\n", progName, outName,
                 errnoText());
    std::fclose(*input);
    setExit(1);
    return False;
  }
  return True;
}

/* After a successful files-to-files run: times onto the closed output, then
 * the input goes (unless -k). */
void finishFilePair() {
  applySavedTimeInfoToOutputFile(outName);
  deleteOutputOnInterrupt = False;
  if (!keepInputFiles) {
    if (unlink(inName) != 0) ioError();
  }
}

/* ---------------------------------------------------------------------------
 * Per-file operations
 * ------------------------------------------------------------------------- */

void compress(const Char *name) {
  FILE *inStr = nullptr;
  FILE *outStr = nullptr;

  deleteOutputOnInterrupt = False;

  if (name == nullptr && srcMode != SRC_STDIN_TO_STDOUT) panic("compress: bad modes\n");

  switch (srcMode) {
    case SRC_STDIN_TO_STDOUT:
      copyFileName(inName, "(stdin)");
      copyFileName(outName, "(stdout)");
      break;
    case SRC_FILES_TO_FILES:
      copyFileName(inName, name);
      copyFileName(outName, name);
      appendSuffix(outName, ".vo2");
      break;
    case SRC_FILES_TO_STDOUT:
      copyFileName(inName, name);
      copyFileName(outName, "(stdout)");
      break;
    default: panic("compress: bad srcMode");
  }

  if (srcMode != SRC_STDIN_TO_STDOUT && !fileExists(inName)) {
    std::fprintf(stderr, "%s: Can't open input file %s: %s.\n", progName, inName, errnoText());
    setExit(1);
    return;
  }
  for (Int32 i = 0; i < SUFFIX_PAIRS; i++) {
    if (hasSuffix(inName, zSuffix[i])) {
      if (noisy)
        std::fprintf(stderr, "%s: Input file %s already has %s suffix.\n", progName, inName,
                     zSuffix[i]);
      setExit(1);
      return;
    }
  }
  if ((srcMode == SRC_FILES_TO_FILES || srcMode == SRC_FILES_TO_STDOUT) && isDirectory(inName)) {
    std::fprintf(stderr, "%s: Input file %s is a directory.\n", progName, inName);
    setExit(1);
    return;
  }
  if (srcMode == SRC_FILES_TO_FILES && !forceOverwrite && notAStandardFile(inName)) {
    if (noisy) std::fprintf(stderr, "%s: Input file %s is not a normal file.\n", progName, inName);
    setExit(1);
    return;
  }
  if (srcMode == SRC_FILES_TO_FILES && (!outputNameUsable() || !inputHasNoOtherLinks())) return;

  switch (srcMode) {
    case SRC_STDIN_TO_STDOUT:
      inStr = stdin;
      outStr = stdout;
      if (isatty(fileno(stdout))) {
        refuseTerminal(NO_WRITE_TO_TERMINAL);
        return;
      }
      break;
    case SRC_FILES_TO_STDOUT:
      if (isatty(fileno(stdout))) {
        refuseTerminal(NO_WRITE_TO_TERMINAL);
        return;
      }
      inStr = openInputFile(inName, false);
      outStr = stdout;
      if (inStr == nullptr) {
        std::fprintf(stderr, "%s: Can't open input file %s: %s.\n", progName, inName,
                     errnoText());
        setExit(1);
        return;
      }
      break;
    case SRC_FILES_TO_FILES:
      if (!openFilePair(&inStr, &outStr)) return;
      break;
    default: panic("compress: bad srcMode");
  }

  startVerboseLine();

  outputHandleJustInCase = outStr;
  deleteOutputOnInterrupt = True;
  compressStream(inStr, outStr);
  outputHandleJustInCase = nullptr;

  if (srcMode == SRC_FILES_TO_FILES) finishFilePair();
  deleteOutputOnInterrupt = False;
}

void uncompress(const Char *name) {
  FILE *inStr = nullptr;
  FILE *outStr = nullptr;
  Bool cantGuess = False;

  deleteOutputOnInterrupt = False;

  if (name == nullptr && srcMode != SRC_STDIN_TO_STDOUT) panic("uncompress: bad modes\n");

  switch (srcMode) {
    case SRC_STDIN_TO_STDOUT:
      copyFileName(inName, "(stdin)");
      copyFileName(outName, "(stdout)");
      break;
    case SRC_FILES_TO_FILES: {
      copyFileName(inName, name);
      copyFileName(outName, name);
      Bool mapped = False;
      for (Int32 i = 0; i < SUFFIX_PAIRS && !mapped; i++)
        mapped = mapSuffix(outName, zSuffix[i], unzSuffix[i]);
      if (!mapped) {
        cantGuess = True;
        appendSuffix(outName, ".out");
      }
      break;
    }
    case SRC_FILES_TO_STDOUT:
      copyFileName(inName, name);
      copyFileName(outName, "(stdout)");
      break;
    default: panic("uncompress: bad srcMode");
  }

  if (srcMode != SRC_STDIN_TO_STDOUT && !fileExists(inName)) {
    std::fprintf(stderr, "%s: Can't open input file %s: %s.\n", progName, inName, errnoText());
    setExit(1);
    return;
  }
  if ((srcMode == SRC_FILES_TO_FILES || srcMode == SRC_FILES_TO_STDOUT) && isDirectory(inName)) {
    std::fprintf(stderr, "%s: Input file %s is a directory.\n", progName, inName);
    setExit(1);
    return;
  }
  if (srcMode == SRC_FILES_TO_FILES && !forceOverwrite && notAStandardFile(inName)) {
    if (noisy) std::fprintf(stderr, "%s: Input file %s is not a normal file.\n", progName, inName);
    setExit(1);
    return;
  }
  if (cantGuess && noisy)
    std::fprintf(stderr, "%s: Can't guess original name for %s -- using %s\n", progName, inName,
                 outName);
  if (srcMode == SRC_FILES_TO_FILES && (!outputNameUsable() || !inputHasNoOtherLinks())) return;

  switch (srcMode) {
    case SRC_STDIN_TO_STDOUT:
      inStr = stdin;
      outStr = stdout;
      if (isatty(fileno(stdin))) {
        refuseTerminal(NO_READ_FROM_TERMINAL);
        return;
      }
      break;
    case SRC_FILES_TO_STDOUT:
      inStr = openInputFile(inName, false);
      outStr = stdout;
      if (inStr == nullptr) {
        std::fprintf(stderr, "%s: Can't open input file %s:%s.\n", progName, inName, errnoText());
        setExit(1);
        return;
      }
      break;
    case SRC_FILES_TO_FILES:
      if (!openFilePair(&inStr, &outStr)) return;
      break;
    default: panic("uncompress: bad srcMode");
  }

  startVerboseLine();

  outputHandleJustInCase = outStr;
  deleteOutputOnInterrupt = True;
  Bool magicNumberOK = uncompressStream(inStr, outStr);
  outputHandleJustInCase = nullptr;

  if (magicNumberOK) {
    if (srcMode == SRC_FILES_TO_FILES) finishFilePair();
  } else {
    unzFailsExist = True;
    deleteOutputOnInterrupt = False;
    if (srcMode == SRC_FILES_TO_FILES && unlink(outName) != 0) ioError();
  }
  deleteOutputOnInterrupt = False;

  if (magicNumberOK) {
    if (verbosity >= 1) std::fprintf(stderr, "done\n");
  } else {
    setExit(2);
    if (verbosity >= 1)
      std::fprintf(stderr, "not a vorp2 file.\n");
    else
      std::fprintf(stderr, "%s: %s is not a vorp2 file.\n", progName, inName);
  }
}

void testf(const Char *name) {
  FILE *inStr = nullptr;

  deleteOutputOnInterrupt = False;

  if (name == nullptr && srcMode != SRC_STDIN_TO_STDOUT) panic("testf: bad modes\n");

  copyFileName(outName, "(none)");
  switch (srcMode) {
    case SRC_STDIN_TO_STDOUT: copyFileName(inName, "(stdin)"); break;
    case SRC_FILES_TO_FILES:
    case SRC_FILES_TO_STDOUT: copyFileName(inName, name); break;
    default: panic("testf: bad srcMode");
  }

  if (srcMode != SRC_STDIN_TO_STDOUT && !fileExists(inName)) {
    std::fprintf(stderr, "%s: Can't open input %s: %s.\n", progName, inName, errnoText());
    setExit(1);
    return;
  }
  if (srcMode != SRC_STDIN_TO_STDOUT && isDirectory(inName)) {
    std::fprintf(stderr, "%s: Input file %s is a directory.\n", progName, inName);
    setExit(1);
    return;
  }

  if (srcMode == SRC_STDIN_TO_STDOUT) {
    if (isatty(fileno(stdin))) {
      refuseTerminal(NO_READ_FROM_TERMINAL);
      return;
    }
    inStr = stdin;
  } else {
    inStr = openInputFile(inName, false);
    if (inStr == nullptr) {
      std::fprintf(stderr, "%s: Can't open input file %s:%s.\n", progName, inName, errnoText());
      setExit(1);
      return;
    }
  }

  startVerboseLine();

  outputHandleJustInCase = nullptr;
  Bool allOK = testStream(inStr);

  if (allOK && verbosity >= 1) std::fprintf(stderr, "ok\n");
  if (!allOK) testFailsExist = True;
}

/* ---------------------------------------------------------------------------
 * Help, licence and the argument list
 * ------------------------------------------------------------------------- */

void license() {
  std::fprintf(stderr,
               "vorp2, a block-sorting file compressor.  Version %s.\n"
               "   \n"
               "   Copyright (C) the libvo2 developers.\n"
               "   \n"
               "   This program is free software; you can redistribute it and/or modify\n"
               "   it under the terms set out in the file LICENSE, which is included\n"
               "   in the source distribution of this software.\n"
               "   \n"
               "   This program is distributed in the hope that it will be useful,\n"
               "   but WITHOUT ANY WARRANTY; without even the implied warranty of\n"
               "   MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.\n"
               "   \n",
               VO2_volibVersion());
}

void usage(const Char *fullProgName) {
  std::fprintf(
      stderr,
      "vorp2, a block-sorting file compressor.  Version %s.\n\n"
      "   usage: %s [flags and input files in any order]\n\n"
      "   -h --help           print this message\n"
      "   -d --decompress     force decompression\n"
      "   -z --compress       force compression\n"
      "   -k --keep           keep (don't delete) input files\n"
      "   -f --force          overwrite existing output files\n"
      "   -t --test           test compressed file integrity\n"
      "   -c --stdout         output to standard out\n"
      "   -q --quiet          suppress noncritical error messages\n"
      "   -v --verbose        be verbose (a 2nd -v gives more)\n"
      "   -L --license        display software version & license\n"
      "   -V --version        display software version & license\n"
      "   -s --small          use less memory (at most 2500k)\n"
      "   -1 .. -9            set block size to 100k .. 900k\n"
      "   --fast              alias for -1\n"
      "   --best              alias for -9\n\n"
      "   If invoked as `vorp2', default action is to compress.\n"
      "              as `unvorp2',  default action is to decompress.\n"
      "              as `vocat', default action is to decompress to stdout.\n\n"
      "   If no file names are given, vorp2 compresses or decompresses\n"
      "   from standard input to standard output.  You can combine\n"
      "   short flags, so `-v -4' means the same as -v4 or -4v, &c.\n\n",
      VO2_volibVersion(), fullProgName);
}

void redundant(const Char *flag) {
  std::fprintf(stderr, "%s: %s is redundant in versions 0.9.5 and above\n", progName, flag);
}

void *myMalloc(size_t n) {
  void *p = std::malloc(n);
  if (p == nullptr) outOfMemory();
  return p;
}

Cell *mkCell() {
  Cell *c = static_cast<Cell *>(myMalloc(sizeof(Cell)));
  c->name = nullptr;
  c->link = nullptr;
  return c;
}

Cell *snocString(Cell *root, const Char *name) {
  Cell *fresh = mkCell();
  size_t len = std::strlen(name);
  fresh->name = static_cast<Char *>(myMalloc(len + 5));
  std::memcpy(fresh->name, name, len + 1);
  if (root == nullptr) return fresh;
  Cell *tmp = root;
  while (tmp->link != nullptr) tmp = tmp->link;
  tmp->link = fresh;
  return root;
}

void freeArgList(Cell *list) {
  while (list != nullptr) {
    Cell *next = list->link;
    std::free(list->name);
    std::free(list);
    list = next;
  }
}

bool isEnvSpace(Char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void addFlagsFromEnvVar(Cell **argListPtr, const Char *varName) {
  const Char *envbase = std::getenv(varName);
  if (envbase == nullptr) return;
  const Char *p = envbase;
  for (;;) {
    while (isEnvSpace(*p)) p++;
    if (*p == '\0') break;
    size_t k = 0;
    while (p[k] != '\0' && !isEnvSpace(p[k])) k++;
    size_t kept = k > static_cast<size_t>(MAX_NAME_LEN) ? MAX_NAME_LEN : k;
    std::memcpy(tmpName, p, kept);
    tmpName[kept] = '\0';
    *argListPtr = snocString(*argListPtr, tmpName);
    p += k;
  }
}

bool isFlagWord(const Char *w) { return w[0] == '-'; }
bool isEndOfFlags(const Char *w) { return std::strcmp(w, "--") == 0; }

/* Makes sure descriptors 0, 1 and 2 exist, so that no file opened later can
 * take one of them and receive data or messages meant for another.  A
 * missing one is filled with /dev/null opened the wrong way round for its
 * use, so that reading a closed standard input or writing a closed standard
 * output still fails as it would have, instead of seeming to work. */
void guardStandardDescriptors() {
  constexpr int fillMode[3] = {O_WRONLY, O_RDONLY, O_WRONLY};
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int nullFd = open("/dev/null", fillMode[fd]);
      if (nullFd != fd) {
        /* The lowest free descriptor is the missing one; anything else means
         * the guard cannot be kept. */
        if (nullFd >= 0) close(nullFd);
        _exit(1);
      }
    }
  }
}

void applyShortFlags(const Char *word) {
  for (Int32 j = 1; word[j] != '\0'; j++) {
    switch (word[j]) {
      case 'c': srcMode = SRC_FILES_TO_STDOUT; break;
      case 'd': opMode = OP_DECOMPRESS; break;
      case 'z': opMode = OP_COMPRESS; break;
      case 'f': forceOverwrite = True; break;
      case 't': opMode = OP_TEST; break;
      case 'k': keepInputFiles = True; break;
      case 's': smallMode = True; break;
      case 'q': noisy = False; break;
      case '1': case '2': case '3': case '4': case '5':
      case '6': case '7': case '8': case '9':
        blockSize100k = word[j] - '0';
        break;
      case 'V':
      case 'L': license(); break;
      case 'v': verbosity++; break;
      case 'h':
        usage(progName);
        std::exit(0);
      default:
        std::fprintf(stderr, "%s: Bad flag `%s'\n", progName, word);
        usage(progName);
        std::exit(1);
    }
  }
}

void applyLongFlag(const Char *word) {
  struct LongFlag {
    const Char *word;
    void (*apply)(const Char *);
  };
  static const LongFlag table[] = {
      {"--stdout", [](const Char *) { srcMode = SRC_FILES_TO_STDOUT; }},
      {"--decompress", [](const Char *) { opMode = OP_DECOMPRESS; }},
      {"--compress", [](const Char *) { opMode = OP_COMPRESS; }},
      {"--force", [](const Char *) { forceOverwrite = True; }},
      {"--test", [](const Char *) { opMode = OP_TEST; }},
      {"--keep", [](const Char *) { keepInputFiles = True; }},
      {"--small", [](const Char *) { smallMode = True; }},
      {"--quiet", [](const Char *) { noisy = False; }},
      {"--version", [](const Char *) { license(); }},
      {"--license", [](const Char *) { license(); }},
      {"--exponential", [](const Char *) { workFactor = 1; }},
      {"--repetitive-best", [](const Char *w) { redundant(w); }},
      {"--repetitive-fast", [](const Char *w) { redundant(w); }},
      {"--fast", [](const Char *) { blockSize100k = 1; }},
      {"--best", [](const Char *) { blockSize100k = 9; }},
      {"--verbose", [](const Char *) { verbosity++; }},
      {"--help",
       [](const Char *) {
         usage(progName);
         std::exit(0);
       }},
  };
  for (const LongFlag &f : table) {
    if (std::strcmp(word, f.word) == 0) {
      f.apply(word);
      return;
    }
  }
  /* --threads=N: N decimal digits, 0 (all processors) to MAX_THREADS_FLAG. */
  constexpr const Char *threadsFlag = "--threads=";
  constexpr Int32 MAX_THREADS_FLAG = 1024;
  if (std::strncmp(word, threadsFlag, std::strlen(threadsFlag)) == 0) {
    const Char *digits = word + std::strlen(threadsFlag);
    Int32 n = 0;
    bool good = digits[0] != '\0';
    for (const Char *d = digits; good && *d != '\0'; d++) {
      good = *d >= '0' && *d <= '9' && n <= MAX_THREADS_FLAG;
      if (good) n = n * 10 + (*d - '0');
    }
    if (good && n <= MAX_THREADS_FLAG) {
      numThreads = n;
      return;
    }
  }
  std::fprintf(stderr, "%s: Bad flag `%s'\n", progName, word);
  usage(progName);
  std::exit(1);
}

/* Runs op on every file name of the list: words after the first "--", and
 * words before it that do not begin with "-". */
void forEachFileName(void (*op)(const Char *)) {
  bool decode = true;
  for (Cell *aa = argList; aa != nullptr; aa = aa->link) {
    if (decode && isEndOfFlags(aa->name)) {
      decode = false;
      continue;
    }
    if (decode && isFlagWord(aa->name)) continue;
    numFilesProcessed = numFilesProcessed + 1;
    op(aa->name);
  }
}

}  // namespace

int main(int argc, char *argv[]) {
  if (sizeof(Int32) != 4 || sizeof(UInt32) != 4 || sizeof(Int16) != 2 || sizeof(UInt16) != 2 ||
      sizeof(Char) != 1 || sizeof(UChar) != 1)
    configError();

  guardStandardDescriptors();

  outputHandleJustInCase = nullptr;
  smallMode = False;
  keepInputFiles = False;
  forceOverwrite = False;
  noisy = True;
  verbosity = 0;
  blockSize100k = 9;
  testFailsExist = False;
  unzFailsExist = False;
  numFileNames = 0;
  numFilesProcessed = 0;
  workFactor = 30;
  numThreads = 1;
  deleteOutputOnInterrupt = False;
  exitValue = 0;
  longestFileName = 7;

  installCatcher(SIGSEGV, mySIGSEGVorSIGBUScatcher, SA_RESETHAND, false);
  installCatcher(SIGBUS, mySIGSEGVorSIGBUScatcher, SA_RESETHAND, false);

  copyFileName(inName, "(none)");
  copyFileName(outName, "(none)");

  /* A program started with an empty argument vector still has a name. */
  copyFileName(progNameReally, (argc > 0 && argv[0] != nullptr) ? argv[0] : "vorp2");
  progName = progNameReally;
  for (const Char *tmp = progNameReally; *tmp != '\0'; tmp++)
    if (*tmp == '/') progName = tmp + 1;

  argList = nullptr;
  addFlagsFromEnvVar(&argList, "VORP2");
  addFlagsFromEnvVar(&argList, "VORP");
  for (int i = 1; i < argc; i++) argList = snocString(argList, argv[i]);

  /* Count the file names. */
  longestFileName = 7;
  numFileNames = 0;
  bool decode = true;
  for (Cell *aa = argList; aa != nullptr; aa = aa->link) {
    if (decode && isEndOfFlags(aa->name)) {
      decode = false;
      continue;
    }
    if (decode && isFlagWord(aa->name)) continue;
    numFileNames++;
    Int32 len = static_cast<Int32>(std::strlen(aa->name) > 0x7fffffff ? 0x7fffffff
                                                                      : std::strlen(aa->name));
    if (longestFileName < len) longestFileName = len;
  }

  /* The default operation, from the counts and the invocation name. */
  srcMode = numFileNames == 0 ? SRC_STDIN_TO_STDOUT : SRC_FILES_TO_FILES;
  opMode = OP_COMPRESS;
  if (std::strstr(progName, "unvorp") != nullptr || std::strstr(progName, "UNVORP") != nullptr)
    opMode = OP_DECOMPRESS;
  if (std::strstr(progName, "o2cat") != nullptr || std::strstr(progName, "O2CAT") != nullptr ||
      std::strstr(progName, "ocat") != nullptr || std::strstr(progName, "OCAT") != nullptr) {
    opMode = OP_DECOMPRESS;
    srcMode = numFileNames == 0 ? SRC_STDIN_TO_STDOUT : SRC_FILES_TO_STDOUT;
  }

  /* Short flags first, then long flags, each pass stopping at "--". */
  for (Cell *aa = argList; aa != nullptr; aa = aa->link) {
    if (isEndOfFlags(aa->name)) break;
    if (aa->name[0] == '-' && aa->name[1] != '-') applyShortFlags(aa->name);
  }
  for (Cell *aa = argList; aa != nullptr; aa = aa->link) {
    if (isEndOfFlags(aa->name)) break;
    if (aa->name[0] == '-' && aa->name[1] == '-') applyLongFlag(aa->name);
  }

  if (verbosity > 4) verbosity = 4;
  if (opMode == OP_COMPRESS && smallMode && blockSize100k > 2) blockSize100k = 2;

  if (opMode == OP_TEST && srcMode == SRC_FILES_TO_STDOUT) {
    std::fprintf(stderr, "%s: -c and -t cannot be used together.\n", progName);
    std::exit(1);
  }

  if (srcMode == SRC_FILES_TO_STDOUT && numFileNames == 0) srcMode = SRC_STDIN_TO_STDOUT;

  if (srcMode == SRC_FILES_TO_FILES) {
    installCatcher(SIGINT, mySignalCatcher, 0, true);
    installCatcher(SIGTERM, mySignalCatcher, 0, true);
    installCatcher(SIGHUP, mySignalCatcher, 0, true);
  }

  if (opMode == OP_COMPRESS) {
    if (srcMode == SRC_STDIN_TO_STDOUT)
      compress(nullptr);
    else
      forEachFileName(compress);
  } else if (opMode == OP_DECOMPRESS) {
    unzFailsExist = False;
    if (srcMode == SRC_STDIN_TO_STDOUT)
      uncompress(nullptr);
    else
      forEachFileName(uncompress);
    if (unzFailsExist) {
      setExit(2);
      std::exit(exitValue);
    }
  } else {
    testFailsExist = False;
    if (srcMode == SRC_STDIN_TO_STDOUT)
      testf(nullptr);
    else
      forEachFileName(testf);
    if (testFailsExist) {
      if (noisy)
        std::fprintf(stderr,
                     "\nYou can use the `vorp2recover' program to attempt to recover\n"
                     "data from undamaged sections of corrupted files.\n\n");
      setExit(2);
      std::exit(exitValue);
    }
  }

  freeArgList(argList);
  argList = nullptr;
  return exitValue;
}
