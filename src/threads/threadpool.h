// ThreadPool: a fixed team of threads that runs one task at a time on all of them, the
// calling thread taking part as worker 0. The pool borrows its other threads from the
// process's parked workers (starting new ones when too few are idle, e.g. while another pool
// holds them) and parks them again when it is destroyed, so a pool is cheap to make for a
// single task. Tasks never talk to R; they compute into memory their caller owns.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

#include "threads/parkedworkers.h"

namespace korvel {

class ThreadPool {
 public:
  // A team of `threads` workers (at least 1): threads - 1 borrowed threads and the caller.
  explicit ThreadPool(int threads);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool();

  int size() const { return static_cast<int>(workers_.size()) + 1; }

  // Runs task(worker) once for every worker 0 .. size() - 1 at the same time and returns
  // when all have finished. If tasks throw, the exception of the lowest worker is rethrown
  // here, after every worker has stopped.
  void run(const std::function<void(int)>& task) { runTeam(task, false); }

  // Like run(), for a task that shares out its work as workers arrive (forEachPiece): once
  // the caller's own task(0) has returned, workers that have not yet begun are excused, since
  // they would find nothing left to do. One whose thread the system has not scheduled (a
  // busy machine) then costs nothing instead of holding up the caller.
  void runSharing(const std::function<void(int)>& task) { runTeam(task, true); }

 private:
  void runTeam(const std::function<void(int)>& task, bool excuseLate);
  // Withdraws the current task from workers that have not taken it up, counting them done.
  void excuseLateWorkers();
  // What a borrowed worker runs for each task: its share, then its report.
  static void runShare(void* pool, int worker);

  std::vector<WorkerHandle> workers_;
  // The current task, set before the workers are started and cleared when all are done.
  const std::function<void(int)>* task_ = nullptr;
  std::atomic<int> running_{0};  // workers still busy with the current task
  // Set, under the mutex, by the last worker to finish; the caller takes the mutex after
  // seeing it, so that no worker still touches the pool when run() returns.
  std::atomic<bool> finished_{false};
  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<std::exception_ptr> errors_;  // one slot per worker, for the current task
};

// Splits [0, count) into pieces of `grain` consecutive indices and runs body(begin, end,
// worker) for each piece on the pool's workers, pieces handed out in increasing order as
// workers come free. Which worker runs a piece varies from run to run, so a body must write
// only what belongs to its own indices, or to per-worker scratch it clears per piece. A
// null pool runs every piece on the calling thread as worker 0.
void forEachPiece(ThreadPool* pool, std::size_t count, std::size_t grain,
                  const std::function<void(std::size_t, std::size_t, int)>& body);

// Workers a pool for this task may use: the pool's size, or 1 without a pool.
inline int workerCount(const ThreadPool* pool) { return pool == nullptr ? 1 : pool->size(); }

}  // namespace korvel
