#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include "data/dataset.h"
#include "em/estep.h"
#include "em/patternlikelihood.h"
#include "quadrature/latentdistribution.h"
#include "quadrature/quadrature.h"
#include "threads/threadpool.h"

namespace {
// Used for the workspaces with K nodes. The plain references take their weights from
// getQuadWeights(K) instead, so the exact comparisons also need the two sources of weights to
// agree bit for bit.
const korvel::LatentDistribution kStandardRule = korvel::LatentDistribution::standard();
}  // namespace

using namespace korvel;

namespace {

constexpr int K = kStandardPoints;

// A response matrix (column-major, as R stores it) and probabilities at the 40 nodes. With
// a missing share, that share of the responses is NaN and the dataset keeps them missing.
struct Fixture {
  int items;
  std::unique_ptr<dataset> data;
  // Indexed node first, data[k][i], like r. itemF is the other way round, data[i][k], so the two
  // index orders must not be mixed up when a test compares them.
  Matrix<double> prob;
  Matrix<double> f{K, 1};
  Matrix<double> r;
  Matrix<double> itemF;
  // The size is given in parentheses because braces around K would make a vector holding the
  // single value 40 rather than 40 elements.
  std::vector<double> nodeBuffer = std::vector<double>(K);
  std::vector<int> itemBuffer;
  EstepWorkspace workspace;

  Fixture(int nrow, int n, double pLow, double pHigh, unsigned seed, double missingShare = 0,
          MissingValues missing = MissingValues::asZero)
      : items(n), prob(K, n), r(K, n), itemF(n, K), itemBuffer(n), workspace(n, kStandardRule) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(0, 1), p(pLow, pHigh);
    std::vector<double> values(static_cast<size_t>(nrow) * n);
    for (auto& v : values) v = u(gen) < 0.5 ? 1 : 0;
    // One number is drawn per cell even when the share is 0, where the test is never true.
    // Fixtures of equal size, seed and probability range therefore get the same answers and the
    // same probabilities whatever their missing share.
    for (auto& v : values) {
      if (u(gen) < missingShare) v = std::nan("");
    }
    data = buildDataset(values.data(), nrow, n, missing);
    for (int k = 0; k < K; ++k)
      for (int i = 0; i < n; ++i) prob.data[k][i] = p(gen);
  }

  // The struct points into this fixture, which must outlive its use. A test can change single
  // pointers in its copy, such as f, r or the workspace, and leave the others on the fixture's
  // storage.
  estep_parameter args() {
    return {&f, &r, &prob, data.get(), nodeBuffer.data(), itemBuffer.data(), &workspace, &itemF};
  }
};

// The E-step with missing responses written plainly: a missing item is skipped in the
// product and in the counts; itemF[i * K + k] counts those who answered item i.
void plainEstepWithMissing(Fixture& fx, std::vector<double>& f, std::vector<double>& r,
                           std::vector<double>& itemF) {
  const double* w = getQuadWeights(K);
  const int n = fx.items;
  f.assign(K, 0);
  r.assign(static_cast<size_t>(K) * n, 0);
  itemF.assign(static_cast<size_t>(K) * n, 0);
  Matrix<char>* x = fx.data->getPatternMatrix();
  Matrix<int>* freq = fx.data->getFrequencyMatrix();
  for (int l = 0; l < fx.data->countPatterns(); ++l) {
    // Whether plain char is signed depends on the platform. Without the cast a negative missing
    // code would read as a large positive number on some of them, and the comparison with
    // kMissingResponse would fail.
    const auto answer = [&](int i) { return static_cast<signed char>(x->data[l][i]); };
    double like[K], sum = 0;
    for (int k = 0; k < K; ++k) {
      double L = w[k];
      for (int i = 0; i < n; ++i) {
        if (answer(i) == kMissingResponse) continue;
        L *= answer(i) != 0 ? fx.prob.data[k][i] : 1 - fx.prob.data[k][i];
      }
      like[k] = L;
      sum += L;
    }
    for (int k = 0; k < K; ++k) {
      // This multiplies by the frequency before dividing, whereas plainEstep forms frequency / sum
      // first. The two can round differently, so results from here are compared within a tolerance
      // and not bit for bit.
      const double c = like[k] * freq->data[l][0] / sum;
      f[k] += c;
      for (int i = 0; i < n; ++i) {
        if (answer(i) == kMissingResponse) continue;
        // f has already taken the share of this pattern whether or not the item was answered;
        // itemF takes it only for answered items. With a share of 0.6, an item answered wrongly
        // adds 0.6 to itemF and nothing to r.
        itemF[static_cast<size_t>(i) * K + k] += c;
        if (answer(i) != 0) r[static_cast<size_t>(k) * n + i] += c;
      }
    }
  }
}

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
    // The factor is formed once and then multiplied in, and the exact comparisons depend on this
    // order of rounding. With frequency 3 and products 0.1 and 0.3 at two nodes, sum is 0.4 and s
    // is 7.5, so the nodes receive 0.75 and 2.25, which add up to the 3 examinees.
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
  // Subtracting the largest term before exponentiating keeps the biggest one at exp(0) = 1, so
  // total cannot underflow, and the common factor cancels in the ratio. Log terms of -2000 and
  // -2001 become 1 and 0.368 and give posterior weights of about 0.731 and 0.269.
  for (double v : logL) total += std::exp(v - top);
  std::vector<double> post(K);
  for (int k = 0; k < K; ++k) post[k] = std::exp(logL[k] - top) / total;
  return post;
}

}  // namespace

// Exact equality is possible because scaling by a power of two changes only the exponent of a
// normal number. Even 60 factors of 0.01 give 1e-120, far above the smallest normal double of
// about 2.2e-308, so the plain product loses no bits either.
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
  // The baseline counts are copied out because the second call writes into the same fixture
  // matrices.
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

namespace {

// The counts of every compiled version of the E-step, bit for bit those of plainEstep.
void expectPlainBitsInEveryVersion(Fixture& fx) {
  const int n = fx.items;
  std::vector<double> f, r;
  plainEstep(fx, f, r);
  for (EstepKernel kernel : {EstepKernel::automatic, EstepKernel::baseline}) {
    Estep(fx.args(), kernel);
    for (int k = 0; k < K; ++k) {
      ASSERT_EQ(fx.f.data[k][0], f[k]) << n << " items, node " << k;
      for (int i = 0; i < n; ++i) {
        ASSERT_EQ(fx.r.data[k][i], r[static_cast<size_t>(k) * n + i])
            << n << " items, node " << k << ", item " << i;
      }
    }
  }
}

}  // namespace

TEST(Estep, RightAnswersAreFoundAtEveryItemCountAndResponseCode) {
  // The right answers are read eight response codes at a time and 64 items to a word: item
  // counts on either side of those sizes, and codes other than 1 (any nonzero code is a right
  // answer, as in the plain loop), must give the plain E-step's bits in every compiled version.
  const double codes[] = {0, 1, 2, 7, 128, 0, 1, 64};
  for (int n : {1, 7, 8, 9, 63, 64, 65, 129}) {
    Fixture fx(200, n, 0.02, 0.98, 17u + n);
    std::mt19937 gen(n);
    std::uniform_int_distribution<int> pick(0, 7);
    std::vector<double> values(static_cast<size_t>(200) * n);
    for (auto& v : values) v = codes[pick(gen)];
    fx.data = buildDataset(values.data(), 200, n);
    expectPlainBitsInEveryVersion(fx);
    if (HasFatalFailure()) return;
  }
}

TEST(Estep, PatternsSharingLeadingItemsGiveThePlainProductsBits) {
  // Sorted patterns that answer the first items alike continue their neighbour's products
  // from there. Nine rows in ten answer the first `shared` items right; those items' low
  // probabilities make the products rescale inside the shared run (the plain products stay
  // normal numbers), so the saved exponents are used too. Shared runs of whole segments,
  // of part of one, and patterns whose length is not a whole number of segments.
  for (const auto& [n, shared] : std::vector<std::pair<int, int>>{{60, 40}, {61, 17}, {44, 7}}) {
    Fixture fx(600, n, 0.05, 0.95, 23u + n);
    std::mt19937 gen(n);
    std::uniform_real_distribution<double> u(0, 1), low(0.001, 0.01);
    std::vector<double> values(static_cast<size_t>(600) * n);
    for (int row = 0; row < 600; ++row) {
      for (int i = 0; i < n; ++i) {
        const bool right = (i < shared && row % 10 != 0) || u(gen) < 0.5;
        values[static_cast<size_t>(i) * 600 + row] = right ? 1 : 0;
      }
    }
    fx.data = buildDataset(values.data(), 600, n);
    for (int k = 0; k < K; ++k) {
      for (int i = 0; i < shared; ++i) fx.prob.data[k][i] = low(gen);
    }
    expectPlainBitsInEveryVersion(fx);
    if (HasFatalFailure()) return;
  }
}

TEST(Estep, RulesOfAnySizeGiveThePlainProductsBitsInEveryCompiledVersion) {
  // 30, 60 and 100 points: padded to one, two and three node blocks, so that the products
  // run in wide blocks, narrow ones and both; 70 items with probabilities down to 0.01 make
  // them rescale while the plain products stay normal numbers.
  const int n = 70;
  for (int points : {30, 60, 100}) {
    const LatentDistribution rule = LatentDistribution::grid(points, -6, 6);
    // Matrices and buffers are sized by the rule's own node count, which padding can make larger
    // than the number of points asked for.
    const int nodes = rule.size();
    // Only the dataset of this fixture is used. Its matrices and workspace are made for K nodes,
    // so the test builds its own to fit the rule, including the probabilities.
    Fixture fx(300, n, 0.5, 0.5, 11u + points);
    std::mt19937 gen(points);
    std::uniform_real_distribution<double> p(0.01, 0.99);
    Matrix<double> prob(nodes, n), f(nodes, 1), r(nodes, n), itemF(n, nodes);
    for (int k = 0; k < nodes; ++k)
      for (int i = 0; i < n; ++i) prob.data[k][i] = p(gen);
    std::vector<double> plainF(nodes), plainR(static_cast<size_t>(nodes) * n);
    Matrix<char>* x = fx.data->getPatternMatrix();
    Matrix<int>* freq = fx.data->getFrequencyMatrix();
    for (int l = 0; l < fx.data->countPatterns(); ++l) {
      std::vector<double> like(nodes);
      double sum = 0;
      for (int k = 0; k < nodes; ++k) {
        double L = rule.weights()[k];
        for (int i = 0; i < n; ++i) L *= x->data[l][i] != 0 ? prob.data[k][i] : 1 - prob.data[k][i];
        like[k] = L;
        sum += L;
      }
      // Same order of operations as in plainEstep: the quotient first, then the product with each
      // node's likelihood. Changing it could alter the last bit and break the exact comparisons
      // below.
      const double s = freq->data[l][0] / sum;
      for (int k = 0; k < nodes; ++k) {
        plainF[k] += like[k] * s;
        for (int i = 0; i < n; ++i) {
          if (x->data[l][i] != 0) plainR[static_cast<size_t>(k) * n + i] += like[k] * s;
        }
      }
    }
    EstepWorkspace work(n, rule);
    std::vector<int> items(n);
    std::vector<double> nodeBuffer(nodes);
    const estep_parameter args{&f, &r, &prob, fx.data.get(), nodeBuffer.data(), items.data(),
                               &work, &itemF};
    // Both kernels write to the same f and r, so the second run also shows that the counts are
    // replaced and not added to those of the first.
    for (EstepKernel kernel : {EstepKernel::automatic, EstepKernel::baseline}) {
      Estep(args, kernel);
      for (int k = 0; k < nodes; ++k) {
        ASSERT_EQ(f.data[k][0], plainF[k]) << points << " points, node " << k;
        for (int i = 0; i < n; ++i) ASSERT_EQ(r.data[k][i], plainR[static_cast<size_t>(k) * n + i]);
      }
    }
  }
}

TEST(Estep, CountsAddUpToExamineesAndCorrectAnswers) {
  Fixture fx(250, 8, 0.1, 0.9, 11);
  // Stale values from an earlier pass must not matter.
  for (int k = 0; k < K; ++k) fx.f.data[k][0] = 99;
  Estep(fx.args());
  double totalF = 0;
  for (int k = 0; k < K; ++k) totalF += fx.f.data[k][0];
  // The posterior weights of a pattern sum to one, so its shares over the nodes add up to its
  // frequency, and all patterns together to the 250 rows.
  EXPECT_NEAR(totalF, 250, 1e-9);
  Matrix<char>* x = fx.data->getPatternMatrix();
  Matrix<int>* freq = fx.data->getFrequencyMatrix();
  for (int i = 0; i < fx.items; ++i) {
    double correct = 0, expected = 0;
    for (int l = 0; l < fx.data->countPatterns(); ++l)
      correct += x->data[l][i] != 0 ? freq->data[l][0] : 0;
    for (int k = 0; k < K; ++k) {
      expected += fx.r.data[k][i];
      // r sums a subset of the nonnegative shares that f sums, so it can exceed f only through
      // rounding; the factor leaves room for a few units in the last place.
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
    // With probabilities between 0.2 and 0.8 an item adds about -0.76 to the log on average, so
    // 1,600 items come to roughly -1,200. exp gives zero below about -745, hence the reference in
    // log space.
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
  // An E-step that returned early on an empty dataset without clearing its output would leave
  // these values behind.
  for (int k = 0; k < K; ++k) fx.r.data[k][2] = 4;
  Estep(fx.args());
  for (int k = 0; k < K; ++k) {
    EXPECT_EQ(fx.f.data[k][0], 0);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(fx.r.data[k][i], 0);
  }
}

TEST(Estep, MarginalLogLikelihoodMatchesDirectSum) {
  // Six items stay well within the range of double, while 1,200 items bring the log products to
  // around -950, where the plain products would be zero. Both lengths are checked against the same
  // reference.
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
      // Adding top back undoes the shift made before exponentiating. Two equal terms of -1000 give
      // sum = 2 and a result of -1000 + log 2, about -999.307; the pattern's frequency then
      // weights it.
      expected += freq->data[l][0] * (top + std::log(sum));
    }
    EXPECT_NEAR(got, expected, 1e-9 * std::fabs(expected)) << items << " items";
  }
}

TEST(Estep, MissingResponsesDropOutOfTheLikelihoodAndTheirItemsCounts) {
  Fixture fx(300, 12, 0.05, 0.95, 13, 0.4, MissingValues::asMissing);
  // Guards the premise: without a missing response in the data the comparisons below would not
  // exercise the skipping at all.
  ASSERT_TRUE(fx.data->hasMissingResponses());
  std::vector<double> f, r, itemF;
  plainEstepWithMissing(fx, f, r, itemF);
  for (EstepKernel kernel : {EstepKernel::baseline, EstepKernel::automatic}) {
    Estep(fx.args(), kernel);
    for (int k = 0; k < K; ++k) {
      // The tolerance is absolute for counts near zero and relative for large ones, so tiny counts
      // at the outer nodes do not demand impossible precision.
      EXPECT_NEAR(fx.f.data[k][0], f[k], 1e-12 * (1 + f[k]));
      for (int i = 0; i < fx.items; ++i) {
        const double expectedR = r[static_cast<size_t>(k) * fx.items + i];
        const double expectedF = itemF[static_cast<size_t>(i) * K + k];
        EXPECT_NEAR(fx.r.data[k][i], expectedR, 1e-12 * (1 + expectedR));
        EXPECT_NEAR(fx.itemF.data[i][k], expectedF, 1e-12 * (1 + expectedF));
        EXPECT_LE(fx.r.data[k][i], fx.itemF.data[i][k]);
      }
    }
  }
  // Summed over the nodes, itemF counts the answered responses of each item.
  const std::vector<int> answered = fx.data->answeredCounts();
  for (int i = 0; i < fx.items; ++i) {
    double total = 0;
    for (int k = 0; k < K; ++k) total += fx.itemF.data[i][k];
    EXPECT_NEAR(total, answered[i], 1e-9);
    // With a share of 0.4 about 180 of the 300 rows answer an item. The strict bound requires at
    // least one missing response per item.
    EXPECT_LT(answered[i], 300);
  }
}

TEST(Estep, CompleteDataKeptAsMissingRunsTheCompletePathBitForBit) {
  Fixture plain(400, 30, 0.01, 0.99, 17);
  // Same seed, size and range as the first fixture and no missing share, so both hold the same
  // responses and probabilities and differ only in how the dataset treats missing values.
  Fixture keeping(400, 30, 0.01, 0.99, 17, 0, MissingValues::asMissing);
  ASSERT_TRUE(keeping.data->keepsMissing);
  ASSERT_FALSE(keeping.data->hasMissingResponses());
  Estep(plain.args());
  Estep(keeping.args());
  for (int k = 0; k < K; ++k) {
    EXPECT_EQ(keeping.f.data[k][0], plain.f.data[k][0]);
    for (int i = 0; i < plain.items; ++i) {
      EXPECT_EQ(keeping.r.data[k][i], plain.r.data[k][i]);
      // When nobody skips an item, those who answered it are all the examinees, so its row of
      // itemF must equal f exactly.
      EXPECT_EQ(plain.itemF.data[i][k], plain.f.data[k][0]);
    }
  }
  EXPECT_EQ(marginalLogLikelihood(keeping.args()), marginalLogLikelihood(plain.args()));
}

TEST(Estep, MarginalLogLikelihoodSkipsMissingResponses) {
  Fixture fx(80, 9, 0.15, 0.85, 19, 0.3, MissingValues::asMissing);
  const double* w = getQuadWeights(K);
  Matrix<char>* x = fx.data->getPatternMatrix();
  Matrix<int>* freq = fx.data->getFrequencyMatrix();
  double expected = 0;
  for (int l = 0; l < fx.data->countPatterns(); ++l) {
    // Nine factors cannot underflow here, so the plain sum needs no log space. A missing item
    // contributes no factor, which is the same as multiplying by one.
    double sum = 0;
    for (int k = 0; k < K; ++k) {
      double L = w[k];
      for (int i = 0; i < fx.items; ++i) {
        const auto v = static_cast<signed char>(x->data[l][i]);
        if (v != kMissingResponse) L *= v != 0 ? fx.prob.data[k][i] : 1 - fx.prob.data[k][i];
      }
      sum += L;
    }
    expected += freq->data[l][0] * std::log(sum);
  }
  EXPECT_NEAR(marginalLogLikelihood(fx.args()), expected, 1e-10 * std::fabs(expected));
}

TEST(Estep, PatternBlocksGiveTheSameBitsForAnyNumberOfThreads) {
  struct Case {
    int rows, items;
    double low, high;
  };
  // Repeated patterns (frequencies above 1); many blocks and a last one that is not full;
  // node products that need rescaling; more threads than items; a single block.
  const Case cases[] = {{30000, 12, 0.1, 0.9},
                        {5000, 30, 0.05, 0.95},
                        {1500, 70, 0.01, 0.99},
                        {500, 3, 0.2, 0.8},
                        {900, 20, 0.1, 0.9}};
  for (const Case& c : cases) {
    Fixture fx(c.rows, c.items, c.low, c.high, 21);
    Estep(fx.args());  // one running sum over all the patterns
    const double loglik = marginalLogLikelihood(fx.args());
    // This limit has to agree with the number of patterns the E-step puts in one block, since
    // exact equality with the unblocked run is demanded when it holds. Three items allow at most 8
    // patterns and 900 rows at most 900, so those two cases qualify.
    const bool oneBlock = fx.data->countPatterns() <= 1024;
    Matrix<double> f1(K, 1), r1(K, c.items);
    double loglik1 = 0;
    // One thread must come first: its results are stored in f1, r1 and loglik1 and serve as the
    // exact reference for 2 and 8 threads.
    for (int threads : {1, 2, 8}) {
      ThreadPool pool(threads);
      // The pool is what separates this run from the fixture's own, whose workspace has none and
      // keeps one running sum. That is why even one thread may differ from it in the last bits.
      EstepWorkspace workspace(c.items, kStandardRule, &pool);
      Matrix<double> f(K, 1), r(K, c.items);
      // The copy sends f and r to local matrices so that the fixture's unblocked counts remain
      // available for comparison. The other buffers stay shared with the fixture.
      estep_parameter args = fx.args();
      args.f = &f;
      args.r = &r;
      args.workspace = &workspace;
      for (int pass = 0; pass < 2; ++pass) {  // a second pass reuses the workspace
        Estep(args);
        for (int k = 0; k < K; ++k) {
          if (threads == 1) {
            // Blocks change only the order of the additions; one block changes nothing.
            f1.data[k][0] = f.data[k][0];
            for (int i = 0; i < c.items; ++i) r1.data[k][i] = r.data[k][i];
            if (oneBlock) ASSERT_EQ(f.data[k][0], fx.f.data[k][0]);
            ASSERT_NEAR(f.data[k][0], fx.f.data[k][0], 1e-12 * c.rows);
          }
          ASSERT_EQ(f.data[k][0], f1.data[k][0]) << threads << " threads, node " << k;
          for (int i = 0; i < c.items; ++i) {
            if (oneBlock) ASSERT_EQ(r.data[k][i], fx.r.data[k][i]);
            ASSERT_NEAR(r.data[k][i], fx.r.data[k][i], 1e-12 * c.rows);
            ASSERT_EQ(r.data[k][i], r1.data[k][i]) << threads << " threads, item " << i;
          }
        }
      }
      const double blocked = marginalLogLikelihood(args);
      if (threads == 1) loglik1 = blocked;
      EXPECT_EQ(blocked, loglik1) << threads << " threads";
      EXPECT_NEAR(blocked, loglik, 1e-12 * std::fabs(loglik));
      if (oneBlock) EXPECT_EQ(blocked, loglik);
    }
  }
}

TEST(Estep, APatternTableWithCountsAsWeightsGivesTheBitsOfTheExpandedData) {
  // Nine items also allow at most 512 distinct patterns, which fit in one block. The runs with a
  // pool therefore add in the same order as the fixture's single running sum, as the exact
  // comparisons need.
  Fixture fx(4000, 9, 0.1, 0.9, 31);  // 9 items: many repeated patterns
  Estep(fx.args());
  // The table of distinct patterns, each row weighted by its count (doubled: 2 F / sum is
  // exactly twice F / sum, so the doubled counts are exact too).
  Matrix<char>* x = fx.data->getPatternMatrix();
  Matrix<int>* freq = fx.data->getFrequencyMatrix();
  const int patterns = fx.data->countPatterns();
  std::vector<double> table(static_cast<size_t>(patterns) * fx.items), counts(patterns);
  for (int l = 0; l < patterns; ++l) {
    counts[l] = 2.0 * freq->data[l][0];
    // Stored by column: with 3 patterns, the answer of pattern 2 to item 1 goes to position 1 * 3
    // + 2 = 5.
    for (int i = 0; i < fx.items; ++i) table[static_cast<size_t>(i) * patterns + l] = x->data[l][i];
  }
  for (int threads : {1, 8}) {
    ThreadPool pool(threads);
    auto weighted = buildWeightedDataset(table.data(), patterns, fx.items, counts.data());
    EstepWorkspace workspace(fx.items, kStandardRule, &pool);
    Matrix<double> f(K, 1), r(K, fx.items);
    estep_parameter args = fx.args();
    args.f = &f;
    args.r = &r;
    args.data = weighted.get();
    args.workspace = &workspace;
    Estep(args);
    for (int k = 0; k < K; ++k) {
      ASSERT_EQ(f.data[k][0], 2 * fx.f.data[k][0]);
      for (int i = 0; i < fx.items; ++i) ASSERT_EQ(r.data[k][i], 2 * fx.r.data[k][i]);
    }
    EXPECT_EQ(marginalLogLikelihood(args), 2 * marginalLogLikelihood(fx.args()));
  }
}

TEST(Estep, BringingNodesToTheTopExponentGivesTheBitsOfLdexp) {
  // Shifts of 0, -512 and -1024 (the last beyond the normal powers of two), values that
  // round when shifted into subnormal numbers, and zero and NaN nodes with a larger exponent
  // than the top, which must stay zero and NaN.
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> mantissa(0.5, 1.0);
  const double exponents[] = {0, -512, -1024, -1536};
  for (int trial = 0; trial < 200; ++trial) {
    NodeLikelihood like, plain;
    for (int k = 0; k < K; ++k) {
      // Neighbouring nodes get different exponents and each trial rotates them; odd trials lower
      // all by another 512, so the top is not always 0. For trial 1 and node 2 this gives -1536 -
      // 512 = -2048.
      like.exponent[k] = exponents[(k + trial) % 4] - 512 * (trial % 2);
      // The minus applies before the remainder, which keeps its sign in C++, so the power lies
      // between -299 and 0. Node 30 in trial 0 gives -390 % 300 = -90.
      like.value[k] = std::ldexp(mantissa(gen), -(k * 13 + trial) % 300);
    }
    like.value[3] = 0;
    like.exponent[3] = 512;
    like.value[7] = std::nan("");
    like.exponent[7] = 1536;
    // The copy must be taken before toCommonScale, which changes the values of like in place.
    plain = like;
    double top = -1e300;
    for (int k = 0; k < K; ++k) {
      // The comparison is false for zero and for NaN, so nodes 3 and 7 cannot set the top despite
      // their larger exponents.
      if (std::fabs(plain.value[k]) > 0 && plain.exponent[k] > top) top = plain.exponent[k];
    }
    for (int k = 0; k < K; ++k) {
      plain.value[k] = std::ldexp(plain.value[k], static_cast<int>(plain.exponent[k] - top));
    }
    ASSERT_EQ(toCommonScale(like), static_cast<int>(top));
    for (int k = 0; k < K; ++k) {
      // NaN never equals itself, so it needs its own check in place of EXPECT_EQ.
      if (std::isnan(plain.value[k])) {
        EXPECT_TRUE(std::isnan(like.value[k]));
      } else {
        EXPECT_EQ(like.value[k], plain.value[k]) << "trial " << trial << ", node " << k;
      }
    }
  }
}
