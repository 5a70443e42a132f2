// Worker threads for the engine and the streaming writer. A task runs plain C++ only: no call into R
// (R is single-threaded, and its errors and allocations are not safe off its main thread). What a
// task fails with is carried back and thrown again on the calling thread, which is R's.
#ifndef BRENVOLT_BASE_THREADS_H
#define BRENVOLT_BASE_THREADS_H

#include <cstddef>
#include <functional>

namespace bv {

// The most threads a call takes, whatever it asks.
const int most_threads = 1024;

// The cores this process may run on (its CPU affinity where the system tells it), at least 1.
int available_cores();

// Runs task(i) for every i in [0, count), on up to `threads` threads of which the calling thread is
// one; each i runs once, in no fixed order, and parallel_for returns when all have run. When tasks
// fail, the rest still run (they hold no lock and own what they make) and the failure of the lowest
// i is thrown again here, so that what a call reports does not depend on how its tasks were timed.
void parallel_for(std::size_t count, int threads, const std::function<void(std::size_t)>& task);

}  // namespace bv

#endif
