#include "data/dataset.h"

#include <algorithm>
#include <atomic>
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

namespace {

// Rows of the pattern store a thread frees at a time.
constexpr std::size_t kReleaseGrain = 4096;

}  // namespace

void dataset::releaseStore(ThreadPool* pool) noexcept {
  const auto freeRows = [&](std::size_t first, std::size_t last, int) {
    if (patternMatrix != nullptr) {
      patternMatrix->releaseRows(static_cast<int>(first),
                                 std::min(patternMatrix->rows, static_cast<int>(last)));
    }
    if (frequencyMatrix != nullptr) {
      frequencyMatrix->releaseRows(static_cast<int>(first),
                                   std::min(frequencyMatrix->rows, static_cast<int>(last)));
    }
  };
  const int rows = std::max(patternMatrix != nullptr ? patternMatrix->rows : 0,
                            frequencyMatrix != nullptr ? frequencyMatrix->rows : 0);
  try {
    forEachPiece(pool, static_cast<std::size_t>(rows), kReleaseGrain, freeRows);
  } catch (...) {
    // A pool that could not run leaves its rows to the deletes below.
  }
  delete patternMatrix;
  patternMatrix = nullptr;
  delete frequencyMatrix;
  frequencyMatrix = nullptr;
  scoreCache.reset();
  patterns.clear();
  weights.clear();
  preparedStatistics.clear();
  missingPresent = false;
}

void dataset::addPattern(const Pattern& pattern) { ++patterns[pattern]; }

int dataset::countItems() const { return countPatterns() == 0 ? 0 : itemCount; }

int dataset::countPatterns() const {
  return patternMatrix != nullptr ? patternMatrix->rows : static_cast<int>(patterns.size());
}

int dataset::countIndividuals() const {
  int total = 0;
  if (frequencyMatrix != nullptr) {
    for (int k = 0; k < frequencyMatrix->rows; ++k) total += frequencyMatrix->data[k][0];
    return total;
  }
  for (const auto& entry : patterns) total += entry.second;
  return total;
}

const std::map<Pattern, int>& dataset::patternMap() const {
  if (patterns.empty() && patternMatrix != nullptr) {
    for (int k = 0; k < patternMatrix->rows; ++k) {
      const auto* row = reinterpret_cast<const signed char*>(patternMatrix->data[k]);
      patterns.emplace_hint(patterns.end(), Pattern(row, row + itemCount),
                            frequencyMatrix->data[k][0]);
    }
  }
  return patterns;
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

void dataset::buildMatrices(ThreadPool* pool,
                            const std::vector<std::pair<const Pattern*, int>>* ordered) {
  const int n = static_cast<int>(ordered != nullptr ? ordered->size() : patterns.size());
  // Build into owners first so that a failed allocation leaves the dataset unchanged.
  auto newPatterns = std::make_unique<Matrix<char>>(n, itemCount);
  auto newFrequencies = std::make_unique<Matrix<int>>(n, 1);
  std::vector<std::pair<const Pattern*, int>> walked;
  if (ordered == nullptr) {
    walked.reserve(static_cast<std::size_t>(n));
    for (const auto& entry : patterns) walked.emplace_back(&entry.first, entry.second);
    ordered = &walked;
  }
  const std::vector<std::pair<const Pattern*, int>>& entries = *ordered;
  std::atomic<bool> missing{false};
  forEachPiece(pool, entries.size(), kRowBlock, [&](std::size_t begin, std::size_t end, int) {
    bool blockMissing = false;
    for (std::size_t k = begin; k < end; ++k) {
      const Pattern& pattern = *entries[k].first;
      char* row = newPatterns->data[k];
      for (int j = 0; j < itemCount; ++j) {
        row[j] = static_cast<char>(pattern[j]);
        blockMissing = blockMissing || pattern[j] == kMissingResponse;
      }
      newFrequencies->data[k][0] = entries[k].second;
    }
    if (blockMissing) missing.store(true, std::memory_order_relaxed);
  });
  adoptMatrices(std::move(newPatterns), std::move(newFrequencies), missing.load());
}

void dataset::adoptMatrices(std::unique_ptr<Matrix<char>> patternRows,
                            std::unique_ptr<Matrix<int>> frequencies, bool missing) {
  patternMatrix = patternRows.release();
  frequencyMatrix = frequencies.release();
  missingPresent = keepsMissing && missing;
}

bool dataset::hasMissingResponses() {
  if (patternMatrix == nullptr) buildMatrices();
  return missingPresent;
}

std::vector<int> dataset::answeredCounts() {
  const bool missing = hasMissingResponses();
  std::vector<int> counts(static_cast<size_t>(itemCount > 0 ? itemCount : 0), 0);
  for (int k = 0; k < patternMatrix->rows; ++k) {
    const auto* row = reinterpret_cast<const signed char*>(patternMatrix->data[k]);
    const int frequency = frequencyMatrix->data[k][0];
    for (int j = 0; j < itemCount; ++j) {
      if (!missing || row[j] != kMissingResponse) counts[j] += frequency;
    }
  }
  return counts;
}

namespace {

// The raw score of a pattern row: its entries that are not 0.
int nonzeroCount(const char* row, int n) {
  int score = 0;
  for (int j = 0; j < n; ++j) score += row[j] != 0;
  return score;
}

}  // namespace

int dataset::patternScore(Matrix<char>* matrix, int k) {
  if (!scoreCache) {
    const int n = countPatterns();
    scoreCache = std::make_unique<int[]>(static_cast<size_t>(n));
    for (int p = 0; p < n; ++p) scoreCache[p] = -1;
  }
  if (scoreCache[k] == -1) scoreCache[k] = nonzeroCount(matrix->data[k], itemCount);
  return scoreCache[k];
}

std::vector<ItemStatistic> dataset::getItemStatistics() {
  if (!preparedStatistics.empty()) return preparedStatistics;
  return hasMissingResponses() ? answeredItemStatistics(nullptr, false)
                               : completeItemStatistics(nullptr, false);
}

void dataset::prepare(ThreadPool* pool) {
  if (!preparedStatistics.empty()) return;
  if (patternMatrix == nullptr) buildMatrices(pool);
  const int n = countPatterns();
  if (!scoreCache) {
    auto scores = std::make_unique<int[]>(static_cast<std::size_t>(n));
    const Matrix<char>& x = *patternMatrix;
    forEachPiece(pool, static_cast<std::size_t>(n), kRowBlock,
                 [&](std::size_t begin, std::size_t end, int) {
                   for (std::size_t k = begin; k < end; ++k) {
                     scores[k] = nonzeroCount(x.data[k], itemCount);
                   }
                 });
    scoreCache = std::move(scores);
  }
  preparedStatistics =
      missingPresent ? answeredItemStatistics(pool, true) : completeItemStatistics(pool, true);
}

namespace {

// The divisor of a sum of squares for a standard deviation: N - 1, but at least N / 2, so
// that weights adding up to less than 2 (an item answered only by rows of small weight)
// still give a finite, positive standard deviation.
double varianceDivisor(double N) { return std::max(N - 1, N / 2); }

// Patterns per block when the statistics of a prepared dataset are summed block by block.
constexpr int kStatisticBlock = 4096;

// `width` sums over the patterns [0, n), where addRange(begin, end, sums) adds patterns
// [begin, end) in pattern order to sums[0 .. width). Not blocked: one running sum over all
// patterns, on the calling thread. Blocked: every block of kStatisticBlock patterns summed
// from zero on the pool's threads (in scratch of its own: threads writing next to each
// other run slowly), then the blocks added in block order.
template <typename AddRange>
std::vector<double> patternSums(int n, std::size_t width, ThreadPool* pool, bool blocked,
                                AddRange addRange) {
  std::vector<double> sums(width);
  if (!blocked) {
    addRange(0, n, sums.data());
    return sums;
  }
  const auto blocks = static_cast<std::size_t>((n + kStatisticBlock - 1) / kStatisticBlock);
  std::vector<double> partial(blocks * width);
  forEachPiece(pool, blocks, 1, [&](std::size_t first, std::size_t last, int) {
    std::vector<double> local(width);
    for (std::size_t b = first; b < last; ++b) {
      std::fill(local.begin(), local.end(), 0.0);
      const int begin = static_cast<int>(b) * kStatisticBlock;
      addRange(begin, std::min(n, begin + kStatisticBlock), local.data());
      std::copy(local.begin(), local.end(),
                partial.begin() + static_cast<std::ptrdiff_t>(b * width));
    }
  });
  for (std::size_t b = 0; b < blocks; ++b) {
    for (std::size_t i = 0; i < width; ++i) sums[i] += partial[b * width + i];
  }
  return sums;
}

}  // namespace

// Both statistics walk the patterns in the outer loop and the items in the inner one, so
// that each pattern row is read once per pass; every item's sums still take the patterns in
// pattern order.
std::vector<ItemStatistic> dataset::completeItemStatistics(ThreadPool* pool, bool blocked) {
  Matrix<char>* x = getPatternMatrix();
  const int n = countPatterns();
  const double N = totalWeight();
  const auto items = static_cast<size_t>(itemCount > 0 ? itemCount : 0);

  std::vector<double> weight(static_cast<size_t>(n)), score(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) {
    weight[k] = patternWeight(k);
    score[k] = patternScore(x, k);
  }
  // The sums are reached through restrict pointers: a pattern row is char data, which may
  // alias anything, and without them the compiler reloads every sum on every pattern
  // instead of running the item loop in vector registers. Each item's sum still adds the
  // patterns in pattern order. The score's sums are the same for every item, so they are
  // taken once, after the items' (entry 2 * items, then entry items).
  const std::vector<double> firstMoments =
      patternSums(n, 2 * items + 1, pool, blocked, [&](int begin, int end, double* sums) {
        double* __restrict__ sx = sums;
        double* __restrict__ sxs = sums + items;
        double ss = sums[2 * items];
        for (int k = begin; k < end; ++k) {
          const double f = weight[k], sk = score[k];
          const auto* __restrict__ row = reinterpret_cast<const signed char*>(x->data[k]);
          for (size_t i = 0; i < items; ++i) {
            const double xk = row[i];
            sx[i] += f * xk;
            sxs[i] += f * xk * sk;
          }
          ss += f * sk;
        }
        sums[2 * items] = ss;
      });
  const double meanScore = firstMoments[2 * items] / N;
  std::vector<double> p(items);
  for (size_t i = 0; i < items; ++i) p[i] = firstMoments[i] / N;
  const std::vector<double> secondMoments =
      patternSums(n, items + 1, pool, blocked, [&](int begin, int end, double* sums) {
        double* __restrict__ vx = sums;
        double vs = sums[items];
        const double* __restrict__ prop = p.data();
        for (int k = begin; k < end; ++k) {
          const double f = weight[k], sk = score[k];
          const auto* __restrict__ row = reinterpret_cast<const signed char*>(x->data[k]);
          for (size_t i = 0; i < items; ++i) {
            const double xk = row[i];
            vx[i] += f * (xk - prop[i]) * (xk - prop[i]);
          }
          vs += f * (sk - meanScore) * (sk - meanScore);
        }
        sums[items] = vs;
      });
  // The covariance divides by N, the standard deviations by N - 1 (see varianceDivisor).
  const double sdScore = std::sqrt(secondMoments[items] / varianceDivisor(N));
  std::vector<ItemStatistic> stats(items);
  for (size_t i = 0; i < items; ++i) {
    const double covariance = firstMoments[items + i] / N - p[i] * meanScore;
    const double sdItem = std::sqrt(secondMoments[i] / varianceDivisor(N));
    stats[i] = {p[i], covariance / (sdScore * sdItem)};
  }
  return stats;
}

// The complete-data formulas over the examinees who answered each item, with the
// proportion correct of a pattern's answered items as its score: raw scores of booklets of
// different lengths are not comparable, proportions are.
std::vector<ItemStatistic> dataset::answeredItemStatistics(ThreadPool* pool, bool blocked) {
  Matrix<char>* x = getPatternMatrix();
  const int n = countPatterns();
  const auto items = static_cast<size_t>(itemCount > 0 ? itemCount : 0);

  std::vector<double> weight(static_cast<size_t>(n)), score(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) weight[k] = patternWeight(k);
  forEachPiece(blocked ? pool : nullptr, static_cast<std::size_t>(n), kRowBlock,
               [&](std::size_t begin, std::size_t end, int) {
                 for (std::size_t k = begin; k < end; ++k) {
                   int answered = 0, correct = 0;
                   for (int j = 0; j < itemCount; ++j) {
                     const signed char v = static_cast<signed char>(x->data[k][j]);
                     answered += v != kMissingResponse;
                     correct += v != kMissingResponse && v != 0;
                   }
                   score[k] = answered > 0 ? static_cast<double>(correct) / answered : 0.0;
                 }
               });

  const std::vector<double> firstMoments =
      patternSums(n, 4 * items, pool, blocked, [&](int begin, int end, double* sums) {
        double *N = sums, *sx = sums + items, *ss = sums + 2 * items, *sxs = sums + 3 * items;
        for (int k = begin; k < end; ++k) {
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
      });
  const double* N = firstMoments.data();
  std::vector<double> p(items), meanScore(items);
  for (size_t i = 0; i < items; ++i) {
    p[i] = firstMoments[items + i] / N[i];
    meanScore[i] = firstMoments[2 * items + i] / N[i];
  }
  const std::vector<double> secondMoments =
      patternSums(n, 2 * items, pool, blocked, [&](int begin, int end, double* sums) {
        double *vs = sums, *vx = sums + items;
        for (int k = begin; k < end; ++k) {
          const double f = weight[k];
          const char* row = x->data[k];
          for (size_t i = 0; i < items; ++i) {
            const signed char v = static_cast<signed char>(row[i]);
            if (v == kMissingResponse) continue;
            vs[i] += f * (score[k] - meanScore[i]) * (score[k] - meanScore[i]);
            vx[i] += f * (v - p[i]) * (v - p[i]);
          }
        }
      });
  std::vector<ItemStatistic> stats(items);
  for (size_t i = 0; i < items; ++i) {
    const double covariance = firstMoments[3 * items + i] / N[i] - p[i] * meanScore[i];
    const double sdScore = std::sqrt(secondMoments[i] / varianceDivisor(N[i]));
    const double sdItem = std::sqrt(secondMoments[items + i] / varianceDivisor(N[i]));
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

std::vector<int> rowPatternIndex(const dataset& data, const double* values, std::size_t nrow,
                                 std::size_t ncol) {
  const MissingValues missing =
      data.keepsMissing ? MissingValues::asMissing : MissingValues::asZero;
  // The patterns in map order are sorted: each row's position is found by bisection.
  const std::map<Pattern, int>& patterns = data.patternMap();
  std::vector<const Pattern*> sorted;
  sorted.reserve(patterns.size());
  for (const auto& entry : patterns) sorted.push_back(&entry.first);
  std::vector<int> index(nrow);
  Pattern pattern(ncol);
  for (std::size_t i = 0; i < nrow; ++i) {
    readRow(values, nrow, ncol, i, missing, pattern);
    const auto at = std::lower_bound(sorted.begin(), sorted.end(), pattern,
                                     [](const Pattern* p, const Pattern& q) { return *p < q; });
    if (at == sorted.end() || **at != pattern) {
      throw std::out_of_range("a row's pattern is not in the dataset");
    }
    index[i] = static_cast<int>(at - sorted.begin());
  }
  return index;
}

}  // namespace korvel
