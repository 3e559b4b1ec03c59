#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "data/dataset.h"
#include "data/responsematrix.h"
#include "information/itemderivatives.h"
#include "information/observedinformation.h"
#include "information/sufficientinformation.h"
#include "quadrature/latentdistribution.h"
#include "threads/threadpool.h"

using namespace korvel;

namespace {

const LatentDistribution kStandard = LatentDistribution::standard();

// Patterns drawn at random from a 2PL-like process; a share of responses left missing.
std::unique_ptr<dataset> randomData(int persons, int n, double missingShare, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> u(0, 1);
  auto data = std::make_unique<dataset>();
  data->keepsMissing = true;
  data->itemCount = n;
  for (int p = 0; p < persons; ++p) {
    const double theta = normal(gen);
    Pattern x(n);
    for (int i = 0; i < n; ++i) {
      const double prob = 1 / (1 + std::exp(-(theta - 1 + 0.5 * i)));
      x[i] = u(gen) < missingShare ? kMissingResponse : (u(gen) < prob ? 1 : 0);
    }
    data->addPattern(x);
  }
  return data;
}

// The marginal log-likelihood written directly on the rule's own points: sum over patterns
// of F log sum_k w_k prod_i f_i, skipping missing responses.
double logLikelihood(dataset& data, const std::vector<double>& z, int m,
                     const LatentDistribution& rule) {
  const double* theta = rule.nodes();
  const double* w = rule.weights();
  const int K = rule.points();
  Matrix<char>* x = data.getPatternMatrix();
  Matrix<int>* freq = data.getFrequencyMatrix();
  const int n = data.countItems();
  double total = 0;
  for (int l = 0; l < data.countPatterns(); ++l) {
    double sum = 0;
    for (int k = 0; k < K; ++k) {
      double like = w[k];
      for (int i = 0; i < n; ++i) {
        const signed char v = static_cast<signed char>(x->data[l][i]);
        if (v == kMissingResponse) continue;
        const double* q = &z[static_cast<size_t>(i) * m];
        double p;
        if (m == 1) {
          p = 1 / (1 + std::exp(-(theta[k] - q[0])));
        } else {
          const double c = m == 3 ? 1 / (1 + std::exp(-q[2])) : 0;
          p = c + (1 - c) / (1 + std::exp(-(q[0] * theta[k] + q[1])));
        }
        like *= v != 0 ? p : 1 - p;
      }
      sum += like;
    }
    total += freq->data[l][0] * std::log(sum);
  }
  return total;
}

std::vector<double> finiteDifferenceInformation(dataset& data, std::vector<double> z, int m,
                                                const LatentDistribution& rule) {
  const size_t p = z.size();
  const double h = 1e-4;
  std::vector<double> info(p * p);
  auto at = [&](size_t i, double di, size_t j, double dj) {
    std::vector<double> y = z;
    y[i] += di;
    y[j] += dj;
    return logLikelihood(data, y, m, rule);
  };
  for (size_t i = 0; i < p; ++i) {
    for (size_t j = i; j < p; ++j) {
      const double d2 =
          (at(i, h, j, h) - at(i, h, j, -h) - at(i, -h, j, h) + at(i, -h, j, -h)) / (4 * h * h);
      info[i * p + j] = info[j * p + i] = -d2;
    }
  }
  return info;
}

std::unique_ptr<Matrix<double>> parameterMatrix(const std::vector<double>& z, int m) {
  const int n = static_cast<int>(z.size()) / m;
  auto params = std::make_unique<Matrix<double>>(n, m);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < m; ++j) params->data[i][j] = z[static_cast<size_t>(i) * m + j];
  return params;
}

double maxAbs(const std::vector<double>& v) {
  double top = 0;
  for (double x : v) top = std::max(top, std::fabs(x));
  return top;
}

struct ModelCase {
  int m;
  std::vector<double> z;  // 5 items, estimation form
};

const ModelCase kCases[] = {
    {1, {-1.0, -0.4, 0.2, 0.8, 1.5}},
    {2, {0.8, 1.0, 1.4, 0.3, 1.1, -0.2, 0.6, -0.9, 2.0, -2.2}},
    {3, {1.2, 0.9, -1.5, 0.8, 0.2, -2.0, 1.6, -0.5, -1.0, 1.0, -1.1, -2.5, 2.2, -2.8, -1.8}},
    // Saturated nodes: a slope of 25 puts the linear term beyond +-35 at most nodes, where
    // the estimation kernel clamps; here the derivatives stay those of the plain logistic.
    {2, {25.0, 10.0, 1.0, -0.4, 1.4, 0.3, 1.1, -0.2, 0.6, -0.9}},
    {3, {25.0, 10.0, -1.5, 0.8, 0.2, -2.0, 1.6, -0.5, -1.0, 1.0, -1.1, -2.5, 2.2, -2.8, -1.8}},
};

// On the standard rule, on a Gauss-Hermite rule of an odd size that takes padding, and on a
// fine normal grid: each time the Hessian of the marginal log-likelihood on that rule.
TEST(ObservedInformation, IsMinusTheHessianOfTheMarginalLogLikelihood) {
  const LatentDistribution rules[] = {kStandard, LatentDistribution::gaussHermite(61),
                                      LatentDistribution::grid(121, -8, 8)};
  for (const LatentDistribution& rule : rules) {
    for (double missing : {0.0, 0.15}) {
      auto data = randomData(400, 5, missing, 11);
      for (const ModelCase& c : kCases) {
        const std::vector<double> info =
            observedInformation(*data, *parameterMatrix(c.z, c.m), rule);
        const std::vector<double> fd = finiteDifferenceInformation(*data, c.z, c.m, rule);
        ASSERT_EQ(info.size(), fd.size());
        double worst = 0;
        for (size_t e = 0; e < info.size(); ++e) {
          worst = std::max(worst, std::fabs(info[e] - fd[e]));
        }
        EXPECT_LT(worst / maxAbs(fd), 1e-5) << "model " << c.m << ", missing share " << missing
                                            << ", " << rule.points() << " points";
        const size_t p = c.z.size();
        for (size_t i = 0; i < p; ++i)
          for (size_t j = 0; j < i; ++j) EXPECT_EQ(info[i * p + j], info[j * p + i]);
      }
    }
  }
}

// The steep items of the table are integrated differently by the rules, so a computation
// that ignored the rule it is given could not match all of them above; here that the
// information does change with the rule.
TEST(ObservedInformation, DependsOnTheRule) {
  auto data = randomData(400, 5, 0.0, 11);
  const ModelCase& steep = kCases[3];
  const auto params = parameterMatrix(steep.z, steep.m);
  const std::vector<double> coarse = observedInformation(*data, *params, kStandard);
  const std::vector<double> fine =
      observedInformation(*data, *params, LatentDistribution::grid(121, -8, 8));
  double worst = 0;
  for (size_t e = 0; e < fine.size(); ++e) worst = std::max(worst, std::fabs(fine[e] - coarse[e]));
  EXPECT_GT(worst, 1e-3 * maxAbs(fine));
}

// An item nobody answered adds nothing: its rows are zero (up to the rounding of
// counts that cancel) and the other items' block is
// the information of the data without it.
TEST(ObservedInformation, AnItemNeverAnsweredAddsNothing) {
  auto full = randomData(300, 4, 0.1, 5);
  dataset withBlank, without;
  withBlank.itemCount = 5;
  without.itemCount = 4;
  withBlank.keepsMissing = without.keepsMissing = true;
  Matrix<char>* x = full->getPatternMatrix();
  Matrix<int>* freq = full->getFrequencyMatrix();
  for (int l = 0; l < full->countPatterns(); ++l) {
    Pattern a(x->data[l], x->data[l] + 4), b = a;
    a.push_back(kMissingResponse);
    for (int f = 0; f < freq->data[l][0]; ++f) {
      withBlank.addPattern(a);
      without.addPattern(b);
    }
  }
  const std::vector<double> z = {0.8, 1.0, 1.4, 0.3, 1.1, -0.2, 0.6, -0.9, 2.0, -2.2};
  const std::vector<double> zShort(z.begin(), z.begin() + 8);
  const std::vector<double> big = observedInformation(withBlank, *parameterMatrix(z, 2), kStandard);
  const std::vector<double> small =
      observedInformation(without, *parameterMatrix(zShort, 2), kStandard);
  for (size_t i = 0; i < 10; ++i) {
    for (size_t j = 0; j < 10; ++j) {
      if (i < 8 && j < 8) {
        EXPECT_NEAR(big[i * 10 + j], small[i * 8 + j], 1e-9 * maxAbs(small));
      } else {
        EXPECT_NEAR(big[i * 10 + j], 0.0, 1e-12 * maxAbs(small));
      }
    }
  }
}

// Gathering the pair counts in blocks of items (here one item per sweep) changes nothing.
TEST(ObservedInformation, DoesNotDependOnThePairTableBudget) {
  auto data = randomData(300, 6, 0.2, 9);
  const std::vector<double> z = {1.2, 0.9,  -1.5, 0.8, 0.2,  -2.0, 1.6, -0.5, -1.0,
                                 1.0, -1.1, -2.5, 2.2, -2.8, -1.8, 0.7, 0.3,  -1.2};
  const auto params = parameterMatrix(z, 3);
  const LatentDistribution padded = LatentDistribution::gaussHermite(33);
  for (const LatentDistribution* rule : {&kStandard, &padded}) {
    EXPECT_EQ(observedInformation(*data, *params, *rule),
              observedInformation(*data, *params, *rule, nullptr, 1));
  }
}

// Several blocks of patterns, with missing responses and item blocks: the same bits with
// no pool and on teams of 1, 2 and 8 threads, and again on the same team.
TEST(ObservedInformation, IsTheSameForAnyNumberOfThreads) {
  auto data = randomData(6000, 12, 0.15, 21);
  ASSERT_GT(data->countPatterns(), 2 * kInformationBlockPatterns);
  std::vector<double> z;
  for (int i = 0; i < 12; ++i) {
    z.push_back(0.8 + 0.1 * i);
    z.push_back(1.0 - 0.4 * i);
  }
  const auto params = parameterMatrix(z, 2);
  const std::vector<double> serial = observedInformation(*data, *params, kStandard);
  for (const int threads : {1, 2, 8}) {
    ThreadPool pool(threads);
    EXPECT_EQ(observedInformation(*data, *params, kStandard, nullptr, kPairTableBytes, &pool),
              serial)
        << threads << " threads";
    EXPECT_EQ(observedInformation(*data, *params, kStandard, nullptr, 1, &pool), serial)
        << threads << " threads, one item per sweep";
  }
}

double worstRelative(const std::vector<double>& a, const std::vector<double>& b) {
  double worst = 0;
  for (size_t e = 0; e < a.size(); ++e) worst = std::max(worst, std::fabs(a[e] - b[e]));
  return worst / maxAbs(b);
}

// 30 items with the 2PL parameters of item i, or the 1PL's b.
std::vector<double> longTest(int m) {
  std::vector<double> z;
  for (int i = 0; i < 30; ++i) {
    if (m == 1) {
      z.push_back(-1.5 + 0.1 * i);
    } else {
      z.push_back(0.5 + 0.05 * i);
      z.push_back(1.2 - 0.08 * i);
    }
  }
  return z;
}

// Complete responses to 1PL and 2PL items: the sums per node give the matrix of the
// pattern-by-pattern sweeps, on rules with and without padding, with and without case
// weights, and for the tables with the node map that the groups use.
TEST(SufficientInformation, EqualsThePatternSweeps) {
  const LatentDistribution rules[] = {kStandard, LatentDistribution::gaussHermite(61),
                                      LatentDistribution::grid(121, -8, 8)};
  auto data = randomData(3000, 30, 0.0, 4);
  auto weighted = randomData(700, 30, 0.0, 8);
  std::vector<double> caseWeights;
  for (int l = 0; l < weighted->countPatterns(); ++l) caseWeights.push_back(0.25 + (l % 7) * 0.5);
  weighted->weights = caseWeights;
  for (const LatentDistribution& rule : rules) {
    std::vector<double> standard(rule.nodes(), rule.nodes() + rule.size());
    for (double& x : standard) x = (x - 0.3) / 1.4;
    for (int m : {1, 2}) {
      const auto params = parameterMatrix(longTest(m), m);
      for (dataset* d : {data.get(), weighted.get()}) {
        for (const double* map :
             {static_cast<const double*>(nullptr), static_cast<const double*>(standard.data())}) {
          const ItemDerivatives items(*params, rule, map);
          ASSERT_TRUE(sufficientInformationApplies(*d, items));
          EXPECT_LT(worstRelative(
                        sufficientInformation(*d, items, rule, nullptr, nullptr),
                        pairCountInformation(*d, items, rule, nullptr, kPairTableBytes, nullptr)),
                    1e-11)
              << "model " << m << ", " << rule.points() << " points"
              << (map != nullptr ? ", node map" : "") << (d == weighted.get() ? ", weighted" : "");
        }
      }
    }
  }
}

TEST(SufficientInformation, AppliesToCompleteLinearLogOddsOnly) {
  auto complete = randomData(50, 5, 0.0, 1);
  auto missing = randomData(50, 5, 0.2, 1);
  const ItemDerivatives twoPl(*parameterMatrix(kCases[1].z, 2), kStandard);
  const ItemDerivatives threePl(*parameterMatrix(kCases[2].z, 3), kStandard);
  EXPECT_TRUE(sufficientInformationApplies(*complete, twoPl));
  EXPECT_FALSE(sufficientInformationApplies(*missing, twoPl));
  EXPECT_FALSE(sufficientInformationApplies(*complete, threePl));
}

// Complete responses to 30 items of moderate difficulty: nearly every person a pattern.
std::unique_ptr<dataset> moderateData(int persons, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> u(0, 1);
  auto data = std::make_unique<dataset>();
  data->itemCount = 30;
  for (int p = 0; p < persons; ++p) {
    const double theta = normal(gen);
    Pattern x(30);
    for (int i = 0; i < 30; ++i) x[i] = u(gen) < 1 / (1 + std::exp(-(theta - 1.5 + 0.1 * i)));
    data->addPattern(x);
  }
  return data;
}

// Two rounds of chunks of patterns, some patterns held back for the Gram update at a
// chunk's end: the same bits with no pool and on teams of 1, 2 and 8 threads.
TEST(SufficientInformation, IsTheSameForAnyNumberOfThreads) {
  auto data = moderateData(20000, 21);
  ASSERT_GT(data->countPatterns(), 61 * 256);
  const auto params = parameterMatrix(longTest(2), 2);
  const std::vector<double> serial = observedInformation(*data, *params, kStandard);
  for (const int threads : {1, 2, 8}) {
    ThreadPool pool(threads);
    EXPECT_EQ(observedInformation(*data, *params, kStandard, nullptr, kPairTableBytes, &pool),
              serial)
        << threads << " threads";
  }
}

// A column-major matrix of 0/1 doubles for the rows of moderateData's process.
std::vector<double> moderateRows(int persons, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<double> values(static_cast<size_t>(persons) * 30);
  for (int p = 0; p < persons; ++p) {
    const double theta = normal(gen);
    for (int i = 0; i < 30; ++i) {
      values[static_cast<size_t>(i) * persons + p] =
          u(gen) < 1 / (1 + std::exp(-(theta - 1.5 + 0.1 * i))) ? 1 : 0;
    }
  }
  return values;
}

// Summed row by row, with and without case weights, from doubles and from integers: the
// matrix of the pattern store's sums, and the same bits for any number of threads.
TEST(SufficientInformation, OfRowsEqualsThatOfThePatternStore) {
  const int persons = 17000;
  const std::vector<double> values = moderateRows(persons, 3);
  const std::vector<int> whole(values.begin(), values.end());
  std::vector<double> caseWeights(persons);
  for (int r = 0; r < persons; ++r) caseWeights[r] = 0.5 + (r % 5) * 0.25;
  const ResponseMatrix doubles = ResponseMatrix::ofDoubles(values.data(), persons, 30);
  const ResponseMatrix integers = ResponseMatrix::ofIntegers(whole.data(), persons, 30);
  const LatentDistribution rule = LatentDistribution::gaussHermite(61);
  for (int m : {1, 2}) {
    const auto params = parameterMatrix(longTest(m), m);
    const ItemDerivatives items(*params, rule);
    for (const double* w :
         {static_cast<const double*>(nullptr), static_cast<const double*>(caseWeights.data())}) {
      auto store = buildWeightedDataset(doubles, w);
      const std::vector<double> expected =
          sufficientInformation(*store, items, rule, nullptr, nullptr);
      const std::vector<double> rows =
          sufficientInformationOfRows(doubles, w, items, rule, nullptr, nullptr);
      ASSERT_EQ(rows.size(), expected.size());
      EXPECT_LT(worstRelative(rows, expected), 1e-12) << "model " << m;
      EXPECT_EQ(sufficientInformationOfRows(integers, w, items, rule, nullptr, nullptr), rows);
      for (const int threads : {2, 8}) {
        ThreadPool pool(threads);
        EXPECT_EQ(sufficientInformationOfRows(doubles, w, items, rule, nullptr, &pool), rows)
            << threads << " threads";
      }
    }
  }
}

// Rows with a missing response or a value other than 0 and 1, a 3PL and a matrix of other
// columns are left to the pattern store: an empty result.
TEST(SufficientInformation, OfRowsRefusesWhatItCannotSum) {
  const int persons = 600;
  const std::vector<double> values = moderateRows(persons, 5);
  const ItemDerivatives twoPl(*parameterMatrix(longTest(2), 2), kStandard);
  const ResponseMatrix plain = ResponseMatrix::ofDoubles(values.data(), persons, 30);
  EXPECT_FALSE(
      sufficientInformationOfRows(plain, nullptr, twoPl, kStandard, nullptr, nullptr).empty());
  for (const double odd : {std::nan(""), 2.0, 0.5}) {
    std::vector<double> edited = values;
    edited[static_cast<size_t>(29) * persons + persons - 1] = odd;
    EXPECT_TRUE(sufficientInformationOfRows(ResponseMatrix::ofDoubles(edited.data(), persons, 30),
                                            nullptr, twoPl, kStandard, nullptr, nullptr)
                    .empty())
        << odd;
  }
  std::vector<int> whole(values.begin(), values.end());
  whole[7] = kMissingInteger;
  EXPECT_TRUE(sufficientInformationOfRows(ResponseMatrix::ofIntegers(whole.data(), persons, 30),
                                          nullptr, twoPl, kStandard, nullptr, nullptr)
                  .empty());
  std::vector<double> threePlParams;
  for (int i = 0; i < 30; ++i)
    threePlParams.insert(threePlParams.end(), {1.0, 0.1 * i - 1.5, -1.5});
  const ItemDerivatives threePl(*parameterMatrix(threePlParams, 3), kStandard);
  EXPECT_TRUE(
      sufficientInformationOfRows(plain, nullptr, threePl, kStandard, nullptr, nullptr).empty());
  EXPECT_TRUE(sufficientInformationOfRows(ResponseMatrix::ofDoubles(values.data(), persons * 2, 15),
                                          nullptr, twoPl, kStandard, nullptr, nullptr)
                  .empty());
}

TEST(ObservedInformation, EmptyDataGiveZeros) {
  dataset empty;
  const std::vector<double> info =
      observedInformation(empty, *parameterMatrix({1, 0, 1, 0}, 2), kStandard);
  ASSERT_EQ(info.size(), 16u);
  EXPECT_EQ(maxAbs(info), 0.0);
}

}  // namespace
