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

KORVEL_ALWAYS_INLINE double sumOverNodes(const NodeLikelihood& like) {
  double sum = 0;
  for (int k = 0; k < kQuadNodes; ++k) sum += like.value[k];
  return sum;
}

// Adds one pattern's posterior-weighted counts to f and to the r rows of the items it
// answers correctly; the 40 counts stay in registers across those items.
template <int Width>
KORVEL_ALWAYS_INLINE void accumulatePattern(const NodeLikelihood& like, double frequency,
                                            const int* correctItems, int correctCount,
                                            double* examinees, EstepWorkspace& work) {
  using Values = typename NodeLanes<Width>::Values;
  constexpr int kVectors = kQuadNodes / Width;
  // Node values and their sum carry the same power of two, so the posterior weights are
  // exactly those of the unscaled product.
  const double s = frequency / sumOverNodes(like);
  Values counts[kVectors];
#pragma GCC unroll 20
  for (int v = 0; v < kVectors; ++v) {
    Values total;
    loadLanes(counts[v], like.value + v * Width);
    counts[v] *= s;
    loadLanes(total, examinees + v * Width);
    storeLanes(examinees + v * Width, total + counts[v]);
  }
  for (int m = 0; m < correctCount; ++m) {
    double* rRow = &work.expectedCorrect[static_cast<size_t>(correctItems[m]) * kQuadNodes];
#pragma GCC unroll 20
    for (int v = 0; v < kVectors; ++v) {
      Values r;
      loadLanes(r, rRow + v * Width);
      storeLanes(rRow + v * Width, r + counts[v]);
    }
  }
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

#if KORVEL_AVX2_DISPATCH
KORVEL_TARGET_AVX2 void accumulateAllPatternsAvx2(dataset& data, double* examinees,
                                                  const estep_parameter& args) {
  accumulateAllPatterns<4>(data, examinees, args);
}
#endif

void accumulateAllPatternsBaseline(dataset& data, double* examinees, const estep_parameter& args) {
  accumulateAllPatterns<2>(data, examinees, args);
}

}  // namespace

EstepWorkspace::EstepWorkspace(int items)
    : correct(static_cast<size_t>(items > 0 ? items : 0) * kQuadNodes),
      incorrect(correct.size()),
      expectedCorrect(correct.size()),
      factors(static_cast<size_t>(items > 0 ? items : 0)) {}

void Estep(estep_parameter args, EstepKernel kernel) {
  dataset& data = *args.data;
  EstepWorkspace& work = *args.workspace;
  loadProbabilities(*args.probabilityMatrix, work);
  std::fill(work.expectedCorrect.begin(), work.expectedCorrect.end(), 0.0);
  alignas(64) double examinees[kQuadNodes] = {};
#if KORVEL_AVX2_DISPATCH
  const bool avx2 = kernel == EstepKernel::automatic && __builtin_cpu_supports("avx2");
  if (avx2) {
    accumulateAllPatternsAvx2(data, examinees, args);
  } else {
    accumulateAllPatternsBaseline(data, examinees, args);
  }
#else
  (void)kernel;
  accumulateAllPatternsBaseline(data, examinees, args);
#endif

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

  loadProbabilities(*args.probabilityMatrix, work);
  NodeLikelihood like;
  double total = 0;
  for (int l = 0; l < patternCount; ++l) {
    selectFactors(x->data[l], n, work, args.itemBuffer);
    multiplyNodeFactors(work.factors.data(), n, w, like);
    const int exponent = toCommonScale(like);
    total += frequency->data[l][0] * (std::log(sumOverNodes(like)) + exponent * kLn2);
  }
  return total;
}

}  // namespace korvel
