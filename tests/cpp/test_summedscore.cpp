/*
 * Checks the summed-score likelihoods, the probability of each number-correct score at each node,
 * against brute force over all answer patterns. Random item probabilities are passed as one row
 * pointer per item, both to the function under test and to enumerate. Because rows are reached
 * through pointers, an item can be left out simply by not listing its row.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "quadrature/latentdistribution.h"
#include "quadrature/quadrature.h"
#include "traits/summedscore.h"

namespace {

using korvel::kStandardPoints;

// Random per-node probabilities for `items` items, item-major (40 values per item).
std::vector<double> randomRows(int items, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0.01, 0.99);
  std::vector<double> rows(static_cast<std::size_t>(items) * kStandardPoints);
  for (double& p : rows) p = unit(rng);
  return rows;
}

// P(score = s | node k) by summing the probabilities of all 2^n answer patterns.
std::vector<double> enumerate(const std::vector<const double*>& correct) {
  const int n = static_cast<int>(correct.size());
  std::vector<double> out(static_cast<std::size_t>(n + 1) * kStandardPoints, 0.0);
  // Bit i of mask says whether item i is answered correctly. With no items the single mask 0
  // leaves the empty product 1 at score 0. The work doubles with each item, so n has to stay
  // small.
  for (unsigned mask = 0; mask < (1u << n); ++mask) {
    int score = 0;
    for (int k = 0; k < kStandardPoints; ++k) {
      double prob = 1;
      // The score depends on the mask alone but is counted again at each node, so it must restart
      // at zero here.
      score = 0;
      for (int i = 0; i < n; ++i) {
        const bool right = (mask >> i) & 1u;
        prob *= right ? correct[i][k] : 1 - correct[i][k];
        score += right;
      }
      out[static_cast<std::size_t>(score) * kStandardPoints + k] += prob;
    }
  }
  return out;
}

TEST(SummedScore, EqualsEnumerationOfAllPatterns) {
  for (int n : {0, 1, 2, 5, 9}) {
    const std::vector<double> rows = randomRows(n, 17u + n);
    std::vector<const double*> correct;
    for (int i = 0; i < n; ++i) correct.push_back(rows.data() + i * kStandardPoints);
    // There are n + 1 possible scores, 0 to n. The fill of -1 is no possible probability, so an
    // entry left unwritten fails the comparison.
    std::vector<double> got(static_cast<std::size_t>(n + 1) * kStandardPoints, -1.0);
    korvel::summedScoreLikelihoods(correct.data(), n, kStandardPoints, got.data());
    const std::vector<double> want = enumerate(correct);
    for (std::size_t j = 0; j < want.size(); ++j) EXPECT_NEAR(got[j], want[j], 1e-14) << n;
    for (int k = 0; k < kStandardPoints; ++k) {
      double total = 0;
      for (int s = 0; s <= n; ++s) total += got[static_cast<std::size_t>(s) * kStandardPoints + k];
      EXPECT_NEAR(total, 1.0, 1e-13);
    }
  }
}

TEST(SummedScore, LeavingAnItemOutIsPassingTheOthers) {
  const int n = 6;
  const std::vector<double> rows = randomRows(n, 3u);
  std::vector<const double*> others;
  for (int i = 0; i < n; ++i) {
    if (i != 2) others.push_back(rows.data() + i * kStandardPoints);
  }
  // The five remaining items give scores 0 to 5, which is n = 6 rows of nodes.
  std::vector<double> got(static_cast<std::size_t>(n) * kStandardPoints);
  korvel::summedScoreLikelihoods(others.data(), n - 1, kStandardPoints, got.data());
  const std::vector<double> want = enumerate(others);
  for (std::size_t j = 0; j < want.size(); ++j) EXPECT_NEAR(got[j], want[j], 1e-14);
}

}  // namespace
