#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "threads/parkedworkers.h"
#include "threads/threadpool.h"

#if defined(__linux__)
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace korvel;

namespace {

#if defined(__linux__)
// The threads of this process, as the system lists them.
int processThreads() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
  closedir(tasks);
  return count;
}

double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

long sumOnPool(int threads) {
  ThreadPool pool(threads);
  std::vector<long> parts(static_cast<size_t>(threads), 0);
  forEachPiece(&pool, 10000, 13, [&](size_t begin, size_t end, int worker) {
    for (size_t i = begin; i < end; ++i) parts[static_cast<size_t>(worker)] += static_cast<long>(i);
  });
  long sum = 0;
  for (long part : parts) sum += part;
  return sum;
}

constexpr long kSum = 9999L * 10000L / 2;

// Waits until every worker of `pool` has run a task. forEachPiece can return before a new
// thread has even started, and a thread that is starting may hold a lock of the memory
// allocator that AddressSanitizer puts in place of the system's: a child forked then could
// never allocate (the system's allocator, unlike that one, is safe across fork()).
void startEveryWorker(ThreadPool& pool) {
  std::atomic<int> ran{0};
  pool.run([&](int) { ++ran; });
  ASSERT_EQ(ran.load(), pool.size());
}

// ThreadSanitizer cannot start threads in a child forked from a process with threads.
#if defined(__SANITIZE_THREAD__)
#define SKIP_FORK_UNDER_TSAN() GTEST_SKIP() << "no threads after fork() under ThreadSanitizer"
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SKIP_FORK_UNDER_TSAN() GTEST_SKIP() << "no threads after fork() under ThreadSanitizer"
#endif
#endif
#ifndef SKIP_FORK_UNDER_TSAN
#define SKIP_FORK_UNDER_TSAN() (void)0
#endif

TEST(ParkedWorkers, StoppingTheIdleOnesEndsTheirThreadsAndLaterPoolsStartNewOnes) {
  { ThreadPool pool(6); }
  ASSERT_GE(idleWorkerCount(), 5u);
  const int before = processThreads();
  const int idle = static_cast<int>(idleWorkerCount());
  stopIdleWorkers();
  EXPECT_EQ(idleWorkerCount(), 0u);
  EXPECT_EQ(processThreads(), before - idle);
  EXPECT_EQ(sumOnPool(6), kSum);
  EXPECT_EQ(idleWorkerCount(), 5u);
}

TEST(ParkedWorkers, IdleWorkersSleepOnceTheirPollingIsOver) {
  EXPECT_EQ(sumOnPool(8), kSum);
  ASSERT_GE(idleWorkerCount(), 7u);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // well past the polling
  const double start = processCpuSeconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Seven polling threads would burn about 2 seconds of processor time here.
  EXPECT_LT(processCpuSeconds() - start, 0.05);
}

TEST(ParkedWorkers, AForkedChildStartsWorkersOfItsOwnAndCanExit) {
  // The parent's parked workers exist in the child only as copies: the child must neither
  // hand them work nor wait for them, when using pools or stopping the idle ones.
  SKIP_FORK_UNDER_TSAN();
  {
    ThreadPool started(4);
    startEveryWorker(started);
  }
  ASSERT_GE(idleWorkerCount(), 3u);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    alarm(30);  // a hang ends the child with SIGALRM instead of the test run
    bool ok = idleWorkerCount() == 0;
    ok = ok && sumOnPool(4) == kSum && idleWorkerCount() == 3;
    ok = ok && sumOnPool(4) == kSum;
    stopIdleWorkers();
    ok = ok && idleWorkerCount() == 0 && sumOnPool(2) == kSum;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent's workers are untouched.
  EXPECT_EQ(sumOnPool(4), kSum);
}

TEST(ParkedWorkers, APoolAliveAtAForkIsLeftAloneInTheChild) {
  SKIP_FORK_UNDER_TSAN();
  auto pool = std::make_unique<ThreadPool>(4);
  startEveryWorker(*pool);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    alarm(30);
    // The pool gives back workers that do not exist here: dropped, neither parked nor joined.
    pool.reset();
    const bool ok = idleWorkerCount() == 0 && sumOnPool(3) == kSum;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::atomic<int> ran{0};
  pool->run([&](int) { ++ran; });
  EXPECT_EQ(ran.load(), 4);
}
#endif

}  // namespace
