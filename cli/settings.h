/*
 * settings.h - the program-wide settings and progress of vorp2, in one
 * record.
 *
 * The flags fill the record before any file is touched; afterwards only the
 * progress fields change (exit status, files reached, the names of the
 * current input and output, the output being written).  The fields a signal
 * catcher reads while the main flow may be changing them are volatile
 * sig_atomic_t; the name buffers start zeroed and are never filled beyond
 * MAX_NAME_LEN + 5 characters, so their last byte is always a terminator at
 * whatever moment a catcher looks at them.
 */
#ifndef VORP2_SETTINGS_H
#define VORP2_SETTINGS_H

#include <csignal>
#include <cstdio>

namespace vorp2 {

constexpr int MAX_NAME_LEN = 1024;
constexpr int NAME_BUFFER_LEN = MAX_NAME_LEN + 10;
constexpr int IO_CHUNK = 5000;

constexpr int OP_COMPRESS = 1;
constexpr int OP_DECOMPRESS = 2;
constexpr int OP_TEST = 3;
constexpr int OP_LIST = 4; /* -l: reads like OP_TEST, lists instead of testing */

constexpr int SRC_STDIN_TO_STDOUT = 1;
constexpr int SRC_FILES_TO_STDOUT = 2;
constexpr int SRC_FILES_TO_FILES = 3;

struct Settings {
  /* From the flags; fixed once parsing is over. */
  int verbosity = 0;
  int blockSize100k = 9;
  int workFactor = 30;
  int numThreads = 1; /* --threads=N: 1 uses the ordinary handles, else the parallel ones */
  bool smallMode = false;
  bool keepInputFiles = false;
  bool forceOverwrite = false;
  bool noisy = true;
  bool forceProgress = false; /* --progress: also without -v and when standard error is no terminal */
  bool synchronous = false;   /* --synchronous: output and its folder on disk before the input goes */
  int numFileNames = 0;
  int longestFileName = 7;

  /* Progress. */
  bool testFailsExist = false;
  bool unzFailsExist = false;
  volatile std::sig_atomic_t opMode = OP_COMPRESS;
  volatile std::sig_atomic_t srcMode = SRC_STDIN_TO_STDOUT;
  volatile std::sig_atomic_t deleteOutputOnInterrupt = 0;
  volatile std::sig_atomic_t numFilesProcessed = 0;
  volatile std::sig_atomic_t exitValue = 0;

  char inName[NAME_BUFFER_LEN] = {};
  char outName[NAME_BUFFER_LEN] = {};
  char progNameReally[NAME_BUFFER_LEN] = {};
  const char *progName = "vorp2";
  FILE *outputHandleJustInCase = nullptr;
};

extern Settings prog;

}  // namespace vorp2

#endif /* VORP2_SETTINGS_H */
