/*
 * operations.cpp - one operation on one input: names, checks, opening, the
 * stream loop, and the finishing steps.
 *
 * All three operations share one preamble: it names the input and output,
 * refuses what must not be touched (each refusal with its own message and
 * status 1, after which the driver goes on with the next name), and opens
 * the files.  Keeping the user's data safe decides the order of the rest:
 *   - The signals whose catchers clean up are blocked from just before an
 *     output file is created until it is marked for deletion, so a signal
 *     can never leave a stray partial output behind.
 *   - The input is deleted only after its output has been flushed, closed and
 *     given its times.  A failure before that point deletes the output
 *     (never the input), and only while the input still exists.
 */
#include "operations.h"

#include "failure.h"
#include "files.h"
#include "listing.h"
#include "settings.h"
#include "streams.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace vorp2 {

namespace {

/* The two streams of one operation; out is null when testing. */
struct Job {
  FILE *in = nullptr;
  FILE *out = nullptr;
};

const char *operationName(int op) {
  return op == OP_COMPRESS ? "compress" : op == OP_DECOMPRESS ? "uncompress" : "testf";
}

[[noreturn]] void badModes(int op, const char *what) {
  char text[64];
  std::snprintf(text, sizeof text, "%s: %s", operationName(op), what);
  panic(text);
}

/* message: a format with one %s, for the program name. */
void refuseTerminal(const char *message) {
  std::fprintf(stderr, message, prog.progName);
  std::fprintf(stderr, "%s: For help, type: `%s --help'.\n", prog.progName, prog.progName);
  setExit(1);
}

constexpr const char *NO_WRITE_TO_TERMINAL = "%s: I won't write compressed data to a terminal.\n";
constexpr const char *NO_READ_FROM_TERMINAL = "%s: I won't read compressed data from a terminal.\n";

/* Reports a refused input: format has %s for the program name, the input
 * name and the system's error text. */
bool refuseInput(const char *format) {
  std::fprintf(stderr, format, prog.progName, prog.inName, errnoText());
  setExit(1);
  return false;
}

/* Names the input and output; false when the output name cannot be guessed
 * (decompressing a name without a known suffix). */
bool setNames(int op, const char *name) {
  bool guessed = true;
  copyFileName(prog.inName, prog.srcMode == SRC_STDIN_TO_STDOUT ? "(stdin)" : name);
  if (op == OP_TEST) {
    copyFileName(prog.outName, "(none)");
  } else if (prog.srcMode != SRC_FILES_TO_FILES) {
    copyFileName(prog.outName, "(stdout)");
  } else if (op == OP_COMPRESS) {
    copyFileName(prog.outName, name);
    appendSuffix(prog.outName, ".vo2");
  } else {
    copyFileName(prog.outName, name);
    guessed = false;
    for (int i = 0; i < SUFFIX_PAIRS && !guessed; i++)
      guessed = mapSuffix(prog.outName, zSuffix[i], unzSuffix[i]);
    if (!guessed) appendSuffix(prog.outName, ".out");
  }
  return guessed;
}

/* The checks on an input named on the command line; false if refused. */
bool inputUsable(int op) {
  if (!fileExists(prog.inName))
    return refuseInput(op == OP_TEST ? "%s: Can't open input %s: %s.\n"
                                     : "%s: Can't open input file %s: %s.\n");
  if (op == OP_COMPRESS) {
    for (int i = 0; i < SUFFIX_PAIRS; i++) {
      if (hasSuffix(prog.inName, zSuffix[i])) {
        if (prog.noisy)
          std::fprintf(stderr, "%s: Input file %s already has %s suffix.\n", prog.progName,
                       prog.inName, zSuffix[i]);
        setExit(1);
        return false;
      }
    }
  }
  if (isDirectory(prog.inName)) {
    std::fprintf(stderr, "%s: Input file %s is a directory.\n", prog.progName, prog.inName);
    setExit(1);
    return false;
  }
  if (op != OP_TEST && prog.srcMode == SRC_FILES_TO_FILES && !prog.forceOverwrite &&
      notAStandardFile(prog.inName)) {
    if (prog.noisy)
      std::fprintf(stderr, "%s: Input file %s is not a normal file.\n", prog.progName,
                   prog.inName);
    setExit(1);
    return false;
  }
  return true;
}

/* The checks on an output name in files-to-files mode before the input is
 * opened; false if refused. */
bool outputUsable() {
  if (nameTaken(prog.outName) && !prog.forceOverwrite) {
    std::fprintf(stderr, "%s: Output file %s already exists.\n", prog.progName, prog.outName);
    setExit(1);
    return false;
  }
  if (!prog.forceOverwrite) {
    int n = countHardLinks(prog.inName);
    if (n > 0) {
      std::fprintf(stderr, "%s: Input file %s has %d other link%s.\n", prog.progName, prog.inName,
                   n, n > 1 ? "s" : "");
      setExit(1);
      return false;
    }
  }
  return true;
}

/* Once the input is open, under -f: removes what has the output name,
 * unless that is the input itself (reached through a link); false then. */
bool clearOutputName(FILE *input) {
  if (!nameTaken(prog.outName)) return true;
  if (isSameFile(prog.outName, input)) {
    std::fprintf(stderr, "%s: Output file %s is the input file %s.\n", prog.progName,
                 prog.outName, prog.inName);
    setExit(1);
    return false;
  }
  unlink(prog.outName);
  return true;
}

/* Creates the output file and marks it for deletion on failure, with the
 * interrupt signals held off in between, so that no moment exists in which
 * an interrupt could leave the new file behind. */
FILE *createOutputFile() {
  InterruptBlock noInterrupts;
  FILE *out = fopen_output_safely(prog.outName, "wb");
  if (out != nullptr) {
    prog.outputHandleJustInCase = out;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    prog.deleteOutputOnInterrupt = 1;
  }
  return out;
}

/* Refuses standard output when it is the input file, which would grow
 * while it is read until the disk is full. */
bool outputIsNotInput(Job &job) {
  if (job.out == nullptr || !writesToInput(job.in, job.out)) return true;
  std::fprintf(stderr, "%s: Input file %s is also standard output.\n", prog.progName,
               prog.inName);
  if (job.in != stdin) std::fclose(job.in);
  setExit(1);
  return false;
}

/* Opens the streams of one operation; false if refused.  In files-to-files
 * mode the input is opened and checked first, and only then is anything
 * at the output name removed, so that a failure leaves everything as it
 * was. */
bool openStreams(int op, Job &job) {
  switch (prog.srcMode) {
    case SRC_STDIN_TO_STDOUT:
      if (op == OP_COMPRESS ? isatty(fileno(stdout)) : isatty(fileno(stdin))) {
        refuseTerminal(op == OP_COMPRESS ? NO_WRITE_TO_TERMINAL : NO_READ_FROM_TERMINAL);
        return false;
      }
      job.in = stdin;
      job.out = op == OP_TEST ? nullptr : stdout;
      return outputIsNotInput(job);
    case SRC_FILES_TO_STDOUT:
      if (op == OP_COMPRESS && isatty(fileno(stdout))) {
        refuseTerminal(NO_WRITE_TO_TERMINAL);
        return false;
      }
      job.out = stdout;
      break;
    case SRC_FILES_TO_FILES: break;
    default: badModes(op, "bad srcMode");
  }

  bool toFiles = op != OP_TEST && prog.srcMode == SRC_FILES_TO_FILES;
  job.in = openInputFile(prog.inName, toFiles && !prog.forceOverwrite);
  if (job.in == nullptr)
    return refuseInput(op == OP_COMPRESS || toFiles ? "%s: Can't open input file %s: %s.\n"
                                                    : "%s: Can't open input file %s:%s.\n");
  if (!toFiles) return outputIsNotInput(job);
  if (!clearOutputName(job.in)) {
    std::fclose(job.in);
    return false;
  }
  saveInputFileMetaInfo(job.in);
  job.out = createOutputFile();
  if (job.out == nullptr) {
    std::fprintf(stderr, "%s: Can't create output file %s: %s.\n", prog.progName, prog.outName,
                 errnoText());
    std::fclose(job.in);
    setExit(1);
    return false;
  }
  return true;
}

/* The preamble of every operation: names, checks, streams, and the start of
 * the verbose line.  False when the input or output is refused. */
bool prepare(int op, const char *name, Job &job) {
  prog.deleteOutputOnInterrupt = 0;
  if (name == nullptr && prog.srcMode != SRC_STDIN_TO_STDOUT) badModes(op, "bad modes\n");
  bool guessed = setNames(op, name);
  if (prog.srcMode != SRC_STDIN_TO_STDOUT && !inputUsable(op)) return false;
  if (!guessed && prog.noisy)
    std::fprintf(stderr, "%s: Can't guess original name for %s -- using %s\n", prog.progName,
                 prog.inName, prog.outName);
  if (op != OP_TEST && prog.srcMode == SRC_FILES_TO_FILES && !outputUsable()) return false;
  if (!openStreams(op, job)) return false;

  if (prog.verbosity >= 1 && prog.opMode != OP_LIST) {
    std::fprintf(stderr, "  %s: ", prog.inName);
    for (int i = static_cast<int>(std::strlen(prog.inName)); i < prog.longestFileName; i++)
      std::fputc(' ', stderr);
    std::fflush(stderr);
  }
  prog.outputHandleJustInCase = job.out;
  prog.deleteOutputOnInterrupt = job.out != nullptr;
  return true;
}

/* After the stream loop of a compression or decompression.  A complete
 * output gets the input's times (and with --synchronous its folder entry
 * goes to disk, as its data did before it was closed), and then the input
 * goes (files to files, unless -k or mayDeleteInput is false, and never a
 * device, pipe or other node that is not a regular file); an output that is
 * no use (the input was not compressed data) goes instead. */
void settle(bool outputComplete, bool mayDeleteInput) {
  prog.outputHandleJustInCase = nullptr;
  if (prog.srcMode == SRC_FILES_TO_FILES) {
    if (outputComplete) {
      applySavedTimeInfoToOutputFile(prog.outName);
      if (prog.synchronous) syncFolderOf(prog.outName);
      prog.deleteOutputOnInterrupt = 0;
      if (mayDeleteInput && !prog.keepInputFiles && savedInputIsRegular() &&
          unlink(prog.inName) != 0)
        ioError();
    } else {
      prog.deleteOutputOnInterrupt = 0;
      if (unlink(prog.outName) != 0) ioError();
    }
  }
  prog.deleteOutputOnInterrupt = 0;
}

}  // namespace

void compress(const char *name) {
  Job job;
  if (!prepare(OP_COMPRESS, name, job)) return;
  compressStream(job.in, job.out);
  settle(true, true);
}

void uncompress(const char *name) {
  Job job;
  if (!prepare(OP_DECOMPRESS, name, job)) return;
  Decompressed result = uncompressStream(job.in, job.out);
  bool magicNumberOK = result != Decompressed::NotCompressed;
  if (!magicNumberOK) prog.unzFailsExist = true;
  settle(magicNumberOK, result == Decompressed::Complete);

  if (magicNumberOK) {
    if (prog.verbosity >= 1) std::fprintf(stderr, "done\n");
  } else {
    setExit(2);
    if (prog.verbosity >= 1)
      std::fprintf(stderr, "not a vorp2 file.\n");
    else
      std::fprintf(stderr, "%s: %s is not a vorp2 file.\n", prog.progName, prog.inName);
  }
}

void testf(const char *name) {
  Job job;
  if (!prepare(OP_TEST, name, job)) return;
  if (testStream(job.in)) {
    if (prog.verbosity >= 1) std::fprintf(stderr, "ok\n");
  } else {
    prog.testFailsExist = true;
  }
}

/* Reads like testf: the same checks and refusals, nothing written but the
 * list. */
void listf(const char *name) {
  Job job;
  if (!prepare(OP_TEST, name, job)) return;
  if (!listStream(job.in)) prog.testFailsExist = true;
}

}  // namespace vorp2
