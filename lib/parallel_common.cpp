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
 * once per handle.  When the process ends, the threads that wait are ended
 * and joined.  The pool record is never freed (a thread at work may still
 * use it when the process ends), and a child made by fork, which has none
 * of the parent's threads, starts with a pool of its own.
 */
#include "parallel_common.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <list>
#include <new>

#include <unistd.h>

namespace {

constexpr int MAX_THREADS = 64;
constexpr std::chrono::milliseconds LINGER{1000};

/* Work for a thread, and the crew it is done for (types of this unit, so
 * that the containers of them stay inside the library). */
struct Work {
  std::function<void()> fn;
  vo_mt::Crew *crew;
};

/* A worker thread; idle while it waits for work. */
struct Worker {
  std::thread t;
  bool idle = false;
};

struct Pool {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Work> work;     /* waiting for a thread */
  size_t waiting = 0;        /* threads waiting for work, or about to */
  std::list<Worker> workers; /* every thread that has not ended */
  bool exiting = false;      /* the process ends: no thread waits any more */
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

/* At the end of the process the idle threads end and are joined, so that
 * none is left running (and holding its memory) past exit; a thread at work
 * then ends on its own once its work returns. */
void end_idle_workers() {
  Pool *pool = current_pool();
  std::list<Worker> idle;
  {
    std::lock_guard<std::mutex> lk(pool->m);
    pool->exiting = true;
    for (auto it = pool->workers.begin(); it != pool->workers.end();) {
      auto next = std::next(it);
      if (it->idle) idle.splice(idle.end(), pool->workers, it);
      it = next;
    }
  }
  pool->cv.notify_all();
  for (Worker &w : idle) w.t.join();
}

Pool *&current_pool() {
  static Pool *pool = [] {
    Pool *p = new Pool();
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    std::atexit(end_idle_workers);
    return p;
  }();
  return pool;
}

/* A worker thread: does its first work, then whatever is handed to it while
 * it waits, until none comes within LINGER.  It counts as waiting before it
 * tells the crew that its work is done, so that a handle made right after
 * the crew's handle is freed finds it. */
void serve(Pool *pool, std::list<Worker>::iterator self, Work w) {
  for (;;) {
    w.fn();
    w.fn = nullptr;
    std::unique_lock<std::mutex> lk(pool->m);
    const bool stay = !pool->exiting;
    if (stay) {
      pool->waiting++;
      self->idle = true;
    }
    lk.unlock();
    {
      /* The crew's last use: its handle may go once the count drops. */
      std::lock_guard<std::mutex> crewLock(w.crew->m);
      w.crew->running--;
      w.crew->cv.notify_all();
    }
    lk.lock();
    if (stay) {
      pool->cv.wait_for(lk, LINGER, [pool] { return !pool->work.empty() || pool->exiting; });
      pool->waiting--;
      if (pool->exiting) return; /* joined by end_idle_workers */
      self->idle = false;
      if (!pool->work.empty()) {
        w = std::move(pool->work.front());
        pool->work.pop_front();
        continue;
      }
    }
    /* Ending on its own: no one joins it. */
    self->t.detach();
    pool->workers.erase(self);
    return;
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
    std::lock_guard<std::mutex> lk(pool->m);
    if (pool->waiting > pool->work.size()) {
      pool->work.push_back(std::move(w));
      pool->cv.notify_one();
      return true;
    }
    /* Made under the lock: the thread takes its entry only after that. */
    pool->workers.emplace_back();
    const auto self = std::prev(pool->workers.end());
    if (start_thread(self->t, [pool, self, w] { serve(pool, self, w); })) {
      threadsStarted++;
      return true;
    }
    pool->workers.erase(self);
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
