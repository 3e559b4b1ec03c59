#include "threads/parkedworkers.h"

#include <algorithm>
#include <utility>

#include "threads/cores.h"

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

namespace korvel {

namespace {

long currentProcess() {
#if defined(_WIN32)
  return static_cast<long>(_getpid());
#else
  return static_cast<long>(getpid());
#endif
}

// The idle workers of the process. Only threads that build or destroy pools lock it, never
// a worker waiting for a job, so a fork() from R's thread between calls finds it unlocked.
struct Reservoir {
  std::mutex mutex;
  long process = currentProcess();
  std::vector<WorkerHandle> idle;
  const std::size_t capacity = 2 * static_cast<std::size_t>(availableCores());
};

// Never destroyed: a pool may still give workers back while static objects are torn down
// at exit, and parked threads simply end with the process. stopIdleWorkers() empties it
// before the package's code is unloaded.
Reservoir& reservoir() {
  static Reservoir* const shared = new Reservoir;
  return *shared;
}

// In a child made by fork() the idle workers are copies whose threads stayed behind in the
// parent: forget them (RetireWorker leaves them alone) and start afresh. Call under the
// reservoir's mutex.
void adoptProcess(Reservoir& r) {
  const long process = currentProcess();
  if (r.process == process) return;
  r.idle.clear();
  r.process = process;
}

}  // namespace

ParkedWorker::ParkedWorker() : process_(currentProcess()), thread_(&ParkedWorker::loop, this) {}

ParkedWorker::~ParkedWorker() {
  orderStop();
  thread_.join();
}

void ParkedWorker::orderStop() {
  if (stopOrdered_) return;
  stopOrdered_ = true;
  start(nullptr, nullptr, 0);
}

void ParkedWorker::start(Job job, void* context, int index) {
  job_ = job;
  context_ = context;
  index_ = index;
  orders_.fetch_add(1, std::memory_order_release);
  // Either the worker, going to sleep under the mutex, sees the new order, or this sees it
  // asleep and wakes it.
  bool asleep;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    asleep = asleep_;
  }
  if (asleep) wake_.notify_one();
}

bool ParkedWorker::withdraw() {
  std::uint64_t order = orders_.load(std::memory_order_relaxed);
  std::uint64_t unclaimed = order - 1;
  return claimed_.compare_exchange_strong(unclaimed, order, std::memory_order_acq_rel);
}

void ParkedWorker::loop() {
  std::uint64_t seen = 0;
  const auto ordered = [&] { return orders_.load(std::memory_order_acquire) != seen; };
  for (;;) {
    if (!spinUntil(ordered)) {
      std::unique_lock<std::mutex> lock(mutex_);
      asleep_ = true;
      wake_.wait(lock, ordered);
      asleep_ = false;
    }
    seen = orders_.load(std::memory_order_acquire);
    // Only the newest order can still be open; one withdrawn meanwhile is skipped.
    std::uint64_t unclaimed = seen - 1;
    if (!claimed_.compare_exchange_strong(unclaimed, seen, std::memory_order_acq_rel)) continue;
    if (job_ == nullptr) return;
    job_(context_, index_);
  }
}

void RetireWorker::operator()(ParkedWorker* worker) const {
  // A forked child's copy is leaked on purpose: destroying it would wait for a thread, or
  // on a condition variable's waiters, that are not in this process.
  if (worker->process() == currentProcess()) delete worker;
}

std::vector<WorkerHandle> borrowWorkers(std::size_t count) {
  std::vector<WorkerHandle> workers;
  workers.reserve(count);
  if (count == 0) return workers;
  {
    Reservoir& r = reservoir();
    std::lock_guard<std::mutex> lock(r.mutex);
    adoptProcess(r);
    while (workers.size() < count && !r.idle.empty()) {
      workers.push_back(std::move(r.idle.back()));
      r.idle.pop_back();
    }
  }
  // Should a thread fail to start, the handles taken so far stop their workers.
  while (workers.size() < count) workers.emplace_back(new ParkedWorker);
  return workers;
}

void returnWorkers(std::vector<WorkerHandle> workers) {
  Reservoir& r = reservoir();
  std::vector<WorkerHandle> surplus;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    adoptProcess(r);
    for (WorkerHandle& worker : workers) {
      if (worker->process() != r.process) continue;  // a parent's copy: left to `workers`
      if (r.idle.size() < r.capacity) {
        r.idle.push_back(std::move(worker));
      } else {
        surplus.push_back(std::move(worker));
      }
    }
  }
  // `surplus` and what is left of `workers` are stopped here, outside the lock.
}

void stopIdleWorkers() {
  Reservoir& r = reservoir();
  std::vector<WorkerHandle> idle;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    adoptProcess(r);
    idle.swap(r.idle);
  }
  // Every worker is told to stop before the first is joined, so that they wind down
  // together rather than one after another.
  for (WorkerHandle& worker : idle) worker->orderStop();
  idle.clear();
}

std::size_t idleWorkerCount() {
  Reservoir& r = reservoir();
  std::lock_guard<std::mutex> lock(r.mutex);
  adoptProcess(r);
  return r.idle.size();
}

}  // namespace korvel
