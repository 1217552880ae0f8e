/*
 * parallel_common.h - what the parallel writer (parallel_writer.cpp) and
 * the parallel reader (parallel_reader.cpp) share: the handle record both
 * extend, the worker count, how a worker thread is started, and the
 * process's worker threads that handles hire.
 *
 * The parallel file interface gives write and read handles whose blocks are
 * encoded or decoded on worker threads, with exactly the bytes and outcomes
 * of the ordinary handles of the buffered file interface.
 *
 * Both directions keep the FILE on the caller's thread: it is read and
 * written only inside the caller's calls, so the FILE is never used behind
 * the caller's back and failures are reported by the calls as usual.  Worker
 * threads are started with every asynchronous signal blocked, so a program's
 * signal handlers keep running on its own threads.
 */
#ifndef VO2_PARALLEL_COMMON_H
#define VO2_PARALLEL_COMMON_H

#include "bits.h"
#include "parallel.h"
#include "volib_private.h"

#include <condition_variable>
#include <csignal>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <thread>

#include <pthread.h>

/* The start of both handle records: vo_mt_free tells them apart by it. */
struct voParallel {
  Bool writing;
};

namespace vo_mt {

/* Worker threads for nThreads (0: one per online processor). */
int thread_count(int nThreads);

/* Starts a thread with every asynchronous signal blocked (the faults that a
 * thread raises itself stay deliverable).  False when it cannot be made. */
template <typename Fn>
bool start_thread(std::thread &t, Fn fn) {
  sigset_t all, saved;
  sigfillset(&all);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&all, sig);
  pthread_sigmask(SIG_BLOCK, &all, &saved);
  bool ok = true;
  try {
    t = std::thread(fn);
  } catch (...) {
    ok = false;
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return ok;
}

/* The workers lent to one handle.  hire runs fn on a worker thread of the
 * process: one left idle by an earlier handle if there is one, else a new
 * one (started as by start_thread); false when neither can be had.
 * wait_all returns once every fn hired by the crew has returned, after
 * which the crew's handle may go.  A worker thread whose work is done waits
 * a moment for the next handle's work before it ends, so that a run of
 * short streams or files, one handle each, starts its threads once. */
struct Crew {
  std::mutex m;
  std::condition_variable cv;
  int running = 0;
};
bool hire(Crew &crew, std::function<void()> fn);
void wait_all(Crew &crew);

/* How many worker threads the process has started so far. */
unsigned long threads_started();

/* Stop the workers and free a handle of either direction. */
void free_writer(voParallel *p);
void free_reader(voParallel *p);

}  // namespace vo_mt

#endif /* VO2_PARALLEL_COMMON_H */
