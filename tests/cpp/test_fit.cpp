// Fit statistics of the core against direct computations: the pair counts against a count
// over examinees, S-X2 against its formula on a hand-made table, lz against its formula.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "data/dataset.h"
#include "fit/itemcurves.h"
#include "fit/itemfit.h"
#include "fit/paircounts.h"
#include "fit/personfit.h"

namespace {

// Rows with random repeats, so that frequencies use many binary digits.
std::unique_ptr<korvel::dataset> repeatedRows(int n, int distinct, std::vector<double>& rows,
                                              size_t& nrow) {
  std::mt19937 rng(3);
  std::bernoulli_distribution coin(0.5);
  std::uniform_int_distribution<int> repeats(1, 300);
  std::vector<std::vector<double>> byRow;
  for (int d = 0; d < distinct; ++d) {
    std::vector<double> row(static_cast<size_t>(n));
    for (double& v : row) v = coin(rng) ? 1 : 0;
    const int times = d % 3 == 0 ? repeats(rng) : 1;
    for (int t = 0; t < times; ++t) byRow.push_back(row);
  }
  nrow = byRow.size();
  rows.assign(nrow * static_cast<size_t>(n), 0);
  for (size_t r = 0; r < nrow; ++r) {
    for (int j = 0; j < n; ++j) rows[static_cast<size_t>(j) * nrow + r] = byRow[r][j];
  }
  return korvel::buildDataset(rows.data(), nrow, static_cast<size_t>(n));
}

TEST(PairCounts, EqualCountsOverExamineesForAnyFrequencies) {
  const int n = 7;
  std::vector<double> rows;
  size_t nrow = 0;
  auto data = repeatedRows(n, 200, rows, nrow);
  const korvel::PairCounts counts = korvel::countPairs(*data);
  EXPECT_EQ(counts.total, static_cast<double>(nrow));
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      double direct = 0;
      for (size_t r = 0; r < nrow; ++r) direct += rows[i * nrow + r] * rows[j * nrow + r];
      EXPECT_EQ(counts.at(i, j), direct) << i << "," << j;
    }
  }
}

TEST(ItemFit, StatisticFollowsItsFormulaAndMergesSparseGroups) {
  // Four items; scores 1 .. 3 enter. Score 1 is sparse (expected rights 0.5) and joins
  // score 2; score 3 stands alone.
  korvel::ScoreGroups g;
  g.items = 4;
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
  const double e12 = (5 * 0.1 + 20 * 0.5) / 25, o12 = 13.0 / 25;
  const double o3 = 24.0 / 30;
  const double expected = 25 * (o12 - e12) * (o12 - e12) / (e12 * (1 - e12)) +
                          30 * (o3 - 0.7) * (o3 - 0.7) / (0.7 * 0.3);
  EXPECT_EQ(s.groups, 2);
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
  data.addPattern({1, korvel::kMissingResponse, 1});
  // Pattern order: (1, -1, 1) before (1, 0, 1).
  const double theta[2] = {0.3, 0.3};
  const std::vector<double> lz = korvel::standardizedLogLikelihood(data, curves, theta);
  double l0 = 0, e = 0, v = 0;
  for (int i : {0, 2}) {
    const double p = curves.probability(i, 0.3);
    l0 += std::log(p);
    e += p * std::log(p) + (1 - p) * std::log(1 - p);
    v += p * (1 - p) * std::pow(std::log(p / (1 - p)), 2);
  }
  EXPECT_NEAR(lz[0], (l0 - e) / std::sqrt(v), 1e-12);
}

}  // namespace
