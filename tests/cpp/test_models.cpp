/*
 * Checks the logistic item models through the interface that createModel returns: probabilities,
 * boundary resets, parameter conversion, gradients and the measured change between two parameter
 * matrices. Gradients are compared with central differences of a likelihood written out
 * separately, so a mistake in a model is not shared by its reference. Parameters travel in
 * internal form: a location for model 1, slope and intercept for models 2 and 3, and the logit of
 * the guessing level as third entry for model 3. Random counts hold NaN in the columns that must
 * not be read, so a wrong index spoils the result visibly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "data/matrix.h"
#include "models/model.h"
#include "models/modelfactory.h"
#include "models/onepl.h"
#include "models/threepl.h"
#include "models/twopl.h"
#include "quadrature/latentdistribution.h"
#include "quadrature/quadrature.h"

namespace {
// Gradient calls receive the address of this rule, so it lives at namespace scope; its 40 nodes
// must match the 40 rows of the counts.
const korvel::LatentDistribution kStandardRule = korvel::LatentDistribution::standard();
}  // namespace

using korvel::createModel;
using korvel::ll_parameter;
using korvel::model;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
// The logistic at 35, about 1 - 6.3e-16, is still representable below 1. Writing it as the same
// expression 1 / (1 + exp(-t)) lets the tests compare with EXPECT_EQ.
const double kUpperClamp = 1 / (1 + std::exp(-35.0));
const double kLowerClamp = 1 / (1 + std::exp(35.0));

// log P and log(1 - P) of an item written out directly, in long double and without the
// clamp (used only away from it); 1 - P is never formed by subtraction, which would lose the
// digits a finite difference needs at nodes where P is close to 1.
void directLogProbabilities(int modelType, long double theta, const long double* x,
                            long double* logP, long double* logQ) {
  // Model 1 subtracts a difficulty, while the others add an intercept, so x[1] is d in a * theta +
  // d and the difficulty is -d / a.
  const long double t = modelType == 1 ? theta - x[0] : x[0] * theta + x[1];
  const long double logL = -std::log1p(std::exp(-t)), log1mL = -std::log1p(std::exp(t));
  if (modelType != 3) {
    *logP = logL;
    *logQ = log1mL;
    return;
  }
  // x[2] is a logit: 0 gives c = 0.5, and with t = 0 that makes P = 0.5 + 0.5 * 0.5 = 0.75.
  const long double c = 1 / (1 + std::exp(-x[2]));
  *logP = std::log(c + (1 - c) * std::exp(logL));
  *logQ = -std::log1p(std::exp(x[2])) + log1mL;  // 1 - P = (1 - c)(1 - L)
}

// -sum_k [r_k log P_k + (f_k - r_k) log(1 - P_k)] over the 40 nodes.
long double negativeLogLikelihood(int modelType, const long double* x, const Matrix<double>& r,
                                  const Matrix<double>& f, int item) {
  // These are the same nodes that kStandardRule hands to the gradient. The weights do not enter
  // here, since the objective depends on the counts alone.
  const double* theta = getQuadPoints(40);
  long double sum = 0;
  for (int k = 0; k < 40; ++k) {
    long double logP, logQ;
    directLogProbabilities(modelType, theta[k], x, &logP, &logQ);
    const long double rk = r.data[k][item], fk = f.data[k][0];
    sum -= rk * logP + (fk - rk) * logQ;
  }
  return sum;
}

// Expected counts for three items; only column `kItem` holds real data, the others are NaN
// so that reading the wrong column shows.
constexpr int kItem = 1;

// Rows are nodes. f has a single column shared by the items, while r has one column per item.
struct Counts {
  Matrix<double> r{40, 3};
  Matrix<double> f{40, 1};
};

void fillRandomCounts(Counts& c, std::mt19937& rng) {
  std::uniform_real_distribution<double> examinees(1.0, 50.0), share(0.0, 1.0);
  for (int k = 0; k < 40; ++k) {
    // At least one examinee per node and a share below 1 keep 0 <= r <= f, so neither count in the
    // likelihood turns negative.
    c.f.data[k][0] = examinees(rng);
    for (int i = 0; i < 3; ++i) c.r.data[k][i] = kNaN;
    c.r.data[k][kItem] = share(rng) * c.f.data[k][0];
  }
}

// The ranges keep the argument of the logistic inside the clamp at 35: with nodes up to about
// 11.45 it reaches at most 2 * 11.45 + 2 = 24.9. Wider ranges would make the unclamped reference
// disagree with the models. Braced lists evaluate left to right, so the order of the draws is
// fixed.
std::vector<double> randomParams(int modelType, std::mt19937& rng) {
  std::uniform_real_distribution<double> loc(-2.0, 2.0), slope(0.3, 2.0), guess(-3.0, 0.0);
  if (modelType == 1) return {loc(rng)};
  if (modelType == 2) return {slope(rng), loc(rng)};
  return {slope(rng), loc(rng), guess(rng)};
}

std::vector<double> callGradient(model& m, std::vector<double> params, Counts& c) {
  // A gradient that does not zero its buffer first shows up as NaN.
  std::vector<double> grad(m.getParamSize(), kNaN);
  double value = 0;
  // The gradient takes f as one contiguous array with an entry per node, so column 0 is flattened
  // first.
  std::vector<double> itemF(40);
  for (int k = 0; k < 40; ++k) itemF[k] = c.f.data[k][0];
  ll_parameter p{&c.r,   itemF.data(),      grad.data(),
                 &value, m.getP_Function(), m.getBoundary_Function(),
                 kItem,  &kStandardRule};
  double* out = m.getGrad_Function()(params.data(), p);
  // The function hands back the caller's buffer, not storage of its own.
  EXPECT_EQ(out, grad.data());
  return grad;
}

}  // namespace

// The numbers 0, -1 and 99 have no model of their own and must yield the three-parameter one.
TEST(ModelFactory, ModelNumberSelectsClass) {
  struct Case {
    int type;
    int paramSize;
  } cases[] = {{1, 1}, {2, 2}, {3, 3}, {0, 3}, {-1, 3}, {99, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    std::unique_ptr<model> m = createModel(c.type);
    EXPECT_EQ(m->getParamSize(), c.paramSize);
    EXPECT_EQ(m->quadNodeCount, 0);
    EXPECT_EQ(m->probabilityMatrix, nullptr);
    // The three casts together require exactly one of the classes to match, so a model derived
    // from another one would fail here.
    EXPECT_EQ(dynamic_cast<korvel::onepl*>(m.get()) != nullptr, c.paramSize == 1);
    EXPECT_EQ(dynamic_cast<korvel::twopl*>(m.get()) != nullptr, c.paramSize == 2);
    EXPECT_EQ(dynamic_cast<korvel::threepl*>(m.get()) != nullptr, c.paramSize == 3);

    // A matrix for no items still has the full number of columns.
    std::unique_ptr<Matrix<double>> empty = m->getZ(0);
    EXPECT_EQ(empty->rows, 0);
    EXPECT_EQ(empty->cols, c.paramSize);
    std::unique_ptr<Matrix<double>> z = m->getZ(4);
    EXPECT_EQ(z->rows, 4);
    EXPECT_EQ(z->cols, c.paramSize);
    // The model releases an installed probability matrix itself.
    m->probabilityMatrix = std::make_unique<Matrix<double>>(40, 4);
  }
}

TEST(LogisticModels, ProbabilityValuesAndClamps) {
  struct Case {
    int type;
    double theta;
    std::vector<double> params;
    double expected;
  } cases[] = {
      {1, 0.7, {0.7}, 0.5},
      {1, 100.0, {0.0}, kUpperClamp},
      {1, 0.0, {100.0}, kLowerClamp},
      {1, 36.0, {0.0}, kUpperClamp},
      {1, 35.0, {0.0}, kUpperClamp},  // on the bound: exp(-35) either way
      {1, -35.0, {0.0}, kLowerClamp},
      {2, 0.0, {1.0, 0.0}, 0.5},
      {2, 0.0, {1.0, 100.0}, kUpperClamp},
      {2, 50.0, {-2.0, 0.0}, kLowerClamp},
      {2, 1.0, {2.0, -1.0}, 1 / (1 + std::exp(-1.0))},
      // g = -1000 makes c exactly 0, leaving the clamped logistic itself.
      {3, 100.0, {1.0, 0.0, -1000.0}, kUpperClamp},
      {3, -100.0, {1.0, 0.0, -1000.0}, kLowerClamp},
      {3, 0.0, {1.0, 0.0, 0.0}, 0.75},
      {3, -100.0, {1.0, 0.0, 0.0}, 0.5 + 0.5 * kLowerClamp},
      {3, 100.0, {1.0, 0.0, 0.0}, 0.5 + 0.5 * kUpperClamp},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "model " << c.type << " theta " << c.theta);
    // The temporary model lives until the end of the full expression, so it still exists while its
    // function is called.
    EXPECT_EQ(createModel(c.type)->getP_Function()(c.theta, c.params.data()), c.expected);
  }
  // Both bounds stay strictly inside (0, 1), which keeps log P and log(1 - P) finite.
  EXPECT_LT(kUpperClamp, 1.0);
  EXPECT_GT(kLowerClamp, 0.0);
}

// A guessing logit of 0 means c = 0.5, the floor of P. Steps of 0.5 are exact in binary, so the
// loop does reach theta = 10.
TEST(LogisticModels, GuessingBoundsThreeplProbability) {
  double params[] = {1.5, -0.5, 0.0};
  for (double theta = -10; theta <= 10; theta += 0.5) {
    const double P = korvel::threepl::probability(theta, params);
    EXPECT_GE(P, 0.5);
    EXPECT_LE(P, 1.0);
  }
}

// Model 1 resets a difficulty beyond 10 in size to 0, and the model 2 cases pass unchanged. Model
// 3 tests the size of the slope before its sign, so -6 becomes 0.851 but -5 becomes 0.5. It then
// sets d to 0 if |-d / a| > 5 and the guessing logit to -1.3 if that exceeds 5 in size.
TEST(LogisticModels, BoundaryMovesOnlyStrictlyOutOfRangeValues) {
  struct Case {
    int type;
    std::vector<double> in, out;
  } cases[] = {
      {1, {10.0}, {10.0}},
      {1, {-10.0}, {-10.0}},
      {1, {10.5}, {0.0}},
      {1, {-11.0}, {0.0}},
      {1, {3.0}, {3.0}},
      {2, {100.0, -1000.0}, {100.0, -1000.0}},
      {2, {-7.0, 0.5}, {-7.0, 0.5}},
      {3, {6.0, 0.0, 0.0}, {0.851, 0.0, 0.0}},
      {3, {-6.0, 0.0, 0.0}, {0.851, 0.0, 0.0}},
      {3, {5.0, 1.0, 0.0}, {5.0, 1.0, 0.0}},
      {3, {-1.0, 0.0, 0.0}, {0.5, 0.0, 0.0}},
      {3, {-5.0, 0.0, 0.0}, {0.5, 0.0, 0.0}},
      {3, {1.0, 6.0, 0.0}, {1.0, 0.0, 0.0}},
      {3, {1.0, 5.0, 0.0}, {1.0, 5.0, 0.0}},
      {3, {1.0, -5.0, 0.0}, {1.0, -5.0, 0.0}},
      // The difficulty test uses the reset slope: |-5 / 0.851| > 5.
      {3, {6.0, 5.0, 0.0}, {0.851, 0.0, 0.0}},
      // A negative slope reset to 0.5 turns d = 3 into b = -6.
      {3, {-1.0, 3.0, 0.0}, {0.5, 0.0, 0.0}},
      {3, {1.0, 0.0, 5.5}, {1.0, 0.0, -1.3}},
      {3, {1.0, 0.0, -5.5}, {1.0, 0.0, -1.3}},
      {3, {1.0, 0.0, 5.0}, {1.0, 0.0, 5.0}},
      {3, {1.0, 0.0, -5.0}, {1.0, 0.0, -5.0}},
      {3, {7.0, 9.0, 8.0}, {0.851, 0.0, -1.3}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "model " << c.type << " first " << c.in[0]);
    std::vector<double> x = c.in;
    createModel(c.type)->getBoundary_Function()(x.data());
    EXPECT_EQ(x, c.out);
  }
}

// Untransforming gives b = -d / a and c = 1 / (1 + exp(-g)): the row (2, -1, 0) becomes (2, 0.5,
// 0.5), and g = log(0.25) becomes 0.25 / 1.25 = 0.2. Because transform leaves b alone, the two
// calls are not inverses of each other.
TEST(LogisticModels, TransformAndUntransform) {
  struct Case {
    int type;
    std::vector<double> internal, output;
  } untransformCases[] = {
      {1, {1.5}, {1.5}},
      {2, {2.0, -1.0}, {2.0, 0.5}},
      {3, {2.0, -1.0, 0.0}, {2.0, 0.5, 0.5}},
      {3, {1.0, 1.0, std::log(0.25)}, {1.0, -1.0, 0.2}},
  };
  for (Case& c : untransformCases) {
    SCOPED_TRACE(c.type);
    std::unique_ptr<model> m = createModel(c.type);
    const int n = m->getParamSize();
    // Two identical rows: every row is converted.
    std::unique_ptr<Matrix<double>> z = m->getZ(2);
    for (int i = 0; i < 2; ++i) std::copy(c.internal.begin(), c.internal.end(), z->data[i]);
    m->untransform(z.get());
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < n; ++j) EXPECT_DOUBLE_EQ(z->data[i][j], c.output[j]);
  }

  // transform touches only the guessing column, and does not turn b into d.
  std::unique_ptr<model> three = createModel(3);
  std::unique_ptr<Matrix<double>> z = three->getZ(2);
  const double rows[2][3] = {{1.2, -0.4, 0.2}, {0.8, 0.3, 0.5}};
  for (int i = 0; i < 2; ++i) std::copy(rows[i], rows[i] + 3, z->data[i]);
  three->transform(z.get());
  EXPECT_DOUBLE_EQ(z->data[0][2], std::log(0.25));
  // The logit of 0.5 is log(1), which is exactly 0, so no tolerance is needed.
  EXPECT_EQ(z->data[1][2], 0.0);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(z->data[i][0], rows[i][0]);
    EXPECT_EQ(z->data[i][1], rows[i][1]);
  }
  // Models 1 and 2 have as many parameters as their number, which is why type also serves as the
  // column count.
  for (int type : {1, 2}) {
    std::unique_ptr<model> m = createModel(type);
    std::unique_ptr<Matrix<double>> w = m->getZ(1);
    for (int j = 0; j < type; ++j) w->data[0][j] = rows[0][j];
    m->transform(w.get());
    for (int j = 0; j < type; ++j) EXPECT_EQ(w->data[0][j], rows[0][j]);
  }
}

TEST(LogisticModels, GradientMatchesFiniteDifferences) {
  // One generator runs through all models and trials, so adding a draw or reordering the loops
  // changes the data of every later trial.
  std::mt19937 rng(20240611);
  for (int type : {1, 2, 3}) {
    std::unique_ptr<model> m = createModel(type);
    const int n = m->getParamSize();
    for (int trial = 0; trial < 5; ++trial) {
      SCOPED_TRACE(testing::Message() << "model " << type << " trial " << trial);
      Counts counts;
      fillRandomCounts(counts, rng);
      const std::vector<double> params = randomParams(type, rng);
      const std::vector<double> grad = callGradient(*m, params, counts);
      for (int j = 0; j < n; ++j) {
        const long double h = 1e-5;
        long double up[3], down[3];
        for (int l = 0; l < n; ++l) up[l] = down[l] = params[l];
        up[j] += h;
        down[j] -= h;
        // The central difference has an error of order h squared, about 1e-10 times the third
        // derivative. Subtracting two nearly equal sums loses digits, hence long double.
        const long double fd = (negativeLogLikelihood(type, up, counts.r, counts.f, kItem) -
                                negativeLogLikelihood(type, down, counts.r, counts.f, kItem)) /
                               (2 * h);
        // The tolerance is relative for large slopes and absolute near zero: a derivative of 250
        // may be off by 2.5e-4, one of 0.01 by 1e-6.
        EXPECT_NEAR(grad[j], static_cast<double>(fd),
                    1e-6 * std::max(1.0, std::fabs(static_cast<double>(fd))))
            << "entry " << j;
      }
    }
  }
}

// With r = f * P at each node the residual r - f * P is zero, so each gradient entry must vanish
// whatever the parameters are; only rounding remains.
TEST(LogisticModels, GradientVanishesWhenCountsMatchProbabilities) {
  std::mt19937 rng(7);
  const double* theta = getQuadPoints(40);
  for (int type : {1, 2, 3}) {
    SCOPED_TRACE(type);
    std::unique_ptr<model> m = createModel(type);
    Counts counts;
    fillRandomCounts(counts, rng);
    std::vector<double> params = randomParams(type, rng);
    for (int k = 0; k < 40; ++k)
      counts.r.data[k][kItem] = counts.f.data[k][0] * m->getP_Function()(theta[k], params.data());
    for (double g : callGradient(*m, params, counts)) EXPECT_NEAR(g, 0.0, 1e-10);
  }
}

// The change is measured over the first n rows and the model's own columns. NaN entries are
// skipped, and -1 reports that nothing could be compared, which keeps that case apart from a true
// change of 0.
TEST(ModelInterface, CalculateErrorAndSavePrevValues) {
  for (int type : {1, 2, 3}) {
    SCOPED_TRACE(type);
    std::unique_ptr<model> m = createModel(type);
    const int n = m->getParamSize();
    // One column wider than the model: the extra column must be ignored.
    Matrix<double> a(3, n + 1), b(3, n + 1);
    // Multiples of 0.5 are exact in binary, so the later change of 0.25 can be tested for
    // equality.
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j <= n; ++j) a.data[i][j] = b.data[i][j] = 0.5 * i + j;
    double error = 99;
    m->calculateError(error, &a, &b, 3);
    EXPECT_EQ(error, 0.0);
    m->calculateError(error, &a, &b, 0);
    EXPECT_EQ(error, -1.0);

    b.data[1][n - 1] += 0.25;
    b.data[2][n] += 100;  // outside the model's columns
    m->calculateError(error, &a, &b, 3);
    EXPECT_EQ(error, 0.25);
    m->calculateError(error, &a, &b, 1);  // rows beyond n are not compared
    EXPECT_EQ(error, 0.0);

    // Only row 0 becomes NaN: with three rows the 0.25 in row 1 is still found, but with one row
    // no comparable entry is left.
    for (int j = 0; j <= n; ++j) b.data[0][j] = kNaN;
    m->calculateError(error, &a, &b, 3);
    EXPECT_EQ(error, 0.25);
    m->calculateError(error, &a, &b, 1);
    EXPECT_EQ(error, -1.0);

    // Copies n rows of the model's columns, then measures no change.
    Matrix<double> to(3, n + 1);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j <= n; ++j) to.data[i][j] = -7;
    m->savePrevValues(&a, &to, 2);
    m->calculateError(error, &a, &to, 2);
    EXPECT_EQ(error, 0.0);
    // The filler -7 must survive in the extra column and in the third row, since only two rows
    // were to be copied.
    EXPECT_EQ(to.data[0][n], -7);
    EXPECT_EQ(to.data[2][0], -7);
  }
}
