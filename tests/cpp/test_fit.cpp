// Fit statistics of the core against direct computations: the pair counts against a count
// over examinees, S-X2 against its formula on a hand-made table, lz against its formula.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include "data/dataset.h"
#include "fit/borderedcholesky.h"
#include "fit/itemcurves.h"
#include "fit/itemfit.h"
#include "fit/leaveoneout.h"
#include "fit/paircounts.h"
#include "fit/personfit.h"
#include "threads/threadpool.h"
#include "traits/summedscore.h"

namespace {

// Rows with random repeats, so that frequencies use many binary digits.
std::unique_ptr<korvel::dataset> repeatedRows(int n, int distinct, std::vector<double>& rows,
                                              size_t& nrow) {
  std::mt19937 rng(3);
  std::bernoulli_distribution coin(0.5);
  std::uniform_int_distribution<int> repeats(1, 300);
  std::vector<std::vector<double>> byRow;
  // The draws may coincide: 7 items allow only 128 different rows, so 200 draws must repeat some.
  // The parameter is thus the number of draws and only an upper bound on the number of patterns.
  for (int d = 0; d < distinct; ++d) {
    std::vector<double> row(static_cast<size_t>(n));
    for (double& v : row) v = coin(rng) ? 1 : 0;
    // Every third draw is repeated between 1 and 300 times and the others appear once, which mixes
    // large and small frequencies.
    const int times = d % 3 == 0 ? repeats(rng) : 1;
    for (int t = 0; t < times; ++t) byRow.push_back(row);
  }
  nrow = byRow.size();
  rows.assign(nrow * static_cast<size_t>(n), 0);
  for (size_t r = 0; r < nrow; ++r) {
    // Turns the rows into column-major order, item after item, as buildDataset expects them. The
    // caller needs nrow to index the same layout.
    for (int j = 0; j < n; ++j) rows[static_cast<size_t>(j) * nrow + r] = byRow[r][j];
  }
  return korvel::buildDataset(rows.data(), nrow, static_cast<size_t>(n));
}

TEST(PairCounts, EqualCountsOverExamineesForAnyFrequenciesBitCountingAndTeam) {
  // The larger case has more patterns of frequency bit 0 than one piece of bit columns.
  for (const auto& [n, distinct] : {std::pair<int, int>{7, 200}, std::pair<int, int>{16, 9000}}) {
    std::vector<double> rows;
    size_t nrow = 0;
    auto data = repeatedRows(n, distinct, rows, nrow);
    // The product of two 0/1 answers is 1 only when both are right, so an entry counts the
    // examinees with both items right, and the diagonal those with one item right. These are whole
    // numbers small enough for double to hold exactly, which permits EXPECT_EQ below.
    std::vector<double> direct(static_cast<size_t>(n) * n, 0.0);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        for (size_t r = 0; r < nrow; ++r)
          direct[i * n + j] += rows[i * nrow + r] * rows[j * nrow + r];
      }
    }
    for (korvel::BitCounting counting :
         {korvel::BitCounting::fastest, korvel::BitCounting::portable}) {
      for (int threads : {1, 2, 8}) {
        korvel::ThreadPool pool(threads);
        const korvel::PairCounts counts = korvel::countPairs(*data, &pool, counting);
        EXPECT_EQ(counts.total, static_cast<double>(nrow));
        for (int i = 0; i < n; ++i) {
          for (int j = 0; j < n; ++j) {
            EXPECT_EQ(counts.at(i, j), direct[i * n + j]) << n << ": " << i << "," << j;
          }
        }
      }
    }
  }
}

TEST(ItemFit, StatisticFollowsItsFormulaAndMergesSparseGroups) {
  // Four items; scores 1 .. 3 enter. Score 1 is sparse (expected rights 0.5) and joins
  // score 2; score 3 stands alone.
  korvel::ScoreGroups g;
  g.items = 4;
  // Indexed by summed score from 0 to 4. The observed entries below are numbers of right answers,
  // while the expected ones are proportions.
  g.examinees = {5, 5, 20, 30, 10};
  g.observedCorrect.assign(4 * 5, 0.0);
  g.expected.assign(4 * 5, 0.0);
  g.observed(0, 1) = 1;
  g.observed(0, 2) = 12;
  g.observed(0, 3) = 24;
  g.expected[g.index(0, 1)] = 0.1;
  g.expected[g.index(0, 2)] = 0.5;
  g.expected[g.index(0, 3)] = 0.7;
  const korvel::ItemFitStatistic s = korvel::orlandoThissen(g, 0, 1);
  // Merging weights the expected proportions by examinees: (0.5 + 10) / 25 = 0.42 against 13 / 25
  // = 0.52 observed. That group contributes about 1.026 and score 3 about 1.429, so the statistic
  // is near 2.455.
  const double e12 = (5 * 0.1 + 20 * 0.5) / 25, o12 = 13.0 / 25;
  const double o3 = 24.0 / 30;
  const double expected = 25 * (o12 - e12) * (o12 - e12) / (e12 * (1 - e12)) +
                          30 * (o3 - 0.7) * (o3 - 0.7) / (0.7 * 0.3);
  EXPECT_EQ(s.groups, 2);
  // The degrees of freedom are the groups left after merging less the last argument: 2 - 1 = 1.
  EXPECT_EQ(s.df, 1);
  EXPECT_NEAR(s.statistic, expected, 1e-12);
  // With as many parameters as groups the statistic is undefined.
  const korvel::ItemFitStatistic none = korvel::orlandoThissen(g, 0, 2);
  EXPECT_EQ(none.df, 0);
  EXPECT_TRUE(std::isnan(none.statistic));
}

TEST(PersonFit, SkipsMissingResponsesAndIgnoresOtherPatterns) {
  korvel::ItemCurves curves;
  curves.model = 2;
  curves.a = {1.0, 1.5, 0.7};
  curves.b = {-0.5, 0.2, 1.0};
  curves.c = {0, 0, 0};
  korvel::dataset data;
  data.itemCount = 3;
  data.addPattern({1, 0, 1});
  // Added second but first in the dataset's order, so lz[0] belongs to this pattern.
  data.addPattern({1, korvel::kMissingResponse, 1});
  // Pattern order: (1, -1, 1) before (1, 0, 1).
  const double theta[2] = {0.3, 0.3};
  const std::vector<double> lz = korvel::standardizedLogLikelihood(data, curves, theta);
  double l0 = 0, e = 0, v = 0;
  // Item 1 is missing and must stay out of all three sums, the expectation and variance as well as
  // the log-likelihood. Both remaining answers are right, so the observed part adds log(p) only.
  for (int i : {0, 2}) {
    const double p = curves.probability(i, 0.3);
    l0 += std::log(p);
    e += p * std::log(p) + (1 - p) * std::log(1 - p);
    v += p * (1 - p) * std::pow(std::log(p / (1 - p)), 2);
  }
  EXPECT_NEAR(lz[0], (l0 - e) / std::sqrt(v), 1e-12);
}

}  // namespace

namespace {

TEST(BorderedCholesky, FactorsAndSolvesAlikeOnAnyNumberOfThreads) {
  const int order = 300, extra = 7;
  std::mt19937 rng(9);
  std::normal_distribution<double> z;
  std::vector<double> g(static_cast<size_t>(order) * 20);
  for (double& v : g) v = z(rng);
  std::vector<double> a(static_cast<size_t>(order) * (order + extra));
  for (int c = 0; c < order; ++c) {
    for (int r = 0; r < order; ++r) {
      // The products of the 20 random columns alone have rank at most 20, far below 300. Adding
      // 0.5 on the diagonal makes the matrix positive definite, so the factorization must succeed.
      double sum = r == c ? 0.5 : 0.0;
      for (int u = 0; u < 20; ++u)
        sum += g[static_cast<size_t>(u) * order + r] * g[static_cast<size_t>(u) * order + c];
      a[static_cast<size_t>(c) * order + r] = sum;
    }
  }
  for (size_t i = static_cast<size_t>(order) * order; i < a.size(); ++i) a[i] = z(rng);
  // Factoring overwrites its input, so the untouched values are kept for multiplying back.
  const std::vector<double> original = a;

  std::vector<double> serial = a;
  ASSERT_TRUE(korvel::factorBordered(serial.data(), order, extra, nullptr));
  korvel::ThreadPool pool(3);
  std::vector<double> shared = a;
  ASSERT_TRUE(korvel::factorBordered(shared.data(), order, extra, &pool));
  // Compares the whole arrays exactly: sharing the work among threads must not change a single
  // bit.
  EXPECT_EQ(serial, shared);

  // Reads only the upper triangle and takes zero below it, so whatever the array holds there does
  // not enter the checks.
  auto u = [&](int r, int c) { return r <= c ? serial[static_cast<size_t>(c) * order + r] : 0.0; };
  for (int c = 0; c < order; c += 37) {
    for (int r = 0; r <= c; r += 11) {
      double sum = 0;
      // U is upper triangular, so rows of U beyond r add nothing to entry (r, c) of U'U and the
      // sum can stop at r.
      for (int k = 0; k <= r; ++k) sum += u(k, r) * u(k, c);
      EXPECT_NEAR(sum, original[static_cast<size_t>(c) * order + r], 1e-10);
    }
  }
  // U' times the solved columns gives the original ones back.
  for (int e = 0; e < extra; ++e) {
    const double* solved = serial.data() + static_cast<size_t>(order + e) * order;
    const double* given = original.data() + static_cast<size_t>(order + e) * order;
    for (int r = 0; r < order; r += 13) {
      double sum = 0;
      for (int k = 0; k <= r; ++k) sum += u(k, r) * solved[k];
      EXPECT_NEAR(sum, given[r], 1e-9);
    }
  }

  std::vector<double> indefinite = a;
  // A positive definite matrix cannot have a negative diagonal entry, so the factorization has to
  // report failure.
  indefinite[static_cast<size_t>(100) * order + 100] = -1e6;
  EXPECT_FALSE(korvel::factorBordered(indefinite.data(), order, extra, nullptr));
}

}  // namespace

namespace {

TEST(LeaveOneOut, EqualsTheRecursionOverTheOtherItems) {
  // The standard rule's node count, and the padded size of a 61-point rule.
  for (int nodes : {40, 80}) {
    // With n = 1 no other item remains, which tests the recursion over an empty list.
    for (int n : {1, 2, 3, 7, 16}) {
      std::mt19937 rng(20 + n);
      std::uniform_real_distribution<double> u(0.02, 0.98);
      std::vector<double> p(static_cast<size_t>(n) * nodes);
      for (double& v : p) v = u(rng);
      std::vector<const double*> rows;
      for (int i = 0; i < n; ++i) rows.push_back(p.data() + static_cast<size_t>(i) * nodes);
      int visited = 0;
      korvel::forEachItemLeftOut(rows.data(), n, nodes, [&](int i, const double* without) {
        // Besides comparing values, this requires the items to be visited in the order 0, 1, 2 and
        // so on; the count after the loop shows that none was left out.
        EXPECT_EQ(i, visited++);
        std::vector<const double*> others(rows);
        others.erase(others.begin() + i);
        // The other n - 1 items allow summed scores 0 to n - 1, which makes n scores with one
        // value per node. For n = 3 and 40 nodes that is 120 values.
        std::vector<double> direct(static_cast<size_t>(n) * nodes);
        korvel::summedScoreLikelihoods(others.data(), n - 1, nodes, direct.data());
        for (size_t j = 0; j < direct.size(); ++j) EXPECT_NEAR(without[j], direct[j], 1e-15);
      });
      EXPECT_EQ(visited, n);
    }
  }
}

}  // namespace
