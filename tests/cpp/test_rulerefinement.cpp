#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "calibration/calibration.h"
#include "calibration/rulerefinement.h"
#include "models/modelfactory.h"
#include "quadrature/latentdistribution.h"
#include "simulated_responses.h"
#include "threads/threadpool.h"

using namespace korvel;

namespace {

std::unique_ptr<dataset> simulate2pl(int nrow, const std::vector<double>& a,
                                     const std::vector<double>& b, unsigned seed) {
  return simulatedData(nrow, static_cast<int>(a.size()), seed, [&](double theta, int j) {
    return 1 / (1 + std::exp(-a[j] * (theta - b[j])));
  });
}

// The refinement done the long way: each rule's fit converged from its own EM passes,
// the next rule's fit started afresh from its estimates.
struct Refitted {
  CalibrationResult fit;
  int points = 0;
  int refinements = 0;
};

Refitted refitAfterConvergence(int type, dataset& d, const CalibrationSettings& settings) {
  CalibrationSettings current = settings;
  current.latent = LatentDistribution::standard();
  Refitted out{calibrateModel(type, d, current, nullptr), current.latent.points(), 0};
  std::unique_ptr<model> m = createModel(type);
  bool isGrid = false;
  for (;;) {
    const double onFiner = logPosteriorOnRule(*m, d, settings.prior, *out.fit.params,
                                              comparisonRule(current.latent, isGrid), nullptr);
    if (!(std::fabs(onFiner - out.fit.logPosterior()) > kRuleTolerance)) break;
    LatentDistribution finer = current.latent;
    if (!finerRule(current.latent, isGrid, finer)) break;
    current.latent = finer;
    isGrid = true;
    out.fit = calibrateFrom(*m, d, current, out.fit.params.get(), nullptr);
    out.points = finer.points();
    ++out.refinements;
  }
  return out;
}

double largestDifference(const Matrix<double>& a, const Matrix<double>& b) {
  double largest = 0;
  for (int i = 0; i < a.rows; ++i) {
    for (int j = 0; j < a.cols; ++j) {
      largest = std::max(largest, std::fabs(a.data[i][j] - b.data[i][j]));
    }
  }
  return largest;
}

}  // namespace

// Steep items on a long test leave each examinee's posterior narrower than the gaps of the
// 40-point rule, so the fit moves to the finer grids; flat items on a short test do not.
// The refined fit, which moves to the finer rule without converging on the first, must end
// at the maximum the long way reaches: on the same rule, within the convergence tolerance,
// with a log-likelihood no lower than the gain the convergence test leaves open.
TEST(RuleRefinement, MovingToTheFinerRuleEarlyEndsAtTheMaximumOfTheLongWay) {
  struct Case {
    const char* name;
    int type;
    int rows;
    double slope;
    int items;
    bool refined;
  };
  const Case cases[] = {{"steep 2PL", 2, 4000, 3.0, 30, true},
                        {"steep 1PL", 1, 4000, 1.0, 60, true},
                        {"flat 2PL", 2, 1500, 0.8, 8, false}};
  for (const Case& c : cases) {
    std::vector<double> a(c.items), b(c.items);
    for (int j = 0; j < c.items; ++j) {
      a[j] = c.slope * (0.8 + 0.4 * j / c.items);
      b[j] = -2 + 4.0 * j / (c.items - 1);
    }
    auto data = simulate2pl(c.rows, a, b, 5);
    CalibrationSettings settings;
    const Refitted reference = refitAfterConvergence(c.type, *data, settings);
    const RefinedCalibration refined = calibrateRefined(c.type, *data, settings, nullptr);
    ASSERT_TRUE(reference.fit.converged) << c.name;
    EXPECT_TRUE(refined.fit.converged) << c.name;
    EXPECT_EQ(reference.refinements > 0, c.refined) << c.name;
    EXPECT_EQ(refined.refinements, reference.refinements) << c.name;
    EXPECT_EQ(refined.rule.points(), reference.points) << c.name;
    EXPECT_TRUE(refined.accurate) << c.name;
    EXPECT_LT(largestDifference(*refined.fit.params, *reference.fit.params), 5 * settings.epsilon)
        << c.name;
    EXPECT_GE(refined.fit.logPosterior(), reference.fit.logPosterior() - 1e-4) << c.name;
    // The error reported is that of the estimates on the rule after the final one.
    std::unique_ptr<model> m = createModel(c.type);
    const double onComparison =
        logPosteriorOnRule(*m, *data, settings.prior, *refined.fit.params,
                           comparisonRule(refined.rule, refined.isGrid), nullptr);
    EXPECT_NEAR(refined.quadratureError, std::fabs(onComparison - refined.fit.logPosterior()),
                1e-8 * std::fabs(onComparison))
        << c.name;
  }
}

// The fit on a pool of any size is the fit without one, bit for bit, rule moves included.
TEST(RuleRefinement, TheRefinedFitDoesNotDependOnTheThreads) {
  std::vector<double> a(30, 2.5), b(30);
  for (int j = 0; j < 30; ++j) b[j] = -2 + 4.0 * j / 29;
  auto data = simulate2pl(3000, a, b, 8);
  CalibrationSettings settings;
  ThreadPool one(1);
  settings.pool = &one;
  const RefinedCalibration alone = calibrateRefined(2, *data, settings, nullptr);
  ASSERT_GT(alone.refinements, 0);
  for (int threads : {2, 5}) {
    ThreadPool pool(threads);
    settings.pool = &pool;
    const RefinedCalibration shared = calibrateRefined(2, *data, settings, nullptr);
    EXPECT_EQ(shared.fit.passes, alone.fit.passes) << threads;
    EXPECT_EQ(shared.fit.marginalLL, alone.fit.marginalLL) << threads;
    EXPECT_EQ(largestDifference(*shared.fit.params, *alone.fit.params), 0) << threads;
  }
}

// A search that starts on every n-th pattern and moves onto all of them ends where the
// search on all of them from the start ends: at a fixed rule and with the rule refined,
// and on any number of threads bit for bit.
TEST(SampleFirst, TheSearchStartedOnASampleOfPatternsEndsAtTheMaximumOfAllOfThem) {
  std::vector<double> a(24), b(24);
  for (int j = 0; j < 24; ++j) {
    a[j] = 1.5 + 0.05 * j;
    b[j] = -2 + 4.0 * j / 23;
  }
  auto data = simulate2pl(5000, a, b, 13);
  ASSERT_GT(data->countPatterns(), 3000);
  CalibrationSettings whole;
  whole.samplePatterns = 0;
  CalibrationSettings sampled;
  sampled.samplePatterns = 400;  // every 12th pattern or so
  // The 2PL: the 1PL on complete responses is never sampled, its passes run over score groups.
  const int type = 2;
  for (bool refine : {false, true}) {
    const CalibrationResult reference = refine ? calibrateRefined(type, *data, whole, nullptr).fit
                                               : calibrateModel(type, *data, whole, nullptr);
    std::vector<CalibrationResult> fits;
    for (int threads : {1, 3}) {
      ThreadPool pool(threads);
      CalibrationSettings settings = sampled;
      settings.pool = &pool;
      fits.push_back(refine ? calibrateRefined(type, *data, settings, nullptr).fit
                            : calibrateModel(type, *data, settings, nullptr));
    }
    const CalibrationResult& fit = fits[0];
    ASSERT_TRUE(reference.converged) << refine;
    EXPECT_TRUE(fit.converged) << refine;
    EXPECT_LT(largestDifference(*fit.params, *reference.params), 5 * whole.epsilon) << refine;
    EXPECT_GE(fit.logPosterior(), reference.logPosterior() - 1e-4) << refine;
    EXPECT_EQ(fit.f->rows, reference.f->rows) << refine;
    EXPECT_EQ(fits[1].marginalLL, fit.marginalLL) << refine;
    EXPECT_EQ(largestDifference(*fits[1].params, *fit.params), 0) << refine;
  }
}
