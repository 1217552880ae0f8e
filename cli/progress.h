/*
 * progress.h - the progress line of vorp2 on long work.
 *
 * Shown when standard error is a terminal and -v is given, or always with
 * --progress (never with -vv and more, whose per-block lines take the
 * terminal, and without --progress not while decompressed data go to a
 * terminal): one line, rewritten in place a few times a second, with the
 * bytes read, the percentage and the time left for a regular input file,
 * and the speed.  It is erased before anything else is printed, so what
 * remains on the terminal, and everything written elsewhere without
 * --progress, is exactly what the program prints without it.
 *
 * The stream loops call progressTick once per piece they move; while no
 * line is shown that is one test of a flag.  The clock is read at most once
 * per piece, and the line is redrawn at most every PROGRESS_PERIOD.
 */
#ifndef VORP2_PROGRESS_H
#define VORP2_PROGRESS_H

#include <cstdint>
#include <cstdio>

namespace vorp2 {

struct ProgressLine {
  bool active = false;     /* a line may be shown for the current input */
  bool shown = false;      /* a line is on standard error now */
  bool countsInput = true; /* the pieces counted are input bytes, not output */
  FILE *in = nullptr;      /* the input, when its position tells the bytes read */
  std::uint64_t size = 0;  /* of a regular input file, else 0 */
  std::uint64_t moved = 0; /* bytes counted by the loop */
  std::int64_t startNs = 0, nextNs = 0;
  int drawnLen = 0;        /* characters of the line now shown, after the prefix */
};

extern ProgressLine progressLine;

void progressDraw();

/* Starts the line for one input.  countsInput: the loop counts the bytes
 * read from in (compression); else it counts the bytes it writes, and the
 * bytes read are in's position where it has one. */
void progressStart(FILE *in, bool countsInput);

/* One piece of n bytes moved. */
inline void progressTick(std::uint64_t n) {
  if (!progressLine.active) return;
  progressLine.moved += n;
  progressDraw();
}

/* Erases the line, leaving standard error as if it had never been shown,
 * and stops it for this input; errno is kept.  The fatal reports call it
 * before they print. */
void progressEnd();

}  // namespace vorp2

#endif /* VORP2_PROGRESS_H */
