#include "em/estep.h"

#include <algorithm>
#include <cmath>

#include "em/patternlikelihood.h"

namespace korvel {

namespace {

constexpr double kLn2 = 0.69314718055994530942;

// Fills the item-major P and 1 - P tables from the node-major probability matrix.
void loadProbabilities(const Matrix<double>& probabilities, EstepWorkspace& work) {
  const int items = probabilities.cols;
  for (int k = 0; k < kQuadNodes; ++k) {
    const double* row = probabilities.data[k];
    for (int i = 0; i < items; ++i) {
      work.correct[static_cast<size_t>(i) * kQuadNodes + k] = row[i];
      work.incorrect[static_cast<size_t>(i) * kQuadNodes + k] = 1 - row[i];
    }
  }
}

// Points factors[i] at item i's P row or 1 - P row as pattern `x` answers it, and lists
// the correctly answered items in `correctItems`. Returns how many there are.
int selectFactors(const char* x, int n, EstepWorkspace& work, int* correctItems) {
  int count = 0;
  for (int i = 0; i < n; ++i) {
    const size_t row = static_cast<size_t>(i) * kQuadNodes;
    if (x[i] != 0) {
      correctItems[count++] = i;
      work.factors[i] = &work.correct[row];
    } else {
      work.factors[i] = &work.incorrect[row];
    }
  }
  return count;
}

// w_k times the pattern's likelihood at every node, on a common power-of-two scale;
// returns the scale's exponent.
int weightedLikelihood(const char* x, int n, const double* weights, EstepWorkspace& work,
                       int* correctItems, int* correctCount, NodeLikelihood& like) {
  *correctCount = selectFactors(x, n, work, correctItems);
  multiplyNodeFactors(work.factors.data(), n, weights, like);
  return toCommonScale(like);
}

double sumOverNodes(const NodeLikelihood& like) {
  double sum = 0;
  for (int k = 0; k < kQuadNodes; ++k) sum += like.value[k];
  return sum;
}

}  // namespace

EstepWorkspace::EstepWorkspace(int items)
    : correct(static_cast<size_t>(items > 0 ? items : 0) * kQuadNodes),
      incorrect(correct.size()),
      expectedCorrect(correct.size()),
      factors(static_cast<size_t>(items > 0 ? items : 0)) {}

void Estep(estep_parameter args) {
  dataset& data = *args.data;
  const int n = data.countItems();
  const int patternCount = data.countPatterns();
  Matrix<char>* x = data.getPatternMatrix();
  Matrix<int>* frequency = data.getFrequencyMatrix();
  const double* w = getQuadWeights(kQuadNodes);
  EstepWorkspace& work = *args.workspace;

  loadProbabilities(*args.probabilityMatrix, work);
  std::fill(work.expectedCorrect.begin(), work.expectedCorrect.end(), 0.0);
  double examinees[kQuadNodes] = {};
  double* counts = args.nodeBuffer;

  NodeLikelihood like;
  for (int l = 0; l < patternCount; ++l) {
    int correctCount = 0;
    weightedLikelihood(x->data[l], n, w, work, args.itemBuffer, &correctCount, like);
    // Both the node values and their sum carry the same power of two, so the posterior
    // weights below are exactly those of the unscaled product.
    const double s = static_cast<double>(frequency->data[l][0]) / sumOverNodes(like);
    for (int k = 0; k < kQuadNodes; ++k) {
      counts[k] = like.value[k] * s;
      examinees[k] += counts[k];
    }
    for (int c = 0; c < correctCount; ++c) {
      double* rRow = &work.expectedCorrect[static_cast<size_t>(args.itemBuffer[c]) * kQuadNodes];
      for (int k = 0; k < kQuadNodes; ++k) rRow[k] += counts[k];
    }
  }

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
    int correctCount = 0;
    const int exponent = weightedLikelihood(x->data[l], n, w, work, args.itemBuffer, &correctCount, like);
    const double logMarginal = std::log(sumOverNodes(like)) + exponent * kLn2;
    total += frequency->data[l][0] * logMarginal;
  }
  return total;
}

}  // namespace korvel
