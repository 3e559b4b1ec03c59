/*
 * Checks that the 1PL expected counts and log-likelihood worked out from score groups agree with
 * those of the pattern E-step, which serves as the reference. Simulated responses become a
 * dataset, patternEstep runs the general E-step on it, and the same difficulties and node rule
 * then go to ScoreGroups. Agreement with the reference is held to a small tolerance, while runs on
 * different thread counts must match exactly. The last test carries the comparison on to the
 * calibration objective, its gradient and whole fits. Seeds are fixed, so the data repeat from run
 * to run with the same standard library.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "calibration/calibration.h"
#include "calibration/itemregion.h"
#include "calibration/marginalobjective.h"
#include "data/dataset.h"
#include "em/estep.h"
#include "em/scoregroups.h"
#include "models/modelfactory.h"
#include "quadrature/latentdistribution.h"
#include "thread_counts.h"
#include "threads/threadpool.h"

using namespace korvel;

namespace {

// 1PL responses (column-major) of nrow examinees on the items of difficulties b, with
// traits of sd 1.3 so that the sample spans the scores; case weights drawn beside them.
struct RaschResponses {
  std::vector<double> values;
  std::vector<double> weights;
  int nrow;
  int items;

  RaschResponses(int rows, const std::vector<double>& b, unsigned seed)
      : values(static_cast<size_t>(rows) * b.size()),
        weights(static_cast<size_t>(rows)),
        nrow(rows),
        items(static_cast<int>(b.size())) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> trait(0, 1.3);
    std::uniform_real_distribution<double> u(0, 1);
    for (int i = 0; i < rows; ++i) {
      const double theta = trait(gen);
      for (int j = 0; j < items; ++j) {
        // The comparison stores 1.0 or 0.0. An examinee whose trait equals the difficulty succeeds
        // with probability 1 / (1 + exp(0)) = 0.5.
        values[static_cast<size_t>(j) * rows + i] = u(gen) < 1 / (1 + std::exp(b[j] - theta));
      }
      // Drawn even when the weights go unused, so the weighted and unweighted datasets of one
      // object hold the same responses. The range is 0.5 to 1.5, which keeps every weight
      // positive.
      weights[static_cast<size_t>(i)] = 0.5 + u(gen);
    }
  }

  std::unique_ptr<dataset> data(bool weighted) const {
    return buildWeightedDataset(values.data(), nrow, items, weighted ? weights.data() : nullptr);
  }
};

// Evenly spaced from -2.5 to 2.5: six items give -2.5, -1.5, -0.5, 0.5, 1.5, 2.5. At least two
// items are needed, since the step divides by items - 1.
std::vector<double> spreadDifficulties(int items) {
  std::vector<double> b;
  for (int j = 0; j < items; ++j) b.push_back(-2.5 + 5.0 * j / (items - 1));
  return b;
}

// The pattern E-step's counts (in pattern blocks, on a pool of two) and log-likelihood at
// the 1PL difficulties b.
struct PatternCounts {
  std::vector<double> f, r;  // r item-major
  double logLikelihood;
};

PatternCounts patternEstep(dataset& d, const std::vector<double>& b,
                           const LatentDistribution& latent) {
  const int n = static_cast<int>(b.size()), nodes = latent.size();
  ThreadPool pool(2);
  // Node comes first in f, r and prob, but item comes first in itemF.
  Matrix<double> f(nodes, 1), r(nodes, n), itemF(n, nodes), prob(nodes, n);
  auto m = createModel(1);
  for (int k = 0; k < nodes; ++k) {
    for (int i = 0; i < n; ++i) {
      double params[1] = {b[i]};
      prob.data[k][i] = m->getP_Function()(latent.nodes()[k], params);
    }
  }
  std::vector<double> nodeBuffer(nodes);
  std::vector<int> itemBuffer(n);
  EstepWorkspace work(n, latent, &pool);
  estep_parameter args{&f, &r, &prob, &d, nodeBuffer.data(), itemBuffer.data(), &work, &itemF};
  Estep(args);
  PatternCounts out{std::vector<double>(nodes), std::vector<double>(static_cast<size_t>(n) * nodes),
                    marginalLogLikelihood(args)};
  for (int k = 0; k < nodes; ++k) {
    out.f[k] = f.data[k][0];
    // Turns the node-by-item matrix into the item-major layout that ScoreGroups writes, so that
    // both can be compared index by index. With 120 nodes, item 2 at node 5 lands at 2 * 120 + 5 =
    // 245.
    for (int i = 0; i < n; ++i) out.r[static_cast<size_t>(i) * nodes + k] = r.data[k][i];
  }
  return out;
}

}  // namespace

TEST(ScoreGroups, CountsAndLogLikelihoodEqualThePatternEstep) {
  // Short and long tests, with frequencies and with case weights, on the standard rule, a
  // normal grid and a rule of many Gauss-Hermite nodes.
  const std::vector<LatentDistribution> rules = {LatentDistribution::standard(),
                                                 LatentDistribution::grid(120, -8, 8),
                                                 LatentDistribution::gaussHermite(101)};
  for (int items : {6, 60}) {
    const RaschResponses responses(3000, spreadDifficulties(items), 7 + items);
    for (bool weighted : {false, true}) {
      auto d = responses.data(weighted);
      ScoreGroups groups(*d);
      std::vector<double> b = spreadDifficulties(items);
      for (double& v : b) v *= 0.8;  // not the generating values
      for (const LatentDistribution& rule : rules) {
        const PatternCounts expected = patternEstep(*d, b, rule);
        // The counts are asked for only once applies has accepted these difficulties and this
        // rule; a refusal ends the test here.
        ASSERT_TRUE(groups.applies(b.data(), 1.0, rule));
        std::vector<double> f(rule.size()), r(static_cast<size_t>(items) * rule.size());
        groups.estep(b.data(), 1.0, rule, f.data(), r.data());
        for (int k = 0; k < rule.size(); ++k) {
          // The 1 + expected term makes the bound relative for large counts and absolute near
          // zero, where a purely relative bound would shrink to nothing at the outer nodes.
          EXPECT_NEAR(f[k], expected.f[k], 1e-10 * (1 + expected.f[k])) << items << " " << k;
        }
        for (size_t at = 0; at < r.size(); ++at) {
          EXPECT_NEAR(r[at], expected.r[at], 1e-10 * (1 + expected.r[at])) << items << " " << at;
        }
        const double ll = groups.logLikelihood(b.data(), 1.0, rule);
        EXPECT_NEAR(ll, expected.logLikelihood, 1e-10 * std::fabs(expected.logLikelihood));
      }
    }
  }
}

TEST(ScoreGroups, CountedInBlocksOnAnyNumberOfThreadsTheyGiveTheSameCounts) {
  // More distinct patterns than one block holds.
  const RaschResponses responses(50000, spreadDifficulties(40), 5);
  auto d = responses.data(true);
  ASSERT_GT(d->countPatterns(), 40000);
  const std::vector<double> b = spreadDifficulties(40);
  const LatentDistribution rule = LatentDistribution::standard();
  const PatternCounts expected = patternEstep(*d, b, rule);
  std::vector<std::vector<double>> counts;
  for (int threads : {1, 2, 8}) {
    ThreadPool pool(threads);
    ScoreGroups groups(*d, &pool);
    std::vector<double> f(rule.size()), r(40 * static_cast<size_t>(rule.size()));
    groups.estep(b.data(), 1.0, rule, f.data(), r.data());
    // Joins both tables into one vector, f in the first rule.size() places and r after it. The
    // index arithmetic in the loop below relies on this order.
    f.insert(f.end(), r.begin(), r.end());
    counts.push_back(f);
  }
  for (size_t at = 0; at < counts[0].size(); ++at) {
    const double want =
        at < expected.f.size() ? expected.f[at] : expected.r[at - expected.f.size()];
    EXPECT_NEAR(counts[0][at], want, 1e-10 * (1 + want)) << at;
    // Exact equality, unlike the tolerance against the pattern E-step: the thread count may not
    // change even the rounding, so sums must not depend on which worker finishes first.
    EXPECT_EQ(counts[1][at], counts[0][at]);
    EXPECT_EQ(counts[2][at], counts[0][at]);
  }
}

TEST(ScoreGroups, StepAsideWhereTheLogisticIsClamped) {
  const RaschResponses responses(200, spreadDifficulties(5), 3);
  auto d = responses.data(false);
  ScoreGroups groups(*d);
  std::vector<double> b = spreadDifficulties(5);
  const LatentDistribution standard = LatentDistribution::standard();
  EXPECT_TRUE(groups.applies(b.data(), 1.0, standard));
  b[2] = 30;  // theta - b below -35 at the lowest nodes
  EXPECT_FALSE(groups.applies(b.data(), 1.0, standard));
  // Puts back the starting value, as the third of five difficulties is -2.5 + 5.0 * 2 / 4 = 0. The
  // next call therefore differs from the accepted one only in its second argument.
  b[2] = 0;
  EXPECT_FALSE(groups.applies(b.data(), 5.0, standard));
}

TEST(ScoreGroups, TheOneplCalibrationMatchesThePatternObjectiveAndAnyThreadCount) {
  const RaschResponses responses(4000, spreadDifficulties(20), 11);
  auto d = responses.data(true);
  // The objective that the calibration minimises: value and Fisher-identity gradient as the
  // patterns give them.
  auto m = createModel(1);
  const ItemRegion region(1);
  const LatentDistribution rule = LatentDistribution::grid(60, -8, 8);
  MarginalObjective objective(*m, region, *d, ItemPrior{}, rule);
  std::vector<double> b = spreadDifficulties(20);
  for (double& v : b) v = 0.9 * v + 0.1;
  const PatternCounts expected = patternEstep(*d, b, rule);
  // The objective is minimised, so its sign is turned before comparing. Equality with the plain
  // log-likelihood also shows that a default ItemPrior adds no term here.
  EXPECT_NEAR(-objective.value(b.data()), expected.logLikelihood,
              1e-10 * std::fabs(expected.logLikelihood));
  // The E-step is run at the same b before the gradient is asked for, since the Fisher identity
  // needs expected counts taken at the point of the gradient.
  objective.estep(b.data());
  std::vector<double> gradient(20);
  objective.gradient(b.data(), gradient.data());
  for (int i = 0; i < 20; ++i) {
    // d(-LL)/db_i = sum_k (r_ki - f_k P_ik): the pattern counts' gradient.
    double expectedGradient = 0;
    for (int k = 0; k < rule.size(); ++k) {
      const double p = 1 / (1 + std::exp(b[i] - rule.nodes()[k]));
      // The sign follows from dP/db = -P(1 - P). A node with f = 10, P = 0.5 and r = 7 adds 7 - 5
      // = 2, so raising b there raises the minimised value.
      expectedGradient += expected.r[static_cast<size_t>(i) * rule.size() + k] - expected.f[k] * p;
    }
    // Looser than the bound on the value because the gradient is a difference of large sums that
    // nearly cancel, which magnifies their rounding errors.
    EXPECT_NEAR(gradient[i], expectedGradient, 1e-8 * (1 + std::fabs(expectedGradient))) << i;
  }

  const std::vector<CalibrationResult> fits = calibrationsOnThreadCounts(1, *d);
  EXPECT_TRUE(fits.front().converged);
  expectSameFits(fits);
}
