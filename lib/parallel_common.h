/*
 * parallel_common.h - what the parallel writer (parallel_writer.cpp) and
 * the parallel reader (parallel_reader.cpp) share: the handle record both
 * extend, the worker count and how a worker thread is started.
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

#include <csignal>
#include <initializer_list>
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

/* Stop the workers and free a handle of either direction. */
void free_writer(voParallel *p);
void free_reader(voParallel *p);

}  // namespace vo_mt

#endif /* VO2_PARALLEL_COMMON_H */
