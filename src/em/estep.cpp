#include "em/estep.h"

#include <algorithm>
#include <cmath>

#include "em/nodevector.h"
#include "em/patternlikelihood.h"

namespace korvel {

namespace {

constexpr double kLn2 = 0.69314718055994530942;

// Fills the workspace's item-major P and 1 - P tables for this pass.
void loadProbabilities(const Matrix<double>& probabilities, EstepWorkspace& work) {
  loadItemNodeTables(probabilities, probabilities.cols, work.correct.data(), work.incorrect.data());
}

// Points factors[i] at item i's P row or 1 - P row as pattern `x` answers it, and lists
// the correctly answered items in `correctItems` (room for n entries). Returns their
// number. Branch-free: responses vary almost at random from item to item, so a branch per
// item would be mispredicted about half the time.
KORVEL_ALWAYS_INLINE int selectFactors(const char* x, int n, EstepWorkspace& work,
                                       int* correctItems) {
  const double* correct = work.correct.data();
  const double* incorrect = work.incorrect.data();
  int count = 0;
  for (int i = 0; i < n; ++i) {
    const bool isCorrect = x[i] != 0;
    correctItems[count] = i;
    count += isCorrect;
    work.factors[i] = (isCorrect ? correct : incorrect) + static_cast<size_t>(i) * kQuadNodes;
  }
  return count;
}

// The missing-response version of selectFactors: factors[0 .. answered - 1] point at the
// rows of the answered items in item order, and the correct and the wrong items are
// listed apart. A missing item is left out of the product, which is the same as its factor
// of 1 at every node. Returns the number of answered items; *correctCount and
// *incorrectCount receive the lengths of the two lists. Branch-free, like selectFactors.
KORVEL_ALWAYS_INLINE int selectAnsweredFactors(const char* x, int n, EstepWorkspace& work,
                                               int* correctItems, int* correctCount,
                                               int* incorrectCount) {
  const double* correct = work.correct.data();
  const double* incorrect = work.incorrect.data();
  int* incorrectItems = work.incorrectItems.data();
  int answered = 0, right = 0, wrong = 0;
  for (int i = 0; i < n; ++i) {
    const bool isAnswered = static_cast<signed char>(x[i]) != kMissingResponse;
    const bool isCorrect = isAnswered && x[i] != 0;
    correctItems[right] = i;
    right += isCorrect;
    incorrectItems[wrong] = i;
    wrong += isAnswered && !isCorrect;
    work.factors[answered] =
        (isCorrect ? correct : incorrect) + static_cast<size_t>(i) * kQuadNodes;
    answered += isAnswered;
  }
  *correctCount = right;
  *incorrectCount = wrong;
  return answered;
}

KORVEL_ALWAYS_INLINE double sumOverNodes(const NodeLikelihood& like) {
  double sum = 0;
  for (int k = 0; k < kQuadNodes; ++k) sum += like.value[k];
  return sum;
}

// Adds a pattern's 40 counts to the item-major rows of `table` of the listed items.
template <int Width>
KORVEL_ALWAYS_INLINE void addToItemRows(const typename NodeLanes<Width>::Values* counts,
                                        const int* items, int count, double* table) {
  using Values = typename NodeLanes<Width>::Values;
  constexpr int kVectors = kQuadNodes / Width;
  for (int m = 0; m < count; ++m) {
    double* row = table + static_cast<size_t>(items[m]) * kQuadNodes;
#pragma GCC unroll 20
    for (int v = 0; v < kVectors; ++v) {
      Values total;
      loadLanes(total, row + v * Width);
      storeLanes(row + v * Width, total + counts[v]);
    }
  }
}

// A pattern's posterior-weighted counts, frequency / sum * node value, added to f.
template <int Width>
KORVEL_ALWAYS_INLINE void patternCounts(const NodeLikelihood& like, double frequency,
                                        double* examinees,
                                        typename NodeLanes<Width>::Values* counts) {
  using Values = typename NodeLanes<Width>::Values;
  constexpr int kVectors = kQuadNodes / Width;
  // Node values and their sum carry the same power of two, so the posterior weights are
  // exactly those of the unscaled product.
  const double s = frequency / sumOverNodes(like);
#pragma GCC unroll 20
  for (int v = 0; v < kVectors; ++v) {
    Values total;
    loadLanes(counts[v], like.value + v * Width);
    counts[v] *= s;
    loadLanes(total, examinees + v * Width);
    storeLanes(examinees + v * Width, total + counts[v]);
  }
}

// Adds one pattern's posterior-weighted counts to f and to the r rows of the items it
// answers correctly; the 40 counts stay in registers across those items.
template <int Width>
KORVEL_ALWAYS_INLINE void accumulatePattern(const NodeLikelihood& like, double frequency,
                                            const int* correctItems, int correctCount,
                                            double* examinees, EstepWorkspace& work) {
  typename NodeLanes<Width>::Values counts[kQuadNodes / Width];
  patternCounts<Width>(like, frequency, examinees, counts);
  addToItemRows<Width>(counts, correctItems, correctCount, work.expectedCorrect.data());
}

// The pattern loop of the E-step at one vector width.
template <int Width>
KORVEL_ALWAYS_INLINE void accumulateAllPatterns(dataset& data, double* examinees,
                                                const estep_parameter& args) {
  Matrix<char>& x = *data.getPatternMatrix();
  Matrix<int>& frequency = *data.getFrequencyMatrix();
  const int n = data.countItems();
  const int patternCount = data.countPatterns();
  const double* w = getQuadWeights(kQuadNodes);
  EstepWorkspace& work = *args.workspace;
  NodeLikelihood like;
  for (int l = 0; l < patternCount; ++l) {
    const int correctCount = selectFactors(x.data[l], n, work, args.itemBuffer);
    multiplyNodeFactors<Width>(work.factors.data(), n, w, like);
    toCommonScale(like);
    accumulatePattern<Width>(like, static_cast<double>(frequency.data[l][0]), args.itemBuffer,
                             correctCount, examinees, work);
  }
}

// The pattern loop for a dataset with missing responses: each pattern's counts go to f,
// to the r rows of its correct items and to the wrong-answer rows of its wrong items, so
// that r + wrong is, per item, the count among those who answered it.
template <int Width>
KORVEL_ALWAYS_INLINE void accumulateAnsweredPatterns(dataset& data, double* examinees,
                                                     const estep_parameter& args) {
  Matrix<char>& x = *data.getPatternMatrix();
  Matrix<int>& frequency = *data.getFrequencyMatrix();
  const int n = data.countItems();
  const int patternCount = data.countPatterns();
  const double* w = getQuadWeights(kQuadNodes);
  EstepWorkspace& work = *args.workspace;
  NodeLikelihood like;
  typename NodeLanes<Width>::Values counts[kQuadNodes / Width];
  for (int l = 0; l < patternCount; ++l) {
    int correctCount, incorrectCount;
    const int answered =
        selectAnsweredFactors(x.data[l], n, work, args.itemBuffer, &correctCount, &incorrectCount);
    multiplyNodeFactors<Width>(work.factors.data(), answered, w, like);
    toCommonScale(like);
    patternCounts<Width>(like, static_cast<double>(frequency.data[l][0]), examinees, counts);
    addToItemRows<Width>(counts, args.itemBuffer, correctCount, work.expectedCorrect.data());
    addToItemRows<Width>(counts, work.incorrectItems.data(), incorrectCount,
                         work.expectedIncorrect.data());
  }
}

#if KORVEL_AVX2_DISPATCH
KORVEL_TARGET_AVX2 void accumulateAllPatternsAvx2(dataset& data, double* examinees,
                                                  const estep_parameter& args) {
  accumulateAllPatterns<4>(data, examinees, args);
}

KORVEL_TARGET_AVX2 void accumulateAnsweredPatternsAvx2(dataset& data, double* examinees,
                                                       const estep_parameter& args) {
  accumulateAnsweredPatterns<4>(data, examinees, args);
}
#endif

void accumulateAllPatternsBaseline(dataset& data, double* examinees, const estep_parameter& args) {
  accumulateAllPatterns<2>(data, examinees, args);
}

void accumulateAnsweredPatternsBaseline(dataset& data, double* examinees,
                                        const estep_parameter& args) {
  accumulateAnsweredPatterns<2>(data, examinees, args);
}

// f_qj into the item-major itemF: a copy of f for a complete dataset, r + wrong answers
// otherwise.
void storeItemExaminees(const double* examinees, const EstepWorkspace& work, bool missing,
                        Matrix<double>& itemF) {
  for (int i = 0; i < itemF.rows; ++i) {
    double* row = itemF.data[i];
    const size_t offset = static_cast<size_t>(i) * kQuadNodes;
    for (int k = 0; k < kQuadNodes; ++k) {
      row[k] = missing ? work.expectedCorrect[offset + k] + work.expectedIncorrect[offset + k]
                       : examinees[k];
    }
  }
}

}  // namespace

EstepWorkspace::EstepWorkspace(int items)
    : correct(static_cast<size_t>(items > 0 ? items : 0) * kQuadNodes),
      incorrect(correct.size()),
      expectedCorrect(correct.size()),
      expectedIncorrect(correct.size()),
      factors(static_cast<size_t>(items > 0 ? items : 0)),
      incorrectItems(factors.size()) {}

void Estep(estep_parameter args, EstepKernel kernel) {
  dataset& data = *args.data;
  EstepWorkspace& work = *args.workspace;
  const bool missing = data.hasMissingResponses();
  loadProbabilities(*args.probabilityMatrix, work);
  std::fill(work.expectedCorrect.begin(), work.expectedCorrect.end(), 0.0);
  if (missing) std::fill(work.expectedIncorrect.begin(), work.expectedIncorrect.end(), 0.0);
  alignas(64) double examinees[kQuadNodes] = {};
#if KORVEL_AVX2_DISPATCH
  const bool avx2 = kernel == EstepKernel::automatic && __builtin_cpu_supports("avx2");
  if (avx2) {
    if (missing) {
      accumulateAnsweredPatternsAvx2(data, examinees, args);
    } else {
      accumulateAllPatternsAvx2(data, examinees, args);
    }
  } else if (missing) {
    accumulateAnsweredPatternsBaseline(data, examinees, args);
  } else {
    accumulateAllPatternsBaseline(data, examinees, args);
  }
#else
  (void)kernel;
  if (missing) {
    accumulateAnsweredPatternsBaseline(data, examinees, args);
  } else {
    accumulateAllPatternsBaseline(data, examinees, args);
  }
#endif
  if (args.itemF != nullptr) storeItemExaminees(examinees, work, missing, *args.itemF);

  for (int k = 0; k < kQuadNodes; ++k) {
    args.f->data[k][0] = examinees[k];
    double* rRow = args.r->data[k];
    for (int i = 0; i < args.r->cols; ++i) {
      rRow[i] = work.expectedCorrect[static_cast<size_t>(i) * kQuadNodes + k];
    }
  }
}

double marginalLogLikelihood(estep_parameter args) {
  dataset& data = *args.data;
  const int n = data.countItems();
  const int patternCount = data.countPatterns();
  Matrix<char>* x = data.getPatternMatrix();
  Matrix<int>* frequency = data.getFrequencyMatrix();
  const double* w = getQuadWeights(kQuadNodes);
  EstepWorkspace& work = *args.workspace;

  const bool missing = data.hasMissingResponses();

  loadProbabilities(*args.probabilityMatrix, work);
  NodeLikelihood like;
  double total = 0;
  for (int l = 0; l < patternCount; ++l) {
    int factorCount = n;
    if (missing) {
      int correctCount, incorrectCount;
      factorCount = selectAnsweredFactors(x->data[l], n, work, args.itemBuffer, &correctCount,
                                          &incorrectCount);
    } else {
      selectFactors(x->data[l], n, work, args.itemBuffer);
    }
    multiplyNodeFactors(work.factors.data(), factorCount, w, like);
    const int exponent = toCommonScale(like);
    total += frequency->data[l][0] * (std::log(sumOverNodes(like)) + exponent * kLn2);
  }
  return total;
}

}  // namespace korvel
