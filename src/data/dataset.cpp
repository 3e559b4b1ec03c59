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
  bool missing = false;
  for (const auto& entry : patterns) {
    for (int j = 0; j < itemCount; ++j) {
      newPatterns->data[k][j] = static_cast<char>(entry.first[j]);
      missing = missing || entry.first[j] == kMissingResponse;
    }
    newFrequencies->data[k][0] = entry.second;
    ++k;
  }
  patternMatrix = newPatterns.release();
  frequencyMatrix = newFrequencies.release();
  missingPresent = keepsMissing && missing;
}

bool dataset::hasMissingResponses() {
  if (patternMatrix == nullptr) buildMatrices();
  return missingPresent;
}

std::vector<int> dataset::answeredCounts() {
  const bool missing = hasMissingResponses();
  std::vector<int> counts(static_cast<size_t>(itemCount > 0 ? itemCount : 0), 0);
  for (const auto& entry : patterns) {
    for (int j = 0; j < itemCount; ++j) {
      if (!missing || entry.first[j] != kMissingResponse) counts[j] += entry.second;
    }
  }
  return counts;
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
  return hasMissingResponses() ? answeredItemStatistics() : completeItemStatistics();
}

std::vector<ItemStatistic> dataset::completeItemStatistics() {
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

// The complete-data formulas over the examinees who answered each item, with the
// proportion correct of a pattern's answered items as its score: raw scores of booklets of
// different lengths are not comparable, proportions are.
std::vector<ItemStatistic> dataset::answeredItemStatistics() {
  Matrix<char>* x = getPatternMatrix();
  Matrix<int>* freq = getFrequencyMatrix();
  const int n = countPatterns();

  std::vector<double> score(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) {
    int answered = 0, correct = 0;
    for (int j = 0; j < itemCount; ++j) {
      const signed char v = static_cast<signed char>(x->data[k][j]);
      answered += v != kMissingResponse;
      correct += v != kMissingResponse && v != 0;
    }
    score[k] = answered > 0 ? static_cast<double>(correct) / answered : 0.0;
  }

  std::vector<ItemStatistic> stats(static_cast<size_t>(itemCount > 0 ? itemCount : 0));
  for (int i = 0; i < itemCount; ++i) {
    double N = 0, sx = 0, ss = 0, sxs = 0;
    for (int k = 0; k < n; ++k) {
      const signed char v = static_cast<signed char>(x->data[k][i]);
      if (v == kMissingResponse) continue;
      const double f = freq->data[k][0];
      N += f;
      sx += f * v;
      ss += f * score[k];
      sxs += f * v * score[k];
    }
    const double p = sx / N;
    const double meanScore = ss / N;
    const double covariance = sxs / N - p * meanScore;
    double vs = 0, vx = 0;
    for (int k = 0; k < n; ++k) {
      const signed char v = static_cast<signed char>(x->data[k][i]);
      if (v == kMissingResponse) continue;
      const double f = freq->data[k][0];
      vs += f * (score[k] - meanScore) * (score[k] - meanScore);
      vx += f * (v - p) * (v - p);
    }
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

namespace {

// Row i of the column-major matrix as a pattern; returns the number of answered entries.
std::size_t readRow(const double* values, std::size_t nrow, std::size_t ncol, std::size_t i,
                    MissingValues missing, Pattern& pattern) {
  std::size_t answered = 0;
  for (std::size_t j = 0; j < ncol; ++j) {
    const double x = values[j * nrow + i];
    if (missing == MissingValues::asMissing) {
      if (std::isnan(x)) {
        pattern[j] = kMissingResponse;
        continue;
      }
      pattern[j] = responseValue(x) != 0 ? 1 : 0;
    } else {
      pattern[j] = responseValue(x);
    }
    ++answered;
  }
  return answered;
}

}  // namespace

std::unique_ptr<dataset> buildDataset(const double* values, std::size_t nrow, std::size_t ncol,
                                      MissingValues missing, bool keepUnanswered) {
  auto result = std::make_unique<dataset>();
  result->keepsMissing = missing == MissingValues::asMissing;
  Pattern pattern(ncol);
  for (std::size_t i = 0; i < nrow; ++i) {
    const std::size_t answered = readRow(values, nrow, ncol, i, missing, pattern);
    if (answered == 0 && !keepUnanswered) continue;
    result->addPattern(pattern);
  }
  result->itemCount = static_cast<int>(ncol);
  return result;
}

std::vector<int> rowPatternIndex(const dataset& data, const double* values, std::size_t nrow,
                                 std::size_t ncol) {
  const MissingValues missing =
      data.keepsMissing ? MissingValues::asMissing : MissingValues::asZero;
  std::map<Pattern, int> position;
  int k = 0;
  for (const auto& entry : data.patterns) position.emplace_hint(position.end(), entry.first, k++);
  std::vector<int> index(nrow);
  Pattern pattern(ncol);
  for (std::size_t i = 0; i < nrow; ++i) {
    readRow(values, nrow, ncol, i, missing, pattern);
    index[i] = position.at(pattern);
  }
  return index;
}

}  // namespace korvel
