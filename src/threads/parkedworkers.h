// ParkedWorker: a thread that outlives the pools it serves, waiting (polling briefly, then
// asleep) for one job at a time. Idle workers are owned by a process-wide reservoir; a pool
// owns the workers it borrowed (exclusively) until it gives them back.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace korvel {

// How long a thread polls before it sleeps: tasks of one computation, and the pools of
// consecutive calls, follow each other within microseconds, while waking a sleeping thread
// can take far longer (a virtual CPU that has been halted must first be scheduled again).
// Measured on the clock, since a `pause` lasts from a few cycles to over a hundred
// depending on the CPU, so a count of rounds would poll for very different times.
constexpr std::chrono::microseconds kSpinTime{500};
// Polling rounds between two readings of the clock (a reading costs about as much as a
// round).
constexpr int kRoundsPerClockReading = 64;

inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Polls `done` for about kSpinTime; true when it became true.
template <typename Done>
bool spinUntil(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + kSpinTime;
  for (;;) {
    for (int round = 0; round < kRoundsPerClockReading; ++round) {
      if (done()) return true;
      spinPause();
    }
    if (std::chrono::steady_clock::now() >= deadline) return done();
  }
}

class alignas(64) ParkedWorker {
 public:
  // What a worker runs: job(context, index). The job must not touch `context` after it has
  // told its owner that it is done, since the owner may then be gone.
  using Job = void (*)(void* context, int index);

  ParkedWorker();  // starts the thread
  ParkedWorker(const ParkedWorker&) = delete;
  ParkedWorker& operator=(const ParkedWorker&) = delete;
  ~ParkedWorker();  // stops and joins the thread

  // Hands the worker its next job and returns at once; its previous job must be done (or
  // withdrawn).
  void start(Job job, void* context, int index);

  // Takes back the job last started if the worker has not yet taken it up: true when it
  // never will run it, false when it has begun (or is about to begin) it.
  bool withdraw();

  // Tells the thread to end without waiting for it (the destructor joins it), so that many
  // workers can wind down together.
  void orderStop();

  // The process whose thread this is: after fork() a child holds copies of the parent's
  // workers whose threads do not exist there.
  long process() const { return process_; }

 private:
  void loop();

  // Written by the owner before it counts up orders_ (release); read by the worker after
  // it has claimed the order. A null job is the order to stop.
  Job job_ = nullptr;
  void* context_ = nullptr;
  int index_ = 0;
  std::atomic<std::uint64_t> orders_{0};  // jobs handed out
  // Orders taken up, by the worker or (withdrawn) by the owner: whoever moves it from
  // order - 1 to order first decides whether the job runs.
  std::atomic<std::uint64_t> claimed_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool asleep_ = false;  // under mutex_: the owner must notify to hand out a job
  bool stopOrdered_ = false;
  long process_;
  std::thread thread_;
};

// Deletes a worker of this process (stopping and joining its thread); a copy inherited by
// a forked child is left alone, since its thread, and whoever held its mutex or waited on
// its condition variable, exist only in the parent.
struct RetireWorker {
  void operator()(ParkedWorker* worker) const;
};
using WorkerHandle = std::unique_ptr<ParkedWorker, RetireWorker>;

// `count` workers for the caller's exclusive use: idle ones from the reservoir (the most
// recently parked first, likely still polling), then new threads for the rest.
std::vector<WorkerHandle> borrowWorkers(std::size_t count);

// Parks the workers in the reservoir again; beyond twice the available cores they are
// stopped instead. Their last jobs must be done.
void returnWorkers(std::vector<WorkerHandle> workers);

// Stops and joins every idle worker, before the code they run is unloaded. Later pools
// start new ones.
void stopIdleWorkers();

// The workers waiting in the reservoir of this process.
std::size_t idleWorkerCount();

}  // namespace korvel
