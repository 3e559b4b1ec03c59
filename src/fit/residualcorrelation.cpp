#include "fit/residualcorrelation.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "fit/answerblock.h"

namespace korvel {

namespace {

// Complete patterns (or rows) whose residuals are multiplied together as one block: each
// entry of the cross products adds a block's sum of products, summed over its rows in
// order, so the blocks (fixed by the data) decide the order of every addition.
constexpr int kResidualBlock = 512;
// Memory for the blocks computed at once (two tables of rows x items doubles each); more
// only means fewer rounds.
constexpr std::size_t kResidualWaveBytes = std::size_t{64} << 20;
// Columns of the cross products handed to a thread at a time (column j holds j + 1 entries,
// so the last pieces are the largest: small pieces keep the threads evenly busy).
constexpr int kColumnGrain = 4;
// Patterns checked for completeness by a thread at a time.
constexpr std::size_t kPatternGrain = 4096;

// The residuals of one block of complete patterns or rows, row by row (n values per row):
// scaled by sqrt(f) for the cross products and by f for the sums, f being the pattern's
// frequency or the row's weight. `weight` sums the block's f in row order; `products` holds
// the block's cross products (upper triangle, column j at j * n), each summed over its rows
// in row order.
struct ResidualBlock {
  std::vector<double> scaled, weighted, products;
  int rows = 0;
  double weight = 0;

  // Room for a whole block, made on the thread that fills it first.
  void reserveRows(int n) {
    const std::size_t size = static_cast<std::size_t>(kResidualBlock) * static_cast<size_t>(n);
    if (scaled.size() < size) {
      scaled.resize(size);
      weighted.resize(size);
      products.resize(static_cast<size_t>(n) * static_cast<size_t>(n));
    }
  }

  // The cross products of the rows filled, computed while the block is in the cache.
  void multiply(int n) {
    std::fill(products.begin(), products.end(), 0.0);
    for (int r = 0; r < rows; ++r) {
      const double* row = scaled.data() + static_cast<size_t>(r) * n;
      for (int j = 0; j < n; ++j) {
        double* column = products.data() + static_cast<size_t>(j) * n;
        const double rj = row[j];
        for (int i = 0; i <= j; ++i) column[i] += row[i] * rj;
      }
    }
  }

  // Row `rows` becomes the residuals of `answers` (right or not, n items) at theta,
  // counting by f.
  template <typename Answer>
  void addRow(const ItemCurves& curves, int n, double theta, double f, Answer answer) {
    const double root = std::sqrt(f);
    double* s = scaled.data() + static_cast<size_t>(rows) * n;
    double* w = weighted.data() + static_cast<size_t>(rows) * n;
    for (int i = 0; i < n; ++i) {
      const double residual = (answer(i) ? 1.0 : 0.0) - curves.probability(i, theta);
      w[i] = f * residual;
      s[i] = root * residual;
    }
    ++rows;
    weight += f;
  }
};

// Weighted moments of the residuals: sum f r_i and the cross products sum f r_i r_j. The
// residuals are computed a wave of blocks at a time, blocks shared out among the threads
// by fill(b, block, worker), which fills block b on that worker, each block's cross
// products with them; the sums (each item's added over the rows in order) and each entry
// of the cross products (upper triangle, column j at j * n, adding the blocks' sums of
// products in block order) are then formed with the columns shared out. So no sum depends
// on the number of threads.
class ResidualMoments {
 public:
  ResidualMoments(int n, ThreadPool* pool)
      : pool_(pool),
        n_(n),
        cross(static_cast<size_t>(n_) * static_cast<size_t>(n_), 0.0),
        sums(static_cast<size_t>(n_), 0.0) {}

  template <typename Fill>
  void run(std::size_t blocks, Fill fill) {
    const std::size_t blockBytes = 2 * sizeof(double) * kResidualBlock * static_cast<size_t>(n_);
    const std::size_t wave = std::max<std::size_t>(1, kResidualWaveBytes / blockBytes);
    std::vector<ResidualBlock> held(std::min(wave, blocks));
    for (std::size_t first = 0; first < blocks; first += held.size()) {
      const std::size_t count = std::min(held.size(), blocks - first);
      forEachPiece(pool_, count, 1, [&](std::size_t begin, std::size_t end, int worker) {
        for (std::size_t b = begin; b < end; ++b) {
          ResidualBlock& block = held[b];
          block.reserveRows(n_);
          block.rows = 0;
          block.weight = 0;
          fill(first + b, block, worker);
          block.multiply(n_);
        }
      });
      for (std::size_t b = 0; b < count; ++b) blockWeights.push_back(held[b].weight);
      const std::size_t columnPieces = (static_cast<size_t>(n_) + kColumnGrain - 1) / kColumnGrain;
      forEachPiece(pool_, columnPieces, 1, [&](std::size_t begin, std::size_t end, int) {
        for (std::size_t piece = begin; piece < end; ++piece) {
          const int from = static_cast<int>(piece) * kColumnGrain;
          const int to = std::min(n_, from + kColumnGrain);
          for (std::size_t b = 0; b < count; ++b) {
            addSums(held[b], from, to);
            addCrossProducts(held[b], from, to);
          }
        }
      });
    }
  }

 private:
  // Items [from, to) of the sums, row by row.
  void addSums(const ResidualBlock& block, int from, int to) {
    for (int r = 0; r < block.rows; ++r) {
      const double* weighted = block.weighted.data() + static_cast<size_t>(r) * n_;
      for (int i = from; i < to; ++i) sums[i] += weighted[i];
    }
  }

  // Columns [from, to) of the upper triangle: each entry gets the block's sum over its rows
  // in one addition.
  void addCrossProducts(const ResidualBlock& block, int from, int to) {
    for (int j = from; j < to; ++j) {
      const double* column = block.products.data() + static_cast<size_t>(j) * n_;
      double* target = cross.data() + static_cast<size_t>(j) * n_;
      for (int i = 0; i <= j; ++i) target[i] += column[i];
    }
  }

  ThreadPool* pool_;
  int n_;

 public:
  std::vector<double> cross;  // n x n, column-major, upper triangle
  std::vector<double> sums;
  std::vector<double> blockWeights;  // every block's weight, in block order
};

// The complete patterns of `data` in pattern order, checked on the pool; `used` sums their
// weights in that order.
std::vector<int> completePatterns(dataset& data, int n, double& used, ThreadPool* pool) {
  const int patterns = data.countPatterns();
  std::vector<int> members;
  used = 0;
  if (patterns == 0 || n == 0) return members;
  Matrix<char>* x = data.getPatternMatrix();
  data.getFrequencyMatrix();  // built now, before threads read it
  std::vector<char> complete(static_cast<size_t>(patterns));
  forEachPiece(pool, complete.size(), kPatternGrain, [&](std::size_t begin, std::size_t end, int) {
    for (std::size_t l = begin; l < end; ++l) complete[l] = isComplete(x->data[l], n);
  });
  for (int l = 0; l < patterns; ++l) {
    if (!complete[static_cast<size_t>(l)]) continue;
    members.push_back(l);
    used += data.patternWeight(l);
  }
  return members;
}

// Q3 from the moments over `used` examinees.
std::vector<double> correlations(const ResidualMoments& moments, int n, double used) {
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

}  // namespace

std::vector<double> residualCorrelations(dataset& data, const ItemCurves& curves,
                                         const double* theta, double& used, ThreadPool* pool) {
  const int n = curves.items();
  const std::vector<int> members = completePatterns(data, n, used, pool);
  Matrix<char>* x = data.getPatternMatrix();
  ResidualMoments moments(n, pool);
  moments.run((members.size() + kResidualBlock - 1) / kResidualBlock,
              [&](std::size_t b, ResidualBlock& block, int) {
                const std::size_t begin = b * kResidualBlock;
                const std::size_t end = std::min(members.size(), begin + kResidualBlock);
                for (std::size_t m = begin; m < end; ++m) {
                  const int l = members[m];
                  const char* pattern = x->data[l];
                  block.addRow(curves, n, theta[l], data.patternWeight(l),
                               [pattern](int i) { return pattern[i] != 0; });
                }
              });
  return correlations(moments, n, used);
}

std::vector<double> residualCorrelations(const ResponseMatrix& responses, const double* rowWeights,
                                         const ItemCurves& curves, const double* theta,
                                         const int* rowTheta, double& used, ThreadPool* pool) {
  const int n = curves.items();
  const std::size_t rows =
      n > 0 && responses.ncol == static_cast<std::size_t>(n) ? responses.nrow : 0;
  std::vector<AnswerBlock> answers(static_cast<std::size_t>(workerCount(pool)));
  ResidualMoments moments(n, pool);
  moments.run((rows + kResidualBlock - 1) / kResidualBlock,
              [&](std::size_t b, ResidualBlock& block, int worker) {
                AnswerBlock& read = answers[static_cast<std::size_t>(worker)];
                const std::size_t begin = b * kResidualBlock;
                const std::size_t end = std::min(rows, begin + kResidualBlock);
                readAnswers(responses, begin, end, read);
                for (std::size_t r = 0; r < read.rows; ++r) {
                  if (!read.complete(r)) continue;
                  const char* pattern = read.row(r);
                  const double f = rowWeights == nullptr ? 1.0 : rowWeights[begin + r];
                  block.addRow(curves, n, theta[rowTheta[begin + r]], f,
                               [pattern](int i) { return pattern[i] != 0; });
                }
              });
  used = 0;
  for (double weight : moments.blockWeights) used += weight;
  return correlations(moments, n, used);
}

}  // namespace korvel
