#include "traits/likelihoodtraits.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "em/patternlikelihood.h"
#include "tarn/rootfinder.h"

namespace korvel {

namespace {

// The estimating equation is first evaluated on a grid of the interval, at most this far
// apart (fewer points on very wide intervals, so the tables stay small), to bracket its
// roots; each bracket is then narrowed by Brent's root finder.
constexpr double kGridStep = 0.25;
constexpr int kMaxGridPoints = 1001;
constexpr double kRootTolerance = 1e-10;
constexpr int kMaxRootEvaluations = 100;
// Patterns handed to a thread at a time.
constexpr std::size_t kPatternGrain = 64;
// Below the lower bound, ML looks for a maximum of the likelihood on points this far apart
// down to kBelowScanDepth under the bound, and then at kBelowScanDoublings points whose
// distance from the bound doubles each time (reaching about 2^40 times the step), where
// the terms of the items with the smallest slope decide the likelihood's direction.
constexpr double kBelowScanStep = 0.25;
constexpr double kBelowScanDepth = 20.0;
constexpr int kBelowScanDoublings = 40;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Per-item terms at every grid point, item-major: item i's values start at i * points.
struct GridTables {
  int points = 0;
  std::vector<double> theta;  // the grid, lower .. upper
  std::vector<double> right, wrong, information, warm;
  std::vector<double> totalInformation, totalWarm;  // summed over all items

  GridTables(const std::vector<ItemCurve>& items, double lower, double upper) {
    const double width = upper - lower;
    points = static_cast<int>(std::min<double>(kMaxGridPoints, std::ceil(width / kGridStep) + 1));
    points = std::max(points, 2);
    theta.resize(static_cast<std::size_t>(points));
    // Weighted means of the bounds, which stay finite however wide the interval.
    for (int g = 0; g < points; ++g) {
      const double t = static_cast<double>(g) / (points - 1);
      theta[g] = lower * (1 - t) + upper * t;
    }
    theta[points - 1] = upper;

    const std::size_t size = items.size() * static_cast<std::size_t>(points);
    right.resize(size);
    wrong.resize(size);
    information.resize(size);
    warm.resize(size);
    totalInformation.assign(static_cast<std::size_t>(points), 0.0);
    totalWarm.assign(static_cast<std::size_t>(points), 0.0);
    for (std::size_t i = 0; i < items.size(); ++i) {
      for (int g = 0; g < points; ++g) {
        const CurveTerms t = curveTerms(items[i], theta[g]);
        const std::size_t at = i * points + g;
        right[at] = t.right;
        wrong[at] = t.wrong;
        information[at] = t.information;
        warm[at] = t.warm;
        totalInformation[g] += t.information;
        totalWarm[g] += t.warm;
      }
    }
  }
};

// Likelihood score, information and Warm's J of one pattern at one trait value.
struct PatternSums {
  double score = 0;
  double information = 0;
  double warm = 0;
};

// Scores one pattern at a time; it reads the shared tables and owns only its work buffers,
// so patterns can be split between several scorers.
class PatternScorer {
 public:
  PatternScorer(const std::vector<ItemCurve>& items, const GridTables& grid,
                LikelihoodMethod method)
      : items_(items),
        weighted_(method == LikelihoodMethod::wle),
        lower_(grid.theta.front()),
        upper_(grid.theta.back()),
        grid_(grid),
        equation_(static_cast<std::size_t>(grid_.points)),
        information_(static_cast<std::size_t>(grid_.points)),
        warm_(static_cast<std::size_t>(grid_.points)) {
    answered_.reserve(items.size());
    answers_.reserve(items.size());
  }

  void score(const char* pattern, double& theta, double& se, int& atBound) {
    selectAnswered(pattern);
    const std::size_t count = answered_.size();
    const std::size_t rightCount = std::count(answers_.begin(), answers_.end(), 1);
    atBound = 0;
    if (count == 0) {
      theta = se = kNaN;
      return;
    }
    if (!weighted_ && (rightCount == 0 || rightCount == count)) {
      // The likelihood keeps rising toward the end of the scale: no finite maximum.
      theta = rightCount == 0 ? -kInfinity : kInfinity;
      se = kNaN;
      return;
    }
    fillGridEquation(count == items_.size());
    theta = bestRoot();
    if (theta == lower_ || theta == upper_) {
      // Toward +infinity every wrong answer drives the likelihood to 0, so a mixed pattern
      // always has its maximum at a finite trait; toward -infinity a guessing model's
      // likelihood may keep rising to its limit instead.
      if (!weighted_ && theta == lower_ && risesWithoutLimitBelow()) {
        theta = -kInfinity;
        se = kNaN;
        return;
      }
      atBound = 1;
    }
    se = 1 / std::sqrt(sumsAt(theta).information);
  }

 private:
  void selectAnswered(const char* pattern) {
    answered_.clear();
    answers_.clear();
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (static_cast<signed char>(pattern[i]) == kMissingResponse) continue;
      answered_.push_back(static_cast<int>(i));
      answers_.push_back(pattern[i] != 0 ? 1 : 0);
    }
  }

  // The estimating equation at every grid point from the tables: no exponentials here.
  void fillGridEquation(bool complete) {
    const int points = grid_.points;
    std::fill(equation_.begin(), equation_.end(), 0.0);
    for (std::size_t m = 0; m < answered_.size(); ++m) {
      const std::size_t at = static_cast<std::size_t>(answered_[m]) * points;
      const double* row = (answers_[m] ? grid_.right.data() : grid_.wrong.data()) + at;
      for (int g = 0; g < points; ++g) equation_[g] += row[g];
    }
    if (!weighted_) return;
    const double* information = grid_.totalInformation.data();
    const double* warm = grid_.totalWarm.data();
    if (!complete) {
      std::fill(information_.begin(), information_.end(), 0.0);
      std::fill(warm_.begin(), warm_.end(), 0.0);
      for (int i : answered_) {
        const std::size_t at = static_cast<std::size_t>(i) * points;
        for (int g = 0; g < points; ++g) {
          information_[g] += grid_.information[at + g];
          warm_[g] += grid_.warm[at + g];
        }
      }
      information = information_.data();
      warm = warm_.data();
    }
    for (int g = 0; g < points; ++g) equation_[g] += warm[g] / (2 * information[g]);
  }

  PatternSums sumsAt(double theta) const {
    PatternSums sums;
    for (std::size_t m = 0; m < answered_.size(); ++m) {
      const CurveTerms t = curveTerms(items_[answered_[m]], theta);
      sums.score += answers_[m] ? t.right : t.wrong;
      sums.information += t.information;
      sums.warm += t.warm;
    }
    return sums;
  }

  double equationAt(double theta) const {
    const PatternSums sums = sumsAt(theta);
    return weighted_ ? sums.score + sums.warm / (2 * sums.information) : sums.score;
  }

  // ln L, plus ln sqrt(I) for the WLE: what a maximum is judged by when there are several.
  double objectiveAt(double theta) const {
    ScaledProduct likelihood;
    double information = 0;
    for (std::size_t m = 0; m < answered_.size(); ++m) {
      const CurveTerms t = curveTerms(items_[answered_[m]], theta);
      likelihood.multiply(answers_[m] ? t.p : 1 - t.p);
      information += t.information;
    }
    return weighted_ ? likelihood.log() + 0.5 * std::log(information) : likelihood.log();
  }

  // Whether the likelihood, rising below the lower bound, rises without limit: it tends to
  // a positive limit as the trait goes to -infinity (no right answer to an item without
  // guessing) and no point below the bound has a larger likelihood than that limit.
  bool risesWithoutLimitBelow() const {
    double limit = 0;  // ln of the likelihood's limit: right answers at c, wrong at 1 - c
    for (std::size_t m = 0; m < answered_.size(); ++m) {
      const double c = items_[answered_[m]].c;
      if (answers_[m] && !(c > 0)) return false;  // the likelihood falls to 0 there
      limit += std::log(answers_[m] ? c : 1 - c);
    }
    // A finite maximum below the bound shows as a point where the likelihood falls again
    // toward -infinity (the equation positive); its height decides against the limit.
    double right = lower_;
    auto check = [&](double theta, bool& finite) {
      if (equationAt(theta) > 0) {
        bool converged = false;
        const double root = tarn::findRoot([this](double t) { return equationAt(t); }, theta, right,
                                           equationAt(theta), equationAt(right), kRootTolerance,
                                           kMaxRootEvaluations, &converged);
        finite = objectiveAt(root) > limit;
        return true;
      }
      right = theta;
      return false;
    };
    bool finite = false;
    for (double depth = kBelowScanStep; depth <= kBelowScanDepth; depth += kBelowScanStep) {
      if (check(lower_ - depth, finite)) return !finite;
    }
    double depth = kBelowScanDepth;
    for (int d = 0; d < kBelowScanDoublings; ++d) {
      depth *= 2;
      if (check(lower_ - depth, finite)) return !finite;
    }
    return true;
  }

  // Local maxima: a bound the equation points away from, and every grid cell where the
  // equation falls from positive to not positive.
  double bestRoot() {
    const int last = grid_.points - 1;
    const double* value = equation_.data();
    double best = kNaN;
    double bestObjective = -kInfinity;
    int found = 0;
    auto consider = [&](double theta) {
      ++found;
      if (found == 1) {
        best = theta;
        return;
      }
      if (found == 2) bestObjective = objectiveAt(best);
      const double objective = objectiveAt(theta);
      if (objective > bestObjective) {
        best = theta;
        bestObjective = objective;
      }
    };
    if (value[0] <= 0) consider(lower_);
    for (int g = 0; g < last; ++g) {
      if (value[g] > 0 && value[g + 1] <= 0) {
        bool converged = false;
        const double root = tarn::findRoot(
            [this](double t) { return equationAt(t); }, grid_.theta[g], grid_.theta[g + 1],
            value[g], value[g + 1], kRootTolerance, kMaxRootEvaluations, &converged);
        // A root still bracketed loosely (only on absurdly wide intervals, whose grid cells
        // are too wide for the evaluation budget) is not an estimate.
        if (!converged) return kNaN;
        consider(root);
      }
    }
    if (value[last] > 0) consider(upper_);
    return best;
  }

  const std::vector<ItemCurve>& items_;
  const bool weighted_;
  const double lower_, upper_;
  const GridTables& grid_;
  std::vector<double> equation_, information_, warm_;  // per grid point
  std::vector<int> answered_;                          // items the pattern answers
  std::vector<char> answers_;                          // 1 right, 0 wrong, per answered item
};

}  // namespace

void estimateLikelihoodTraits(const std::vector<ItemCurve>& items, dataset& data,
                              LikelihoodMethod method, double lower, double upper, double* theta,
                              double* se, int* atBound, ThreadPool* pool) {
  const int patternCount = data.countPatterns();
  if (patternCount == 0) return;
  Matrix<char>* patterns = data.getPatternMatrix();
  const GridTables grid(items, lower, upper);
  std::vector<PatternScorer> scorers;  // one per worker: their buffers are not shared
  for (int w = 0; w < workerCount(pool); ++w) scorers.emplace_back(items, grid, method);
  forEachPiece(pool, static_cast<std::size_t>(patternCount), kPatternGrain,
               [&](std::size_t begin, std::size_t end, int worker) {
                 PatternScorer& scorer = scorers[static_cast<std::size_t>(worker)];
                 for (std::size_t p = begin; p < end; ++p)
                   scorer.score(patterns->data[p], theta[p], se[p], atBound[p]);
               });
}

void posteriorModeErrors(const std::vector<ItemCurve>& items, const double* responses,
                         const double* theta, std::size_t patterns, double* se, ThreadPool* pool) {
  const std::size_t n = items.size();
  forEachPiece(pool, patterns, kPatternGrain, [&](std::size_t begin, std::size_t end, int) {
    for (std::size_t p = begin; p < end; ++p) {
      const double* row = responses + p * n;
      double information = 0;
      for (std::size_t i = 0; i < n; ++i) {
        if (!std::isnan(row[i])) information += curveTerms(items[i], theta[p]).information;
      }
      se[p] = 1 / std::sqrt(information + 1);
    }
  });
}

void posteriorModeErrors(const std::vector<ItemCurve>& items, dataset& data, const double* theta,
                         double* se, ThreadPool* pool) {
  const auto patterns = static_cast<std::size_t>(data.countPatterns());
  if (patterns == 0) return;
  const Matrix<char>* rows = data.getPatternMatrix();
  const bool keepsMissing = data.keepsMissing;
  const std::size_t n = items.size();
  forEachPiece(pool, patterns, kPatternGrain, [&](std::size_t begin, std::size_t end, int) {
    for (std::size_t p = begin; p < end; ++p) {
      const char* row = rows->data[p];
      double information = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const bool answered = !keepsMissing || static_cast<signed char>(row[i]) != kMissingResponse;
        if (answered) information += curveTerms(items[i], theta[p]).information;
      }
      se[p] = 1 / std::sqrt(information + 1);
    }
  });
}

}  // namespace korvel
