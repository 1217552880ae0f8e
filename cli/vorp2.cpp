/*
 * vorp2.cpp - the vorp2 command-line compressor, also installed as unvorp2
 * (decompresses) and vocat (decompresses to standard output).
 *
 * The program in its units:
 *   settings.h    the program-wide settings and progress, one record
 *   cmdline.cpp   the words of $VORP2, $VORP and the command line, the flags,
 *                 help and licence
 *   operations.cpp  compress, uncompress, testf: per file, names, checks,
 *                 opening, finishing
 *   streams.cpp   the stream loops through the library and the close sequence
 *   listing.cpp   -l: the streams and blocks of compressed inputs
 *   progress.cpp  the progress line on long work
 *   files.cpp     names and suffixes, safe open, the input's metadata
 *   failure.cpp   exit status, fatal reports, clean-up, signal catchers
 *
 * main() gathers and applies the flags, then runs one operation for standard
 * input or once per file name.  The exit status only rises (setExit); fatal
 * failures end in cleanUpAndFail().
 */
#include "cmdline.h"
#include "failure.h"
#include "listing.h"
#include "operations.h"
#include "settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

/* The library's counts and the program's status codes are plain ints. */
static_assert(sizeof(int) == 4, "vorp2 needs a 32-bit int");

namespace vorp2 {

Settings prog;

namespace {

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

/* Runs op once for standard input or once per file name. */
void runAll(void (*op)(const char *)) {
  if (prog.srcMode == SRC_STDIN_TO_STDOUT)
    op(nullptr);
  else
    forEachFileName(op);
}

}  // namespace

}  // namespace vorp2

int main(int argc, char *argv[]) {
  using namespace vorp2;
  guardStandardDescriptors();
  installCrashCatchers();
  parseCommandLine(argc, argv);
  if (prog.srcMode == SRC_FILES_TO_FILES) installInterruptCatchers();

  if (prog.opMode == OP_COMPRESS) {
    runAll(compress);
  } else if (prog.opMode == OP_DECOMPRESS) {
    runAll(uncompress);
    if (prog.unzFailsExist) {
      setExit(2);
      std::exit(prog.exitValue);
    }
  } else {
    runAll(prog.opMode == OP_LIST ? listf : testf);
    if (prog.opMode == OP_LIST) listTotals();
    if (prog.testFailsExist) {
      if (prog.noisy)
        std::fprintf(stderr,
                     "\nYou can use the `vorp2recover' program to attempt to recover\n"
                     "data from undamaged sections of corrupted files.\n\n");
      setExit(2);
      std::exit(prog.exitValue);
    }
  }

  freeArgList();
  return prog.exitValue;
}
