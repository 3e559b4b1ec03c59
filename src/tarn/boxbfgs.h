// tarn::BoxBFGS: quasi-Newton minimiser of a function of a few variables on a feasible region
// given by the caller (a box, possibly with coupled bounds). Variables that sit on a bound
// with the gradient pushing outward are held there while the others are optimised; trial
// points are mapped back into the region, so a step that reaches a bound stops on it. The
// object owns its work arrays, sized once, so one object can serve many runs of one dimension.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

namespace tarn {

// Objective: double operator()(const double* x, double* grad) returns the value at x and
// writes the n partial derivatives; a non-finite value marks a point that cannot be used.
// Region: project(double* x) maps a point into the region; active(x, grad) returns the
// bounds the search holds at x (a value passed back to the next two); reduce(bounds, grad,
// reduced) gives the gradient over the coordinates that may move (0 for held ones);
// expand(bounds, direction) completes a direction given over those coordinates.
class BoxBFGS {
 public:
  // Settings.
  int maxIter = 15;            // quasi-Newton iterations per run
  double gradTol = 0;          // stop when every free |gradient| is at most this
  double relTol = 1e-12;       // ... or when an iteration gains at most relTol * (|f| + 1)
  double maxFirstStep = 1.0;   // largest coordinate change of a step taken along -gradient
  double acceptFactor = 1e-4;  // sufficient-decrease (Armijo) factor
  double backtrack = 0.25;     // step factor after a rejected trial point
  int maxTrials = 30;          // trial points per line search
  // The starting inverse Hessian: diag(diagonal) when it holds n values (a preconditioner,
  // such as the inverse curvature of an EM step), the identity when empty.
  std::vector<double> diagonal;

  // Results of the latest run.
  double value = 0;  // at the final point
  int iterations = 0;

  explicit BoxBFGS(int n)
      : n_(n),
        h_(static_cast<size_t>(n) * n),
        grad_(n),
        reduced_(n),
        trialGrad_(n),
        direction_(n),
        trial_(n),
        step_(n),
        change_(n),
        hy_(n) {}

  // Minimises from x (n doubles, changed in place: it holds the final point). Returns the
  // final value; x is first mapped into the region.
  template <typename Objective, typename Region>
  double run(double* x, Objective& objective, const Region& region) {
    region.project(x);
    value = objective(x, grad_.data());
    iterations = 0;
    if (!std::isfinite(value)) return value;
    bool identity = true;
    resetToIdentity();
    while (iterations < maxIter) {
      const auto bounds = region.active(x, grad_.data());
      region.reduce(bounds, grad_.data(), reduced_.data());
      double largest = 0;
      for (int j = 0; j < n_; ++j) largest = std::max(largest, std::fabs(reduced_[j]));
      if (largest <= gradTol) break;
      searchDirection();
      region.expand(bounds, direction_.data());
      double slope = scaleDirection(identity);
      if (!(slope < 0)) {
        if (identity) break;
        resetToIdentity();
        identity = true;
        continue;
      }
      double trialValue = 0;
      if (!lineSearch(x, objective, region, slope, trialValue)) {
        if (identity) break;
        resetToIdentity();
        identity = true;
        continue;
      }
      ++iterations;
      const double gain = value - trialValue;
      for (int j = 0; j < n_; ++j) change_[j] = trialGrad_[j] - grad_[j];
      identity = !update() && identity;
      for (int j = 0; j < n_; ++j) {
        x[j] = trial_[j];
        grad_[j] = trialGrad_[j];
      }
      value = trialValue;
      if (gain <= relTol * (std::fabs(value) + 1)) break;
    }
    return value;
  }

 private:
  void resetToIdentity() {
    std::fill(h_.begin(), h_.end(), 0.0);
    const bool given = static_cast<int>(diagonal.size()) == n_;
    for (int j = 0; j < n_; ++j) h_[static_cast<size_t>(j) * n_ + j] = given ? diagonal[j] : 1;
  }

  double& h(int i, int j) { return h_[static_cast<size_t>(i) * n_ + j]; }

  // direction = -H g over the coordinates that may move (g is 0 on the others).
  void searchDirection() {
    for (int i = 0; i < n_; ++i) {
      double d = 0;
      for (int j = 0; j < n_; ++j) d -= h(i, j) * reduced_[j];
      direction_[i] = d;
    }
  }

  // A step along the bare negative gradient is scaled down to at most maxFirstStep per
  // coordinate, since the gradient of a sum over many examinees says nothing about the
  // length of a good step. Returns the slope direction . gradient.
  double scaleDirection(bool identity) {
    double largest = 0, slope = 0;
    for (int i = 0; i < n_; ++i) largest = std::max(largest, std::fabs(direction_[i]));
    const double scale = identity && largest > maxFirstStep ? maxFirstStep / largest : 1.0;
    for (int i = 0; i < n_; ++i) {
      direction_[i] *= scale;
      slope += direction_[i] * grad_[i];
    }
    return slope;
  }

  // Backtracking from the full step; trial points are mapped into the region and judged by
  // the decrease the gradient predicts for the step actually taken.
  template <typename Objective, typename Region>
  bool lineSearch(const double* x, Objective& objective, const Region& region, double slope,
                  double& trialValue) {
    double t = 1;
    for (int trial = 0; trial < maxTrials; ++trial, t *= backtrack) {
      bool moved = false;
      for (int j = 0; j < n_; ++j) trial_[j] = x[j] + t * direction_[j];
      region.project(trial_.data());
      double predicted = 0;
      for (int j = 0; j < n_; ++j) {
        step_[j] = trial_[j] - x[j];
        moved = moved || step_[j] != 0;
        predicted += step_[j] * grad_[j];
      }
      if (!moved) return false;
      if (!(predicted < 0)) predicted = t * slope;
      trialValue = objective(trial_.data(), trialGrad_.data());
      if (std::isfinite(trialValue) && trialValue <= value + acceptFactor * predicted) return true;
    }
    return false;
  }

  // BFGS update of the inverse Hessian with the step s and gradient change y; skipped (false)
  // when the curvature s . y is not clearly positive.
  bool update() {
    double sy = 0, ss = 0, yy = 0;
    for (int j = 0; j < n_; ++j) {
      sy += step_[j] * change_[j];
      ss += step_[j] * step_[j];
      yy += change_[j] * change_[j];
    }
    if (!(sy > 1e-12 * std::sqrt(ss * yy))) return false;
    double yhy = 0;
    for (int i = 0; i < n_; ++i) {
      double v = 0;
      for (int j = 0; j < n_; ++j) v += h(i, j) * change_[j];
      hy_[i] = v;
      yhy += v * change_[i];
    }
    const double rho = 1 / sy;
    const double factor = (1 + yhy * rho) * rho;
    for (int i = 0; i < n_; ++i) {
      for (int j = 0; j < n_; ++j) {
        h(i, j) += factor * step_[i] * step_[j] - rho * (hy_[i] * step_[j] + step_[i] * hy_[j]);
      }
    }
    return true;
  }

  int n_;
  std::vector<double> h_;  // inverse Hessian approximation, n x n, row-major
  std::vector<double> grad_, reduced_, trialGrad_, direction_, trial_, step_, change_, hy_;
};

}  // namespace tarn
