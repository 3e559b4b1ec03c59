#include "traits/plausiblevalues.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "em/patternlikelihood.h"

namespace korvel {

namespace {

// The grid spans the trait values where a standard normal prior leaves any mass that
// matters (2e-15 beyond 8). Its spacing is at most kMaxSpacing and at most 1/kPointsPerSd
// of the narrowest posterior the test allows, 1 / sqrt(1 + largest test information), so
// that the piecewise linear density follows every posterior closely.
constexpr double kGridLower = -8.0;
constexpr double kGridUpper = 8.0;
constexpr double kMaxSpacing = 0.025;
constexpr double kPointsPerSd = 8.0;
// ... and, for the cubic draw, 1/kCubicPointsPerSd of it and 1/kCubicPointsPerScale of the
// steepest item's logistic scale 1/a (the sharpest bend a likelihood can have), so that
// the draws stay within about 1e-6 of the exact posterior quantiles.
constexpr double kCubicPointsPerSd = 16.0;
constexpr double kCubicPointsPerScale = 16.0;
constexpr int kMaxBlocks = 250;  // at most 10,000 grid points
// ... and at most this many values in each of the two probability tables (32 MB), which
// only very long tests reach: their grid is then coarser than kPointsPerSd asks for.
constexpr double kMaxTableValues = 4194304;
constexpr double kProbeStep = 0.05;  // where the test information is looked at
// A pattern's density is computed within this many quadrature posterior SDs of its
// quadrature posterior mean (at least kMinHalfWidth either side); beyond lie less than
// 1e-11 of the mass of a normal posterior.
constexpr double kWindowSds = 7.0;
constexpr double kMinHalfWidth = 1.5;
// A window whose edge density exceeds this share of the peak (a normal density reaches it
// 6.4 SDs out, beyond which lies 2e-10 of the mass) is widened on that side.
constexpr double kEdgeShare = 1e-9;
// Patterns handed to a thread at a time.
constexpr std::size_t kPatternGrain = 16;
// Grid points per block of the fine grid: the node-likelihood kernel multiplies a block at
// a time, so the block is a whole number of its node blocks.
constexpr int kGridBlock = 40;
static_assert(kGridBlock % kNodeBlock == 0, "grid blocks must tile into node blocks");

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The cubic draw: Newton steps on the cell's integrated cubic, stopped once a step is below
// kNewtonStep (in units of the spacing) or after kNewtonSteps. A cell keeps the linear
// density where the cubic's mass strays more than kCubicStray from the linear one (sharp
// tails, where the cubic would not stay positive).
constexpr int kNewtonSteps = 12;
constexpr double kNewtonStep = 1e-15;
constexpr double kCubicStray = 0.5;

// The cubic through the density at points j - 1, j, j + 1, j + 2, as
// f_j + c1 s + c2 s^2 + c3 s^3 in s = (theta - theta_j) / spacing.
struct CellCubic {
  double f0, c1, c2, c3;

  CellCubic(const double* f)  // f points at f_{j - 1}
      : f0(f[1]),
        c1(-f[0] / 3 - f[1] / 2 + f[2] - f[3] / 6),
        c2(f[0] / 2 - f[1] + f[2] / 2),
        c3(-f[0] / 6 + f[1] / 2 - f[2] / 2 + f[3] / 6) {}

  double at(double s) const { return f0 + s * (c1 + s * (c2 + s * c3)); }
  // Integral from 0 to s.
  double integral(double s) const { return s * (f0 + s * (c1 / 2 + s * (c2 / 3 + s * c3 / 4))); }
};

// The node-likelihood product of one block, in the widest vector width the processor has;
// both widths give the same bits.
using BlockProduct = void (*)(const double* const*, int, const double*, NodeLikelihood&);

void blockProductBaseline(const double* const* factors, int n, const double* start,
                          NodeLikelihood& like) {
  multiplyNodeFactors<2>(factors, n, start, like);
}

#if KORVEL_AVX2_DISPATCH
KORVEL_TARGET_AVX2 void blockProductAvx2(const double* const* factors, int n, const double* start,
                                         NodeLikelihood& like) {
  multiplyNodeFactors<4>(factors, n, start, like);
}
#endif

BlockProduct widestBlockProduct() {
#if KORVEL_AVX2_DISPATCH
  if (__builtin_cpu_supports("avx2")) return &blockProductAvx2;
#endif
  return &blockProductBaseline;
}

double largestTestInformation(const std::vector<ItemCurve>& items) {
  double largest = 0;
  for (double theta = kGridLower; theta <= kGridUpper; theta += kProbeStep) {
    double information = 0;
    for (const ItemCurve& item : items) information += curveTerms(item, theta).information;
    largest = std::max(largest, information);
  }
  return largest;
}

// Node tables of P and 1 - P, block by block: block b holds the kGridBlock grid points from
// kGridBlock b, and within it item i's values start at (b * n + i) * kGridBlock, so that the
// node-likelihood
// kernel multiplies whole rows. `ones` stands in for an item a pattern did not answer.
struct FineGrid {
  int blocks = 0;
  int points = 0;
  double step = 0;
  std::vector<double> prior;  // exp(-theta^2 / 2) at every point
  std::vector<double> correct, incorrect;
  double ones[kGridBlock];

  FineGrid(const std::vector<ItemCurve>& items, bool cubic) {
    const double narrowest = 1 / std::sqrt(1 + largestTestInformation(items));
    double wanted = std::min(kMaxSpacing, narrowest / (cubic ? kCubicPointsPerSd : kPointsPerSd));
    if (cubic) {
      double steepest = 0;
      for (const ItemCurve& item : items) steepest = std::max(steepest, std::fabs(item.a));
      if (steepest > 0) wanted = std::min(wanted, 1 / (steepest * kCubicPointsPerScale));
    }
    const double width = kGridUpper - kGridLower;
    // In doubles until the limits apply: a test of infinite information asks for infinitely
    // many points.
    const double needed = std::ceil((width / wanted + 1) / kGridBlock);
    const double affordable = kMaxTableValues / (kGridBlock * std::max<double>(items.size(), 1));
    double limited = std::min<double>(kMaxBlocks, std::floor(affordable));
    if (needed < limited) limited = needed;  // also keeps the limit when needed is NaN
    blocks = std::max(static_cast<int>(limited), 1);
    points = blocks * kGridBlock;
    step = width / (points - 1);

    const std::size_t n = items.size();
    prior.resize(static_cast<std::size_t>(points));
    correct.resize(static_cast<std::size_t>(points) * n);
    incorrect.resize(correct.size());
    for (int j = 0; j < points; ++j) {
      const double theta = at(j);
      prior[j] = std::exp(-0.5 * theta * theta);
      const std::size_t block = static_cast<std::size_t>(j / kGridBlock);
      const int node = j % kGridBlock;
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t where = (block * n + i) * kGridBlock + node;
        const double p = probability(items[i], theta);
        correct[where] = p;
        incorrect[where] = 1 - p;
      }
    }
    std::fill(ones, ones + kGridBlock, 1.0);
  }

  double at(int j) const { return j == points - 1 ? kGridUpper : kGridLower + j * step; }
};

// The posterior over a quadrature rule, which tells where on the grid a pattern's mass is.
struct QuadratureTables {
  const LatentDistribution& rule;
  std::vector<double> correct, incorrect;  // item-major, rule.size() values per item
  std::vector<double> ones;                // for an item a pattern did not answer

  QuadratureTables(const std::vector<ItemCurve>& items, const LatentDistribution& r)
      : rule(r),
        correct(items.size() * static_cast<std::size_t>(r.size())),
        incorrect(correct.size()),
        ones(static_cast<std::size_t>(r.size()), 1.0) {
    const auto nodes = static_cast<std::size_t>(r.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      for (std::size_t k = 0; k < nodes; ++k) {
        const double p = probability(items[i], r.nodes()[k]);
        correct[i * nodes + k] = p;
        incorrect[i * nodes + k] = 1 - p;
      }
    }
  }
};

// Draws for one pattern at a time; it reads the shared tables and owns only its work
// buffers, so patterns can be split between several samplers.
class PatternSampler {
 public:
  PatternSampler(const std::vector<ItemCurve>& items, const FineGrid& grid,
                 const QuadratureTables& quadrature, bool cubic)
      : n_(static_cast<int>(items.size())),
        cubic_(cubic),
        grid_(grid),
        quadrature_(quadrature),
        factors_(items.size()),
        blockLikelihood_(static_cast<std::size_t>(grid_.blocks), NodeLikelihood(kGridBlock)),
        density_(static_cast<std::size_t>(grid_.points)),
        cumulative_(static_cast<std::size_t>(grid_.points)) {}

  // Prepares the distribution function of one pattern's posterior; false if it has none
  // (a likelihood that is zero or NaN everywhere on the grid).
  bool prepare(const char* pattern) {
    int first = 0, last = grid_.blocks - 1;
    window(pattern, first, last);
    computedFirst_ = first;
    computedLast_ = first - 1;  // nothing computed yet
    // The window comes from the coarse quadrature posterior, which misplaces the narrow
    // posteriors of long tests and cuts the prior-shaped tails of patterns that guessing
    // explains; a side that ends where mass is left grows a block at a time.
    for (;;) {
      if (!densityOver(pattern, first, last)) return false;
      const double peak = *std::max_element(density_.begin(), density_.begin() + points_);
      bool widened = false;
      if (first > 0 && density_[0] > kEdgeShare * peak) {
        --first;
        widened = true;
      }
      if (last < grid_.blocks - 1 && density_[points_ - 1] > kEdgeShare * peak) {
        ++last;
        widened = true;
      }
      if (!widened) break;
    }
    // cumulative_[j]: mass of the cells left of point j (cell mass in units of the spacing).
    cumulative_[0] = 0;
    for (int j = 1; j < points_; ++j) cumulative_[j] = cumulative_[j - 1] + cellMass(j - 1);
    const double total = cumulative_[points_ - 1];
    return total > 0 && std::isfinite(total);
  }

  // The trait value at which the prepared distribution function reaches u.
  double draw(double u) const {
    const double target = u * cumulative_[points_ - 1];
    const double* cells = cumulative_.data();
    // The cell [j, j + 1] with cumulative_[j] <= target < cumulative_[j + 1].
    int j = static_cast<int>(std::upper_bound(cells + 1, cells + points_, target) - cells) - 1;
    j = std::min(std::max(j, 0), points_ - 2);
    const double rest = target - cells[j];
    const double f0 = density_[j], f1 = density_[j + 1];
    // Within the cell the density is f0 + (f1 - f0) x for x in [0, 1]; its integral from 0
    // to x equals rest at this root of the quadratic, in the form that does not cancel.
    const double root = std::sqrt(std::max(0.0, f0 * f0 + 2 * (f1 - f0) * rest));
    double x = f0 + root > 0 ? 2 * rest / (f0 + root) : 0.5;
    x = std::min(std::max(x, 0.0), 1.0);
    if (usesCubic(j)) {
      const double s = cubicRoot(j, rest, x);
      if (s >= 0) x = s;
    }
    return grid_.at(start_ + j) + x * grid_.step;
  }

 private:
  // Whether cell [j, j + 1] is read as the cubic through its four nearest points (rather
  // than as a straight line between its ends).
  bool usesCubic(int j) const {
    if (!cubic_ || j < 1 || j + 2 >= points_) return false;
    const double* f = density_.data() + j - 1;
    if (!(f[0] > 0 && f[1] > 0 && f[2] > 0 && f[3] > 0)) return false;
    const double linear = 0.5 * (f[1] + f[2]);
    return std::fabs(CellCubic(f).integral(1) - linear) <= kCubicStray * linear;
  }

  double cellMass(int j) const {
    return usesCubic(j) ? CellCubic(density_.data() + j - 1).integral(1)
                        : 0.5 * (density_[j] + density_[j + 1]);
  }

  // The s in [0, 1] at which the cubic of cell j has integrated to `rest`, by Newton's
  // method from `start` (the line's answer); -1 if the cubic does not lead there.
  double cubicRoot(int j, double rest, double start) const {
    const CellCubic cubic(density_.data() + j - 1);
    double s = start;
    for (int step = 0; step < kNewtonSteps; ++step) {
      const double slope = cubic.at(s);
      if (!(slope > 0)) return -1;
      const double move = (cubic.integral(s) - rest) / slope;
      s = std::min(std::max(s - move, 0.0), 1.0);
      if (std::fabs(move) < kNewtonStep) break;
    }
    return s;
  }

  // The posterior density, up to a constant, at the grid points of blocks first .. last,
  // into density_ from its start; false when it is zero or NaN at all of them.
  bool densityOver(const char* pattern, int first, int last) {
    // Blocks already computed for this pattern keep their values; the window only grows.
    for (int b = first; b <= last; ++b) {
      if (b >= computedFirst_ && b <= computedLast_) continue;
      selectFactors(pattern, grid_.correct.data(), grid_.incorrect.data(),
                    static_cast<std::size_t>(b) * n_ * kGridBlock, kGridBlock, grid_.ones);
      blockProduct_(factors_.data(), n_, grid_.prior.data() + b * kGridBlock, blockLikelihood_[b]);
    }
    computedFirst_ = first;
    computedLast_ = last;
    // Bring every block to the largest power-of-two exponent among nonzero values.
    double top = -DBL_MAX;
    for (int b = first; b <= last; ++b) {
      const NodeLikelihood& like = blockLikelihood_[b];
      for (int k = 0; k < kGridBlock; ++k) {
        if (like.value[k] > 0 && like.exponent[k] > top) top = like.exponent[k];
      }
    }
    if (top == -DBL_MAX) return false;
    points_ = (last - first + 1) * kGridBlock;
    start_ = first * kGridBlock;
    for (int b = first; b <= last; ++b) {
      const NodeLikelihood& like = blockLikelihood_[b];
      double* density = density_.data() + static_cast<std::size_t>(b - first) * kGridBlock;
      for (int k = 0; k < kGridBlock; ++k) {
        density[k] = std::ldexp(like.value[k], static_cast<int>(like.exponent[k] - top));
      }
    }
    return true;
  }

  // The item rows one pattern selects from tables laid out item by item from `offset`,
  // `stride` values per item; `ones` for an item not answered.
  void selectFactors(const char* pattern, const double* correct, const double* incorrect,
                     std::size_t offset, int stride, const double* ones) {
    for (int i = 0; i < n_; ++i) {
      const signed char x = static_cast<signed char>(pattern[i]);
      const std::size_t row = offset + static_cast<std::size_t>(i) * stride;
      factors_[i] = x == kMissingResponse ? ones : (x != 0 ? correct : incorrect) + row;
    }
  }

  // The blocks covering the pattern's quadrature posterior mean +- kWindowSds SDs; the whole
  // grid when the quadrature posterior is not usable.
  void window(const char* pattern, int& first, int& last) {
    const LatentDistribution& rule = quadrature_.rule;
    selectFactors(pattern, quadrature_.correct.data(), quadrature_.incorrect.data(), 0, rule.size(),
                  quadrature_.ones.data());
    windowLikelihood_.nodes = rule.size();
    blockProduct_(factors_.data(), n_, nullptr, windowLikelihood_);
    const NodeLikelihood& like = windowLikelihood_;
    toCommonScale(windowLikelihood_);
    const double* theta = rule.nodes();
    const double* weight = rule.weights();
    double mass = 0, mean = 0, square = 0;
    for (int k = 0; k < like.nodes; ++k) {
      const double w = weight[k] * like.value[k];
      mass += w;
      mean += w * theta[k];
      square += w * theta[k] * theta[k];
    }
    mean /= mass;
    const double sd = std::sqrt(std::max(0.0, square / mass - mean * mean));
    const double half = std::max(kWindowSds * sd, kMinHalfWidth);
    if (!(std::isfinite(mean) && std::isfinite(half))) return;
    const double blockWidth = kGridBlock * grid_.step;
    const int from = static_cast<int>(std::floor((mean - half - kGridLower) / blockWidth));
    const int to = static_cast<int>(std::floor((mean + half - kGridLower) / blockWidth));
    first = std::min(std::max(from, 0), grid_.blocks - 1);
    last = std::min(std::max(to, first), grid_.blocks - 1);
  }

  const int n_;
  const bool cubic_;  // cells read as cubics (else as straight lines)
  const BlockProduct blockProduct_ = widestBlockProduct();
  const FineGrid& grid_;
  const QuadratureTables& quadrature_;
  std::vector<const double*> factors_;
  std::vector<NodeLikelihood> blockLikelihood_;  // by grid block
  NodeLikelihood windowLikelihood_;              // the pattern on the locating rule
  int computedFirst_ = 0, computedLast_ = -1;    // blocks of the current pattern done
  std::vector<double> density_, cumulative_;
  int points_ = 0;  // grid points of the prepared pattern, from start_
  int start_ = 0;
};

}  // namespace

void drawPlausibleValues(const std::vector<ItemCurve>& items, dataset& data,
                         const std::vector<int>& rowPattern, const double* uniforms,
                         std::size_t rows, int draws, double* values,
                         const LatentDistribution& locating, bool cubic, ThreadPool* pool) {
  const int patternCount = data.countPatterns();
  if (rows == 0 || patternCount == 0) return;
  // The rows of each pattern, pattern by pattern (a counting sort of rowPattern).
  std::vector<std::size_t> first(static_cast<std::size_t>(patternCount) + 1, 0);
  for (std::size_t r = 0; r < rows; ++r) ++first[rowPattern[r] + 1];
  for (int p = 0; p < patternCount; ++p) first[p + 1] += first[p];
  std::vector<std::size_t> order(rows);
  {
    std::vector<std::size_t> next(first.begin(), first.end() - 1);
    for (std::size_t r = 0; r < rows; ++r) order[next[rowPattern[r]]++] = r;
  }

  Matrix<char>* patterns = data.getPatternMatrix();
  const FineGrid grid(items, cubic);
  const QuadratureTables quadrature(items, locating);
  // One sampler per worker: their buffers are not shared. A pattern's values go to its own
  // rows only.
  std::vector<PatternSampler> samplers;
  for (int w = 0; w < workerCount(pool); ++w) samplers.emplace_back(items, grid, quadrature, cubic);
  forEachPiece(pool, static_cast<std::size_t>(patternCount), kPatternGrain,
               [&](std::size_t begin, std::size_t end, int worker) {
                 PatternSampler& sampler = samplers[static_cast<std::size_t>(worker)];
                 for (std::size_t p = begin; p < end; ++p) {
                   if (first[p] == first[p + 1]) continue;
                   const bool usable = sampler.prepare(patterns->data[p]);
                   for (std::size_t m = first[p]; m < first[p + 1]; ++m) {
                     const std::size_t r = order[m];
                     for (int j = 0; j < draws; ++j) {
                       const std::size_t at = r + rows * static_cast<std::size_t>(j);
                       values[at] = usable ? sampler.draw(uniforms[at]) : kNaN;
                     }
                   }
                 }
               });
}

}  // namespace korvel
