#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "data/dataset.h"
#include "em/estep.h"
#include "quadrature/quadrature.h"

using namespace korvel;

namespace {

constexpr int K = kQuadNodes;

// A response matrix (column-major, as R stores it) and probabilities at the 40 nodes.
struct Fixture {
  int items;
  std::unique_ptr<dataset> data;
  Matrix<double> prob;
  Matrix<double> f{K, 1};
  Matrix<double> r;
  std::vector<double> nodeBuffer = std::vector<double>(K);
  std::vector<int> itemBuffer;
  EstepWorkspace workspace;

  Fixture(int nrow, int n, double pLow, double pHigh, unsigned seed)
      : items(n), prob(K, n), r(K, n), itemBuffer(n), workspace(n) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(0, 1), p(pLow, pHigh);
    std::vector<double> values(static_cast<size_t>(nrow) * n);
    for (auto& v : values) v = u(gen) < 0.5 ? 1 : 0;
    data = buildDataset(values.data(), nrow, n);
    for (int k = 0; k < K; ++k)
      for (int i = 0; i < n; ++i) prob.data[k][i] = p(gen);
  }

  estep_parameter args() {
    return {&f, &r, &prob, data.get(), nodeBuffer.data(), itemBuffer.data(), &workspace};
  }
};

// The E-step written plainly: unscaled products, node by node, item by item.
void plainEstep(Fixture& fx, std::vector<double>& f, std::vector<double>& r) {
  const double* w = getQuadWeights(K);
  const int n = fx.items;
  f.assign(K, 0);
  r.assign(static_cast<size_t>(K) * n, 0);
  Matrix<char>* x = fx.data->getPatternMatrix();
  Matrix<int>* freq = fx.data->getFrequencyMatrix();
  for (int l = 0; l < fx.data->countPatterns(); ++l) {
    double like[K], sum = 0;
    for (int k = 0; k < K; ++k) {
      double L = w[k];
      for (int i = 0; i < n; ++i)
        L *= x->data[l][i] != 0 ? fx.prob.data[k][i] : 1 - fx.prob.data[k][i];
      like[k] = L;
      sum += L;
    }
    const double s = freq->data[l][0] / sum;
    for (int k = 0; k < K; ++k) {
      const double c = like[k] * s;
      f[k] += c;
      for (int i = 0; i < n; ++i)
        if (x->data[l][i] != 0) r[static_cast<size_t>(k) * n + i] += c;
    }
  }
}

// Posterior weights in log space, for tests whose plain products underflow.
std::vector<double> logSpacePosterior(const Fixture& fx, const char* x) {
  const double* w = getQuadWeights(K);
  std::vector<double> logL(K);
  double top = -INFINITY;
  for (int k = 0; k < K; ++k) {
    double s = std::log(w[k]);
    for (int i = 0; i < fx.items; ++i)
      s += std::log(x[i] != 0 ? fx.prob.data[k][i] : 1 - fx.prob.data[k][i]);
    logL[k] = s;
    top = std::max(top, s);
  }
  double total = 0;
  for (double v : logL) total += std::exp(v - top);
  std::vector<double> post(K);
  for (int k = 0; k < K; ++k) post[k] = std::exp(logL[k] - top) / total;
  return post;
}

}  // namespace

TEST(Estep, BitIdenticalToPlainProductEvenWhereRescalingHappens) {
  // 60 items with probabilities down to 0.01 push many node products below the rescaling
  // threshold while the plain products stay normal numbers.
  Fixture fx(400, 60, 0.01, 0.99, 7);
  Estep(fx.args());
  std::vector<double> f, r;
  plainEstep(fx, f, r);
  for (int k = 0; k < K; ++k) {
    EXPECT_EQ(fx.f.data[k][0], f[k]) << "node " << k;
    for (int i = 0; i < fx.items; ++i)
      EXPECT_EQ(fx.r.data[k][i], r[static_cast<size_t>(k) * fx.items + i]);
  }
}

TEST(Estep, EveryCompiledVersionGivesTheSameBits) {
  Fixture fx(300, 45, 0.01, 0.99, 9);
  Estep(fx.args(), EstepKernel::baseline);
  std::vector<double> f(K), r(static_cast<size_t>(K) * fx.items);
  for (int k = 0; k < K; ++k) {
    f[k] = fx.f.data[k][0];
    for (int i = 0; i < fx.items; ++i) r[static_cast<size_t>(k) * fx.items + i] = fx.r.data[k][i];
  }
  Estep(fx.args(), EstepKernel::automatic);
  for (int k = 0; k < K; ++k) {
    EXPECT_EQ(fx.f.data[k][0], f[k]);
    for (int i = 0; i < fx.items; ++i)
      EXPECT_EQ(fx.r.data[k][i], r[static_cast<size_t>(k) * fx.items + i]);
  }
}

TEST(Estep, CountsAddUpToExamineesAndCorrectAnswers) {
  Fixture fx(250, 8, 0.1, 0.9, 11);
  // Stale values from an earlier pass must not matter.
  for (int k = 0; k < K; ++k) fx.f.data[k][0] = 99;
  Estep(fx.args());
  double totalF = 0;
  for (int k = 0; k < K; ++k) totalF += fx.f.data[k][0];
  EXPECT_NEAR(totalF, 250, 1e-9);
  Matrix<char>* x = fx.data->getPatternMatrix();
  Matrix<int>* freq = fx.data->getFrequencyMatrix();
  for (int i = 0; i < fx.items; ++i) {
    double correct = 0, expected = 0;
    for (int l = 0; l < fx.data->countPatterns(); ++l)
      correct += x->data[l][i] != 0 ? freq->data[l][0] : 0;
    for (int k = 0; k < K; ++k) {
      expected += fx.r.data[k][i];
      EXPECT_LE(fx.r.data[k][i], fx.f.data[k][0] * (1 + 1e-15));
    }
    EXPECT_NEAR(expected, correct, 1e-9);
  }
}

TEST(Estep, LongTestStaysFiniteAndMatchesLogSpace) {
  // 1,600 items: every plain product underflows to zero at every node.
  Fixture fx(30, 1600, 0.2, 0.8, 3);
  Estep(fx.args());
  Matrix<char>* x = fx.data->getPatternMatrix();
  Matrix<int>* freq = fx.data->getFrequencyMatrix();
  std::vector<double> expectedF(K, 0);
  for (int l = 0; l < fx.data->countPatterns(); ++l) {
    auto post = logSpacePosterior(fx, x->data[l]);
    for (int k = 0; k < K; ++k) expectedF[k] += freq->data[l][0] * post[k];
  }
  for (int k = 0; k < K; ++k) {
    ASSERT_TRUE(std::isfinite(fx.f.data[k][0]));
    EXPECT_NEAR(fx.f.data[k][0], expectedF[k], 1e-9 * 30);
  }
}

TEST(Estep, NoPatternsLeavesZeroCounts) {
  Fixture fx(0, 5, 0.2, 0.8, 1);
  for (int k = 0; k < K; ++k) fx.r.data[k][2] = 4;
  Estep(fx.args());
  for (int k = 0; k < K; ++k) {
    EXPECT_EQ(fx.f.data[k][0], 0);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(fx.r.data[k][i], 0);
  }
}

TEST(Estep, MarginalLogLikelihoodMatchesDirectSum) {
  for (int items : {6, 1200}) {
    Fixture fx(50, items, 0.15, 0.85, 5);
    const double got = marginalLogLikelihood(fx.args());
    const double* w = getQuadWeights(K);
    Matrix<char>* x = fx.data->getPatternMatrix();
    Matrix<int>* freq = fx.data->getFrequencyMatrix();
    double expected = 0;
    for (int l = 0; l < fx.data->countPatterns(); ++l) {
      std::vector<double> logTerm(K);
      double top = -INFINITY;
      for (int k = 0; k < K; ++k) {
        double s = std::log(w[k]);
        for (int i = 0; i < items; ++i)
          s += std::log(x->data[l][i] != 0 ? fx.prob.data[k][i] : 1 - fx.prob.data[k][i]);
        logTerm[k] = s;
        top = std::max(top, s);
      }
      double sum = 0;
      for (double v : logTerm) sum += std::exp(v - top);
      expected += freq->data[l][0] * (top + std::log(sum));
    }
    EXPECT_NEAR(got, expected, 1e-9 * std::fabs(expected)) << items << " items";
  }
}
