/*
 * cmdline.cpp - the words and flags of vorp2.
 *
 * Every word of $VORP2, $VORP and the command line becomes one cell of the
 * argument list, in that order.  Each of the three sources is read on its
 * own: a "--" ends the flags among the words of its source only, so that a
 * setting in the environment cannot turn the command line's flags into
 * file names.  All short flags are applied before any long flag.
 */
#include "cmdline.h"

#include "failure.h"
#include "files.h"
#include "settings.h"
#include "volib.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vorp2 {

namespace {

/* What a word is, settled when it joins the list. */
enum class Word { Flag, FileName, EndOfFlags };

/* The argument list: every environment and command-line word, in order,
 * with its last cell at hand so that appending does not walk the list. */
struct Cell {
  char *name;
  Cell *link;
  Word kind;
};
Cell *argList;
Cell **argListEnd = &argList;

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

void usage(const char *fullProgName) {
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
      "   short flags, so `-v -4' means the same as -v4 or -4v, &c.\n\n"
      "   -l --list           list the streams and blocks of compressed files\n"
      "   --threads=N         work on N threads (0: one per processor)\n"
      "   --progress          show progress on standard error, also without -v\n"
      "   --synchronous       put each output on disk before deleting its input\n\n",
      VO2_volibVersion(), fullProgName);
}

[[noreturn]] void badFlag(const char *word) {
  std::fprintf(stderr, "%s: Bad flag `%s'\n", prog.progName, word);
  usage(prog.progName);
  std::exit(1);
}

[[noreturn]] void help() {
  usage(prog.progName);
  std::exit(0);
}

void redundant(const char *flag) {
  std::fprintf(stderr, "%s: %s is redundant in versions 0.9.5 and above\n", prog.progName, flag);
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
  c->kind = Word::FileName;
  return c;
}

/* The words of one source (an environment variable or the command line):
 * until its first "--", a word that begins with "-" is a flag. */
class Source {
 public:
  /* Appends a copy of the first len characters of name to the list;
   * returns the copy. */
  const char *add(const char *name, size_t len) {
    Cell *fresh = mkCell();
    fresh->name = static_cast<char *>(myMalloc(len + 5));
    std::memcpy(fresh->name, name, len);
    fresh->name[len] = '\0';
    if (flags_ && std::strcmp(fresh->name, "--") == 0) {
      fresh->kind = Word::EndOfFlags;
      flags_ = false;
    } else if (flags_ && fresh->name[0] == '-') {
      fresh->kind = Word::Flag;
    }
    *argListEnd = fresh;
    argListEnd = &fresh->link;
    return fresh->name;
  }

 private:
  bool flags_ = true;
};

bool isEnvSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/* A word longer than a name may be is refused, as a long name on the
 * command line is: cut, it could name another file. */
void addFlagsFromEnvVar(const char *varName) {
  const char *p = std::getenv(varName);
  if (p == nullptr) return;
  Source words;
  for (;;) {
    while (isEnvSpace(*p)) p++;
    if (*p == '\0') break;
    size_t k = 0;
    while (p[k] != '\0' && !isEnvSpace(p[k])) k++;
    const char *word = words.add(p, k);
    if (k > static_cast<size_t>(MAX_NAME_LEN)) nameTooLong(word);
    p += k;
  }
}

void applyShortFlags(const char *word) {
  for (int j = 1; word[j] != '\0'; j++) {
    switch (word[j]) {
      case 'c': prog.srcMode = SRC_FILES_TO_STDOUT; break;
      case 'd': prog.opMode = OP_DECOMPRESS; break;
      case 'z': prog.opMode = OP_COMPRESS; break;
      case 'f': prog.forceOverwrite = true; break;
      case 't': prog.opMode = OP_TEST; break;
      case 'l': prog.opMode = OP_LIST; break;
      case 'k': prog.keepInputFiles = true; break;
      case 's': prog.smallMode = true; break;
      case 'q': prog.noisy = false; break;
      case '1': case '2': case '3': case '4': case '5':
      case '6': case '7': case '8': case '9':
        prog.blockSize100k = word[j] - '0';
        break;
      case 'V':
      case 'L': license(); break;
      case 'v': prog.verbosity++; break;
      case 'h': help();
      default: badFlag(word);
    }
  }
}

/* --threads=N: N decimal digits, 0 (all processors) to MAX_THREADS_FLAG. */
bool applyThreadsFlag(const char *word) {
  constexpr const char *threadsFlag = "--threads=";
  constexpr int MAX_THREADS_FLAG = 1024;
  if (std::strncmp(word, threadsFlag, std::strlen(threadsFlag)) != 0) return false;
  const char *digits = word + std::strlen(threadsFlag);
  int n = 0;
  bool good = digits[0] != '\0';
  for (const char *d = digits; good && *d != '\0'; d++) {
    good = *d >= '0' && *d <= '9' && n <= MAX_THREADS_FLAG;
    if (good) n = n * 10 + (*d - '0');
  }
  if (!good || n > MAX_THREADS_FLAG) return false;
  prog.numThreads = n;
  return true;
}

void applyLongFlag(const char *word) {
  struct LongFlag {
    const char *word;
    void (*apply)(const char *);
  };
  static const LongFlag table[] = {
      {"--stdout", [](const char *) { prog.srcMode = SRC_FILES_TO_STDOUT; }},
      {"--decompress", [](const char *) { prog.opMode = OP_DECOMPRESS; }},
      {"--compress", [](const char *) { prog.opMode = OP_COMPRESS; }},
      {"--force", [](const char *) { prog.forceOverwrite = true; }},
      {"--test", [](const char *) { prog.opMode = OP_TEST; }},
      {"--list", [](const char *) { prog.opMode = OP_LIST; }},
      {"--progress", [](const char *) { prog.forceProgress = true; }},
      {"--synchronous", [](const char *) { prog.synchronous = true; }},
      {"--keep", [](const char *) { prog.keepInputFiles = true; }},
      {"--small", [](const char *) { prog.smallMode = true; }},
      {"--quiet", [](const char *) { prog.noisy = false; }},
      {"--version", [](const char *) { license(); }},
      {"--license", [](const char *) { license(); }},
      {"--exponential", [](const char *) { prog.workFactor = 1; }},
      {"--repetitive-best", [](const char *w) { redundant(w); }},
      {"--repetitive-fast", [](const char *w) { redundant(w); }},
      {"--fast", [](const char *) { prog.blockSize100k = 1; }},
      {"--best", [](const char *) { prog.blockSize100k = 9; }},
      {"--verbose", [](const char *) { prog.verbosity++; }},
      {"--help", [](const char *) { help(); }},
  };
  for (const LongFlag &f : table) {
    if (std::strcmp(word, f.word) == 0) {
      f.apply(word);
      return;
    }
  }
  if (!applyThreadsFlag(word)) badFlag(word);
}

/* The program name is the part of the invocation path after its last "/";
 * only that is kept (cut to MAX_NAME_LEN), so a long path does not matter. */
void setProgName(int argc, char *argv[]) {
  /* A program started with an empty argument vector still has a name. */
  const char *path = (argc > 0 && argv[0] != nullptr) ? argv[0] : "vorp2";
  const char *base = std::strrchr(path, '/');
  base = base == nullptr ? path : base + 1;
  std::strncpy(prog.progNameReally, base, MAX_NAME_LEN);
  prog.progNameReally[MAX_NAME_LEN] = '\0';
  prog.progName = prog.progNameReally;
}

/* Calls f with every file name of the list, in order. */
template <typename F>
void visitFileNames(F f) {
  for (Cell *aa = argList; aa != nullptr; aa = aa->link)
    if (aa->kind == Word::FileName) f(aa->name);
}

void countFileNames() {
  prog.longestFileName = 7;
  prog.numFileNames = 0;
  visitFileNames([](const char *name) {
    prog.numFileNames++;
    size_t len = std::strlen(name);
    if (len > static_cast<size_t>(prog.longestFileName))
      prog.longestFileName = len > 0x7fffffff ? 0x7fffffff : static_cast<int>(len);
  });
}

/* The default operation, from the counts and the invocation name. */
void chooseDefaultModes() {
  const char *name = prog.progName;
  prog.srcMode = prog.numFileNames == 0 ? SRC_STDIN_TO_STDOUT : SRC_FILES_TO_FILES;
  prog.opMode = OP_COMPRESS;
  if (std::strstr(name, "unvorp") != nullptr || std::strstr(name, "UNVORP") != nullptr)
    prog.opMode = OP_DECOMPRESS;
  if (std::strstr(name, "o2cat") != nullptr || std::strstr(name, "O2CAT") != nullptr ||
      std::strstr(name, "ocat") != nullptr || std::strstr(name, "OCAT") != nullptr) {
    prog.opMode = OP_DECOMPRESS;
    prog.srcMode = prog.numFileNames == 0 ? SRC_STDIN_TO_STDOUT : SRC_FILES_TO_STDOUT;
  }
}

}  // namespace

void parseCommandLine(int argc, char *argv[]) {
  copyFileName(prog.inName, "(none)");
  copyFileName(prog.outName, "(none)");
  setProgName(argc, argv);

  addFlagsFromEnvVar("VORP2");
  addFlagsFromEnvVar("VORP");
  Source commandLine;
  for (int i = 1; i < argc; i++) commandLine.add(argv[i], std::strlen(argv[i]));

  countFileNames();
  chooseDefaultModes();

  for (Cell *aa = argList; aa != nullptr; aa = aa->link)
    if (aa->kind == Word::Flag && aa->name[1] != '-') applyShortFlags(aa->name);
  for (Cell *aa = argList; aa != nullptr; aa = aa->link)
    if (aa->kind == Word::Flag && aa->name[1] == '-') applyLongFlag(aa->name);

  if (prog.verbosity > 4) prog.verbosity = 4;
  if (prog.opMode == OP_COMPRESS && prog.smallMode && prog.blockSize100k > 2)
    prog.blockSize100k = 2;

  if (prog.opMode == OP_TEST && prog.srcMode == SRC_FILES_TO_STDOUT) {
    std::fprintf(stderr, "%s: -c and -t cannot be used together.\n", prog.progName);
    std::exit(1);
  }
  if (prog.srcMode == SRC_FILES_TO_STDOUT && prog.numFileNames == 0)
    prog.srcMode = SRC_STDIN_TO_STDOUT;
  /* Listing writes nothing but the list, wherever -c or the name point. */
  if (prog.opMode == OP_LIST)
    prog.srcMode = prog.numFileNames == 0 ? SRC_STDIN_TO_STDOUT : SRC_FILES_TO_FILES;
}

void forEachFileName(void (*op)(const char *)) {
  visitFileNames([op](const char *name) {
    prog.numFilesProcessed = prog.numFilesProcessed + 1;
    op(name);
  });
}

void freeArgList() {
  while (argList != nullptr) {
    Cell *next = argList->link;
    std::free(argList->name);
    std::free(argList);
    argList = next;
  }
  argListEnd = &argList;
}

}  // namespace vorp2
