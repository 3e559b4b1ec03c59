#include "information/observedinformation.h"

#include <cstddef>
#include <stdexcept>

#include "em/nodevector.h"
#include "em/patternlikelihood.h"
#include "information/itemderivatives.h"
#include "quadrature/quadrature.h"

// Louis' identity, pattern by pattern: with s_lk the complete-data score of pattern l at
// node k (item i's part is the gradient of log P_ik or log(1 - P_ik), nothing for a missing
// response), H_lk the complete-data Hessian (block diagonal by item), pi_lk the posterior
// weights and g_l = sum_k pi_lk s_lk the pattern's score,
//
//   information = sum_l F_l g_l g_l' - sum_k sum_l F_l pi_lk (H_lk + s_lk s_lk').
//
// The first sum is a rank-one update per pattern. In the second, the part of items (i, j)
// depends on the pattern only through whether it answers i and j right, wrong or not at
// all, so it is gathered per node as posterior-weighted counts of those response pairs and
// contracted with the node derivatives once, at the end. Both sums run in pattern order.

namespace korvel {

namespace {

using Lanes = NodeLanes<2>::Values;
constexpr int kLanes = 2;
static_assert(kQuadNodes % kLanes == 0, "node rows must split into whole vectors");

// target[k] += v[k] at every node.
KORVEL_ALWAYS_INLINE void addNodes(double* target, const double* v) {
#pragma GCC unroll 20
  for (int k = 0; k < kQuadNodes; k += kLanes) {
    Lanes a, b;
    loadLanes(a, target + k);
    loadLanes(b, v + k);
    storeLanes(target + k, a + b);
  }
}

// sum_k a[k] b[k], its partial sums always taken in the same order.
KORVEL_ALWAYS_INLINE double dotNodes(const double* a, const double* b) {
  Lanes sum = {0, 0};
#pragma GCC unroll 20
  for (int k = 0; k < kQuadNodes; k += kLanes) {
    Lanes x, y;
    loadLanes(x, a + k);
    loadLanes(y, b + k);
    sum += x * y;
  }
  return sum[0] + sum[1];
}

// row[j] += coefficient * x[j] for j = 0 .. length - 1.
void addScaled(double* row, double coefficient, const double* x, int length) {
  const Lanes scale = Lanes{} + coefficient;
  int j = 0;
  for (; j + kLanes <= length; j += kLanes) {
    Lanes r, v;
    loadLanes(r, row + j);
    loadLanes(v, x + j);
    storeLanes(row + j, r + scale * v);
  }
  for (; j < length; ++j) row[j] += coefficient * x[j];
}

// Node rows for the item pairs i <= j of n items, row by row of the upper triangle.
class PairTable {
 public:
  PairTable(int n, bool used)
      : n_(n), values_(used ? static_cast<std::size_t>(n) * (n + 1) / 2 * kQuadNodes : 0) {}

  bool used() const { return !values_.empty(); }
  // First row of item i's pairs (i, i), (i, i + 1), ...
  double* rowsOf(int i) { return values_.data() + start(i) * kQuadNodes; }
  // Node row of the pair (i, j), i <= j; a row of zeros when the table is not used.
  const double* at(int i, int j) const {
    if (!used()) return zeros();
    return values_.data() + (start(i) + (j - i)) * kQuadNodes;
  }

  static const double* zeros() {
    static const double none[kQuadNodes] = {};
    return none;
  }

 private:
  std::size_t start(int i) const {
    return static_cast<std::size_t>(i) * n_ - static_cast<std::size_t>(i) * (i - 1) / 2;
  }
  int n_;
  std::vector<double> values_;
};

// Pattern matrices hold plain chars, whose signedness depends on the platform.
KORVEL_ALWAYS_INLINE bool isMissing(char response) {
  return static_cast<signed char>(response) == kMissingResponse;
}

bool hasMissingResponses(const Matrix<char>& x, int n) {
  for (int l = 0; l < x.rows; ++l) {
    for (int i = 0; i < n; ++i) {
      if (isMissing(x.data[l][i])) return true;
    }
  }
  return false;
}

class InformationAccumulator {
 public:
  InformationAccumulator(const ItemDerivatives& items, bool missing)
      : d_(items),
        n_(items.items()),
        m_(items.paramSize()),
        p_(n_ * m_),
        information_(static_cast<std::size_t>(p_) * p_),
        ones_(kQuadNodes, 1.0),
        factors_(n_),
        correctItems_(n_),
        missingItems_(n_),
        correctPairs_(n_, true),
        missingPairs_(n_, missing),
        correctMissing_(missing ? static_cast<std::size_t>(n_) * n_ * kQuadNodes : 0),
        scores_(static_cast<std::size_t>(kInformationPatternBlock) * p_),
        frequencies_(kInformationPatternBlock) {}

  void addPattern(const char* x, double frequency) {
    classify(x);
    NodeLikelihood like;
    multiplyNodeFactors(factors_.data(), n_, getQuadWeights(kQuadNodes), like);
    toCommonScale(like);
    double sum = 0;
    for (int k = 0; k < kQuadNodes; ++k) sum += like.value[k];
    // Node values and their sum share one power of two, so these are the exact weights.
    alignas(64) double posterior[kQuadNodes];
    alignas(64) double counts[kQuadNodes];
    for (int k = 0; k < kQuadNodes; ++k) {
      posterior[k] = like.value[k] / sum;
      counts[k] = frequency * posterior[k];
    }
    addNodes(examinees_, counts);
    addPairCounts(counts);
    addPatternScore(x, posterior, frequency);
  }

  // Adds the rank-one terms of the patterns held back so far.
  void flushScores() {
    for (int i = 0; i < p_; ++i) {
      double* row = information_.data() + static_cast<std::size_t>(i) * p_;
      for (int b = 0; b < held_; ++b) {
        const double* g = scores_.data() + static_cast<std::size_t>(b) * p_;
        if (g[i] != 0) addScaled(row + i, frequencies_[b] * g[i], g + i, p_ - i);
      }
    }
    held_ = 0;
  }

  // The finished matrix: the rank-one sums minus the node terms, made symmetric.
  std::vector<double> finish() {
    flushScores();
    for (int i = 0; i < n_; ++i) {
      subtractItemBlock(i);
      for (int j = i + 1; j < n_; ++j) subtractPairBlock(i, j);
    }
    for (int i = 0; i < p_; ++i) {
      for (int j = 0; j < i; ++j) {
        information_[static_cast<std::size_t>(i) * p_ + j] =
            information_[static_cast<std::size_t>(j) * p_ + i];
      }
    }
    return std::move(information_);
  }

 private:
  // Points each item's factor row at P, 1 - P or a row of ones, and lists the items
  // answered right and those not answered, in item order.
  void classify(const char* x) {
    correctCount_ = 0;
    missingCount_ = 0;
    for (int i = 0; i < n_; ++i) {
      if (isMissing(x[i])) {
        factors_[i] = ones_.data();
        missingItems_[missingCount_++] = i;
      } else {
        const bool right = x[i] != 0;
        factors_[i] = d_.probability(right, i);
        if (right) correctItems_[correctCount_++] = i;
      }
    }
  }

  // Posterior-weighted counts of the pairs answered right-right (the diagonal is the
  // expected correct count r), right-missing and missing-missing (diagonal: missing count).
  void addPairCounts(const double* counts) {
    for (int a = 0; a < correctCount_; ++a) {
      const int i = correctItems_[a];
      double* rows = correctPairs_.rowsOf(i);
      for (int b = a; b < correctCount_; ++b) {
        addNodes(rows + static_cast<std::size_t>(correctItems_[b] - i) * kQuadNodes, counts);
      }
    }
    if (missingCount_ == 0) return;
    for (int a = 0; a < correctCount_; ++a) {
      double* rows =
          correctMissing_.data() + static_cast<std::size_t>(correctItems_[a]) * n_ * kQuadNodes;
      for (int b = 0; b < missingCount_; ++b) {
        addNodes(rows + static_cast<std::size_t>(missingItems_[b]) * kQuadNodes, counts);
      }
    }
    for (int a = 0; a < missingCount_; ++a) {
      const int i = missingItems_[a];
      double* rows = missingPairs_.rowsOf(i);
      for (int b = a; b < missingCount_; ++b) {
        addNodes(rows + static_cast<std::size_t>(missingItems_[b] - i) * kQuadNodes, counts);
      }
    }
  }

  // The pattern's score g_l = sum_k pi_lk s_lk, held back for the next rank-one update.
  void addPatternScore(const char* x, const double* posterior, double frequency) {
    double* g = scores_.data() + static_cast<std::size_t>(held_) * p_;
    for (int i = 0; i < n_; ++i) {
      for (int a = 0; a < m_; ++a) {
        g[i * m_ + a] = isMissing(x[i]) ? 0.0 : dotNodes(posterior, d_.score(x[i] != 0, i, a));
      }
    }
    frequencies_[held_] = frequency;
    if (++held_ == kInformationPatternBlock) flushScores();
  }

  const double* correctMissing(int i, int j) const {
    if (correctMissing_.empty()) return PairTable::zeros();
    return correctMissing_.data() + (static_cast<std::size_t>(i) * n_ + j) * kQuadNodes;
  }

  double& element(int i, int a, int j, int b) {
    return information_[static_cast<std::size_t>(i * m_ + a) * p_ + (j * m_ + b)];
  }

  // Item i with itself: its right and wrong answers at each node, with the Hessian of the
  // complete-data log-likelihood and the outer product of its score.
  void subtractItemBlock(int i) {
    const double* right = correctPairs_.at(i, i);
    const double* missing = missingPairs_.at(i, i);
    for (int a = 0; a < m_; ++a) {
      for (int b = a; b < m_; ++b) {
        const double* s1a = d_.score(true, i, a);
        const double* s1b = d_.score(true, i, b);
        const double* s0a = d_.score(false, i, a);
        const double* s0b = d_.score(false, i, b);
        const double* h1 = d_.hessian(true, i, a, b);
        const double* h0 = d_.hessian(false, i, a, b);
        double sum = 0;
        for (int k = 0; k < kQuadNodes; ++k) {
          const double wrong = examinees_[k] - missing[k] - right[k];
          sum += right[k] * (h1[k] + s1a[k] * s1b[k]) + wrong * (h0[k] + s0a[k] * s0b[k]);
        }
        element(i, a, i, b) -= sum;
      }
    }
  }

  // Items i < j: the counts of the four right/wrong combinations follow from the
  // right-right counts, the expected correct counts r and the missing-response tables.
  void subtractPairBlock(int i, int j) {
    const double* both = correctPairs_.at(i, j);
    const double* rightI = correctPairs_.at(i, i);
    const double* rightJ = correctPairs_.at(j, j);
    const double* rightIMissingJ = correctMissing(i, j);
    const double* rightJMissingI = correctMissing(j, i);
    const double* missingI = missingPairs_.at(i, i);
    const double* missingJ = missingPairs_.at(j, j);
    const double* missingBoth = missingPairs_.at(i, j);
    double n11[kQuadNodes], n10[kQuadNodes], n01[kQuadNodes], n00[kQuadNodes];
    for (int k = 0; k < kQuadNodes; ++k) {
      const double rightIAnsweredJ = rightI[k] - rightIMissingJ[k];
      const double rightJAnsweredI = rightJ[k] - rightJMissingI[k];
      const double bothAnswered = examinees_[k] - missingI[k] - missingJ[k] + missingBoth[k];
      n11[k] = both[k];
      n10[k] = rightIAnsweredJ - both[k];
      n01[k] = rightJAnsweredI - both[k];
      n00[k] = bothAnswered - rightIAnsweredJ - rightJAnsweredI + both[k];
    }
    for (int a = 0; a < m_; ++a) {
      const double* s1a = d_.score(true, i, a);
      const double* s0a = d_.score(false, i, a);
      for (int b = 0; b < m_; ++b) {
        const double* s1b = d_.score(true, j, b);
        const double* s0b = d_.score(false, j, b);
        double sum = 0;
        for (int k = 0; k < kQuadNodes; ++k) {
          sum += (n11[k] * s1a[k] + n01[k] * s0a[k]) * s1b[k] +
                 (n10[k] * s1a[k] + n00[k] * s0a[k]) * s0b[k];
        }
        element(i, a, j, b) -= sum;
      }
    }
  }

  const ItemDerivatives& d_;
  int n_, m_, p_;
  std::vector<double> information_;  // p x p; the upper triangle until finish()
  std::vector<double> ones_;         // the factor row of a missing response
  std::vector<const double*> factors_;
  std::vector<int> correctItems_, missingItems_;
  int correctCount_ = 0, missingCount_ = 0;
  alignas(64) double examinees_[kQuadNodes] = {};
  PairTable correctPairs_;              // right-right, diagonal r
  PairTable missingPairs_;              // missing-missing, diagonal the missing counts
  std::vector<double> correctMissing_;  // n x n node rows: i right, j missing
  std::vector<double> scores_;          // held-back pattern scores, one row of p each
  std::vector<double> frequencies_;
  int held_ = 0;
};

}  // namespace

std::vector<double> observedInformation(dataset& data, const Matrix<double>& params,
                                        PassMonitor* monitor) {
  const int patterns = data.countPatterns();
  if (patterns > 0 && data.countItems() != params.rows) {
    throw std::invalid_argument("the parameter matrix needs one row per item of the data");
  }
  const ItemDerivatives items(params);
  const Matrix<char>& x = *data.getPatternMatrix();
  const Matrix<int>& frequency = *data.getFrequencyMatrix();
  InformationAccumulator accumulator(items, hasMissingResponses(x, items.items()));
  for (int l = 0; l < patterns; ++l) {
    accumulator.addPattern(x.data[l], static_cast<double>(frequency.data[l][0]));
    if (monitor != nullptr && (l + 1) % kInformationPatternBlock == 0) {
      monitor->afterPass(l + 1, 0);
    }
  }
  return accumulator.finish();
}

}  // namespace korvel
