// Worker threads (see base_threads.h).
#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1  // sched_getaffinity and CPU_COUNT
#endif
#include "base_threads.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace bv {

// Work is shared out through one atomic counter: the calling thread and its helpers each claim the
// next index until count is reached, and the failure with the lowest index is kept under a mutex
// and rethrown after the joins.
int available_cores() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n >= 1) return n;
  }
#endif
  unsigned n = std::thread::hardware_concurrency();
  return n >= 1 ? static_cast<int>(std::min<unsigned>(n, most_threads)) : 1;
}

void parallel_for(std::size_t count, int threads, const std::function<void(std::size_t)>& task) {
  // With count 3 and threads 8 this gives 3 workers, two started and the caller; threads of 0 or
  // less count as 1.
  std::size_t workers = std::min<std::size_t>(count, static_cast<std::size_t>(std::max(1, std::min(threads, most_threads))));
  if (workers <= 1) {
    for (std::size_t i = 0; i < count; ++i) task(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::mutex guard;
  std::exception_ptr first;
  std::size_t first_index = count;
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) {
      try {
        task(i);
      } catch (...) {
        std::lock_guard<std::mutex> hold(guard);
        if (i < first_index) {
          first_index = i;
          first = std::current_exception();
        }
      }
    }
  };
  std::vector<std::thread> team;
  team.reserve(workers - 1);
  try {
    for (std::size_t k = 1; k < workers; ++k) team.emplace_back(work);
  } catch (...) {
    // no thread to be had: the ones started and this one do the work
  }
  work();
  // The threads hold references to next, guard and first, so they must end before this frame does.
  for (std::thread& t : team) t.join();
  if (first) std::rethrow_exception(first);
}

}  // namespace bv
