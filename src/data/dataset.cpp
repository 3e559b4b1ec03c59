#include "data/dataset.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace korvel {

dataset::~dataset() {
  delete patternMatrix;
  delete frequencyMatrix;
  patterns.clear();
}

void dataset::addPattern(const Pattern& pattern) { ++patterns[pattern]; }

int dataset::countItems() const { return patterns.empty() ? 0 : itemCount; }

int dataset::countPatterns() const { return static_cast<int>(patterns.size()); }

int dataset::countIndividuals() const {
  int total = 0;
  for (const auto& entry : patterns) total += entry.second;
  return total;
}

Matrix<char>* dataset::getPatternMatrix() {
  if (patternMatrix == nullptr) buildMatrices();
  return patternMatrix;
}

Matrix<int>* dataset::getFrequencyMatrix() {
  if (patternMatrix == nullptr) buildMatrices();
  return frequencyMatrix;
}

void dataset::buildMatrices() {
  const int n = countPatterns();
  // Build into owners first so that a failed allocation leaves the dataset unchanged.
  auto newPatterns = std::make_unique<Matrix<char>>(n, itemCount);
  auto newFrequencies = std::make_unique<Matrix<int>>(n, 1);
  int k = 0;
  for (const auto& entry : patterns) {
    for (int j = 0; j < itemCount; ++j) newPatterns->data[k][j] = static_cast<char>(entry.first[j]);
    newFrequencies->data[k][0] = entry.second;
    ++k;
  }
  patternMatrix = newPatterns.release();
  frequencyMatrix = newFrequencies.release();
}

int dataset::patternScore(Matrix<char>* matrix, int k) {
  if (!scoreCache) {
    const int n = countPatterns();
    scoreCache = std::make_unique<int[]>(static_cast<size_t>(n));
    for (int p = 0; p < n; ++p) scoreCache[p] = -1;
  }
  if (scoreCache[k] != -1) return scoreCache[k];
  int score = 0;
  for (int j = 0; j < itemCount; ++j) {
    if (matrix->data[k][j] != 0) ++score;
  }
  scoreCache[k] = score;
  return score;
}

std::vector<ItemStatistic> dataset::getItemStatistics() {
  Matrix<char>* x = getPatternMatrix();
  Matrix<int>* freq = getFrequencyMatrix();
  const int n = countPatterns();
  const double N = static_cast<double>(countIndividuals());

  std::vector<ItemStatistic> stats(static_cast<size_t>(itemCount > 0 ? itemCount : 0));
  for (int i = 0; i < itemCount; ++i) {
    double sx = 0, ss = 0, sxs = 0;
    for (int k = 0; k < n; ++k) {
      const double f = freq->data[k][0];
      const double xk = static_cast<signed char>(x->data[k][i]);
      const double sk = patternScore(x, k);
      sx += f * xk;
      ss += f * sk;
      sxs += f * xk * sk;
    }
    const double p = sx / N;
    const double meanScore = ss / N;
    const double covariance = sxs / N - p * meanScore;
    double vs = 0, vx = 0;
    for (int k = 0; k < n; ++k) {
      const double f = freq->data[k][0];
      const double xk = static_cast<signed char>(x->data[k][i]);
      const double sk = patternScore(x, k);
      vs += f * (sk - meanScore) * (sk - meanScore);
      vx += f * (xk - p) * (xk - p);
    }
    // The covariance divides by N, the standard deviations by N - 1.
    const double sdScore = std::sqrt(vs / (N - 1));
    const double sdItem = std::sqrt(vx / (N - 1));
    stats[i] = {p, covariance / (sdScore * sdItem)};
  }
  return stats;
}

signed char responseValue(double x) {
  if (std::isnan(x)) return 0;
  const double t = std::trunc(x);
  if (t < static_cast<double>(std::numeric_limits<int32_t>::min()) ||
      t > static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return 0;
  }
  const auto whole = static_cast<int32_t>(t);
  return static_cast<signed char>(static_cast<uint8_t>(static_cast<uint32_t>(whole) & 0xFFu));
}

std::unique_ptr<dataset> buildDataset(const double* values, std::size_t nrow, std::size_t ncol) {
  auto result = std::make_unique<dataset>();
  Pattern pattern(ncol);
  for (std::size_t i = 0; i < nrow; ++i) {
    for (std::size_t j = 0; j < ncol; ++j) pattern[j] = responseValue(values[j * nrow + i]);
    result->addPattern(pattern);
  }
  result->itemCount = static_cast<int>(ncol);
  return result;
}

std::vector<int> rowPatternIndex(const dataset& data, const double* values, std::size_t nrow,
                                 std::size_t ncol) {
  std::map<Pattern, int> position;
  int k = 0;
  for (const auto& entry : data.patterns) position.emplace_hint(position.end(), entry.first, k++);
  std::vector<int> index(nrow);
  Pattern pattern(ncol);
  for (std::size_t i = 0; i < nrow; ++i) {
    for (std::size_t j = 0; j < ncol; ++j) pattern[j] = responseValue(values[j * nrow + i]);
    index[i] = position.at(pattern);
  }
  return index;
}

}  // namespace korvel
