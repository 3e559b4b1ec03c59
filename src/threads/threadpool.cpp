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
      stopping_.store(true, std::memory_order_release);
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
    throw;
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_.store(true, std::memory_order_release);
  }
  wake_.notify_all();
  for (std::thread& t : workers_) t.join();
}

namespace {

// How long a thread polls before it sleeps: tasks of one computation follow each other
// within microseconds, while waking a sleeping thread can take far longer (a virtual CPU
// that has been halted must first be scheduled again). About 0.1 to 0.5 ms of polling.
constexpr int kSpinRounds = 20000;

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Polls `done` for a while; true when it became true.
template <typename Done>
bool spinUntil(Done done) {
  for (int round = 0; round < kSpinRounds; ++round) {
    if (done()) return true;
    pause();
  }
  return done();
}

}  // namespace

void ThreadPool::workerLoop(int worker) {
  std::size_t seen = 0;
  for (;;) {
    spinUntil([&] {
      return generation_.load(std::memory_order_acquire) != seen ||
             stopping_.load(std::memory_order_acquire);
    });
    const std::function<void(int)>* task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stopping_.load() || generation_.load() != seen; });
      if (stopping_.load()) return;
      seen = generation_.load();
      task = task_;
    }
    std::exception_ptr error;
    try {
      (*task)(worker);
    } catch (...) {
      error = std::current_exception();
    }
    errors_[static_cast<std::size_t>(worker)] = std::move(error);
    if (running_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      // Taken so that the caller cannot miss the notification between its test and its wait.
      std::lock_guard<std::mutex> lock(mutex_);
      done_.notify_one();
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
    running_.store(static_cast<int>(workers_.size()), std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_release);
  }
  wake_.notify_all();
  try {
    task(0);
  } catch (...) {
    errors_[0] = std::current_exception();
  }
  if (!spinUntil([&] { return running_.load(std::memory_order_acquire) == 0; })) {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return running_.load(std::memory_order_acquire) == 0; });
  }
  std::lock_guard<std::mutex> lock(mutex_);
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
