/*
 * Checks EAP and MAP trait estimates against references computed here by separate routes:
 * log-space sums over quadrature nodes, a plain product formula and a golden-section search. A
 * typical test turns a response table into a dataset, model and estimator, runs an estimate and
 * reads one trait per distinct response pattern, not per examinee. Item parameters come in two
 * forms: EAP takes output rows (a, b, c) and converts its matrix in place, while MAP takes rows
 * already in internal form (a, -ab, logit c). Both write to the same trait matrix, so a result
 * must be read before the estimator runs again.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "data/dataset.h"
#include "models/modelfactory.h"
#include "quadrature/latentdistribution.h"
#include "quadrature/quadrature.h"
#include "tarn/generic.h"
#include "threads/threadpool.h"
#include "traits/latenttraits.h"

namespace {

using korvel::kStandardPoints;
using korvel::LatentTraitEstimation;
using Responses = std::vector<std::vector<int>>;  // one row per examinee
using Params = std::vector<std::vector<double>>;  // one row per item

// Lays the rows out column by column, as buildDataset takes them: the answer of row r to item j
// goes to j * rows + r, so with 5 rows the answer of row 1 to item 2 sits at index 11. Each row
// needs at least `items` entries.
std::unique_ptr<korvel::dataset> makeDataset(const Responses& rows, int items) {
  std::vector<double> colMajor(rows.size() * items);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (int j = 0; j < items; ++j) colMajor[j * rows.size() + r] = rows[r][j];
  }
  return korvel::buildDataset(colMajor.data(), rows.size(), items);
}

// Copies the rows into a newly allocated matrix, so an estimate that converts its parameters in
// place leaves the caller's table as it was. Each row must have at least `cols` entries.
std::unique_ptr<Matrix<double>> makeMatrix(const Params& rows, int cols) {
  auto m = std::make_unique<Matrix<double>>(static_cast<int>(rows.size()), cols);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (int j = 0; j < cols; ++j) m->data[i][j] = rows[i][j];
  }
  return m;
}

// Everything one scoring run needs, owned together.
struct Scorer {
  // The estimation holds plain pointers into the two members above it. Members are destroyed in
  // reverse order, so this order lets the estimation go first; data must also come first because
  // the constructor body counts its patterns.
  std::unique_ptr<korvel::dataset> data;
  std::unique_ptr<korvel::model> itemModel;
  LatentTraitEstimation estimation;

  Scorer(const Responses& rows, int items, int modelType)
      : data(makeDataset(rows, items)), itemModel(korvel::createModel(modelType)) {
    // The node count has to agree with the standard rule the estimates run on;
    // RejectsInconsistentShapes sets it to 20 and expects a throw.
    itemModel->quadNodeCount = kStandardPoints;
    estimation.itemModel = itemModel.get();
    // One trait dimension, and one result row per distinct pattern, so repeated examinees share a
    // row.
    estimation.latentTraits = std::make_unique<korvel::LatentTraits>(
        1, data.get(), std::make_unique<Matrix<double>>(data->countPatterns(), 1));
  }
  int patterns() const { return data->countPatterns(); }
  const char* pattern(int p) { return data->getPatternMatrix()->data[p]; }
  // Holds the result of the latest estimate, EAP or MAP, because both fill this matrix.
  double trait(int p) const { return estimation.latentTraits->traits->data[p][0]; }
};

// Output-form item response function, written independently of the model classes.
double outputProbability(const std::vector<double>& item, double theta) {
  // The row length selects the model: {b}, {a, b} or {a, b, c}, with a = 1 and c = 0 where they
  // are absent. For {1.2, -0.3, 0.25} at theta = -0.3 the exponent is 0, giving 0.25 + 0.75 / 2 =
  // 0.625.
  const double a = item.size() > 1 ? item[0] : 1.0;
  const double b = item.size() > 1 ? item[1] : item[0];
  const double c = item.size() > 2 ? item[2] : 0.0;
  return c + (1 - c) / (1 + std::exp(-a * (theta - b)));
}

// Mean and standard deviation of the trait given one response pattern.
struct Posterior {
  double mean;
  double sd;
};

// Posterior over `nodes` nodes in log space, safe for any test length.
Posterior logSpacePosteriorOn(const Params& items, const char* pattern, const double* theta,
                              const double* w, int nodes) {
  // Logs are summed instead of multiplying probabilities, because a product over thousands of
  // items would underflow to zero at each node and leave 0 / 0 for the mean.
  std::vector<double> logLik(nodes, 0.0);
  double top = -INFINITY;
  for (int k = 0; k < nodes; ++k) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      const double q = outputProbability(items[i], theta[k]);
      logLik[k] += std::log(pattern[i] != 0 ? q : 1 - q);
    }
    top = std::max(top, logLik[k]);
  }
  double num = 0, den = 0;
  for (int k = 0; k < nodes; ++k) {
    // Subtracting the largest log-likelihood makes the likelihood factor exactly 1 at the best
    // node and at most 1 elsewhere. The common factor exp(top) is missing from both num and den,
    // so it cancels in the ratio.
    const double post = w[k] * std::exp(logLik[k] - top);
    num += theta[k] * post;
    den += post;
  }
  const double mean = num / den;
  double spread = 0;
  for (int k = 0; k < nodes; ++k) {
    // The spread needs the finished mean, hence a second pass over the nodes with the same scaled
    // weights; den is still the right divisor.
    spread += (theta[k] - mean) * (theta[k] - mean) * w[k] * std::exp(logLik[k] - top);
  }
  return {mean, std::sqrt(spread / den)};
}

// The same over the 40-point rule.
Posterior logSpacePosterior(const Params& items, const char* pattern) {
  return logSpacePosteriorOn(items, pattern, getQuadPoints(kStandardPoints),
                             getQuadWeights(kStandardPoints), kStandardPoints);
}

// The plain EAP formula: a straight product per node, sums in node order.
double plainEap(const std::vector<std::vector<double>>& q, const char* pattern, double* denOut) {
  // The order of operations here is part of the reference: floating-point products and sums depend
  // on grouping, and BitIdenticalToPlainProductAndPrecomputedVariant compares the result with
  // exact equality. Regrouping (theta * w) * lik or summing the nodes in another order could
  // change the last bits.
  const double* theta = getQuadPoints(kStandardPoints);
  const double* w = getQuadWeights(kStandardPoints);
  double num = 0, den = 0;
  for (int k = 0; k < kStandardPoints; ++k) {
    double lik = 1;
    for (std::size_t i = 0; i < q.size(); ++i) lik *= pattern[i] != 0 ? q[i][k] : 1 - q[i][k];
    num = num + (theta[k] * w[k]) * lik;
    den = den + lik * w[k];
  }
  // The denominator is handed out so that a caller can check how small the products became; pass
  // null when it isn't needed.
  if (denOut != nullptr) *denOut = den;
  return num / den;
}

// Golden-section minimum of the negative log posterior, accumulated in log space.
double goldenSectionMap(const Params& internal, korvel::model& m, const char* pattern) {
  // Negative log posterior under a standard normal prior, without the constant, which does not
  // move the minimum. The rows must be in internal form, since they go straight to the model's own
  // probability function. Each row is copied because that function is given a pointer to non-const
  // data.
  auto objective = [&](double t) {
    double logLik = 0;
    for (std::size_t i = 0; i < internal.size(); ++i) {
      std::vector<double> row = internal[i];
      const double q = m.getP_Function()(t, row.data());
      logLik += std::log(pattern[i] != 0 ? q : 1 - q);
    }
    return t * t / 2 - logLik;
  };
  const double ratio = (std::sqrt(5.0) - 1) / 2;
  double lo = -5, hi = 5;
  // Each step keeps about 61.8% of the interval: from [-5, 5] the probes are near -1.18 and 1.18,
  // and the side beyond the worse probe is dropped. Some 53 steps reach the 1e-10 width. The
  // method relies on a single minimum; if the objective still falls at 5, the result closes in on
  // 5, which matches an estimate bounded to the same interval.
  while (hi - lo > 1e-10) {
    const double x1 = hi - ratio * (hi - lo), x2 = lo + ratio * (hi - lo);
    if (objective(x1) < objective(x2)) {
      hi = x2;
    } else {
      lo = x1;
    }
  }
  return (lo + hi) / 2;
}

// Draws one row per theta, item by item, answering 1 when a uniform draw falls below the item's
// probability. The items must be in output form. The fixed seed makes a run repeatable, though the
// standard leaves the distribution's algorithm to the library, so tests should not depend on
// particular answers.
Responses randomResponses(const Params& items, const std::vector<double>& thetas, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  Responses rows;
  for (double t : thetas) {
    std::vector<int> row;
    for (const auto& item : items) row.push_back(u(rng) < outputProbability(item, t) ? 1 : 0);
    rows.push_back(row);
  }
  return rows;
}

Params randomTwoPlItems(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> slope(0.5, 2.0), difficulty(-2.0, 2.0);
  Params items;
  // Braces evaluate their elements from left to right, so the slope is drawn before the
  // difficulty. Function arguments would not give that guarantee, and the items for a seed could
  // then change.
  for (int i = 0; i < n; ++i) items.push_back({slope(rng), difficulty(rng)});
  return items;
}

// Converts a copy from (a, b, c) to (a, -ab, logit c), for the callers that need internal rows
// without running EAP. For example, {2, 1, 0.2} becomes {2, -2, log 0.25}. One-column rows pass
// through unchanged. A guessing value of 0 or 1 has no finite logit.
Params toInternal(const Params& output) {
  Params internal = output;
  for (auto& row : internal) {
    if (row.size() == 3) row[2] = std::log(row[2] / (1 - row[2]));
    if (row.size() >= 2) row[1] = -row[1] * row[0];
  }
  return internal;
}

// The first and last rows are equal, so five examinees give the four patterns that the first test
// asserts.
const Responses kSmallResponses = {
    {1, 0, 1, 1, 0}, {0, 0, 0, 0, 0}, {1, 1, 1, 1, 1}, {0, 1, 0, 1, 1}, {1, 0, 1, 1, 0}};

}  // namespace

TEST(LatentTraitsEap, FromParametersMatchesDirectPosteriorMeanForEveryModel) {
  const struct {
    int modelType;
    Params items;
  } cases[] = {
      {1, {{-1.0}, {-0.3}, {0.0}, {0.8}, {1.5}}},
      {2, {{0.7, -1.0}, {1.2, -0.3}, {1.0, 0.0}, {1.8, 0.8}, {0.9, 1.5}}},
      {3,
       {{0.7, -1.0, 0.1}, {1.2, -0.3, 0.25}, {1.0, 0.0, 0.2}, {1.8, 0.8, 0.05}, {0.9, 1.5, 0.3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.modelType);
    Scorer s(kSmallResponses, 5, c.modelType);
    // The estimate converts this matrix, while c.items stays in output form for the reference
    // below.
    auto params = makeMatrix(c.items, static_cast<int>(c.items[0].size()));
    s.estimation.estimateLatentTraitsEAP(params.get());
    ASSERT_EQ(s.patterns(), 4);
    for (int p = 0; p < s.patterns(); ++p) {
      EXPECT_NEAR(s.trait(p), logSpacePosterior(c.items, s.pattern(p)).mean, 1e-10);
    }
  }
}

TEST(LatentTraitsEap, BitIdenticalToPlainProductAndPrecomputedVariant) {
  // This many items drive the product below the kernel's rescaling threshold while it stays
  // a normal number, so the scaled kernel must reproduce the plain formula bit for bit.
  constexpr int kItems = 800;
  // 800 factors below 1 make the products tiny; the assertions on den further down confirm that
  // this seed lands in the intended range.
  const Params items = randomTwoPlItems(kItems, 7);
  const Responses rows = randomResponses(items, {-1.5, 0.0, 0.4, 2.0}, 11);
  Scorer fromParams(rows, kItems, 2);
  auto params = makeMatrix(items, 2);
  fromParams.estimation.estimateLatentTraitsEAP(params.get());

  // The probabilities the parameter variant computes, from its converted rows.
  const double* theta = getQuadPoints(kStandardPoints);
  std::vector<std::vector<double>> q(kItems, std::vector<double>(kStandardPoints));
  Scorer precomputed(rows, kItems, 2);
  // Nodes are the rows and items the columns here, the transpose of q, which is indexed by item
  // first.
  precomputed.itemModel->probabilityMatrix =
      std::make_unique<Matrix<double>>(kStandardPoints, kItems);
  for (int i = 0; i < kItems; ++i) {
    for (int k = 0; k < kStandardPoints; ++k) {
      // This must follow the estimate above: only then does params hold the internal rows that the
      // model's function expects. Computing q from `items` with outputProbability could differ in
      // the last bits and break the exact comparison.
      q[i][k] = fromParams.itemModel->getP_Function()(theta[k], params->data[i]);
      precomputed.itemModel->probabilityMatrix->data[k][i] = q[i][k];
    }
  }
  // Without a parameter argument the estimate reads its probabilities from the matrix filled
  // above.
  precomputed.estimation.estimateLatentTraitsEAP();

  for (int p = 0; p < fromParams.patterns(); ++p) {
    double den = 0;
    const double plain = plainEap(q, fromParams.pattern(p), &den);
    ASSERT_LT(den, 0x1p-256);  // the rescaling did happen
    // The lower bound keeps the total well above the subnormal range, where a plain product loses
    // precision and would no longer serve as an exact reference.
    ASSERT_GT(den, 1e-300);
    EXPECT_EQ(fromParams.trait(p), plain);
    EXPECT_EQ(precomputed.trait(p), plain);
  }
}

TEST(LatentTraitsEap, ConvertsOutputParametersInPlace) {
  auto threePl = makeMatrix({{1, 0, 0.5}, {2, 1, 0.2}}, 3);
  korvel::outputToInternalParameters(threePl.get(), 2, 3);
  EXPECT_EQ(threePl->data[0][0], 1);
  // Negating a zero difficulty can give -0.0, which still compares equal to 0.
  EXPECT_EQ(threePl->data[0][1], 0);
  EXPECT_EQ(threePl->data[0][2], 0);
  EXPECT_EQ(threePl->data[1][0], 2);
  EXPECT_EQ(threePl->data[1][1], -2);
  // 0.2 / (1 - 0.2) is 0.25 only up to rounding, so this check allows a few units in the last
  // place; the entry for c = 0.5 is exactly log 1 = 0.
  EXPECT_DOUBLE_EQ(threePl->data[1][2], std::log(0.25));

  auto twoPl = makeMatrix({{1.5, 0.4}}, 2);
  korvel::outputToInternalParameters(twoPl.get(), 1, 2);
  EXPECT_DOUBLE_EQ(twoPl->data[0][1], -0.6);
  auto onePl = makeMatrix({{0.7}}, 1);
  korvel::outputToInternalParameters(onePl.get(), 1, 1);
  EXPECT_EQ(onePl->data[0][0], 0.7);
}

TEST(LatentTraitsEap, PosteriorSdMatchesDirectComputation) {
  const Params items = {
      {0.7, -1.0, 0.1}, {1.2, -0.3, 0.25}, {1.0, 0.0, 0.2}, {1.8, 0.8, 0.05}, {0.9, 1.5, 0.3}};
  Scorer s(kSmallResponses, 5, 3);
  auto params = makeMatrix(items, 3);
  Matrix<double> sd(s.patterns(), 1);
  s.estimation.estimateLatentTraitsEAP(params.get(), &sd);
  for (int p = 0; p < s.patterns(); ++p) {
    const Posterior expected = logSpacePosterior(items, s.pattern(p));
    EXPECT_NEAR(s.trait(p), expected.mean, 1e-10);
    EXPECT_NEAR(sd.data[p][0], expected.sd, 1e-10);
  }
}

// Over a list of rules, each pattern is scored on the first rule and on every next one
// until its mean and SD move by at most the tolerance: its result is the direct posterior
// on the rule where it stopped, found here from the direct posteriors on every rule.
TEST(LatentTraitsEap, RefinesOverRulesPatternByPattern) {
  // Steep slopes, from 2.5 to 3.5, make the posteriors narrow, so a coarse rule has few nodes
  // where the mass lies and patterns have a reason to refine.
  const Params items = {{2.5, -1.0}, {3.0, -0.4}, {3.5, 0.0},  {2.8, 0.5},
                        {3.2, 1.1},  {2.6, 1.6},  {3.4, -1.5}, {3.0, 0.2}};
  const std::vector<korvel::LatentDistribution> rules = {
      korvel::LatentDistribution::grid(25, -8, 8), korvel::LatentDistribution::grid(50, -8, 8),
      korvel::LatentDistribution::gaussHermite(61), korvel::LatentDistribution::grid(400, -8, 8)};
  const Responses rows = randomResponses(items, {-2, -1, -0.5, 0, 0.3, 0.8, 1.5, 2.5}, 8);
  // The extremes fix the outcome. No move can be at most -1, so each pattern runs through all four
  // rules and counts as unsettled; a finite move is never above infinity, so each stops at the
  // second rule. The two middle values let patterns stop at different rules.
  for (const double tolerance : {-1.0, 1e-3, 1e-6, static_cast<double>(INFINITY)}) {
    Scorer s(rows, 8, 2);
    auto params = makeMatrix(items, 2);
    Matrix<double> sd(s.patterns(), 1);
    const int unsettled = s.estimation.estimateLatentTraitsEAP(params.get(), &sd, rules, tolerance);
    int stillMoving = 0;
    for (int p = 0; p < s.patterns(); ++p) {
      std::size_t stop = 0;
      Posterior last = logSpacePosteriorOn(items, s.pattern(p), rules[0].nodes(),
                                           rules[0].weights(), rules[0].points());
      bool moving = rules.size() > 1;
      for (std::size_t r = 1; r < rules.size() && moving; ++r) {
        const Posterior next = logSpacePosteriorOn(items, s.pattern(p), rules[r].nodes(),
                                                   rules[r].weights(), rules[r].points());
        // The larger of the two moves decides, so a settled mean is not enough while the SD still
        // changes.
        moving =
            std::max(std::fabs(next.mean - last.mean), std::fabs(next.sd - last.sd)) > tolerance;
        // The newer rule's result is kept even when the move was small enough: a pattern that
        // settles between rules 0 and 1 reports rule 1.
        last = next;
        stop = r;
      }
      // A pattern counts when its last comparison, on the final rule, was still above the
      // tolerance.
      stillMoving += moving;
      EXPECT_NEAR(s.trait(p), last.mean, 1e-12) << tolerance << " " << p << " " << stop;
      EXPECT_NEAR(sd.data[p][0], last.sd, 1e-12) << tolerance << " " << p << " " << stop;
    }
    EXPECT_EQ(unsettled, stillMoving) << tolerance;
    if (tolerance < 0) EXPECT_EQ(unsettled, s.patterns());
    if (tolerance == INFINITY) EXPECT_EQ(unsettled, 0);
  }
}

// Runs the three ways of estimating on a dataset without examinees. The parameter and probability
// matrices still match the three items, so the empty pattern list is the only unusual input.
TEST(LatentTraits, NoPatternsGiveZeroRows) {
  for (int method = 0; method < 3; ++method) {
    Scorer s({}, 3, 2);
    auto params = makeMatrix({{1, 0}, {1, 0}, {1, 0}}, 2);
    s.itemModel->probabilityMatrix = std::make_unique<Matrix<double>>(kStandardPoints, 3);
    if (method == 0) s.estimation.estimateLatentTraitsEAP();
    if (method == 1) s.estimation.estimateLatentTraitsEAP(params.get());
    if (method == 2) s.estimation.estimateLatentTraitsMAP(params.get());
    EXPECT_EQ(s.estimation.latentTraits->traits->rows, 0);
  }
}

TEST(LatentTraits, OnePlZeroDifficultiesAreSymmetric) {
  const Params zeros(6, std::vector<double>{0.0});
  Scorer eap({{1, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 0}}, 6, 1);
  auto params = makeMatrix(zeros, 1);
  eap.estimation.estimateLatentTraitsEAP(params.get());
  // Pattern order: all-wrong first.
  EXPECT_LT(eap.trait(0), -0.5);
  EXPECT_NEAR(eap.trait(0), -eap.trait(1), 1e-12);

  // With equal items the likelihood depends only on the number correct. Three of six gives p^3 (1
  // - p)^3, which is symmetric about theta = 0, as is the prior, so the mode is 0 for both rows.
  // The tolerance leaves room for the search's step.
  Scorer map({{1, 0, 1, 0, 1, 0}, {0, 0, 0, 1, 1, 1}}, 6, 1);
  map.estimation.estimateLatentTraitsMAP(params.get());
  for (int p = 0; p < map.patterns(); ++p) EXPECT_NEAR(map.trait(p), 0.0, 2e-4);
}

TEST(LatentTraitsMap, StaysInsideTheSearchIntervalAndAgreesWithGoldenSection) {
  // Internal 2PL rows (a, d); the hard items push the all-correct mode beyond 5.
  Params internal;
  for (int i = 0; i < 20; ++i) internal.push_back({1.0 + 0.05 * i, -8.0 + 0.5 * i});
  Responses rows = {std::vector<int>(20, 1), std::vector<int>(20, 0)};
  for (int p = 0; p < 6; ++p) {
    std::vector<int> row(20);
    // As 7 and 5 share no factor, the remainder takes each value 0 to 4 four times over 20 items.
    // The limit of 2, 3 or 4 therefore gives 8, 12 or 16 correct answers, and p * 3 shifts which
    // items they are.
    for (int i = 0; i < 20; ++i) row[i] = (i * 7 + p * 3) % 5 < 2 + p % 3 ? 1 : 0;
    rows.push_back(row);
  }
  Scorer s(rows, 20, 2);
  auto params = makeMatrix(internal, 2);
  s.estimation.estimateLatentTraitsMAP(params.get());
  for (int p = 0; p < s.patterns(); ++p) {
    EXPECT_GE(s.trait(p), -5.0);
    EXPECT_LE(s.trait(p), 5.0);
    EXPECT_NEAR(s.trait(p), goldenSectionMap(internal, *s.itemModel, s.pattern(p)), 5e-4);
  }
  // Patterns come sorted with all-wrong first, which puts the all-correct one last.
  const int allCorrect = s.patterns() - 1;
  EXPECT_GT(s.trait(allCorrect), 4.99);
  EXPECT_EQ(params->data[3][1], internal[3][1]);  // MAP reads the rows, it does not convert
}

TEST(LatentTraitsMap, LogPosteriorIsThePlainProductWhereThatIsNormal) {
  const Params internal = toInternal(randomTwoPlItems(30, 5));
  auto params = makeMatrix(internal, 2);
  auto m = korvel::createModel(2);
  // A plain array, because std::vector<bool> packs its bits and has no bool pointer to hand over.
  std::unique_ptr<bool[]> pattern(new bool[30]);
  for (int i = 0; i < 30; ++i) pattern[i] = i % 3 != 0;
  // The holder receives raw pointers, so the pattern, model and matrix have to outlive it.
  tarn::Generic<LatentTraitEstimation::Parameter_logLP> holder(
      {pattern.get(), 0, m.get(), params.get()});
  for (double theta : {-3.0, -0.2, 1.7}) {
    double lik = 1;
    for (int i = 0; i < 30; ++i) {
      const double q = m->getP_Function()(theta, params->data[i]);
      lik *= pattern[i] ? q : 1 - q;
    }
    // logLP returns the negated log posterior, the quantity a minimiser needs. Exact equality
    // holds only if the factors are multiplied in item order and the prior term is grouped as it
    // is here.
    EXPECT_EQ(LatentTraitEstimation::logLP(theta, &holder), -(std::log(lik) - theta * theta * 0.5));
  }
}

TEST(LatentTraits, LongTestGivesFiniteTraitsThatMatchLogSpace) {
  const int n = 2500;
  const Params items = randomTwoPlItems(n, 3);
  const Responses rows = randomResponses(items, {-1.0, 0.3, 1.2}, 9);

  Scorer eap(rows, n, 2);
  auto eapParams = makeMatrix(items, 2);
  eap.estimation.estimateLatentTraitsEAP(eapParams.get());

  Scorer map(rows, n, 2);
  const Params internal = toInternal(items);
  // MAP gets its own matrix in internal form; eapParams started from output rows and cannot be
  // exchanged with it.
  auto mapParams = makeMatrix(internal, 2);
  map.estimation.estimateLatentTraitsMAP(mapParams.get());

  const double* theta = getQuadPoints(kStandardPoints);
  for (int p = 0; p < eap.patterns(); ++p) {
    // The plain product is zero at every node here.
    double plain = 1;
    for (int i = 0; i < n; ++i) {
      const double q = outputProbability(items[i], theta[20]);
      plain *= eap.pattern(p)[i] != 0 ? q : 1 - q;
    }
    ASSERT_EQ(plain, 0.0);

    ASSERT_TRUE(std::isfinite(eap.trait(p)));
    // Looser than the 1e-10 used for five items, since rounding builds up over 2500 terms.
    EXPECT_NEAR(eap.trait(p), logSpacePosterior(items, eap.pattern(p)).mean, 1e-9);
    ASSERT_TRUE(std::isfinite(map.trait(p)));
    EXPECT_NEAR(map.trait(p), goldenSectionMap(internal, *map.itemModel, map.pattern(p)), 5e-4);
  }
}

TEST(LatentTraits, RejectsInconsistentShapes) {
  Scorer s(kSmallResponses, 5, 2);
  auto tooFewRows = makeMatrix({{1, 0}, {1, 0}}, 2);
  EXPECT_THROW(s.estimation.estimateLatentTraitsEAP(tooFewRows.get()), std::invalid_argument);
  EXPECT_THROW(s.estimation.estimateLatentTraitsMAP(tooFewRows.get()), std::invalid_argument);
  EXPECT_THROW(s.estimation.estimateLatentTraitsEAP(), std::invalid_argument);  // no matrix
  // Changed last, because it stays in force for s. The matrix below has the right five rows, so
  // the node count is the only mismatch left to cause the throw.
  s.itemModel->quadNodeCount = 20;
  auto params = makeMatrix(Params(5, {1.0, 0.0}), 2);
  EXPECT_THROW(s.estimation.estimateLatentTraitsEAP(params.get()), std::invalid_argument);
}

TEST(LatentTraits, MissingResponsesDropOutAndAPatternWithoutAnswersGetsThePrior) {
  const double na = std::nan("");
  const Params items{{1.2, -0.5}, {0.8, 0.3}, {1.6, 1.0}, {1.0, -1.4}};
  // Rows: two answered items, one missing item, every item missing, every item answered.
  const std::vector<std::vector<double>> rows{
      {1, na, 0, na}, {0, 1, na, 1}, {na, na, na, na}, {1, 0, 1, 1}};
  // Same column-by-column layout as makeDataset, which takes integers and so cannot carry NaN as a
  // missing answer.
  std::vector<double> colMajor(rows.size() * items.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t j = 0; j < items.size(); ++j) colMajor[j * rows.size() + r] = rows[r][j];
  }
  auto data = korvel::buildDataset(colMajor.data(), rows.size(), items.size(),
                                   korvel::MissingValues::asMissing);
  auto itemModel = korvel::createModel(2);
  itemModel->quadNodeCount = kStandardPoints;
  const int P = data->countPatterns();
  LatentTraitEstimation estimation;
  estimation.itemModel = itemModel.get();
  estimation.latentTraits =
      std::make_unique<korvel::LatentTraits>(1, data.get(), std::make_unique<Matrix<double>>(P, 1));

  Matrix<double> sd(P, 1);
  auto output = makeMatrix(items, 2);
  estimation.estimateLatentTraitsEAP(output.get(), &sd);
  // The EAP results are copied out now, because the MAP run below overwrites the same trait
  // matrix.
  std::vector<double> eap(P), eapSd(P);
  for (int p = 0; p < P; ++p) {
    eap[p] = estimation.latentTraits->traits->data[p][0];
    eapSd[p] = sd.data[p][0];
  }
  Params internal;
  // Built from `items`, since the EAP call has already converted `output`. For example, {1.2,
  // -0.5} becomes {1.2, 0.6}.
  for (const auto& item : items) internal.push_back({item[0], -item[0] * item[1]});
  auto internalMatrix = makeMatrix(internal, 2);
  estimation.estimateLatentTraitsMAP(internalMatrix.get());

  for (int p = 0; p < P; ++p) {
    const char* pattern = data->getPatternMatrix()->data[p];
    Params answeredItems, answeredInternal;
    std::vector<char> answers;
    for (std::size_t i = 0; i < items.size(); ++i) {
      // Plain char is unsigned on some platforms, where a negative code would not compare equal
      // without the cast.
      if (static_cast<signed char>(pattern[i]) == korvel::kMissingResponse) continue;
      answeredItems.push_back(items[i]);
      answeredInternal.push_back(internal[i]);
      // Items and answers are compacted together, so index i still refers to the same item in all
      // three lists: {1, na, 0, na} keeps items 0 and 2 with answers {1, 0}. The references then
      // score a shorter test with nothing missing.
      answers.push_back(pattern[i]);
    }
    const double map = estimation.latentTraits->traits->data[p][0];
    // With no answers the posterior is the standard normal prior. The checks are exact: mean 0, SD
    // 1 and mode 0, without the small error a sum over nodes could leave.
    if (answers.empty()) {
      EXPECT_EQ(eap[p], 0.0);
      EXPECT_EQ(eapSd[p], 1.0);
      EXPECT_EQ(map, 0.0);
      continue;
    }
    const Posterior shorter = logSpacePosterior(answeredItems, answers.data());
    EXPECT_NEAR(eap[p], shorter.mean, 1e-12);
    EXPECT_NEAR(eapSd[p], shorter.sd, 1e-12);
    EXPECT_NEAR(map, goldenSectionMap(answeredInternal, *itemModel, answers.data()), 1e-3);
  }
}

// Rows scored in place get, to the bit, what their patterns get from a dataset of the same
// responses, and the rows without an answer are counted: complete doubles, doubles with
// missing responses (a row of them all missing), the same as integers, and values other
// than 0 and 1 read as a dataset reads them; over 600 rows (more than one piece), a repeated
// row among them, on 1 and 3 threads.
TEST(LatentTraitsEap, RowsScoredInPlaceMatchTheirPatternsToTheBit) {
  const int items = 12;
  const std::size_t nrow = 600;
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> uniform(0, 1);
  Params params;
  for (int i = 0; i < items; ++i) params.push_back({0.6 + uniform(rng), 4 * uniform(rng) - 2});
  std::vector<double> complete(nrow * items);
  for (double& x : complete) x = uniform(rng) < 0.5 ? 1 : 0;
  // Row 5 becomes a copy of row 400, so `complete` is certain to have fewer patterns than rows.
  for (int j = 0; j < items; ++j) complete[j * nrow + 5] = complete[j * nrow + 400];
  std::vector<double> gaps = complete;
  for (double& x : gaps) {
    if (uniform(rng) < 0.1) x = std::nan("");
  }
  // Makes row 7 entirely missing, the one unanswered row that the cases built from these values
  // expect.
  for (int j = 0; j < items; ++j) gaps[j * nrow + 7] = std::nan("");
  std::vector<double> odd = complete;
  odd[3] = 2;
  odd[nrow + 9] = 255;  // stored as -1, a correct answer without missing responses
  odd[2 * nrow + 4] = 0.5;
  std::vector<int> whole(gaps.size());
  for (std::size_t k = 0; k < gaps.size(); ++k) {
    // Converting NaN to int is undefined, so missing cells need the integer marker before the
    // cast.
    whole[k] = std::isnan(gaps[k]) ? korvel::kMissingInteger : static_cast<int>(gaps[k]);
  }
  using korvel::MissingValues;
  using korvel::ResponseMatrix;
  struct Case {
    ResponseMatrix responses;
    MissingValues missing;
    // Expected number of rows without an answer. It stays 1 for `gaps` under asZero too: reading
    // missing cells as 0 does not make an empty row count as answered.
    std::size_t unanswered;
  };
  const std::vector<Case> cases = {
      {ResponseMatrix::ofDoubles(complete.data(), nrow, items), MissingValues::asMissing, 0},
      {ResponseMatrix::ofDoubles(gaps.data(), nrow, items), MissingValues::asMissing, 1},
      {ResponseMatrix::ofIntegers(whole.data(), nrow, items), MissingValues::asMissing, 1},
      {ResponseMatrix::ofDoubles(gaps.data(), nrow, items), MissingValues::asZero, 1},
      {ResponseMatrix::ofDoubles(odd.data(), nrow, items), MissingValues::asZero, 0}};
  const korvel::LatentDistribution rule = korvel::LatentDistribution::gaussHermite(21);
  auto itemModel = korvel::createModel(2);
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const Case& test = cases[c];
    korvel::RowReading reading;
    // Both routes must read missing cells the same way, or their results could not be compared.
    reading.missing = test.missing;
    // Receives the pattern index of each row, which links a row's result to that of its pattern
    // below.
    std::vector<int> rowPattern;
    auto data =
        korvel::buildWeightedDataset(test.responses, nullptr, nullptr, reading, &rowPattern);
    const auto P = static_cast<std::size_t>(data->countPatterns());
    EXPECT_LT(P, nrow) << c;
    std::vector<double> mean(P), sd(P);
    auto fromPatterns = makeMatrix(params, 2);
    korvel::posteriorMoments(itemModel.get(), fromPatterns.get(), data.get(), {rule}, 0,
                             mean.data(), sd.data(), nullptr);
    for (int threads : {1, 3}) {
      korvel::ThreadPool pool(threads);
      std::vector<double> rowMean(nrow), rowSd(nrow);
      // A new matrix for each run, so no call starts from rows that an earlier one may have
      // converted.
      auto inPlace = makeMatrix(params, 2);
      const std::size_t unanswered =
          korvel::rowPosteriorMoments(itemModel.get(), inPlace.get(), test.responses, test.missing,
                                      rule, rowMean.data(), rowSd.data(), &pool);
      EXPECT_EQ(unanswered, test.unanswered) << c;
      for (std::size_t r = 0; r < nrow; ++r) {
        const auto p = static_cast<std::size_t>(rowPattern[r]);
        // Exact equality requires both routes to do the same arithmetic in the same order,
        // whichever thread handles the row. ASSERT ends the test at the first differing row
        // instead of reporting hundreds.
        ASSERT_EQ(rowMean[r], mean[p]) << c << " row " << r << " threads " << threads;
        ASSERT_EQ(rowSd[r], sd[p]) << c << " row " << r << " threads " << threads;
      }
    }
  }
}
