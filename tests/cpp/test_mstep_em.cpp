/*
 * Tests the M-step on made-up expected counts, the acceleration step on small matrices, and whole
 * EM runs on simulated responses. The M-step is judged by an objective computed directly from its
 * definition: the optimum may not improve under small moves, and the returned total must equal the
 * sum over items. The EM runs check recovery of known parameters and that results are bitwise
 * equal for pools of different sizes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "em/emestimation.h"
#include "em/mstep.h"
#include "models/modelfactory.h"
#include "quadrature/latentdistribution.h"
#include "quadrature/quadrature.h"
#include "simulated_responses.h"

namespace {
const korvel::LatentDistribution kStandardRule = korvel::LatentDistribution::standard();
}  // namespace

using namespace korvel;

namespace {

// The node count sizes every count matrix here and has to equal the size of kStandardRule.
constexpr int K = kStandardPoints;

// Expected counts of a plausible E-step: f spread by the weights, r from a known curve.
// Each item has its own f (as when responses are missing), so that an M-step reading
// another item's f shows.
struct Counts {
  // The two matrices are transposed to each other: itemF.data[i][k] goes with r.data[k][i]. A row
  // of itemF can therefore be passed as the f array of one item.
  Matrix<double> itemF;  // items x K
  Matrix<double> r;
  std::vector<double> gradient = std::vector<double>(3);
  double value = 0;

  Counts(int items, unsigned seed) : itemF(items, K), r(K, items) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(0.2, 0.8);
    const double* x = getQuadPoints(K);
    const double* w = getQuadWeights(K);
    for (int k = 0; k < K; ++k) {
      for (int i = 0; i < items; ++i) {
        // Item i loses a quarter of f per index at positive nodes, so item 2 keeps half there.
        // Indices must stay below 4, or f would reach zero.
        itemF.data[i][k] = 500 * w[k] * (1 - 0.25 * i * (x[k] > 0));
        const double p = 1 / (1 + std::exp(-(1.3 * x[k] - 0.4 * i)));
        // The share lies between 0.04 and 0.96, so right and wrong answers both have a positive
        // count at each node.
        r.data[k][i] = itemF.data[i][k] * (0.8 * p + 0.2 * u(gen));
      }
    }
  }

  // The result points into this object, which must outlive the call. The gradient buffer has three
  // entries, enough for the largest model.
  mstep_parameter args(int items, int paramSize) {
    return {&itemF, &r, gradient.data(), &value, items, paramSize, nullptr, &kStandardRule};
  }
};

// The item objective written directly from its definition.
double directObjective(model& m, const double* params, const Counts& c, int item) {
  const double* x = getQuadPoints(K);
  double sum = 0;
  for (int k = 0; k < K; ++k) {
    double p = m.getP_Function()(x[k], const_cast<double*>(params));
    double q = 1 - p;
    // The floors bound the logs at log(1e-8), about -18.4. With slope 30 at the lowest node, P is
    // clamped near 6.3e-16, and its log would be about -35 without them.
    if (p < 1e-8) {
      p = 1e-8;
      q = 0.99999999;
    }
    if (q < 1e-8) q = 1e-8;
    sum +=
        c.r.data[k][item] * std::log(p) + (c.itemF.data[item][k] - c.r.data[k][item]) * std::log(q);
  }
  return -sum;
}

}  // namespace

TEST(Mstep, ObjectiveMatchesItsDefinitionIncludingTheFloors) {
  Counts c(2, 1);
  auto m = createModel(2);
  // The row of itemF and the item index must name the same item, because the index selects only
  // the column of r.
  ll_parameter p{&c.r,     c.itemF.data[1],    c.gradient.data(),
                 &c.value, m->getP_Function(), m->getBoundary_Function(),
                 1,        &kStandardRule};
  for (double slope : {0.5, 1.7, 30.0}) {  // a slope of 30 drives tail probabilities below 1e-8
    double params[2] = {slope, 0.3};
    const double* got = loglikelihood(params, p);
    // The result lives in c.value and is overwritten by the next call, so it is read before the
    // slope changes.
    EXPECT_EQ(got, &c.value);
    EXPECT_NEAR(*got, directObjective(*m, params, c, 1), 1e-9 * std::fabs(*got));
  }
}

TEST(Mstep, EveryItemEndsAtItsOwnOptimumAndTheTotalAddsUp) {
  for (int type : {1, 2, 3}) {
    auto m = createModel(type);
    const int n = 3, k = m->getParamSize();
    Counts c(n, 2);
    auto z = m->getZ(n);
    for (int i = 0; i < n; ++i) {
      // The starting values lie within the boundary limits, so no reset interferes; -1.5 is a
      // logit, a guessing level of about 0.18.
      z->data[i][0] = type == 1 ? 0.1 : 1.0;
      if (k > 1) z->data[i][1] = 0;
      if (k > 2) z->data[i][2] = -1.5;
    }
    // A few M-steps from the same counts converge to the item optima.
    double total = 0;
    // Mstep updates z in place, so each repetition starts where the last one ended, and only the
    // final total belongs to the final parameters.
    for (int rep = 0; rep < 30; ++rep) total = Mstep(m.get(), z.get(), c.args(n, k));
    double sum = 0;
    for (int i = 0; i < n; ++i) {
      const double at = directObjective(*m, z->data[i], c, i);
      sum += at;
      // No coordinate step improves the optimum.
      for (int j = 0; j < k; ++j) {
        for (double h : {1e-3, -1e-3}) {
          std::vector<double> moved(z->data[i], z->data[i] + k);
          moved[j] += h;
          // The slack of 1e-7 covers rounding and an optimum that is reached only approximately.
          EXPECT_GE(directObjective(*m, moved.data(), c, i), at - 1e-7)
              << type << " " << i << " " << j;
        }
      }
    }
    EXPECT_NEAR(total, sum, 1e-9 * sum);
    EXPECT_GE(total, 0);
  }
}

TEST(Mstep, NoItemsGiveZeroAndOutOfRangeDifficultyIsReset) {
  auto m = createModel(1);
  Counts c(1, 3);
  auto z = m->getZ(1);
  // With a count of zero items z is not consulted for a sum, and the total is exactly 0.
  EXPECT_EQ(Mstep(m.get(), z.get(), c.args(0, 1)), 0.0);
  z->data[0][0] = 12;  // outside |b| <= 10: the boundary sends it back to 0 first
  Mstep(m.get(), z.get(), c.args(1, 1));
  EXPECT_LT(std::fabs(z->data[0][0]), 10);
}

TEST(Acceleration, ExtrapolatesAlongTheLastChange) {
  Matrix<double> current(2, 1), old(2, 1), older(2, 1);
  const double cur[2] = {1.0, 2.0}, prev[2] = {0.5, 1.0}, prev2[2] = {0.0, 0.5};
  for (int i = 0; i < 2; ++i) {
    current.data[i][0] = cur[i];
    old.data[i][0] = prev[i];
    older.data[i][0] = prev2[i];
  }
  ASSERT_TRUE(accelerate(current, old, older));
  // s1 sums the squared last changes, 0.5 and 1; s2 sums the squared second differences, 0 and
  // 0.5. So alpha = 1 - sqrt(1.25 / 0.25) = -1.236, and the first entry moves from 1 to 1 + 1.236
  // * 0.5 = 1.618.
  const double s1 = 0.25 + 1.0, s2 = 0.0 + 0.25;
  const double alpha = std::max(-5.0, 1 - std::sqrt(s1 / s2));
  for (int i = 0; i < 2; ++i)
    EXPECT_DOUBLE_EQ(current.data[i][0], cur[i] * (1 - alpha) + prev[i] * alpha);
}

TEST(Acceleration, ConstantStepGivesTheLowerBoundAndNoStepChangesNothing) {
  Matrix<double> current(1, 2), old(1, 2), older(1, 2);
  for (int j = 0; j < 2; ++j) {
    current.data[0][j] = 3;
    old.data[0][j] = 2;
    older.data[0][j] = 1;
  }
  ASSERT_TRUE(accelerate(current, old, older));  // S2 = 0, S1 > 0: alpha = -5
  // This is 3 + 5 * (3 - 2) = 8, five further steps of the last change.
  EXPECT_DOUBLE_EQ(current.data[0][0], 3 * 6 - 2 * 5);

  for (int j = 0; j < 2; ++j) current.data[0][j] = old.data[0][j] = older.data[0][j] = 0.7;
  EXPECT_FALSE(accelerate(current, old, older));  // S1 = S2 = 0: no direction
  EXPECT_EQ(current.data[0][0], 0.7);
}

TEST(Emestimation, ConvergesThroughAccelerationPassesToFiniteEstimates) {
  // Responses from a 2PL with slopes 1.2 and difficulties -0.5, 0, 0.5, 1.
  const int nrow = 500, n = 4;
  auto data = simulatedData(nrow, n, 5, [](double theta, int j) {
    return 1 / (1 + std::exp(-1.2 * (theta - (-0.5 + 0.5 * j))));
  });
  auto m = createModel(2);
  // The node count and a matrix of K rows by n items are installed before the model is moved into
  // the estimation, after which m is empty.
  m->quadNodeCount = K;
  m->probabilityMatrix = std::make_unique<Matrix<double>>(K, n);
  emestimation em(std::move(m), data.get(), 1e-6);
  const EstimationResult res = em.estimate();
  EXPECT_TRUE(res.converged);
  EXPECT_GT(res.iterations, 6);  // at least one acceleration pass ran
  EXPECT_LT(res.iterations, 502);
  for (int i = 0; i < n; ++i) {
    EXPECT_NEAR(em.itemParams->data[i][0], 1.2, 0.8);  // 500 examinees: loose
    // Column 1 is compared with difficulties, not intercepts: item 0 has b = -0.5 but d = 0.6, so
    // the estimates must already be untransformed here.
    EXPECT_NEAR(em.itemParams->data[i][1], -0.5 + 0.5 * i, 0.4);
  }
  EXPECT_TRUE(std::isfinite(em.marginalLL));
  EXPECT_LT(em.marginalLL, 0);
}

TEST(Emestimation, AnyNumberOfThreadsGivesTheSameBits) {
  // 3000 examinees on 25 items from a 3PL: about three blocks of distinct patterns.
  const int nrow = 3000, n = 25;
  auto data = simulatedData(nrow, n, 17, [](double theta, int j) {
    return 0.15 + 0.85 / (1 + std::exp(-(0.6 + 0.05 * j) * (theta - 1.5 + 0.12 * j)));
  });
  for (int modelType : {1, 2, 3}) {
    auto run = [&](ThreadPool* pool) {
      auto m = createModel(modelType);
      m->quadNodeCount = K;
      m->probabilityMatrix = std::make_unique<Matrix<double>>(K, n);
      auto em = std::make_unique<emestimation>(std::move(m), data.get(), 1e-4, nullptr, pool);
      em->estimate();
      return em;
    };
    // The reference is a pool of one thread, not a null pool, because floating-point sums depend
    // on the order of addition and bitwise equality needs the same blocks.
    ThreadPool single(1);
    const auto alone = run(&single);
    // Without a pool the E-step sums over all patterns at once: the same to rounding.
    const auto unblocked = run(nullptr);
    for (int i = 0; i < n; ++i)
      EXPECT_NEAR(unblocked->itemParams->data[i][0], alone->itemParams->data[i][0], 1e-6);
    for (int threads : {2, 8}) {
      // The pool is declared before the estimation that uses it and is therefore destroyed after
      // it.
      ThreadPool pool(threads);
      const auto shared = run(&pool);
      EXPECT_EQ(shared->iterations, alone->iterations) << modelType << "PL, " << threads;
      EXPECT_EQ(shared->LL, alone->LL) << modelType << "PL, " << threads << " threads";
      EXPECT_EQ(shared->marginalLL, alone->marginalLL);
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < shared->paramSize; ++j)
          ASSERT_EQ(shared->itemParams->data[i][j], alone->itemParams->data[i][j]) << i;
      for (int k = 0; k < K; ++k) {
        ASSERT_EQ(shared->f->data[k][0], alone->f->data[k][0]);
        for (int i = 0; i < n; ++i) ASSERT_EQ(shared->r->data[k][i], alone->r->data[k][i]);
      }
    }
  }
}
