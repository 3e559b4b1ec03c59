#include "threads/threadpool.h"

#include <atomic>
#include <utility>

namespace korvel {

ThreadPool::ThreadPool(int threads) {
  const int extra = threads > 1 ? threads - 1 : 0;
  errors_.resize(static_cast<std::size_t>(extra) + 1);
  workers_.reserve(static_cast<std::size_t>(extra));
  try {
    for (int w = 1; w <= extra; ++w) workers_.emplace_back(&ThreadPool::workerLoop, this, w);
  } catch (...) {
    // Threads already started must be stopped and joined before the exception leaves.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
    throw;
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void ThreadPool::workerLoop(int worker) {
  std::size_t seen = 0;
  for (;;) {
    const std::function<void(int)>* task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
      task = task_;
    }
    std::exception_ptr error;
    try {
      (*task)(worker);
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      errors_[static_cast<std::size_t>(worker)] = std::move(error);
      if (--running_ == 0) done_.notify_one();
    }
  }
}

void ThreadPool::run(const std::function<void(int)>& task) {
  if (workers_.empty()) {
    task(0);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::exception_ptr& e : errors_) e = nullptr;
    task_ = &task;
    running_ = static_cast<int>(workers_.size());
    ++generation_;
  }
  wake_.notify_all();
  try {
    task(0);
  } catch (...) {
    errors_[0] = std::current_exception();
  }
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&] { return running_ == 0; });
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
  pool->run([&](int worker) {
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
