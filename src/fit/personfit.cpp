#include "fit/personfit.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace korvel {

namespace {

// Patterns handed to a thread at a time.
constexpr std::size_t kPatternGrain = 256;

// Complete patterns whose residuals are multiplied together as one block: each entry of
// the cross products adds a block's sum of products, summed over its rows in order, so the
// blocks (fixed by the data) decide the order of every addition.
constexpr int kResidualBlock = 512;
// Memory for the blocks computed at once (two tables of rows x items doubles each); more
// only means fewer rounds.
constexpr std::size_t kResidualWaveBytes = std::size_t{64} << 20;
// Columns of the cross products handed to a thread at a time (column j holds j + 1 entries,
// so the last pieces are the largest: small pieces keep the threads evenly busy).
constexpr int kColumnGrain = 4;

}  // namespace

std::vector<double> standardizedLogLikelihood(dataset& data, const ItemCurves& curves,
                                              const double* theta, ThreadPool* pool) {
  const int n = curves.items();
  const int patterns = data.countPatterns();
  std::vector<double> lz(static_cast<size_t>(patterns));
  if (patterns == 0) return lz;
  Matrix<char>* x = data.getPatternMatrix();
  forEachPiece(pool, lz.size(), kPatternGrain, [&](std::size_t begin, std::size_t end, int) {
    for (std::size_t l = begin; l < end; ++l) {
      const char* pattern = x->data[l];
      double observed = 0, expected = 0, variance = 0;
      for (int i = 0; i < n; ++i) {
        if (static_cast<signed char>(pattern[i]) == kMissingResponse) continue;
        const double p = curves.probability(i, theta[l]);
        const double logP = std::log(p), logQ = std::log(1 - p);
        observed += pattern[i] != 0 ? logP : logQ;
        expected += p * logP + (1 - p) * logQ;
        variance += p * (1 - p) * (logP - logQ) * (logP - logQ);
      }
      lz[l] = variance > 0 ? (observed - expected) / std::sqrt(variance)
                           : std::numeric_limits<double>::quiet_NaN();
    }
  });
  return lz;
}

namespace {

// The residuals of one block of complete patterns, row by row (n values per row): scaled by
// sqrt(f) for the cross products and by f for the sums.
struct ResidualBlock {
  std::vector<double> scaled, weighted;
  int rows = 0;
};

// Weighted moments of the residuals: sum f r_i and the cross products sum f r_i r_j. The
// residuals are computed a wave of blocks at a time, blocks shared out among the threads;
// the sums are then added row by row in pattern order, and each entry of the cross products
// (upper triangle, column j at j * n) adds the blocks' sums of products in block order, the
// columns shared out. So no sum depends on the number of threads.
class ResidualMoments {
 public:
  ResidualMoments(dataset& data, const ItemCurves& curves, const double* theta, ThreadPool* pool)
      : data_(data),
        curves_(curves),
        theta_(theta),
        pool_(pool),
        n_(curves.items()),
        cross(static_cast<size_t>(n_) * static_cast<size_t>(n_), 0.0),
        sums(static_cast<size_t>(n_), 0.0) {}

  void run() {
    const std::vector<int> members = completePatterns();
    const std::size_t blockBytes = 2 * sizeof(double) * kResidualBlock * static_cast<size_t>(n_);
    const std::size_t blocks = (members.size() + kResidualBlock - 1) / kResidualBlock;
    const std::size_t wave = std::max<std::size_t>(1, kResidualWaveBytes / blockBytes);
    std::vector<ResidualBlock> held(std::min(wave, blocks));
    for (ResidualBlock& block : held) {
      block.scaled.resize(static_cast<size_t>(kResidualBlock) * n_);
      block.weighted.resize(block.scaled.size());
    }
    for (std::size_t first = 0; first < blocks; first += held.size()) {
      const std::size_t count = std::min(held.size(), blocks - first);
      forEachPiece(pool_, count, 1, [&](std::size_t begin, std::size_t end, int) {
        for (std::size_t b = begin; b < end; ++b) fillBlock(members, first + b, held[b]);
      });
      for (std::size_t b = 0; b < count; ++b) addSums(held[b]);
      const std::size_t columnPieces = (static_cast<size_t>(n_) + kColumnGrain - 1) / kColumnGrain;
      forEachPiece(pool_, columnPieces, 1, [&](std::size_t begin, std::size_t end, int) {
        std::vector<double> blockSums(static_cast<size_t>(n_) * kColumnGrain);
        for (std::size_t piece = begin; piece < end; ++piece) {
          const int from = static_cast<int>(piece) * kColumnGrain;
          const int to = std::min(n_, from + kColumnGrain);
          for (std::size_t b = 0; b < count; ++b) addCrossProducts(held[b], from, to, blockSums);
        }
      });
    }
  }

 private:
  // The complete patterns in pattern order; `used` sums their weights in that order.
  std::vector<int> completePatterns() {
    const int patterns = data_.countPatterns();
    std::vector<int> members;
    if (patterns == 0 || n_ == 0) return members;
    Matrix<char>* x = data_.getPatternMatrix();
    data_.getFrequencyMatrix();  // built now, before threads read it
    for (int l = 0; l < patterns; ++l) {
      if (!isComplete(x->data[l], n_)) continue;
      members.push_back(l);
      used += data_.patternWeight(l);
    }
    return members;
  }

  void fillBlock(const std::vector<int>& members, std::size_t b, ResidualBlock& block) {
    Matrix<char>* x = data_.getPatternMatrix();
    const std::size_t begin = b * kResidualBlock;
    const std::size_t end = std::min(members.size(), begin + kResidualBlock);
    block.rows = static_cast<int>(end - begin);
    for (std::size_t m = begin; m < end; ++m) {
      const int l = members[m];
      const char* pattern = x->data[l];
      const double f = data_.patternWeight(l);
      const double root = std::sqrt(f);
      double* scaled = block.scaled.data() + (m - begin) * n_;
      double* weighted = block.weighted.data() + (m - begin) * n_;
      for (int i = 0; i < n_; ++i) {
        const double residual = (pattern[i] != 0 ? 1.0 : 0.0) - curves_.probability(i, theta_[l]);
        weighted[i] = f * residual;
        scaled[i] = root * residual;
      }
    }
  }

  void addSums(const ResidualBlock& block) {
    for (int r = 0; r < block.rows; ++r) {
      const double* weighted = block.weighted.data() + static_cast<size_t>(r) * n_;
      for (int i = 0; i < n_; ++i) sums[i] += weighted[i];
    }
  }

  // Columns [from, to) of the upper triangle: each entry gets the block's sum over its rows,
  // taken in row order, in one addition.
  void addCrossProducts(const ResidualBlock& block, int from, int to,
                        std::vector<double>& blockSums) {
    std::fill(blockSums.begin(), blockSums.end(), 0.0);
    for (int r = 0; r < block.rows; ++r) {
      const double* row = block.scaled.data() + static_cast<size_t>(r) * n_;
      for (int j = from; j < to; ++j) {
        double* column = blockSums.data() + static_cast<size_t>(j - from) * n_;
        const double rj = row[j];
        for (int i = 0; i <= j; ++i) column[i] += row[i] * rj;
      }
    }
    for (int j = from; j < to; ++j) {
      const double* column = blockSums.data() + static_cast<size_t>(j - from) * n_;
      double* target = cross.data() + static_cast<size_t>(j) * n_;
      for (int i = 0; i <= j; ++i) target[i] += column[i];
    }
  }

  dataset& data_;
  const ItemCurves& curves_;
  const double* theta_;
  ThreadPool* pool_;
  int n_;

 public:
  double used = 0;
  std::vector<double> cross;  // n x n, column-major, upper triangle
  std::vector<double> sums;
};

}  // namespace

std::vector<double> residualCorrelations(dataset& data, const ItemCurves& curves,
                                         const double* theta, double& used, ThreadPool* pool) {
  const int n = curves.items();
  ResidualMoments moments(data, curves, theta, pool);
  moments.run();
  used = moments.used;
  const std::vector<double>& cross = moments.cross;
  const std::vector<double>& sums = moments.sums;
  std::vector<double> q3(cross.size(), std::numeric_limits<double>::quiet_NaN());
  auto covariance = [&](int i, int j) {
    const double c = cross[static_cast<size_t>(std::max(i, j)) * n + std::min(i, j)];
    return c / used - (sums[i] / used) * (sums[j] / used);
  };
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      const double value = covariance(i, j) / std::sqrt(covariance(i, i) * covariance(j, j));
      q3[static_cast<size_t>(i) * n + j] = i == j && std::isfinite(value) ? 1.0 : value;
    }
  }
  return q3;
}

}  // namespace korvel
