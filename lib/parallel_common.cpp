/*
 * parallel_common.cpp - the parts of the parallel file interface that do
 * not depend on the direction (see parallel_common.h).
 */
#include "parallel_common.h"

#include <unistd.h>

namespace {

constexpr int MAX_THREADS = 64;

}  // namespace

int vo_mt::thread_count(int nThreads) {
  long n = nThreads;
  if (n == 0) n = sysconf(_SC_NPROCESSORS_ONLN);
  if (n < 1) n = 1;
  if (n > MAX_THREADS) n = MAX_THREADS;
  return static_cast<int>(n);
}

void vo_mt_free(voParallel *p) {
  if (p->writing)
    vo_mt::free_writer(p);
  else
    vo_mt::free_reader(p);
}
