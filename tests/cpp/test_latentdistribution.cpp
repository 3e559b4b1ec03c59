// Quadrature rules of any size: computed Gauss-Hermite rules against the stored tables and
// the normal moments, grids, padding, and the E-step on a padded rule against the same
// rule without padding.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "em/estep.h"
#include "quadrature/gausshermite.h"
#include "quadrature/latentdistribution.h"
#include "quadrature/quadrature.h"
#include "simulated_responses.h"

namespace {

using korvel::LatentDistribution;

// E[X^power] over a rule's nodes.
double moment(const LatentDistribution& rule, int power) {
  double sum = 0;
  for (int k = 0; k < rule.size(); ++k) sum += rule.weights()[k] * std::pow(rule.nodes()[k], power);
  return sum;
}

TEST(LatentDistribution, ComputedGaussHermiteMatchesTheTables) {
  for (int n = 2; n <= 50; n += 2) {
    std::vector<double> x, w;
    korvel::computeGaussHermite(n, x, w);
    const double* tx = getQuadPoints(n);
    const double* tw = getQuadWeights(n);
    for (int i = 0; i < n; ++i) {
      EXPECT_NEAR(x[i], tx[i], 1e-12) << n;
      EXPECT_NEAR(w[i], tw[i], 1e-14) << n;
    }
  }
}

TEST(LatentDistribution, LargeAndOddRulesIntegrateNormalMoments) {
  // A rule of n points is exact for polynomials of degree 2n - 1: the normal moments
  // E X^2 = 1, E X^4 = 3, E X^6 = 15, and zero for odd powers.
  for (int n : {1, 3, 21, 41, 99, 201, 500, 999}) {
    const LatentDistribution rule = LatentDistribution::gaussHermite(n);
    EXPECT_EQ(rule.points(), n);
    EXPECT_EQ(rule.size() % korvel::kNodeBlock, 0);
    EXPECT_NEAR(moment(rule, 0), 1, 1e-13) << n;
    EXPECT_NEAR(moment(rule, 1), 0, 1e-13) << n;
    if (n >= 2) EXPECT_NEAR(moment(rule, 2), 1, 1e-12) << n;
    if (n >= 4) EXPECT_NEAR(moment(rule, 6), 15, 1e-10) << n;
    for (int k = 1; k < n; ++k) EXPECT_LT(rule.nodes()[k - 1], rule.nodes()[k]) << n;
    for (int k = n; k < rule.size(); ++k) EXPECT_EQ(rule.weights()[k], 0.0);
  }
  EXPECT_THROW(LatentDistribution::gaussHermite(0), std::invalid_argument);
  EXPECT_THROW(LatentDistribution::gaussHermite(korvel::kMaxNodes + 1), std::invalid_argument);
}

TEST(LatentDistribution, StandardRuleIsTheStoredFortyPointRow) {
  const LatentDistribution rule = LatentDistribution::standard();
  ASSERT_EQ(rule.size(), 40);
  for (int k = 0; k < 40; ++k) {
    EXPECT_EQ(rule.nodes()[k], getQuadPoints(40)[k]);
    EXPECT_EQ(rule.weights()[k], getQuadWeights(40)[k]);
  }
}

TEST(LatentDistribution, GridsAreSymmetricNormalTrapezoids) {
  const LatentDistribution grid = LatentDistribution::grid(61, -8, 8);
  EXPECT_EQ(grid.points(), 61);
  EXPECT_EQ(grid.size(), 80);
  for (int k = 0; k < 61; ++k) EXPECT_EQ(grid.nodes()[k], -grid.nodes()[60 - k]);
  EXPECT_NEAR(grid.nodes()[1] - grid.nodes()[0], 16.0 / 60, 1e-15);
  // The trapezoidal rule of the normal density is accurate far beyond its polynomial degree.
  EXPECT_NEAR(moment(grid, 2), 1, 1e-12);
  EXPECT_NEAR(moment(grid, 4), 3, 1e-11);
  EXPECT_THROW(LatentDistribution::grid(10, 1, 1), std::invalid_argument);
  const double x[] = {0, 1}, bad[] = {0.5, 0.4};
  EXPECT_THROW(LatentDistribution::fromNodes(x, bad, 2), std::invalid_argument);
}

TEST(LatentDistribution, PaddingChangesNoCount) {
  // The E-step on a 30-point rule (padded to 40) against the 40-node rule whose last ten
  // nodes carry the weight 0 explicitly: the same rule, so the same counts, bit for bit.
  const LatentDistribution padded = LatentDistribution::gaussHermite(30);
  std::vector<double> x(padded.nodes(), padded.nodes() + 40),
      w(padded.weights(), padded.weights() + 40);
  const LatentDistribution explicitZeros = LatentDistribution::fromNodes(x.data(), w.data(), 40);
  const int items = 6;
  auto data = simulatedData(
      300, items, 11u, [](double theta, int j) { return 1 / (1 + std::exp(-(theta - 0.3 * j))); });
  auto counts = [&](const LatentDistribution& rule) {
    Matrix<double> f(rule.size(), 1), r(rule.size(), items), p(rule.size(), items);
    for (int k = 0; k < rule.size(); ++k) {
      for (int i = 0; i < items; ++i)
        p.data[k][i] = 1 / (1 + std::exp(-(rule.nodes()[k] - 0.2 * i)));
    }
    std::vector<int> itemBuffer(items);
    korvel::EstepWorkspace work(items, rule);
    korvel::Estep({&f, &r, &p, data.get(), nullptr, itemBuffer.data(), &work});
    std::vector<double> out;
    for (int k = 0; k < rule.size(); ++k) {
      out.push_back(f.data[k][0]);
      for (int i = 0; i < items; ++i) out.push_back(r.data[k][i]);
    }
    return out;
  };
  EXPECT_EQ(counts(padded), counts(explicitZeros));
}

}  // namespace
