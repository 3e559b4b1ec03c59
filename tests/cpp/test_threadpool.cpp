/*
 * Checks how work is shared among threads: the pool and its pieces, the choice of team size, and
 * the per-worker memory. The pool tests run on teams of 1, 2 and 8 and count calls or indices, so
 * that lost or repeated work shows up. Team sizes are compared with the cores of the machine at
 * hand, which keeps the expectations valid on small machines. One test changes an environment
 * variable of the process and puts it back at the end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <stdexcept>
#include <string>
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
      std::vector<int> calls(static_cast<size_t>(threads), 0);
      // Each worker increments only its own element, so no atomics are needed. Reading calls
      // afterwards relies on run returning only when all workers are done.
      pool.run([&](int worker) { ++calls[static_cast<size_t>(worker)]; });
      for (int c : calls) EXPECT_EQ(c, 1) << threads << " threads, round " << round;
    }
  }
}

TEST(ThreadPool, PiecesCoverEveryIndexExactlyOnce) {
  const size_t counts[] = {0, 1, 7, 64, 1001};
  // Together with the counts these cover no work at all, pieces that divide the range evenly or
  // leave a short last one, and a grain larger than the whole range.
  const size_t grains[] = {1, 3, 64, 5000};
  for (int threads : kTeamSizes) {
    ThreadPool pool(threads);
    for (size_t count : counts) {
      for (size_t grain : grains) {
        // Atomic because a wrong split could give one index to two workers at once; the count must
        // then come out as 2 and not be lost in a data race.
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
    // Ten indices in pieces of 4 are 0 to 4, 4 to 8 and a short last piece, 8 to 10.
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
        if (worker == threads - 1) throw std::runtime_error("worker " + std::to_string(worker));
      });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "worker " + std::to_string(threads - 1));
    }
    EXPECT_THROW(forEachPiece(&pool, 1000, 1,
                              [](size_t begin, size_t, int) {
                                // With a grain of 1 some piece begins exactly at 500, so the throw
                                // is certain to happen.
                                if (begin == 500) throw std::out_of_range("piece");
                              }),
                 std::out_of_range);
    // Run on the same pool after two failed rounds: neither a leftover exception nor a stuck
    // worker may affect this one.
    std::atomic<int> ran{0};
    pool.run([&](int) { ++ran; });
    EXPECT_EQ(ran.load(), threads);
  }
}

TEST(ThreadPool, AZeroOrNegativeSizeMeansTheCallerAlone) {
  ThreadPool none(0), negative(-3);
  EXPECT_EQ(none.size(), 1);
  EXPECT_EQ(negative.size(), 1);
  EXPECT_EQ(workerCount(nullptr), 1);
  EXPECT_EQ(workerCount(&none), 1);
}

}  // namespace

TEST(TeamSize, OneThreadPerShareOfEntriesAndNeverMoreThanTheCores) {
  const int cores = availableCores();
  // 4e5 entries at 1e5 per thread make four shares, so four of the 64 threads asked for are used,
  // or fewer on a smaller machine.
  EXPECT_EQ(teamSize(64, 4e5, 1e5), std::min(4, cores));
  EXPECT_EQ(teamSize(64, 1e12, 1e5), cores);  // entries beyond an int
  EXPECT_EQ(teamSize(64, 5e4, 1e5), 1);
  EXPECT_EQ(teamSize(2, 1e9, 1e5), std::min(2, cores));
  EXPECT_EQ(teamSize(0, 1e9, 1e5), 1);
  EXPECT_EQ(teamSize(-5, 1e9, 1e5), 1);
  EXPECT_EQ(teamSize(64, 10, 0), cores);  // no share set: the threads asked for
}

TEST(TeamSize, TheEnvironmentCanReplaceTheShareOfEntries) {
  const char* name = "KORVEL_ENTRIES_PER_THREAD";
  const char* saved = std::getenv(name);
  // The text is copied before the first change, since setenv and unsetenv may invalidate the
  // pointer that getenv returned.
  const std::string old = saved == nullptr ? "" : saved;
  unsetenv(name);
  EXPECT_EQ(entriesPerThread(), kEntriesPerThread);
  setenv(name, "0", 1);
  EXPECT_EQ(entriesPerThread(), 0);
  setenv(name, "2500", 1);
  EXPECT_EQ(entriesPerThread(), 2500);
  setenv(name, "many", 1);  // not a number: the default
  EXPECT_EQ(entriesPerThread(), kEntriesPerThread);
  EXPECT_EQ(teamFor(8, 1e5), nullptr);  // one thread's share: the caller alone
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
    // Sizes are in bytes and rounded up to 64-byte lines: 10 takes one line, so the second array
    // starts at 64; 100 takes two, so the third starts at 64 + 128 = 192.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(pages.array<char>(1)), first + 64);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(pages.array<char>(2)), first + 192);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(pages.array<char>(1)[i], 0);
  }
  // Different workers never share a page.
  for (int a = 0; a < 3; ++a) {
    for (int b = a + 1; b < 3; ++b) {
      EXPECT_NE(reinterpret_cast<std::uintptr_t>(workers[a].array<char>(0)) / 4096,
                reinterpret_cast<std::uintptr_t>(workers[b].array<char>(0)) / 4096);
    }
  }
}
