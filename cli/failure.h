/*
 * failure.h - how vorp2 reports failures and ends: the exit status, the
 * fatal reports, the clean-up of a partial output, and the signal catchers.
 */
#ifndef VORP2_FAILURE_H
#define VORP2_FAILURE_H

#include <csignal>
#include <initializer_list>

namespace vorp2 {

/* Raises the exit status to v (it never falls). */
void setExit(int v);

/* Async-signal-safe writes of texts to standard error. */
void say(std::initializer_list<const char *> parts);

void showFileNames();
void cadvise();

[[noreturn]] void cleanUpAndFail(int ec);
[[noreturn]] void panic(const char *s);
[[noreturn]] void crcError();
[[noreturn]] void compressedStreamEOF();
[[noreturn]] void ioError();
[[noreturn]] void outOfMemory();
[[noreturn]] void configError();

/* Blocks the signals whose catchers clean up (interrupt, termination,
 * hang-up, quit, broken pipe, and the processor-time and file-size limits)
 * for its lifetime. */
class InterruptBlock {
 public:
  InterruptBlock();
  ~InterruptBlock();
  InterruptBlock(const InterruptBlock &) = delete;
  InterruptBlock &operator=(const InterruptBlock &) = delete;

 private:
  sigset_t saved_;
};

/* The crash catchers, for the whole run. */
void installCrashCatchers();
/* The catchers that remove a partial output, while files are written; a
 * signal the program was started with ignored (nohup, background jobs)
 * stays ignored. */
void installInterruptCatchers();

}  // namespace vorp2

#endif /* VORP2_FAILURE_H */
