// How many processor cores this process may run on: the CPUs of its affinity mask where
// the system reports one (Linux; containers and taskset narrow it), otherwise the hardware
// thread count, and at least 1. teamFor makes the pool a computation asked to run on a
// number of threads uses; the caller owns it.
#pragma once

#include <memory>

#include "threads/threadpool.h"

namespace korvel {

int availableCores();

// A pool of `threads` threads, capped at the available cores (more would only wait for each
// other); null when that leaves one thread or fewer (0, negative, or R's NA as INT_MIN),
// which means the calling thread alone.
std::unique_ptr<ThreadPool> teamFor(int threads);

}  // namespace korvel
