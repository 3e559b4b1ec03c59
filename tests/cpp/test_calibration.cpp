/*
 * Tests item calibration from its parts up to a whole fit. An EM pass is compared with hand-run E
 * and M steps, prior densities with closed formulas, and gradients and Hessians with central
 * differences. The search box is checked by projecting points from outside it and by asking which
 * bounds hold a parameter under a given gradient. The last test runs calibrateModel for the three
 * model types and combines these checks on its result. Responses are drawn from fixed seeds, and
 * the tests share constants but no changing state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "calibration/calibration.h"
#include "calibration/itemregion.h"
#include "calibration/marginalobjective.h"
#include "em/emestimation.h"
#include "models/modelfactory.h"
#include "priors/itemprior.h"
#include "quadrature/latentdistribution.h"
#include "quadrature/quadrature.h"
#include "simulated_responses.h"
#include "tarn/boxbfgs.h"

namespace {
const korvel::LatentDistribution kStandardRule = korvel::LatentDistribution::standard();
}  // namespace

using namespace korvel;

namespace {

constexpr int K = kStandardPoints;

// Responses from a 3PL (c = 0 gives the 2PL) with slopes a, difficulties b, guessing c.
std::unique_ptr<dataset> simulate(int nrow, const std::vector<double>& a,
                                  const std::vector<double>& b, const std::vector<double>& c,
                                  unsigned seed) {
  // The item count comes from a, so b and c need at least as many entries. At theta = b an item
  // with c = 0.2 is answered correctly with probability 0.2 + 0.8 / 2 = 0.6.
  return simulatedData(nrow, static_cast<int>(a.size()), seed, [&](double theta, int j) {
    return c[j] + (1 - c[j]) / (1 + std::exp(-a[j] * (theta - b[j])));
  });
}

// Records every pass's largest change; throws once the pass given has been reported.
class RecordingMonitor : public PassMonitor {
 public:
  // The default 0 matches no pass as long as passes count from 1, so such a monitor only records.
  explicit RecordingMonitor(int stopAfter = 0) : stopAfter_(stopAfter) {}
  void afterPass(int pass, double maxChange) override {
    // Recorded before the throw, so the pass that stops the run is in the list too.
    changes.push_back(maxChange);
    if (pass == stopAfter_) throw std::runtime_error("stop");
  }
  // Pass p is at index p - 1.
  std::vector<double> changes;

 private:
  int stopAfter_;
};

// The node count and the table's row count must both be K, because the table is filled and read by
// node index. Its columns are the items.
std::unique_ptr<model> modelWithTable(int type, int items) {
  auto m = createModel(type);
  m->quadNodeCount = K;
  m->probabilityMatrix = std::make_unique<Matrix<double>>(K, items);
  return m;
}

}  // namespace

// Runs the same calibration twice, once to its end and once stopped by an exception after pass 5.
// The stopped state is then taken one pass further by hand, and its change must equal the one the
// full run reported for pass 6.
TEST(EmConvergence, AnAccelerationPassIsJudgedByItsOwnMstep) {
  auto data = simulate(800, {1.0, 1.4, 0.8, 1.2, 1.7}, {-1, -0.3, 0, 0.6, 1.2},
                       {0.2, 0.15, 0.25, 0.2, 0.1}, 3);
  const int n = 5;
  // The full run's change in pass 6, the first acceleration pass.
  RecordingMonitor full;
  {
    emestimation em(modelWithTable(3, n), data.get(), -1, &full);
    em.estimate();
  }
  // More than six passes must have run, so that changes[5] exists and pass 6 is not the one that
  // ended the run.
  ASSERT_GT(full.changes.size(), 6u);

  // The state after pass 5, and the change one plain E-step and M-step make from there.
  RecordingMonitor stop(5);
  emestimation em(modelWithTable(3, n), data.get(), -1, &stop);
  // The exception leaves estimate but not this scope, so em still holds the parameters as pass 5
  // left them.
  EXPECT_THROW(em.estimate(), std::runtime_error);
  auto before = em.itemModel->getZ(n);
  // The copy has to be taken before Mstep overwrites itemParams, since calculateError compares the
  // new values with it.
  em.itemModel->savePrevValues(em.itemParams.get(), before.get(), n);
  const double* nodes = getQuadPoints(K);
  for (int k = 0; k < K; ++k) {
    for (int i = 0; i < n; ++i) {
      // The table is refilled from the current parameters before the E-step, so that it does not
      // depend on what the interrupted run left in it.
      em.itemModel->probabilityMatrix->data[k][i] =
          em.itemModel->getP_Function()(nodes[k], em.itemParams->data[i]);
    }
  }
  Estep(em.estepArgs);
  Mstep(em.itemModel.get(), em.itemParams.get(), em.mstepArgs);
  double mstepChange = 0;
  em.itemModel->calculateError(mstepChange, em.itemParams.get(), before.get(), n);

  EXPECT_DOUBLE_EQ(full.changes[5], mstepChange);
  // The extrapolated point would have measured |alpha| times pass 5's change instead.
  EXPECT_GT(mstepChange, 0);
}

// The expected values include the normalising constants, so a density that is right only up to a
// constant fails. The derivatives come back through d1 and d2.
TEST(ItemPrior, DensitiesMatchTheirFormulas) {
  double d1, d2;
  ParameterPrior normal{PriorFamily::normal, 0.5, 2};
  // The two numbers act as mean and standard deviation: (1.3 - 0.5) / 2 = 0.4 is the standardised
  // distance.
  EXPECT_NEAR(normal.logDensity(1.3, d1, d2),
              -0.5 * std::pow((1.3 - 0.5) / 2, 2) - std::log(2 * std::sqrt(2 * M_PI)), 1e-14);
  ParameterPrior lognormal{PriorFamily::lognormal, 0.1, 0.4};
  const double x = 1.7, u = std::log(x) - 0.1;
  // 0.16 is the variance 0.4 squared. The x inside the logarithm comes from the density being
  // taken over x and not over log x.
  EXPECT_NEAR(lognormal.logDensity(x, d1, d2),
              -0.5 * u * u / 0.16 - std::log(x * 0.4 * std::sqrt(2 * M_PI)), 1e-14);
  // Zero is outside the support, and minus infinity is expected there instead of NaN.
  EXPECT_EQ(lognormal.logDensity(0, d1, d2), -INFINITY);
  ParameterPrior beta{PriorFamily::beta, 5, 17};
  // The exponents 4 and 16 below are 5 - 1 and 17 - 1, and 22 is 5 + 17 in the beta function.
  const double c = 0.2, logB = std::lgamma(5) + std::lgamma(17) - std::lgamma(22);
  EXPECT_NEAR(beta.logDensity(c, d1, d2), 4 * std::log(c) + 16 * std::log(1 - c) - logB, 1e-12);
  EXPECT_EQ(beta.logDensity(1, d1, d2), -INFINITY);
  // Each family's mode is where its first derivative vanishes.
  normal.logDensity(0.5, d1, d2);
  EXPECT_NEAR(d1, 0, 1e-15);
  // A lognormal has its mode at exp(mean - variance), here exp(0.1 - 0.16), and not at exp(mean).
  lognormal.logDensity(std::exp(0.1 - 0.16), d1, d2);
  EXPECT_NEAR(d1, 0, 1e-12);
  // The beta mode is (5 - 1) / (5 + 17 - 2) = 4 / 20.
  beta.logDensity(4.0 / 20, d1, d2);
  EXPECT_NEAR(d1, 0, 1e-12);
}

// Checks in a chain: the value against the sum of densities, the gradient against differences of
// the value, and the Hessian against differences of the gradient.
TEST(ItemPrior, GradientAndHessianInTheInternalParametersMatchFiniteDifferences) {
  ItemPrior prior;
  prior.slope = {PriorFamily::lognormal, 0, 0.5};
  prior.difficulty = {PriorFamily::normal, 0.3, 2};
  prior.guessing = {PriorFamily::beta, 5, 17};
  // Row k - 1 is the point for k parameters; its unused places are zero and are not copied into x.
  const double points[3][3] = {{0.4}, {1.3, -0.7}, {1.8, 0.9, -1.4}};
  for (int k = 1; k <= 3; ++k) {
    std::vector<double> x(points[k - 1], points[k - 1] + k);
    std::vector<double> g(k), h(k * k), gp(k), gm(k);
    const double value = itemLogPrior(prior, k, x.data(), g.data(), h.data());
    // The value is the sum of the densities at the output-form values.
    double d1, d2, expected;
    if (k == 1) {
      expected = prior.difficulty.logDensity(x[0], d1, d2);
    } else {
      // The internal parameters are slope and intercept, so the difficulty is -d / a: 0.7 / 1.3,
      // about 0.54, for k = 2. The densities are added without a term for the change of variables.
      expected =
          prior.slope.logDensity(x[0], d1, d2) + prior.difficulty.logDensity(-x[1] / x[0], d1, d2);
      if (k == 3) expected += prior.guessing.logDensity(1 / (1 + std::exp(-x[2])), d1, d2);
    }
    EXPECT_NEAR(value, expected, 1e-12);
    const double step = 1e-5;
    for (int j = 0; j < k; ++j) {
      std::vector<double> up = x, down = x;
      up[j] += step;
      down[j] -= step;
      const double fp = itemLogPrior(prior, k, up.data(), gp.data());
      const double fm = itemLogPrior(prior, k, down.data(), gm.data());
      EXPECT_NEAR(g[j], (fp - fm) / (2 * step), 1e-7) << k << " " << j;
      for (int m = 0; m < k; ++m) {
        // Entry (m, j) is how gradient component m changes when parameter j moves, so differences
        // of the gradient give one column at a time.
        EXPECT_NEAR(h[m * k + j], (gp[m] - gm[m]) / (2 * step), 1e-6) << k << " " << j << m;
      }
    }
  }
}

TEST(ItemRegion, TheThreeplIsSearchedInABoxOverSlopeDifficultyAndGuessingLogit) {
  ItemRegion three(3);
  const double internal[3] = {2, -1, 0.3};
  double search[3], back[3];
  three.toSearch(internal, search);
  EXPECT_DOUBLE_EQ(search[1], 0.5);  // b = -d / a
  three.toInternal(search, back);
  for (int j = 0; j < 3; ++j) EXPECT_DOUBLE_EQ(back[j], internal[j]);
  // The chain rule through d = -a b, against a linear function of the internal parameters.
  const double gInternal[3] = {0.7, -1.1, 0.2};
  double gSearch[3];
  three.gradientToSearch(search, gInternal, gSearch);
  // Since d = -a b, the slope's derivative gains -b times that of d: 0.7 + 0.55 = 1.25. The
  // difficulty's is -a times it: 2.2.
  EXPECT_DOUBLE_EQ(gSearch[0], 0.7 - 0.5 * -1.1);
  EXPECT_DOUBLE_EQ(gSearch[1], -2 * -1.1);
  EXPECT_DOUBLE_EQ(gSearch[2], 0.2);

  double x[3] = {6, -40, -20};
  three.project(x);
  EXPECT_EQ(x[0], 5);
  EXPECT_EQ(x[1], -5);
  // The lower asymptote comes down to 1e-6.
  EXPECT_EQ(x[2], guessingLogit(kMinGuessing));
  EXPECT_NEAR(1 / (1 + std::exp(-x[2])), 1e-6, 1e-18);
  EXPECT_TRUE(three.onBound(x, 2));
  // On a bound and pushed outward: held; pushed inward: free.
  const double outward[3] = {-1, 2, -0.5}, inward[3] = {1, -2, -0.5};
  // The signs are those of a minimisation, which moves against the gradient. At the upper slope
  // bound -1 asks for a larger slope, and at the lower difficulty bound 2 asks for a smaller one,
  // so both are held. The guessing logit is at its lower bound but wants to rise.
  const ActiveBounds held = three.active(x, outward);
  EXPECT_TRUE(held.held[0] && held.held[1]);
  EXPECT_FALSE(held.held[2]);
  const ActiveBounds free = three.active(x, inward);
  EXPECT_FALSE(free.held[0] || free.held[1] || free.held[2]);
  double reduced[3], direction[3] = {1, 1, 1};
  three.reduce(held, outward, reduced);
  EXPECT_EQ(reduced[0], 0);
  EXPECT_EQ(reduced[2], -0.5);
  three.expand(held, direction);
  EXPECT_EQ(direction[1], 0);
  EXPECT_TRUE(three.nearBound(x, 1));
  const double inside[3] = {1, 4.995, 0};
  EXPECT_TRUE(three.nearBound(inside, 1));
  EXPECT_FALSE(three.onBound(inside, 1));  // next to the bound, not on it
  EXPECT_FALSE(three.nearBound(inside, 0));

  ItemRegion one(1), two(2);
  double b[1] = {-12};
  one.project(b);
  EXPECT_EQ(b[0], -10);
  double ad[2] = {40, -300}, same[2];
  two.project(ad);
  // Without a box of its own the 2PL keeps a slope that the 3PL would have cut to 5.
  EXPECT_EQ(ad[0], 40);
  two.toSearch(ad, same);
  EXPECT_EQ(same[1], -300);  // the 2PL is searched in (a, d)
  EXPECT_FALSE(two.nearBound(ad, 0));
}

TEST(ItemRegion, TakesTheBoxGivenForSlopesAndGuessing) {
  const ItemBounds box{0.5, 2, guessingLogit(0.05), guessingLogit(0.3)};
  const ItemRegion three(3, box), two(2, box), one(1, box);
  double x[3] = {0.1, 7, 0};
  three.project(x);
  EXPECT_EQ(x[0], 0.5);
  EXPECT_EQ(x[1], 5);  // the difficulty keeps its own bound
  // Logit 0 is a guessing of 0.5, above the upper limit of 0.3.
  EXPECT_EQ(x[2], guessingLogit(0.3));
  double y[3] = {3, 1, -4};
  three.project(y);
  EXPECT_EQ(y[0], 2);
  EXPECT_EQ(y[2], guessingLogit(0.05));
  for (int j : {0, 2}) EXPECT_TRUE(three.onBound(y, j));
  EXPECT_FALSE(three.onBound(y, 1));
  double ad[2] = {2.5, -300};
  two.project(ad);
  EXPECT_EQ(ad[0], 2);  // the 2PL's slope takes the box, its intercept stays free
  EXPECT_EQ(ad[1], -300);
  double b[1] = {9};
  one.project(b);
  EXPECT_EQ(b[0], 9);  // the 1PL has no slope: only |b| <= 10
}

namespace {

// f = (x - 3)^2 + 2 (y - 1)^2 + x y on the box x <= 1: the optimum there is x = 1 and
// y = 1 - 1/4, where df/dy = 4 (y - 1) + x = 0.
struct Quadratic {
  // Writes the gradient as well as returning the value, so g must have room for two numbers.
  double operator()(const double* p, double* g) const {
    g[0] = 2 * (p[0] - 3) + p[1];
    g[1] = 4 * (p[1] - 1) + p[0];
    return (p[0] - 3) * (p[0] - 3) + 2 * (p[1] - 1) * (p[1] - 1) + p[0] * p[1];
  }
};

struct UpperBoundOnX {
  void project(double* p) const { p[0] = std::min(p[0], 1.0); }
  ActiveBounds active(const double* p, const double* g) const {
    ActiveBounds b;
    // A negative derivative means that descent would raise x. At the constrained optimum it is 2
    // (1 - 3) + 0.75 = -3.25, so x is held there.
    b.held[0] = p[0] >= 1 && g[0] < 0;
    return b;
  }
  void reduce(const ActiveBounds& b, const double* g, double* r) const {
    r[0] = b.held[0] ? 0 : g[0];
    r[1] = g[1];
  }
  void expand(const ActiveBounds& b, double* d) const {
    // Clearing the component keeps a step from leaving the box through the held bound.
    if (b.held[0]) d[0] = 0;
  }
};

}  // namespace

TEST(BoxBFGS, AParameterAtItsBoundStaysThereWhileTheOthersAreOptimised) {
  tarn::BoxBFGS minimiser(2);
  minimiser.maxIter = 50;
  minimiser.gradTol = 1e-10;
  minimiser.relTol = 0;
  Quadratic f;
  UpperBoundOnX box;
  // The start lies inside the box, while the free minimum is at x = 20/7, outside it, so the
  // search has to reach the bound on its way.
  double p[2] = {-2, 4};
  minimiser.run(p, f, box);
  EXPECT_EQ(p[0], 1);
  EXPECT_NEAR(p[1], 0.75, 1e-8);
  double g[2];
  // The stored value must belong to the final point, not to an earlier trial point.
  EXPECT_NEAR(minimiser.value, f(p, g), 1e-15);
}

TEST(MarginalObjective, FisherIdentityGivesTheGradientOfTheMarginalLikelihood) {
  auto data = simulate(400, {1.1, 0.7, 1.5, 1.0}, {-0.8, 0.2, 0.5, 1.1}, {0.2, 0.1, 0.25, 0.15}, 9);
  ItemPrior prior;
  prior.slope = {PriorFamily::lognormal, 0, 0.5};
  prior.guessing = {PriorFamily::beta, 5, 17};
  for (int type : {1, 2, 3}) {
    auto m = createModel(type);
    const int k = m->getParamSize(), n = 4;
    ItemPrior used = prior;
    // The 1PL is checked with a default prior, the other types with the slope and guessing priors.
    if (type == 1) used = ItemPrior{};
    const ItemRegion region(k);
    MarginalObjective objective(*m, region, *data, used, kStandardRule);
    std::vector<double> x(static_cast<size_t>(n) * k), g(x.size());
    for (int i = 0; i < n; ++i) {
      // Parameters are stored item by item, k in a row, and the values differ between items so
      // that a mixed-up index shows.
      x[i * k] = type == 1 ? 0.3 * i - 0.5 : 0.8 + 0.2 * i;
      if (k > 1) x[i * k + 1] = 0.4 - 0.3 * i;
      if (k > 2) x[i * k + 2] = -1.5;
    }
    // The E-step at x has to come before the gradient, which is then compared with differences of
    // the marginal value itself.
    objective.estep(x.data());
    objective.gradient(x.data(), g.data());
    for (size_t at = 0; at < x.size(); ++at) {
      std::vector<double> up = x, down = x;
      const double step = 1e-5;
      up[at] += step;
      down[at] -= step;
      const double numeric =
          (objective.value(up.data()) - objective.value(down.data())) / (2 * step);
      // The tolerance is absolute for small derivatives and grows in proportion for large ones.
      EXPECT_NEAR(g[at], numeric, 1e-5 * (1 + std::fabs(numeric))) << type << " " << at;
    }
  }
}

TEST(Calibration, ConvergesToAStationaryPointAndReportsItsBounds) {
  // Item 3 is so easy and so flat that its guessing logit runs onto its bound.
  auto data = simulate(1500, {1.2, 0.9, 0.6, 1.6, 1.1}, {-0.6, 0.1, -3, 0.8, 1.4},
                       {0.2, 0.15, 0, 0.2, 0.25}, 21);
  CalibrationSettings settings;
  for (int type : {1, 2, 3}) {
    RecordingMonitor monitor;
    const CalibrationResult fit = calibrateModel(type, *data, settings, &monitor);
    EXPECT_TRUE(fit.converged) << type;
    EXPECT_LT(fit.passes, 501);
    EXPECT_LT(fit.maxGradient, 0.05) << type;
    EXPECT_LE(fit.maxChange, settings.epsilon);
    EXPECT_TRUE(std::isfinite(fit.marginalLL));
    EXPECT_EQ(fit.logPrior, 0);
    double total = 0;
    for (int q = 0; q < K; ++q) total += fit.f->data[q][0];
    // The expected counts at the nodes add up to the 1500 simulated persons.
    EXPECT_NEAR(total, 1500, 1e-8);
    const int k = fit.params->cols;
    ASSERT_EQ(fit.nearBound.size(), static_cast<size_t>(5 * k));
    ItemRegion region(k);
    for (int i = 0; i < 5; ++i) {
      double search[3], inside[3];
      region.toSearch(fit.params->data[i], search);
      for (int j = 0; j < k; ++j) inside[j] = search[j];
      // The box is defined in search coordinates, so the estimates are converted first. Projection
      // leaves a point inside the box unchanged to the last bit, which makes exact equality the
      // right test.
      region.project(inside);
      for (int j = 0; j < k; ++j) EXPECT_EQ(inside[j], search[j]);
    }
  }
}
