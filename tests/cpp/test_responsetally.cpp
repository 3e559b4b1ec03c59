// The tallying passes of S-X2 and LD X2: one read of a response matrix gives the data
// checks' counts (against a direct count here) and the statistic's table, the same bits as
// the statistic's own pass over the rows on any team, for a matrix of doubles and one of
// integers, with missing entries, values that are not responses and rows without an answer.
// The leave-one-out parts give every item once, with the values of the whole recursion.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "data/responsematrix.h"
#include "fit/itemcurves.h"
#include "fit/itemfit.h"
#include "fit/leaveoneout.h"
#include "fit/localdependence.h"
#include "fit/paircounts.h"
#include "fit/responsetally.h"
#include "threads/threadpool.h"

namespace {

constexpr int kTeamSizes[] = {1, 2, 3, 8};
constexpr int kItems = 13;
// Not a whole number of 64-row words nor of 1024-row pieces, and several of both.
constexpr std::size_t kRows = 3111;

bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Column-major 0/1 responses; with `flaws`, NaN entries, whole rows without an answer and
// entries 2 and 0.5 that the checks must find.
std::vector<double> responses(bool flaws, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<double> x(kRows * kItems);
  for (std::size_t r = 0; r < kRows; ++r) {
    const double theta = normal(gen);
    for (int i = 0; i < kItems; ++i) {
      const double p = 1 / (1 + std::exp(-(theta - 1.2 + 0.2 * i)));
      x[i * kRows + r] = u(gen) < p ? 1 : 0;
      if (flaws && u(gen) < 0.01) x[i * kRows + r] = NAN;
    }
  }
  if (flaws) {
    for (const std::size_t r : {std::size_t{0}, std::size_t{1500}, kRows - 1}) {
      for (int i = 0; i < kItems; ++i) x[i * kRows + r] = NAN;
    }
    x[2 * kRows + 70] = 2;
    x[5 * kRows + 2000] = 0.5;
  }
  return x;
}

// The same entries as integers, NA as R's NA_integer_ (0.5 becomes 7, still no response).
std::vector<int> asIntegers(const std::vector<double>& x) {
  std::vector<int> out(x.size());
  for (std::size_t k = 0; k < x.size(); ++k) {
    out[k] =
        std::isnan(x[k]) ? korvel::kMissingInteger : (x[k] == 0.5 ? 7 : static_cast<int>(x[k]));
  }
  return out;
}

bool missingEntry(double v) { return std::isnan(v); }
bool missingEntry(int v) { return v == korvel::kMissingInteger; }

// The checks' counts taken entry by entry.
template <typename T>
korvel::ResponseTally directTally(const std::vector<T>& x) {
  korvel::ResponseTally tally(kItems);
  for (std::size_t r = 0; r < kRows; ++r) {
    int answered = 0;
    for (int i = 0; i < kItems; ++i) {
      const T v = x[i * kRows + r];
      const bool missing = missingEntry(v);
      tally.missing[i] += missing;
      tally.correct[i] += v == 1;
      tally.invalid[i] += !missing && v != 0 && v != 1;
      answered += !missing;
    }
    tally.emptyRows += answered == 0;
  }
  return tally;
}

void expectSameTally(const korvel::ResponseTally& a, const korvel::ResponseTally& b,
                     const std::string& what) {
  EXPECT_EQ(a.invalid, b.invalid) << what;
  EXPECT_EQ(a.missing, b.missing) << what;
  EXPECT_EQ(a.correct, b.correct) << what;
  EXPECT_EQ(a.emptyRows, b.emptyRows) << what;
}

korvel::ItemCurves curves3pl() {
  korvel::ItemCurves curves;
  curves.model = 3;
  for (int i = 0; i < kItems; ++i) {
    curves.a.push_back(0.7 + 0.1 * i);
    curves.b.push_back(-1.2 + 0.2 * i);
    curves.c.push_back(0.05 + 0.01 * i);
  }
  return curves;
}

// Each case: a matrix view with its direct tally.
struct Case {
  std::string name;
  korvel::ResponseMatrix matrix;
  korvel::ResponseTally direct;
};

class ResponseTallyTest : public ::testing::Test {
 protected:
  std::vector<double> clean = responses(false, 3), flawed = responses(true, 4);
  std::vector<int> whole = asIntegers(flawed);
  std::vector<Case> cases{
      {"complete doubles", korvel::ResponseMatrix::ofDoubles(clean.data(), kRows, kItems),
       directTally(clean)},
      {"flawed doubles", korvel::ResponseMatrix::ofDoubles(flawed.data(), kRows, kItems),
       directTally(flawed)},
      {"flawed integers", korvel::ResponseMatrix::ofIntegers(whole.data(), kRows, kItems),
       directTally(whole)}};
  const korvel::LatentDistribution rule = korvel::LatentDistribution::grid(41, -5, 5);
};

TEST_F(ResponseTallyTest, ScoreGroupsAreThoseOfTheRowsWithTheDirectCounts) {
  const korvel::ItemCurves curves = curves3pl();
  ASSERT_GT(cases[1].direct.invalid[2], 0u);
  for (const Case& c : cases) {
    const korvel::ScoreGroups rows = korvel::scoreGroups(c.matrix, nullptr, curves, rule);
    ASSERT_GT(rows.used, 2000) << c.name;
    for (const int threads : kTeamSizes) {
      korvel::ThreadPool pool(threads);
      korvel::ResponseTally tally;
      const korvel::ScoreGroups tallied =
          korvel::tallyScoreGroups(c.matrix, curves, rule, tally, &pool);
      const std::string what = c.name + ", " + std::to_string(threads) + " threads";
      EXPECT_EQ(tallied.used, rows.used) << what;
      EXPECT_TRUE(sameBits(tallied.examinees, rows.examinees)) << what;
      EXPECT_TRUE(sameBits(tallied.observedCorrect, rows.observedCorrect)) << what;
      EXPECT_TRUE(sameBits(tallied.expected, rows.expected)) << what;
      expectSameTally(tally, c.direct, what);
    }
  }
}

TEST_F(ResponseTallyTest, PairCountsAndLocalDependenceAreThoseOfTheRows) {
  const korvel::ItemCurves curves = curves3pl();
  for (const Case& c : cases) {
    const korvel::PairCounts rows = korvel::countPairs(c.matrix);
    const std::vector<double> ld = korvel::localDependence(rows, curves, rule);
    for (const int threads : kTeamSizes) {
      korvel::ThreadPool pool(threads);
      const std::string what = c.name + ", " + std::to_string(threads) + " threads";
      // The pieces beside the rows run once each.
      std::vector<int> runs(5, 0);
      korvel::ResponseTally tally;
      const korvel::PairCounts tallied = korvel::tallyPairs(c.matrix, tally, &pool, runs.size(),
                                                            [&](std::size_t p) { ++runs[p]; });
      EXPECT_EQ(runs, std::vector<int>(runs.size(), 1)) << what;
      EXPECT_EQ(tallied.total, rows.total) << what;
      EXPECT_TRUE(sameBits(tallied.both, rows.both)) << what;
      expectSameTally(tally, c.direct, what);
      double used = 0;
      korvel::ResponseTally ldTally;
      EXPECT_TRUE(
          sameBits(korvel::tallyLocalDependence(c.matrix, curves, rule, ldTally, used, &pool), ld))
          << what;
      EXPECT_EQ(used, rows.total) << what;
      expectSameTally(ldTally, c.direct, what);
    }
  }
}

TEST_F(ResponseTallyTest, TablesPerThreadStayWithinTheirMemory) {
  EXPECT_GE(korvel::scoreGroupTallyThreads(100), 15);
  EXPECT_EQ(korvel::scoreGroupTallyThreads(2000), 1);
  EXPECT_EQ(korvel::pairTallyThreads(2000), 2);
  EXPECT_EQ(korvel::tallyThreads(1e12), 1);
}

TEST(ItemLeftOutParts, EveryItemOnceWithTheValuesOfTheWholeRecursion) {
  const korvel::LatentDistribution rule = korvel::LatentDistribution::grid(21, -4, 4);
  const int nodes = rule.size();
  const std::vector<double> probabilities = curves3pl().nodeProbabilities(rule);
  for (const int n : {1, 2, 7, 13}) {
    std::vector<const double*> rows;
    for (int i = 0; i < n; ++i) rows.push_back(probabilities.data() + i * nodes);
    const std::size_t size = static_cast<std::size_t>(n) * nodes;
    std::vector<double> whole(n * size);
    korvel::forEachItemLeftOut(rows.data(), n, nodes, [&](int i, const double* without) {
      std::copy(without, without + size, whole.begin() + i * size);
    });
    for (const std::size_t wanted : {1, 2, 5, 64}) {
      const korvel::ItemLeftOutParts parts(rows.data(), n, nodes, wanted);
      EXPECT_GE(parts.size(), std::min<std::size_t>(wanted, n)) << n << ", " << wanted;
      std::vector<double> shared(whole.size(), NAN);
      std::vector<int> visits(n, 0);
      // Last part first: the parts share nothing.
      for (std::size_t p = parts.size(); p-- > 0;) {
        parts.run(p, [&](int i, const double* without) {
          ++visits[i];
          std::copy(without, without + size, shared.begin() + i * size);
        });
      }
      EXPECT_EQ(visits, std::vector<int>(n, 1)) << n << ", " << wanted;
      EXPECT_TRUE(sameBits(shared, whole)) << n << " items, " << wanted << " parts";
    }
  }
}

}  // namespace
