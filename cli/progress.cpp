/*
 * progress.cpp - drawing and erasing the progress line.
 *
 * The line is drawn with a carriage return and plain text, and cleared with
 * spaces, so that it needs nothing of the terminal but a column count and
 * reads the same in a file written with --progress.  At -v the line follows
 * the "  name: " prefix the operation has already printed, and erasing it
 * puts the cursor back right after that prefix; without -v the line carries
 * the prefix itself and erasing it leaves an empty line to write on.  A line
 * that would not fit the terminal's width is not shown at all, since a
 * wrapped line cannot be rewritten in place.
 */
#include "progress.h"

#include "settings.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorp2 {

ProgressLine progressLine;

namespace {

constexpr std::int64_t NS = 1000000000;
constexpr std::int64_t PROGRESS_DELAY = NS / 2;  /* nothing is shown for shorter work */
constexpr std::int64_t PROGRESS_PERIOD = NS / 4; /* between two drawings */
constexpr int TEXT_MAX = 64;                     /* the longest text after the prefix */

std::int64_t nowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * NS + ts.tv_nsec;
}

/* The "  name: " prefix and its alignment spaces, as the operation prints
 * it at -v; returns its length. */
int prefix(char *buf, int room) {
  int n = std::snprintf(buf, static_cast<size_t>(room), "  %s: ", prog.inName);
  for (int i = static_cast<int>(std::strlen(prog.inName)); i < prog.longestFileName && n < room - 1;
       i++)
    buf[n++] = ' ';
  buf[n] = '\0';
  return n;
}

/* Writes the prefix (unless -v printed it already) and text at the start of
 * the line, blanking what is left of a longer earlier text. */
void drawText(const char *text, int len) {
  char line[NAME_BUFFER_LEN + 2 * TEXT_MAX + 8];
  int n = 0;
  line[n++] = '\r';
  n += prefix(line + n, NAME_BUFFER_LEN + 8);
  std::memcpy(line + n, text, static_cast<size_t>(len));
  n += len;
  for (int i = len; i < progressLine.drawnLen; i++) line[n++] = ' ';
  progressLine.drawnLen = len;
  std::fwrite(line, 1, static_cast<size_t>(n), stderr);
}

void formatTime(char *buf, size_t room, std::int64_t s) {
  if (s >= 3600)
    std::snprintf(buf, room, "%d:%02d:%02d", static_cast<int>(s / 3600),
                  static_cast<int>(s / 60 % 60), static_cast<int>(s % 60));
  else
    std::snprintf(buf, room, "%d:%02d", static_cast<int>(s / 60), static_cast<int>(s % 60));
}

}  // namespace

void progressStart(FILE *in, bool countsInput) {
  ProgressLine &p = progressLine;
  p = ProgressLine();
  if (prog.verbosity >= 2) return;
  const bool terminal = isatty(STDERR_FILENO) != 0;
  if (!prog.forceProgress && !(terminal && prog.verbosity >= 1)) return;
  /* Plain data going to a terminal would be written over. */
  const bool dataToTerminal = prog.opMode == OP_DECOMPRESS &&
                              prog.srcMode != SRC_FILES_TO_FILES && isatty(STDOUT_FILENO) != 0;
  if (!prog.forceProgress && dataToTerminal) return;
  if (terminal) {
    struct winsize ws;
    char buf[NAME_BUFFER_LEN + 16];
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 &&
        prefix(buf, sizeof buf) + TEXT_MAX >= ws.ws_col)
      return;
  }
  struct stat st;
  if (fstat(fileno(in), &st) == 0 && S_ISREG(st.st_mode)) {
    p.size = static_cast<std::uint64_t>(st.st_size);
    p.in = in;
  }
  p.countsInput = countsInput;
  p.startNs = nowNs();
  p.nextNs = p.startNs + PROGRESS_DELAY;
  p.active = true;
}

void progressDraw() {
  ProgressLine &p = progressLine;
  const std::int64_t now = nowNs();
  if (now < p.nextNs) return;
  p.nextNs = now + PROGRESS_PERIOD;

  /* Bytes read: counted by the loop, or the input's position when the
   * library reads it; failing that, the bytes written. */
  std::uint64_t done = p.moved;
  const char *what = p.countsInput ? "in" : "decoded";
  if (!p.countsInput && p.in != nullptr) {
    off_t pos = ftello(p.in);
    if (pos >= 0) {
      done = static_cast<std::uint64_t>(pos);
      what = "in";
    }
  }
  const double seconds = static_cast<double>(now - p.startNs) / NS;
  const double rate = static_cast<double>(done) / seconds;
  char text[2 * TEXT_MAX];
  int len;
  if (p.size > 0 && done <= p.size && std::strcmp(what, "in") == 0) {
    char left[24] = "-:--";
    if (rate > 0)
      formatTime(left, sizeof left,
                 static_cast<std::int64_t>(static_cast<double>(p.size - done) / rate + 0.5));
    len = std::snprintf(text, sizeof text, "%3d%%  %.1f MB in  %.1f MB/s  %s left",
                        static_cast<int>(100.0 * static_cast<double>(done) /
                                         static_cast<double>(p.size)),
                        static_cast<double>(done) / 1e6, rate / 1e6, left);
  } else {
    len = std::snprintf(text, sizeof text, "%.1f MB %s  %.1f MB/s",
                        static_cast<double>(done) / 1e6, what, rate / 1e6);
  }
  if (len < 0) return;
  if (len > TEXT_MAX) len = TEXT_MAX;
  drawText(text, len);
  p.shown = true;
}

void progressEnd() {
  ProgressLine &p = progressLine;
  if (p.shown) {
    const int savedErrno = errno; /* a failure report about to follow may print it */
    drawText("", 0); /* the text blanked, the cursor at its end */
    if (prog.verbosity >= 1) {
      drawText("", 0); /* back to just after the prefix */
    } else {
      /* Without -v the prefix was the line's own: blank it too. */
      char line[NAME_BUFFER_LEN + 16];
      int n = prefix(line + 1, NAME_BUFFER_LEN + 8);
      line[0] = '\r';
      std::memset(line + 1, ' ', static_cast<size_t>(n));
      line[n + 1] = '\r';
      std::fwrite(line, 1, static_cast<size_t>(n + 2), stderr);
    }
    errno = savedErrno;
  }
  p.active = false;
  p.shown = false;
}

}  // namespace vorp2
