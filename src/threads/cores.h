// How many processor cores this process may run on: the CPUs of its affinity mask where
// the system reports one (Linux; containers and taskset narrow it), otherwise the hardware
// thread count, and at least 1. teamFor makes the pool a computation asked to run on a
// number of threads uses, sized by the work it has to share out; the caller owns it.
#pragma once

#include <memory>

#include "threads/threadpool.h"

namespace korvel {

int availableCores();

// A pool of `threads` threads, capped at the available cores (more would only wait for each
// other); null when that leaves one thread or fewer (0, negative, or R's NA as INT_MIN),
// which means the calling thread alone.
std::unique_ptr<ThreadPool> teamFor(int threads);

// The response entries (rows x items of the matrix a computation reads) that every thread of
// a team should have. Below that, starting the threads, handing out pieces and waiting for
// the slowest costs more than the threads save: a 10,000 x 40 matrix gets 4 threads, while
// 100,000 x 100 keeps every core busy. The team size never changes a result.
constexpr double kEntriesPerThread = 100000;

// The threads a computation over `entries` response entries runs on: `threads`, capped at
// the available cores and at one thread per `entriesPerThread` entries (a value of 0 or
// below lifts that cap), and at least 1.
int teamSize(int threads, double entries, double entriesPerThread = kEntriesPerThread);

// teamFor(teamSize(threads, entries, entriesPerThread)). The environment variable
// KORVEL_ENTRIES_PER_THREAD, when set to a number, replaces kEntriesPerThread: 0 gives small
// data the whole team, so that tests reach the threaded paths with small data.
std::unique_ptr<ThreadPool> teamFor(int threads, double entries);

// kEntriesPerThread, or the number KORVEL_ENTRIES_PER_THREAD holds.
double entriesPerThread();

}  // namespace korvel
