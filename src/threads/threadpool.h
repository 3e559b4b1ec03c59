// ThreadPool: a fixed team of threads that runs one task at a time on all of them, the
// calling thread taking part as worker 0. The pool owns its threads and joins them when it
// is destroyed. Tasks never talk to R; they compute into memory their caller owns.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace korvel {

class ThreadPool {
 public:
  // A team of `threads` workers (at least 1): threads - 1 new threads and the caller.
  explicit ThreadPool(int threads);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool();

  int size() const { return static_cast<int>(workers_.size()) + 1; }

  // Runs task(worker) once for every worker 0 .. size() - 1 at the same time and returns
  // when all have finished. If tasks throw, the exception of the lowest worker is rethrown
  // here, after every worker has stopped.
  void run(const std::function<void(int)>& task);

 private:
  void workerLoop(int worker);

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  // Set under the mutex. A worker or the caller that is spinning reads generation_ and
  // running_ without it; the release stores that publish them also publish task_ and the
  // workers' errors.
  const std::function<void(int)>* task_ = nullptr;
  std::atomic<std::size_t> generation_{0};  // tasks handed out; workers wait for a change
  std::atomic<int> running_{0};             // workers still busy with the current task
  // Set under the mutex too, but read by spinning workers without it: a worker polling for
  // its next task must also see the pool closing, or the destructor waits out its polling.
  std::atomic<bool> stopping_{false};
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
