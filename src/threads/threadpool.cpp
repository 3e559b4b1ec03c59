#include "threads/threadpool.h"

#include <atomic>
#include <utility>

namespace korvel {

ThreadPool::ThreadPool(int threads)
    : workers_(borrowWorkers(threads > 1 ? static_cast<std::size_t>(threads) - 1 : 0)),
      errors_(workers_.size() + 1) {}

ThreadPool::~ThreadPool() { returnWorkers(std::move(workers_)); }

void ThreadPool::runShare(void* context, int worker) {
  ThreadPool& pool = *static_cast<ThreadPool*>(context);
  std::exception_ptr error;
  try {
    (*pool.task_)(worker);
  } catch (...) {
    error = std::current_exception();
  }
  pool.errors_[static_cast<std::size_t>(worker)] = std::move(error);
  if (pool.running_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // Under the mutex: the caller cannot miss the notification between its test and its
    // wait, and cannot leave run() (and destroy the pool) before this has let go of it.
    std::lock_guard<std::mutex> lock(pool.mutex_);
    pool.finished_.store(true, std::memory_order_release);
    pool.done_.notify_one();
  }
}

void ThreadPool::excuseLateWorkers() {
  int excused = 0;
  for (WorkerHandle& worker : workers_) excused += worker->withdraw() ? 1 : 0;
  if (excused == 0) return;
  // The workers' own reports cannot reach zero first: the excused ones never report.
  if (running_.fetch_sub(excused, std::memory_order_acq_rel) == excused) {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_.store(true, std::memory_order_release);
  }
}

void ThreadPool::runTeam(const std::function<void(int)>& task, bool excuseLate) {
  if (workers_.empty()) {
    task(0);
    return;
  }
  for (std::exception_ptr& e : errors_) e = nullptr;
  task_ = &task;
  running_.store(static_cast<int>(workers_.size()), std::memory_order_relaxed);
  finished_.store(false, std::memory_order_relaxed);
  // Each start publishes the settings above to its worker.
  for (std::size_t w = 0; w < workers_.size(); ++w) {
    workers_[w]->start(&ThreadPool::runShare, this, static_cast<int>(w) + 1);
  }
  try {
    task(0);
  } catch (...) {
    errors_[0] = std::current_exception();
  }
  const auto finished = [&] { return finished_.load(std::memory_order_acquire); };
  if (excuseLate) excuseLateWorkers();
  spinUntil(finished);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, finished);
  }
  task_ = nullptr;
  for (std::exception_ptr& e : errors_) {
    if (e) std::rethrow_exception(std::exchange(e, nullptr));
  }
}

void forEachPiece(ThreadPool* pool, std::size_t count, std::size_t grain,
                  const std::function<void(std::size_t, std::size_t, int)>& body) {
  if (grain == 0) grain = 1;
  const std::size_t pieces = (count + grain - 1) / grain;
  auto piece = [&](std::size_t p, int worker) {
    const std::size_t begin = p * grain;
    body(begin, begin + grain < count ? begin + grain : count, worker);
  };
  if (pool == nullptr || pool->size() == 1 || pieces <= 1) {
    for (std::size_t p = 0; p < pieces; ++p) piece(p, 0);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  pool->runSharing([&](int worker) {
    for (;;) {
      // After a failure the other workers stop taking pieces, so the pool returns soon.
      if (failed.load(std::memory_order_relaxed)) return;
      const std::size_t p = next.fetch_add(1, std::memory_order_relaxed);
      if (p >= pieces) return;
      try {
        piece(p, worker);
      } catch (...) {
        failed.store(true, std::memory_order_relaxed);
        throw;
      }
    }
  });
}

}  // namespace korvel
