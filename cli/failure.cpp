/*
 * failure.cpp - the one way out of vorp2 on a fatal condition, and the
 * signal catchers.
 *
 * Every fatal report ends in cleanUpAndFail(): it deletes the partial output
 * while its input still exists (so the user's only copy is never at stake),
 * warns about files not reached and exits with the highest status set.
 *
 * Signal catchers run in a signal context: they write with write(2), delete
 * with unlink(2) and end with _exit(2), and never touch stdio or the
 * allocator.  The names they print are fixed buffers filled by the main flow
 * before the flag that lets a catcher use them is raised.  The same
 * async-signal-safe reporting helpers serve the main flow's clean-up, so both
 * paths print exactly the same texts.  The library's worker threads block the
 * asynchronous signals, so the catchers run on the main thread.
 */
#include "failure.h"

#include "progress.h"
#include "settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace vorp2 {

namespace {

constexpr const char *PANIC_CONTACT = "the libvo2 project's issue tracker.";

size_t boundedLen(const char *s) {
  size_t n = 0;
  while (n < static_cast<size_t>(NAME_BUFFER_LEN) * 64 && s[n] != '\0') n++;
  return n;
}

/* Writes straight to descriptor 2.  Standard error is unbuffered, so this
 * interleaves correctly with the main flow's fprintf(stderr, ...). */
void sayOne(const char *s) {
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

/* Decimal text of v in buf (at least 12 characters); returns buf. */
const char *decimal(char *buf, long v) {
  char tmp[24];
  int n = 0;
  bool neg = v < 0;
  unsigned long u = neg ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  do {
    tmp[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  int k = 0;
  if (neg) buf[k++] = '-';
  while (n > 0) buf[k++] = tmp[--n];
  buf[k] = '\0';
  return buf;
}

/* The common part of every fatal ending: removes the partial output while its
 * input still exists, and warns about files not reached.  A catcher passes
 * mayCloseOutput false: it must not call fclose, and the descriptor goes
 * with the process anyway. */
void cleanUpPartialOutput(bool mayCloseOutput) {
  if (prog.srcMode == SRC_FILES_TO_FILES && prog.opMode != OP_TEST &&
      prog.deleteOutputOnInterrupt) {
    struct stat statBuf;
    if (stat(prog.inName, &statBuf) == 0) {
      if (prog.noisy)
        say({prog.progName, ": Deleting output file ", prog.outName, ", if it exists.\n"});
      if (mayCloseOutput && prog.outputHandleJustInCase != nullptr) {
        std::fclose(prog.outputHandleJustInCase);
        prog.outputHandleJustInCase = nullptr;
      }
      if (unlink(prog.outName) != 0)
        say({prog.progName, ": WARNING: deletion of output file (apparently) failed.\n"});
    } else {
      say({prog.progName, ": WARNING: deletion of output file suppressed\n"});
      say({prog.progName, ":    since input file no longer exists.  Output file\n"});
      say({prog.progName, ":    `", prog.outName, "' may be incomplete.\n"});
      say({prog.progName, ":    I suggest doing an integrity test (vorp2 -tv) of it.\n"});
    }
  }

  if (prog.noisy && prog.numFileNames > 0 && prog.numFilesProcessed < prog.numFileNames) {
    char specified[24], pending[24];
    say({prog.progName, ": WARNING: some files have not been processed:\n", prog.progName,
         ":    ", decimal(specified, prog.numFileNames), " specified on command line, ",
         decimal(pending, prog.numFileNames - prog.numFilesProcessed), " not processed yet.\n\n"});
  }
}

/* The signals that end the program while it writes a file, each with a
 * catcher that removes the partial output first.  The interrupt,
 * termination and hang-up signals then end it with status 1; the others end
 * it through their default action (a core dump, or the status a pipeline
 * expects), as if they had not been caught. */
constexpr int EXIT_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int RERAISED_SIGNALS[] = {SIGQUIT, SIGPIPE, SIGXCPU, SIGXFSZ};

void addCleanUpSignals(sigset_t *set) {
  for (int sig : EXIT_SIGNALS) sigaddset(set, sig);
  for (int sig : RERAISED_SIGNALS) sigaddset(set, sig);
}

void mySignalCatcher(int) {
  say({"\n", prog.progName, ": Control-C or similar caught, quitting.\n"});
  cleanUpPartialOutput(false);
  _exit(prog.exitValue > 1 ? prog.exitValue : 1);
}

void reraisingCatcher(int sig) {
  say({"\n", prog.progName, ": Control-C or similar caught, quitting.\n"});
  cleanUpPartialOutput(false);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(prog.exitValue > 1 ? prog.exitValue : 1);
}

constexpr const char *CRASH_REPORT_PARAGRAPH =
    "   If you suspect a defect in vorp2, or are unsure about the hardware\n"
    "   and compiler causes named above, please report it through the\n"
    "   libvo2 project's issue tracker.  Section 4.3 of the user's manual\n"
    "   describes what a useful report contains.  Please read the manual\n"
    "   first; if it is not at hand, report the problem anyway.\n"
    "\n";

void mySIGSEGVorSIGBUScatcher(int) {
  if (prog.opMode == OP_COMPRESS)
    say({"\n", prog.progName,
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
    say({"\n", prog.progName,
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
  int ec = 3;
  if (prog.opMode != OP_COMPRESS) {
    cadvise();
    ec = 2;
  }
  cleanUpPartialOutput(false);
  _exit(prog.exitValue > ec ? prog.exitValue : ec);
}

/* With keepIgnored, a signal the program was started with ignored stays
 * ignored: the caller asked for the program not to be stopped by it. */
void installCatcher(int sig, void (*fn)(int), int flags, bool keepIgnored) {
  struct sigaction sa;
  if (keepIgnored && sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN) return;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = fn;
  sa.sa_flags = flags;
  /* One catcher at a time: none of them may interrupt another. */
  sigemptyset(&sa.sa_mask);
  addCleanUpSignals(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

}  // namespace

void setExit(int v) {
  if (v > prog.exitValue) prog.exitValue = v;
}

void say(std::initializer_list<const char *> parts) {
  for (const char *p : parts) sayOne(p);
}

void showFileNames() {
  if (prog.noisy) say({"\tInput file = ", prog.inName, ", output file = ", prog.outName, "\n"});
}

void cadvise() {
  if (prog.noisy)
    say({"\nIt is possible that the compressed file(s) have become corrupted.\n"
         "You can use the -tvv option to test integrity of such files.\n\n"
         "You can use the `vorp2recover' program to attempt to recover\n"
         "data from undamaged sections of corrupted files.\n\n"});
}

InterruptBlock::InterruptBlock() {
  sigset_t set;
  sigemptyset(&set);
  addCleanUpSignals(&set);
  sigprocmask(SIG_BLOCK, &set, &saved_);
}

InterruptBlock::~InterruptBlock() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }

[[noreturn]] void cleanUpAndFail(int ec) {
  InterruptBlock noInterrupts; /* a late Control-C must not run a second clean-up */
  cleanUpPartialOutput(true);
  setExit(ec);
  std::exit(prog.exitValue);
}

[[noreturn]] void panic(const char *s) {
  progressEnd();
  std::fprintf(stderr,
               "\n%s: PANIC -- internal consistency error:\n"
               "\t%s\n"
               "\tThis is a BUG.  Please report it to me at:\n"
               "\t%s\n",
               prog.progName, s, PANIC_CONTACT);
  showFileNames();
  cleanUpAndFail(3);
}

[[noreturn]] void crcError() {
  progressEnd();
  std::fprintf(stderr, "\n%s: Data integrity error when decompressing.\n", prog.progName);
  showFileNames();
  cadvise();
  cleanUpAndFail(2);
}

[[noreturn]] void compressedStreamEOF() {
  progressEnd();
  if (prog.noisy) {
    int savedErrno = errno;
    std::fprintf(stderr,
                 "\n%s: Compressed file ends unexpectedly;\n\t"
                 "perhaps it is corrupted?  *Possible* reason follows.\n",
                 prog.progName);
    errno = savedErrno;
    std::perror(prog.progName);
    showFileNames();
    cadvise();
  }
  cleanUpAndFail(2);
}

[[noreturn]] void ioError() {
  progressEnd();
  int savedErrno = errno;
  std::fprintf(stderr, "\n%s: I/O or other error, bailing out.  Possible reason follows.\n",
               prog.progName);
  errno = savedErrno;
  std::perror(prog.progName);
  showFileNames();
  cleanUpAndFail(1);
}

[[noreturn]] void outOfMemory() {
  progressEnd();
  std::fprintf(stderr, "\n%s: couldn't allocate enough memory\n", prog.progName);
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
  std::exit(prog.exitValue);
}

void installCrashCatchers() {
  installCatcher(SIGSEGV, mySIGSEGVorSIGBUScatcher, SA_RESETHAND, false);
  installCatcher(SIGBUS, mySIGSEGVorSIGBUScatcher, SA_RESETHAND, false);
}

void installInterruptCatchers() {
  for (int sig : EXIT_SIGNALS) installCatcher(sig, mySignalCatcher, 0, true);
  for (int sig : RERAISED_SIGNALS) installCatcher(sig, reraisingCatcher, 0, true);
}

}  // namespace vorp2
