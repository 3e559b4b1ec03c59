#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "data/dataset.h"
#include "tarn/rootfinder.h"
#include "traits/itemcurve.h"
#include "traits/likelihoodtraits.h"
#include "traits/plausiblevalues.h"

namespace {

using korvel::ItemCurve;
using korvel::LikelihoodMethod;

// A dataset from rows of response values (-1: not answered).
std::unique_ptr<korvel::dataset> makeDataset(const std::vector<std::vector<double>>& rows) {
  const std::size_t n = rows.front().size();
  std::vector<double> colMajor(rows.size() * n);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t j = 0; j < n; ++j) colMajor[j * rows.size() + r] = rows[r][j];
  }
  return korvel::buildDataset(colMajor.data(), rows.size(), n);
}

const std::vector<ItemCurve> kItems = {
    {1.2, 0.5, 0.0}, {0.8, -0.3, 0.15}, {1.7, 1.1, 0.2}, {1.0, -0.9, 0.0}, {2.1, 0.0, 0.1}};

TEST(RootFinder, FindsTheRootOfASmoothFunction) {
  int calls = 0;
  auto f = [&calls](double x) {
    ++calls;
    return std::cos(x) - x;
  };
  const double root = tarn::findRoot(f, 0.0, 1.0, f(0.0), f(1.0), 1e-13, 100);
  EXPECT_NEAR(root, 0.7390851332151607, 1e-12);
  EXPECT_LT(calls, 15);
  // An end that is a root is returned as it is.
  EXPECT_EQ(tarn::findRoot(f, 0.0, root, 1.0, 0.0, 1e-13, 100), root);
}

TEST(RootFinder, TellsWhetherTheBracketNarrowedInTime) {
  // A step function: every step is a bisection, so 1e300 -> 1e-10 needs about 1030 of them.
  auto f = [](double x) { return x < 0.5 ? -1.0 : 1.0; };
  bool converged = false;
  tarn::findRoot(f, -1e300, 1e300, -1.0, 1.0, 1e-10, 2000, &converged);
  EXPECT_TRUE(converged);
  tarn::findRoot(f, -1e300, 1e300, -1.0, 1.0, 1e-10, 100, &converged);
  EXPECT_FALSE(converged);
}

// A missing answer must score exactly as if the item were not in the test.
TEST(LikelihoodTraits, AMissingAnswerIsTheItemLeftOut) {
  std::vector<ItemCurve> fourItems = kItems;
  fourItems.erase(fourItems.begin() + 2);
  for (LikelihoodMethod method : {LikelihoodMethod::ml, LikelihoodMethod::wle}) {
    auto withMissing = makeDataset({{1, 0, -1, 1, 0}});
    auto without = makeDataset({{1, 0, 1, 0}});
    double theta[2], se[2];
    int bound[2];
    korvel::estimateLikelihoodTraits(kItems, *withMissing, method, -6, 6, &theta[0], &se[0],
                                     &bound[0]);
    korvel::estimateLikelihoodTraits(fourItems, *without, method, -6, 6, &theta[1], &se[1],
                                     &bound[1]);
    EXPECT_TRUE(std::isfinite(theta[0]));
    EXPECT_DOUBLE_EQ(theta[0], theta[1]);
    EXPECT_DOUBLE_EQ(se[0], se[1]);
  }
}

TEST(LikelihoodTraits, ExtremeAndUnansweredPatterns) {
  // Every answered item right, with one missing: ML is +infinity; nothing answered: NaN.
  auto data = makeDataset({{-1, -1, -1, -1, -1}, {1, 1, -1, 1, 1}});
  double theta[2], se[2];
  int bound[2];
  korvel::estimateLikelihoodTraits(kItems, *data, LikelihoodMethod::ml, -6, 6, theta, se, bound);
  EXPECT_TRUE(std::isnan(theta[0]) && std::isnan(se[0]));
  EXPECT_EQ(theta[1], INFINITY);
  EXPECT_TRUE(std::isnan(se[1]));
  korvel::estimateLikelihoodTraits(kItems, *data, LikelihoodMethod::wle, -6, 6, theta, se, bound);
  EXPECT_TRUE(std::isnan(theta[0]));
  EXPECT_TRUE(std::isfinite(theta[1]) && std::isfinite(se[1]));
}

// On an interval far wider than any trait scale the grid cells are too wide for the root
// finder's budget: the estimate is NaN rather than a number that merely looks like one.
TEST(LikelihoodTraits, AnAbsurdlyWideIntervalGivesNaN) {
  auto data = makeDataset({{1, 0, 1, 0, 0}});
  for (LikelihoodMethod method : {LikelihoodMethod::ml, LikelihoodMethod::wle}) {
    double theta[2], se[2];
    int bound[2];
    korvel::estimateLikelihoodTraits(kItems, *data, method, -1e308, 1e308, &theta[0], &se[0],
                                     &bound[0]);
    korvel::estimateLikelihoodTraits(kItems, *data, method, -50, 50, &theta[1], &se[1], &bound[1]);
    EXPECT_TRUE(std::isnan(theta[0]) && std::isnan(se[0]));
    EXPECT_TRUE(std::isfinite(theta[1]) && std::fabs(theta[1]) < 6);
  }
}

// With no answer given, the posterior is the standard normal prior, so each draw is the
// normal quantile of its uniform number, up to the grid's piecewise linear density.
TEST(PlausibleValues, AnUnansweredPatternDrawsTheNormalQuantile) {
  auto data = makeDataset({{-1, -1, -1, -1, -1}, {1, 0, 1, 0, 1}});
  const std::vector<int> rowPattern = {0, 0, 0};
  const double uniforms[] = {0.5, 0.8413447460685429, 0.02275013194817921};
  double values[3];
  korvel::drawPlausibleValues(kItems, *data, rowPattern, uniforms, 3, 1, values,
                              korvel::LatentDistribution::standard(), false);
  EXPECT_NEAR(values[0], 0.0, 1e-3);
  EXPECT_NEAR(values[1], 1.0, 1e-3);
  EXPECT_NEAR(values[2], -2.0, 1e-3);
}

}  // namespace
