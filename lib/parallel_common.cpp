/*
 * parallel_common.cpp - the parts of the parallel file interface that do
 * not depend on the direction (see parallel_common.h): the worker count and
 * the process's worker threads.
 *
 * Worker threads outlive the handles that hire them.  A thread whose work
 * returns waits up to LINGER for more, then ends; a handle that wants a
 * worker hands its work to a waiting thread, and starts a new one only when
 * none waits.  A program that reads many short streams with one handle
 * each, or compresses many files, so starts its threads once instead of
 * once per handle.  The pool record is never freed (a waiting thread may
 * still use it when the process ends), and a child made by fork, which has
 * none of the parent's threads, starts with a pool of its own.
 */
#include "parallel_common.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <new>

#include <unistd.h>

namespace {

constexpr int MAX_THREADS = 64;
constexpr std::chrono::milliseconds LINGER{1000};

/* Work for a thread, and the crew it is done for (a type of this unit, so
 * that the container of it stays inside the library). */
struct Work {
  std::function<void()> fn;
  vo_mt::Crew *crew;
};

struct Pool {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Work> work; /* waiting for a thread */
  size_t waiting = 0;    /* threads waiting for work, or about to */
};

std::atomic<unsigned long> threadsStarted{0};

Pool *&current_pool();

void before_fork() { current_pool()->m.lock(); }
void after_fork_in_parent() { current_pool()->m.unlock(); }
void after_fork_in_child() {
  Pool *&pool = current_pool();
  pool->m.unlock();
  Pool *fresh = new (std::nothrow) Pool();
  if (fresh != nullptr) pool = fresh; /* the parent's stays, unused */
}

Pool *&current_pool() {
  static Pool *pool = [] {
    Pool *p = new Pool();
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    return p;
  }();
  return pool;
}

/* A worker thread: does its first work, then whatever is handed to it while
 * it waits, until none comes within LINGER.  It counts as waiting before it
 * tells the crew that its work is done, so that a handle made right after
 * the crew's handle is freed finds it. */
void serve(Pool *pool, Work w) {
  for (;;) {
    w.fn();
    w.fn = nullptr;
    std::unique_lock<std::mutex> lk(pool->m);
    pool->waiting++;
    lk.unlock();
    {
      /* The crew's last use: its handle may go once the count drops. */
      std::lock_guard<std::mutex> crewLock(w.crew->m);
      w.crew->running--;
      w.crew->cv.notify_all();
    }
    lk.lock();
    pool->cv.wait_for(lk, LINGER, [pool] { return !pool->work.empty(); });
    pool->waiting--;
    if (pool->work.empty()) return;
    w = std::move(pool->work.front());
    pool->work.pop_front();
  }
}

}  // namespace

int vo_mt::thread_count(int nThreads) {
  long n = nThreads;
  if (n == 0) n = sysconf(_SC_NPROCESSORS_ONLN);
  if (n < 1) n = 1;
  if (n > MAX_THREADS) n = MAX_THREADS;
  return static_cast<int>(n);
}

bool vo_mt::hire(Crew &crew, std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lk(crew.m);
    crew.running++;
  }
  try {
    Work w{std::move(fn), &crew};
    Pool *pool = current_pool();
    {
      std::lock_guard<std::mutex> lk(pool->m);
      if (pool->waiting > pool->work.size()) {
        pool->work.push_back(std::move(w));
        pool->cv.notify_one();
        return true;
      }
    }
    std::thread t;
    if (start_thread(t, [pool, w] { serve(pool, w); })) {
      threadsStarted++;
      t.detach();
      return true;
    }
  } catch (...) {
  }
  std::lock_guard<std::mutex> lk(crew.m);
  crew.running--;
  return false;
}

void vo_mt::wait_all(Crew &crew) {
  std::unique_lock<std::mutex> lk(crew.m);
  while (crew.running > 0) crew.cv.wait(lk);
}

unsigned long vo_mt::threads_started() { return threadsStarted.load(); }

void vo_mt_free(voParallel *p) {
  if (p->writing)
    vo_mt::free_writer(p);
  else
    vo_mt::free_reader(p);
}
