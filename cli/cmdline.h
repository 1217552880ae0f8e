/*
 * cmdline.h - the command line of vorp2: the words of $VORP2, $VORP and the
 * arguments in one list, the flags, the help and licence texts.
 */
#ifndef VORP2_CMDLINE_H
#define VORP2_CMDLINE_H

namespace vorp2 {

/* Sets the program name, gathers the words, counts the file names, chooses
 * the default operation from the invocation name, applies the flags and
 * checks that they fit together.  Ends the program for help, a bad flag or
 * a conflict. */
void parseCommandLine(int argc, char *argv[]);

/* Runs op on every file name: words after the first "--", and words before
 * it that do not begin with "-". */
void forEachFileName(void (*op)(const char *));

void freeArgList();

}  // namespace vorp2

#endif /* VORP2_CMDLINE_H */
