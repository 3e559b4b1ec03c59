/*
 * Checks that a thread pool runs its tasks and shared-out index ranges completely, passes
 * exceptions on and reuses threads, and that team sizes and per-worker memory follow their rules.
 * In a pool the calling thread is worker 0 and the others are borrowed from a store of idle
 * threads that outlives the pool. Tasks mostly record what they saw in a slot per worker or in an
 * atomic, and the caller checks it once the run has returned. Since idle threads and the
 * environment are shared by the whole process, tests allow for threads left by others and restore
 * what they change.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "threads/cores.h"
#include "threads/threadpool.h"
#include "threads/workerpages.h"

using namespace korvel;

namespace {

constexpr int kTeamSizes[] = {1, 2, 8};

TEST(ThreadPool, EveryWorkerRunsEachTaskOnce) {
  for (int threads : kTeamSizes) {
    ThreadPool pool(threads);
    ASSERT_EQ(pool.size(), threads);
    for (int round = 0; round < 50; ++round) {
      // Each worker writes only its own element, so plain ints suffice, and the caller reads them
      // after run has returned.
      std::vector<int> calls(static_cast<size_t>(threads), 0);
      pool.run([&](int worker) { ++calls[static_cast<size_t>(worker)]; });
      for (int c : calls) EXPECT_EQ(c, 1) << threads << " threads, round " << round;
    }
  }
}

TEST(ThreadPool, PiecesCoverEveryIndexExactlyOnce) {
  // The empty range must give no piece, and a grain above the count, such as 5000 for 1001
  // indices, must still cover them all.
  const size_t counts[] = {0, 1, 7, 64, 1001};
  const size_t grains[] = {1, 3, 64, 5000};
  for (int threads : kTeamSizes) {
    ThreadPool pool(threads);
    for (size_t count : counts) {
      for (size_t grain : grains) {
        // Atomic because an index handed out twice could be hit by two threads at once, and that
        // is the very error to be counted.
        std::vector<std::atomic<int>> hits(count);
        std::atomic<int> badWorker{0};
        forEachPiece(&pool, count, grain, [&](size_t begin, size_t end, int worker) {
          if (worker < 0 || worker >= threads || end - begin > grain) ++badWorker;
          for (size_t i = begin; i < end; ++i) ++hits[i];
        });
        EXPECT_EQ(badWorker.load(), 0);
        for (size_t i = 0; i < count; ++i) ASSERT_EQ(hits[i].load(), 1) << count << "/" << grain;
      }
    }
  }
}

TEST(ThreadPool, NullPoolRunsPiecesInOrderOnTheCaller) {
  std::vector<size_t> begins;
  forEachPiece(nullptr, 10, 4, [&](size_t begin, size_t end, int worker) {
    EXPECT_EQ(worker, 0);
    // Ten indices in pieces of 4 give [0, 4), [4, 8) and the shorter [8, 10).
    EXPECT_EQ(end, begin + 4 < 10 ? begin + 4 : 10);
    begins.push_back(begin);
  });
  EXPECT_EQ(begins, (std::vector<size_t>{0, 4, 8}));
}

TEST(ThreadPool, ExceptionsReachTheCallerAndThePoolStaysUsable) {
  for (int threads : kTeamSizes) {
    ThreadPool pool(threads);
    // The lowest failing worker's exception is the one rethrown.
    try {
      pool.run([&](int worker) {
        // Only the last worker throws; in a team of 1 that is worker 0, the caller itself, so both
        // ways for an exception to arrive are covered.
        if (worker == threads - 1) throw std::runtime_error("worker " + std::to_string(worker));
      });
      // Reached only if run returns normally and so has lost the exception.
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "worker " + std::to_string(threads - 1));
    }
    EXPECT_THROW(forEachPiece(&pool, 1000, 1,
                              [](size_t begin, size_t, int) {
                                // With a grain of 1, exactly one piece begins at 500, so one piece
                                // out of 1000 fails.
                                if (begin == 500) throw std::out_of_range("piece");
                              }),
                 std::out_of_range);
    std::atomic<int> ran{0};
    // After two failed runs every worker must still answer, which shows that no exception or
    // unfinished task was left behind.
    pool.run([&](int) { ++ran; });
    EXPECT_EQ(ran.load(), threads);
  }
}

TEST(ThreadPool, AZeroOrNegativeSizeMeansTheCallerAlone) {
  ThreadPool none(0), negative(-3);
  EXPECT_EQ(none.size(), 1);
  EXPECT_EQ(negative.size(), 1);
  // A null pool counts as one worker, so per-worker storage can be sized without testing for null
  // first.
  EXPECT_EQ(workerCount(nullptr), 1);
  EXPECT_EQ(workerCount(&none), 1);
}

// The threads other than the caller that run a task on `pool`.
std::set<std::thread::id> workerThreads(ThreadPool& pool) {
  // Slot 0 belongs to the caller and is left out of the result. The set merges equal ids, so a
  // size below pool.size() - 1 means that one thread served as two workers.
  std::vector<std::thread::id> ids(static_cast<size_t>(pool.size()));
  pool.run([&](int worker) { ids[static_cast<size_t>(worker)] = std::this_thread::get_id(); });
  EXPECT_EQ(ids[0], std::this_thread::get_id());
  return std::set<std::thread::id>(ids.begin() + 1, ids.end());
}

TEST(ThreadPool, ANewPoolBorrowsTheThreadsOfOneDestroyedBefore) {
  std::set<std::thread::id> first;
  {
    ThreadPool pool(8);
    first = workerThreads(pool);
    ASSERT_EQ(first.size(), 7u);
  }
  // At least 7 and not exactly 7, because pools of earlier tests may have left more threads idle.
  EXPECT_GE(idleWorkerCount(), 7u);
  ThreadPool again(8);
  // The new pool must take the very threads just given back, even when others are idle too.
  EXPECT_EQ(workerThreads(again), first);
  ThreadPool smaller(3);  // while `again` holds those, other threads
  for (const std::thread::id& id : workerThreads(smaller)) EXPECT_EQ(first.count(id), 0u);
}

TEST(ThreadPool, PoolsAliveTogetherOrNestedHaveThreadsOfTheirOwn) {
  ThreadPool outer(4);
  const std::set<std::thread::id> outerThreads = workerThreads(outer);
  ThreadPool second(4);
  for (const std::thread::id& id : workerThreads(second)) EXPECT_EQ(outerThreads.count(id), 0u);
  // Every worker of the outer pool builds and uses a pool of its own at the same time.
  std::vector<long> sums(4, 0);
  std::atomic<int> shared{0};
  outer.run([&](int worker) {
    ThreadPool inner(3);
    for (const std::thread::id& id : workerThreads(inner)) {
      // Both tests are needed: worker 0 of the outer pool is the calling thread, which
      // outerThreads leaves out, so only the second catches its reuse. The counter is atomic
      // because four outer workers may add to it at once.
      if (outerThreads.count(id) != 0 || id == std::this_thread::get_id()) ++shared;
    }
    std::vector<long> parts(3, 0);
    // Each inner worker adds to its own part, and the parts are joined after the loop has
    // returned. Whatever the split, the sum of 0 to 999 is 499500.
    forEachPiece(&inner, 1000, 7, [&](size_t begin, size_t end, int w) {
      for (size_t i = begin; i < end; ++i) parts[static_cast<size_t>(w)] += static_cast<long>(i);
    });
    sums[static_cast<size_t>(worker)] = parts[0] + parts[1] + parts[2];
  });
  EXPECT_EQ(shared.load(), 0);
  for (long sum : sums) EXPECT_EQ(sum, 999 * 1000 / 2);
}

TEST(ThreadPool, ExcusedWorkersNeverRunALaterTaskOfTheirOld) {
  // Many short shared-out tasks, where workers are often excused, between tasks that every
  // worker must run exactly once: a withdrawn order that still ran would show up as an
  // extra call, or (with a sanitizer) as a use of a pool that is gone.
  for (int round = 0; round < 300; ++round) {
    ThreadPool pool(8);
    std::atomic<int> pieces{0};
    // Three pieces for eight workers leave at least five with nothing to do.
    forEachPiece(&pool, 3, 1, [&](size_t, size_t, int) { ++pieces; });
    ASSERT_EQ(pieces.load(), 3);
    std::vector<int> calls(8, 0);
    pool.run([&](int worker) { ++calls[static_cast<size_t>(worker)]; });
    for (int c : calls) ASSERT_EQ(c, 1) << "round " << round;
    std::atomic<int> arrived{0};
    pool.runSharing([&](int) { ++arrived; });
    // Unlike run, runSharing may excuse workers, so any count from 1 to 8 is right.
    EXPECT_GE(arrived.load(), 1);
    EXPECT_LE(arrived.load(), 8);
  }
}

}  // namespace

TEST(TeamSize, OneThreadPerShareOfEntriesAndNeverMoreThanTheCores) {
  const int cores = availableCores();
  // 4e5 entries at 1e5 per thread make four shares, fewer than the 64 threads asked for, so only
  // the cores can lower the result further.
  EXPECT_EQ(teamSize(64, 4e5, 1e5), std::min(4, cores));
  EXPECT_EQ(teamSize(64, 1e12, 1e5), cores);  // entries beyond an int
  // Half a share still needs one thread, the caller.
  EXPECT_EQ(teamSize(64, 5e4, 1e5), 1);
  EXPECT_EQ(teamSize(2, 1e9, 1e5), std::min(2, cores));
  EXPECT_EQ(teamSize(0, 1e9, 1e5), 1);
  EXPECT_EQ(teamSize(-5, 1e9, 1e5), 1);
  EXPECT_EQ(teamSize(64, 10, 0), cores);  // no share set: the threads asked for
}

TEST(TeamSize, TheEnvironmentCanReplaceTheShareOfEntries) {
  const char* name = "KORVEL_ENTRIES_PER_THREAD";
  const char* saved = std::getenv(name);
  // Copied at once, because the pointer from getenv may no longer be valid after setenv or
  // unsetenv.
  const std::string old = saved == nullptr ? "" : saved;
  unsetenv(name);
  EXPECT_EQ(entriesPerThread(), kEntriesPerThread);
  setenv(name, "0", 1);
  // Zero is a valid setting, the one that turns the limit by entries off, and must not be mistaken
  // for text that fails to parse.
  EXPECT_EQ(entriesPerThread(), 0);
  setenv(name, "2500", 1);
  EXPECT_EQ(entriesPerThread(), 2500);
  setenv(name, "many", 1);  // not a number: the default
  EXPECT_EQ(entriesPerThread(), kEntriesPerThread);
  EXPECT_EQ(teamFor(8, 1e5), nullptr);  // one thread's share: the caller alone
  // A variable that was not set is removed again, not set to an empty string, so later tests find
  // the environment as it was.
  if (saved == nullptr) {
    unsetenv(name);
  } else {
    setenv(name, old.c_str(), 1);
  }
}

TEST(WorkerPages, ArraysStartOnLinesOfTheirOwnPagesZeroed) {
  std::vector<korvel::WorkerPages> workers;
  for (int w = 0; w < 3; ++w) workers.emplace_back(std::initializer_list<std::size_t>{10, 100, 8});
  for (const korvel::WorkerPages& pages : workers) {
    const auto first = reinterpret_cast<std::uintptr_t>(pages.array<char>(0));
    EXPECT_EQ(first % 4096, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(pages.array<char>(1)), first + 64);
    // Each array begins on a 64-byte line: the first, of 10 bytes, takes up 64 and the second, of
    // 100, takes up 128, which puts the third at 192.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(pages.array<char>(2)), first + 192);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(pages.array<char>(1)[i], 0);
  }
  // Different workers never share a page.
  for (int a = 0; a < 3; ++a) {
    for (int b = a + 1; b < 3; ++b) {
      // Comparing the first arrays is enough: each starts on a page boundary, and the three arrays
      // end at byte 200, well within that page.
      EXPECT_NE(reinterpret_cast<std::uintptr_t>(workers[a].array<char>(0)) / 4096,
                reinterpret_cast<std::uintptr_t>(workers[b].array<char>(0)) / 4096);
    }
  }
}
