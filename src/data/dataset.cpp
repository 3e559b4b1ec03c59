#include "data/dataset.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <stdexcept>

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

double dataset::patternWeight(int k) {
  if (!weights.empty()) return weights[static_cast<size_t>(k)];
  return static_cast<double>(getFrequencyMatrix()->data[k][0]);
}

double dataset::totalWeight() {
  if (weights.empty()) return static_cast<double>(countIndividuals());
  double total = 0;
  for (double w : weights) total += w;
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

namespace {

// The divisor of a sum of squares for a standard deviation: N - 1, but at least N / 2, so
// that weights adding up to less than 2 (an item answered only by rows of small weight)
// still give a finite, positive standard deviation.
double varianceDivisor(double N) { return std::max(N - 1, N / 2); }

}  // namespace

// Both statistics walk the patterns in the outer loop and the items in the inner one, so
// that each pattern row is read once per pass; every item's sums still take the patterns in
// pattern order.
std::vector<ItemStatistic> dataset::completeItemStatistics() {
  Matrix<char>* x = getPatternMatrix();
  const int n = countPatterns();
  const double N = totalWeight();
  const auto items = static_cast<size_t>(itemCount > 0 ? itemCount : 0);

  std::vector<double> weight(static_cast<size_t>(n)), score(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) {
    weight[k] = patternWeight(k);
    score[k] = patternScore(x, k);
  }
  std::vector<double> sx(items), ss(items), sxs(items), vs(items), vx(items);
  std::vector<double> p(items), meanScore(items);
  for (int k = 0; k < n; ++k) {
    const double f = weight[k], sk = score[k];
    const char* row = x->data[k];
    for (size_t i = 0; i < items; ++i) {
      const double xk = static_cast<signed char>(row[i]);
      sx[i] += f * xk;
      ss[i] += f * sk;
      sxs[i] += f * xk * sk;
    }
  }
  for (size_t i = 0; i < items; ++i) {
    p[i] = sx[i] / N;
    meanScore[i] = ss[i] / N;
  }
  for (int k = 0; k < n; ++k) {
    const double f = weight[k], sk = score[k];
    const char* row = x->data[k];
    for (size_t i = 0; i < items; ++i) {
      const double xk = static_cast<signed char>(row[i]);
      vs[i] += f * (sk - meanScore[i]) * (sk - meanScore[i]);
      vx[i] += f * (xk - p[i]) * (xk - p[i]);
    }
  }
  std::vector<ItemStatistic> stats(items);
  for (size_t i = 0; i < items; ++i) {
    const double covariance = sxs[i] / N - p[i] * meanScore[i];
    // The covariance divides by N, the standard deviations by N - 1 (see varianceDivisor).
    const double sdScore = std::sqrt(vs[i] / varianceDivisor(N));
    const double sdItem = std::sqrt(vx[i] / varianceDivisor(N));
    stats[i] = {p[i], covariance / (sdScore * sdItem)};
  }
  return stats;
}

// The complete-data formulas over the examinees who answered each item, with the
// proportion correct of a pattern's answered items as its score: raw scores of booklets of
// different lengths are not comparable, proportions are.
std::vector<ItemStatistic> dataset::answeredItemStatistics() {
  Matrix<char>* x = getPatternMatrix();
  const int n = countPatterns();
  const auto items = static_cast<size_t>(itemCount > 0 ? itemCount : 0);

  std::vector<double> weight(static_cast<size_t>(n)), score(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) {
    int answered = 0, correct = 0;
    for (int j = 0; j < itemCount; ++j) {
      const signed char v = static_cast<signed char>(x->data[k][j]);
      answered += v != kMissingResponse;
      correct += v != kMissingResponse && v != 0;
    }
    score[k] = answered > 0 ? static_cast<double>(correct) / answered : 0.0;
    weight[k] = patternWeight(k);
  }

  std::vector<double> N(items), sx(items), ss(items), sxs(items), vs(items), vx(items);
  std::vector<double> p(items), meanScore(items);
  for (int k = 0; k < n; ++k) {
    const double f = weight[k];
    const char* row = x->data[k];
    for (size_t i = 0; i < items; ++i) {
      const signed char v = static_cast<signed char>(row[i]);
      if (v == kMissingResponse) continue;
      N[i] += f;
      sx[i] += f * v;
      ss[i] += f * score[k];
      sxs[i] += f * v * score[k];
    }
  }
  for (size_t i = 0; i < items; ++i) {
    p[i] = sx[i] / N[i];
    meanScore[i] = ss[i] / N[i];
  }
  for (int k = 0; k < n; ++k) {
    const double f = weight[k];
    const char* row = x->data[k];
    for (size_t i = 0; i < items; ++i) {
      const signed char v = static_cast<signed char>(row[i]);
      if (v == kMissingResponse) continue;
      vs[i] += f * (score[k] - meanScore[i]) * (score[k] - meanScore[i]);
      vx[i] += f * (v - p[i]) * (v - p[i]);
    }
  }
  std::vector<ItemStatistic> stats(items);
  for (size_t i = 0; i < items; ++i) {
    const double covariance = sxs[i] / N[i] - p[i] * meanScore[i];
    const double sdScore = std::sqrt(vs[i] / varianceDivisor(N[i]));
    const double sdItem = std::sqrt(vx[i] / varianceDivisor(N[i]));
    stats[i] = {p[i], covariance / (sdScore * sdItem)};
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

namespace {

// Occurrences and summed weight of one pattern within one block of rows.
struct Tally {
  int count = 0;
  double weight = 0;
};
using BlockTallies = std::map<Pattern, Tally>;

// The patterns of rows [begin, end) with their tallies; rows of weight 0 are skipped, and
// so are rows without an answered response unless keepUnanswered.
void tallyRows(const double* values, std::size_t nrow, std::size_t ncol, const double* rowWeights,
               const RowReading& reading, std::size_t begin, std::size_t end,
               BlockTallies& tallies) {
  Pattern pattern(ncol);
  for (std::size_t i = begin; i < end; ++i) {
    const double w = rowWeights != nullptr ? rowWeights[i] : 1.0;
    if (!(w > 0)) continue;
    const std::size_t answered = readRow(values, nrow, ncol, i, reading.missing, pattern);
    if (answered == 0 && !reading.keepUnanswered) continue;
    Tally& tally = tallies[pattern];
    ++tally.count;
    tally.weight += w;
  }
}

// Merges the blocks' tallies into `data` in pattern order; equal patterns of several blocks
// add up in block order. Each block's patterns are moved out as they are taken.
void mergeTallies(std::vector<BlockTallies>& blocks, bool weighted, dataset& data) {
  using Cursor = std::pair<BlockTallies::iterator, std::size_t>;  // position, block
  // Smallest pattern first; among equal patterns the earlier block first.
  auto later = [](const Cursor& x, const Cursor& y) {
    if (x.first->first != y.first->first) return y.first->first < x.first->first;
    return y.second < x.second;
  };
  std::vector<Cursor> heap;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    if (!blocks[b].empty()) heap.emplace_back(blocks[b].begin(), b);
  }
  std::make_heap(heap.begin(), heap.end(), later);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    Cursor cursor = heap.back();
    heap.pop_back();
    const auto next = std::next(cursor.first);
    auto node = blocks[cursor.second].extract(cursor.first);
    const Tally tally = node.mapped();
    if (!data.patterns.empty() && std::prev(data.patterns.end())->first == node.key()) {
      std::prev(data.patterns.end())->second += tally.count;
      if (weighted) data.weights.back() += tally.weight;
    } else {
      data.patterns.emplace_hint(data.patterns.end(), std::move(node.key()), tally.count);
      if (weighted) data.weights.push_back(tally.weight);
    }
    if (next != blocks[cursor.second].end()) {
      heap.emplace_back(next, cursor.second);
      std::push_heap(heap.begin(), heap.end(), later);
    }
  }
}

}  // namespace

std::unique_ptr<dataset> buildWeightedDataset(const double* values, std::size_t nrow,
                                              std::size_t ncol, const double* rowWeights,
                                              ThreadPool* pool, const RowReading& reading) {
  auto result = std::make_unique<dataset>();
  result->keepsMissing = reading.missing == MissingValues::asMissing;
  std::vector<BlockTallies> blocks((nrow + kRowBlock - 1) / kRowBlock);
  forEachPiece(pool, blocks.size(), 1, [&](std::size_t first, std::size_t last, int) {
    for (std::size_t b = first; b < last; ++b) {
      tallyRows(values, nrow, ncol, rowWeights, reading, b * kRowBlock,
                std::min(nrow, (b + 1) * kRowBlock), blocks[b]);
    }
  });
  mergeTallies(blocks, rowWeights != nullptr, *result);
  result->itemCount = static_cast<int>(ncol);
  return result;
}

std::vector<int> rowPatternIndex(const dataset& data, const double* values, std::size_t nrow,
                                 std::size_t ncol, ThreadPool* pool) {
  const MissingValues missing =
      data.keepsMissing ? MissingValues::asMissing : MissingValues::asZero;
  // The patterns in map order are sorted: each row's position is found by bisection.
  std::vector<const Pattern*> sorted;
  sorted.reserve(data.patterns.size());
  for (const auto& entry : data.patterns) sorted.push_back(&entry.first);
  std::vector<int> index(nrow);
  forEachPiece(pool, nrow, kRowBlock, [&](std::size_t begin, std::size_t end, int) {
    Pattern pattern(ncol);
    for (std::size_t i = begin; i < end; ++i) {
      readRow(values, nrow, ncol, i, missing, pattern);
      const auto at = std::lower_bound(sorted.begin(), sorted.end(), pattern,
                                       [](const Pattern* p, const Pattern& q) { return *p < q; });
      if (at == sorted.end() || **at != pattern) {
        throw std::out_of_range("a row's pattern is not in the dataset");
      }
      index[i] = static_cast<int>(at - sorted.begin());
    }
  });
  return index;
}

}  // namespace korvel
