#include "calibration/calibration.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <deque>
#include <limits>
#include <optional>
#include <utility>

#include "calibration/itemobjective.h"
#include "calibration/itemregion.h"
#include "calibration/marginalobjective.h"
#include "calibration/threeplstarts.h"
#include "em/emestimation.h"
#include "models/modelfactory.h"
#include "tarn/boxbfgs.h"

namespace korvel {

namespace {

// The EM hands over to quasi-Newton steps once its M-step moves no parameter by more than
// this (or than epsilon, if larger): from there on EM gains little per pass, and the
// quasi-Newton model of the marginal objective is reliable.
constexpr double kHandOverChange = 1e-3;
// Convergence needs the last step to have moved no parameter by more than epsilon and the
// quasi-Newton model to predict no more than that for the next step, with at most this
// gain of log-likelihood, after at least kMinQuasiNewtonSteps steps, so that the model has
// seen the curvature along the path.
constexpr double kGainTolerance = 1e-4;
constexpr int kMinQuasiNewtonSteps = 2;
// EM passes run after the quasi-Newton steps stalled, before they are tried again; after
// kMaxStalls stalls only EM passes run, up to the pass limit (where the tolerance cannot be
// met, or the objective is too rough where it stands for its gradient to find a gain).
constexpr int kEmPassesAfterStall = 20;
constexpr int kMaxStalls = 3;
// Limited-memory quasi-Newton: step and gradient-change pairs kept.
constexpr int kMemory = 10;
// No coordinate moves by more than this in one quasi-Newton step.
constexpr double kMaxStep = 1.0;
// Line search on the marginal objective: sufficient-decrease factor, step factor after a
// rejection, trial points per search.
constexpr double kAcceptFactor = 1e-4;
constexpr double kBacktrack = 0.3;
constexpr int kMaxTrials = 12;
// A quasi-Newton step is first tried whole and judged by the directional derivatives at
// its two ends alone, which the E-step at its end gives anyway: along a segment on which
// the objective is nearly quadratic, its change is the mean of the two derivatives times
// the step. The step is taken when the derivative at its end is still descending, or
// ascending by at most this fraction of the descent at its start: along a quadratic that
// holds for steps of up to 1.5 times the one to the minimum, and the decrease is then at
// least a quarter of the linear prediction. Otherwise the line search on objective values
// decides.
constexpr double kEndSlopeFraction = 0.5;
// BFGS iterations per item and M-step; a relative finite-difference step for curvature.
constexpr int kItemIterations = 15;
constexpr double kCurvatureStep = 1e-4;

double largestAbs(const std::vector<double>& v) {
  double m = 0;
  for (double x : v) m = std::max(m, std::fabs(x));
  return m;
}

double largestDifference(const std::vector<double>& a, const std::vector<double>& b) {
  double m = -1;  // no parameters: -1, as the EM's own measure
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = std::fabs(a[i] - b[i]);
    if (d > m) m = d;
  }
  return m;
}

double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0;
  for (size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

// The box of a search with k parameters per item.
ItemBounds boundsFor(const CalibrationSettings& settings, int k) {
  return settings.bounds ? *settings.bounds : defaultItemBounds(k);
}

// Solves the k x k symmetric system h x = v in place of v by Cholesky, k <= 3. Returns
// false when h is not positive definite.
bool solveSmall(int k, const double* h, double* v) {
  double l[3][3] = {};
  for (int i = 0; i < k; ++i) {
    for (int j = 0; j <= i; ++j) {
      double s = h[i * k + j];
      for (int m = 0; m < j; ++m) s -= l[i][m] * l[j][m];
      if (i == j) {
        if (!(s > 0)) return false;
        l[i][i] = std::sqrt(s);
      } else {
        l[i][j] = s / l[j][j];
      }
    }
  }
  for (int i = 0; i < k; ++i) {
    for (int m = 0; m < i; ++m) v[i] -= l[i][m] * v[m];
    v[i] /= l[i][i];
  }
  for (int i = k - 1; i >= 0; --i) {
    for (int m = i + 1; m < k; ++m) v[i] -= l[m][i] * v[m];
    v[i] /= l[i][i];
  }
  return true;
}

}  // namespace

// The search of one calibration: parameters, their history for the extrapolation, the
// quasi-Newton memory, and the objective with its work areas.
class Search {
 public:
  enum class Outcome { converged, stopped, stalled };

  Search(model& m, dataset& d, const CalibrationSettings& settings, PassMonitor* monitor)
      : settings_(settings),
        monitor_(monitor),
        k_(m.getParamSize()),
        items_(d.itemCount),
        region_(k_, boundsFor(settings, k_)),
        model_(m),
        data_(&d),
        objective_(std::make_unique<MarginalObjective>(m, region_, d, settings.prior,
                                                       settings.latent, settings.pool)),
        minimiser_(k_),
        x_(static_cast<size_t>(items_) * k_),
        grad_(x_.size()),
        reduced_(x_.size()),
        direction_(x_.size()),
        trial_(x_.size()),
        curvature_(static_cast<size_t>(items_) * k_ * k_),
        bounds_(static_cast<size_t>(items_ > 0 ? items_ : 0)) {
    minimiser_.maxIter = kItemIterations;
    // Every further thread of the pool gets its own item objective and minimiser; the items
    // of an M-step do not interact, so which thread takes an item changes nothing.
    const int workers = workerCount(settings.pool);
    for (int w = 1; w < workers; ++w) {
      workerMinimisers_.push_back(std::make_unique<tarn::BoxBFGS>(k_));
      workerMinimisers_.back()->maxIter = kItemIterations;
    }
    makeWorkerItems();
  }

  // The search goes on from where it stands with the marginal likelihood over `rule`:
  // quasi-Newton steps at once, whose memory of steps and gradient changes carries over
  // (the curvature of the objective hardly depends on the rule), at least
  // kMinQuasiNewtonSteps of them before it may converge again, and up to maxPasses more.
  // `data`, if not null, replaces the dataset (which must outlive the search).
  void continueOn(const LatentDistribution& rule, dataset* data = nullptr) {
    if (data != nullptr) data_ = data;
    objective_ = std::make_unique<MarginalObjective>(model_, region_, *data_, settings_.prior, rule,
                                                     settings_.pool);
    makeWorkerItems();
    countsAtX_ = valueAtX_ = false;
    converged_ = false;
    passBudgetFrom_ = pass_;
    stalls_ = 0;
    if (quasiNewtonDue_) {
      // Handed over by the EM on the previous rule: the memory of its passes, but not the
      // gradient change across the two rules.
      emStart_.clear();
      beginQuasiNewton();
      quasiNewtonDue_ = false;
    } else {
      refreshGradient();
      quasiNewtonSteps_ = 0;
    }
    phase_ = Phase::quasiNewton;
  }

  // Whether the EM has handed over to quasi-Newton steps (or the search finished) at least
  // once: the estimates are then near the maximum.
  bool nearMaximum() const { return handedOver_ || phase_ == Phase::finished; }

  // The marginal log-likelihood plus log prior of `data` where the search stands, over
  // `rule`.
  double logPosteriorOn(const LatentDistribution& rule, dataset& data) {
    MarginalObjective objective(model_, region_, data, settings_.prior, rule, settings_.pool);
    return -objective.value(x_.data());
  }

  bool finite() const {
    return std::all_of(x_.begin(), x_.end(), [](double v) { return std::isfinite(v); });
  }

  std::vector<double>& parameters() { return x_; }
  const std::vector<double>& parameters() const { return x_; }

  void projectAll(std::vector<double>& x) const {
    for (int i = 0; i < items_; ++i) region_.project(&x[static_cast<size_t>(i) * k_]);
  }

  // Maps the start into the region; advance() may run from then on.
  void begin() { projectAll(x_); }

  // One EM pass or one quasi-Newton step (the first step of a quasi-Newton phase also
  // takes its E-step). False once the search has finished: converged, at the pass limit,
  // or run off to values that are not numbers.
  bool advance() {
    if (phase_ == Phase::finished) return false;
    if (phase_ == Phase::em) {
      if (pass_ - passBudgetFrom_ >= settings_.maxPasses) {
        phase_ = Phase::finished;
        return false;
      }
      const bool slowedDown = emPass();
      if (!slowedDown || --emPassesDue_ > 0 || stalls_ == kMaxStalls) return true;
      // The quasi-Newton phase begins with the next call, so that the caller may first
      // look at the point where the EM handed over.
      phase_ = Phase::quasiNewton;
      handedOver_ = true;
      quasiNewtonDue_ = true;
      return true;
    }
    if (quasiNewtonDue_) {
      beginQuasiNewton();
      quasiNewtonDue_ = false;
    }
    const std::optional<Outcome> outcome = quasiNewtonStep();
    if (!outcome) return true;
    if (*outcome != Outcome::stalled) {
      phase_ = Phase::finished;
      return false;
    }
    ++stalls_;
    // The quasi-Newton model found no gain, yet the step it wants is above epsilon:
    // cheap EM passes go on for a while before it is asked again.
    emPassesDue_ = kEmPassesAfterStall;
    phase_ = Phase::em;
    return true;
  }

  // The marginal log-likelihood plus log prior where the search stands.
  double currentLogPosterior() {
    valueHere();
    return -value_;
  }

  int passes() const { return pass_; }

  // The estimates where the search stands in the internal form.
  std::unique_ptr<Matrix<double>> internalForm() const {
    auto out = std::make_unique<Matrix<double>>(items_, k_);
    for (int i = 0; i < items_; ++i) {
      region_.toInternal(&x_[static_cast<size_t>(i) * k_], out->data[i]);
    }
    return out;
  }

  // The estimates where the search stands in the output form, item after item.
  void outputForm(std::vector<double>& out) const {
    out.resize(x_.size());
    for (int i = 0; i < items_; ++i) {
      const size_t row = static_cast<size_t>(i) * k_;
      region_.toOutput(&x_[row], &out[row]);
    }
  }

 private:
  // Item objectives over the objective's counts for the pool's further threads.
  void makeWorkerItems() {
    workerItems_.clear();
    for (std::size_t w = 0; w < workerMinimisers_.size(); ++w) {
      workerItems_.push_back(objective_->newItemObjective());
    }
  }

  void afterPass() {
    if (monitor_ != nullptr) monitor_->afterPass(pass_, maxChange_);
  }

  // One EM pass; true when the EM has slowed down enough to hand over.
  bool emPass() {
    ++pass_;
    const std::vector<double> start = x_;
    objective_->estep(x_.data());
    recordEmGradient(start);
    mstep();
    countsAtX_ = valueAtX_ = false;
    // Judged by this pass's own M-step, before any extrapolation replaces its result.
    maxChange_ = largestDifference(x_, start);
    if (pass_ >= kFirstAccelerationPass && pass_ % kAccelerationPeriod == 0 && history_ >= 2) {
      extrapolate(start);
    }
    older_ = std::move(old_);
    old_ = start;
    ++history_;
    afterPass();
    return maxChange_ <= std::max(settings_.epsilon, kHandOverChange);
  }

  // The gradient at the start of an EM pass comes with its counts almost for free; the
  // change of start and gradient from the previous pass is kept for the quasi-Newton memory.
  // The EM's steps follow its slowest directions, which the quasi-Newton model would
  // otherwise have to find step by step.
  void recordEmGradient(const std::vector<double>& start) {
    emGradient_.resize(x_.size());
    objective_->gradient(start.data(), emGradient_.data());
    if (!emStart_.empty()) {
      std::vector<double> step(x_.size()), change(x_.size());
      for (size_t at = 0; at < x_.size(); ++at) {
        step[at] = start[at] - emStart_[at];
        change[at] = emGradient_[at] - emStartGradient_[at];
      }
      emPairs_.emplace_back(std::move(step), std::move(change));
      if (static_cast<int>(emPairs_.size()) > kMemory) emPairs_.pop_front();
    }
    emStart_ = start;
    emStartGradient_.swap(emGradient_);
  }

  // The M-step: every item's objective minimised on its own, the items shared out among the
  // pool's threads. Each item is searched on a copy of its parameters on the thread's own
  // cache lines (neighbouring items' rows would otherwise bounce between cores); the copy
  // holds the same values, so the search is the same.
  void mstep() {
    forEachPiece(settings_.pool, static_cast<std::size_t>(items_), 1,
                 [&](std::size_t begin, std::size_t end, int worker) {
                   ItemObjective& item =
                       worker == 0 ? objective_->itemObjective() : *workerItems_[worker - 1];
                   tarn::BoxBFGS& minimiser =
                       worker == 0 ? minimiser_ : *workerMinimisers_[worker - 1];
                   double row[3];
                   for (std::size_t i = begin; i < end; ++i) {
                     double* xi = &x_[i * static_cast<std::size_t>(k_)];
                     std::copy(xi, xi + k_, row);
                     item.setItem(static_cast<int>(i));
                     minimiser.run(row, item, region_);
                     std::copy(row, row + k_, xi);
                   }
                 });
  }

  // The extrapolation of the EM driver along the last change of the pass starts, mapped
  // back into the region.
  void extrapolate(const std::vector<double>& start) {
    const int rows = items_, cols = k_;
    Matrix<double> current(rows, cols), old(rows, cols), older(rows, cols);
    for (int i = 0; i < rows; ++i) {
      for (int j = 0; j < cols; ++j) {
        const size_t at = static_cast<size_t>(i) * cols + j;
        current.data[i][j] = start[at];
        old.data[i][j] = old_[at];
        older.data[i][j] = older_[at];
      }
    }
    if (!accelerate(current, old, older)) return;
    for (int i = 0; i < rows; ++i) {
      for (int j = 0; j < cols; ++j) x_[static_cast<size_t>(i) * cols + j] = current.data[i][j];
    }
    projectAll(x_);
  }

  // The bounds held at x_ for the gradient grad_, and the gradient over what may move.
  void findActiveBounds() {
    for (int i = 0; i < items_; ++i) {
      const size_t row = static_cast<size_t>(i) * k_;
      bounds_[i] = region_.active(&x_[row], &grad_[row]);
      region_.reduce(bounds_[i], &grad_[row], &reduced_[row]);
    }
  }

  // Per-item curvature of the objective at the current counts (finite differences of the
  // analytic gradient): the starting inverse Hessian of the quasi-Newton model, the
  // Hessian an EM step would use.
  void itemCurvatures() {
    ItemObjective& item = objective_->itemObjective();
    double point[3], plus[3], minus[3];
    for (int i = 0; i < items_; ++i) {
      item.setItem(i);
      const double* xi = &x_[static_cast<size_t>(i) * k_];
      double* h = &curvature_[static_cast<size_t>(i) * k_ * k_];
      for (int j = 0; j < k_; ++j) {
        const double step = kCurvatureStep * std::max(1.0, std::fabs(xi[j]));
        for (int m = 0; m < k_; ++m) point[m] = xi[m];
        point[j] = xi[j] + step;
        item(point, plus);
        point[j] = xi[j] - step;
        item(point, minus);
        for (int m = 0; m < k_; ++m) h[m * k_ + j] = (plus[m] - minus[m]) / (2 * step);
      }
      for (int j = 0; j < k_; ++j) {
        for (int m = 0; m < j; ++m) {
          const double s = 0.5 * (h[j * k_ + m] + h[m * k_ + j]);
          h[j * k_ + m] = h[m * k_ + j] = s;
        }
      }
    }
  }

  // v <- (item curvature)^-1 v block by block, over the coordinates of each item that may
  // move.
  void applyCurvatureInverse(std::vector<double>& v) const {
    for (int i = 0; i < items_; ++i) {
      const size_t row = static_cast<size_t>(i) * k_;
      int index[3], n = 0;
      for (int j = 0; j < k_; ++j) {
        if (!bounds_[i].held[j]) index[n++] = j;
      }
      double sub[9], rhs[3];
      const double* h = &curvature_[row * k_];
      for (int a = 0; a < n; ++a) {
        rhs[a] = v[row + index[a]];
        for (int b = 0; b < n; ++b) sub[a * n + b] = h[index[a] * k_ + index[b]];
      }
      // An item whose curvature is not positive definite takes a gradient step scaled by
      // its diagonal's magnitude instead.
      if (!solveSmall(n, sub, rhs)) {
        for (int a = 0; a < n; ++a) {
          const double diag = std::fabs(sub[a * n + a]);
          rhs[a] = v[row + index[a]] / (diag > 0 ? diag : 1.0);
        }
      }
      for (int j = 0; j < k_; ++j) v[row + j] = 0;
      for (int a = 0; a < n; ++a) v[row + index[a]] = rhs[a];
    }
  }

  // The limited-memory quasi-Newton direction -H g over what may move; returns the slope
  // direction . gradient.
  double searchDirection() {
    std::vector<double>& q = direction_;
    q = reduced_;
    std::vector<double> alpha(steps_.size());
    for (size_t m = steps_.size(); m-- > 0;) {
      alpha[m] = dot(steps_[m], q) / curvatures_[m];
      for (size_t at = 0; at < q.size(); ++at) q[at] -= alpha[m] * changes_[m][at];
    }
    applyCurvatureInverse(q);
    for (size_t m = 0; m < steps_.size(); ++m) {
      const double beta = dot(changes_[m], q) / curvatures_[m];
      for (size_t at = 0; at < q.size(); ++at) q[at] += steps_[m][at] * (alpha[m] - beta);
    }
    for (double& v : q) v = -v;
    for (int i = 0; i < items_; ++i) region_.expand(bounds_[i], &q[static_cast<size_t>(i) * k_]);
    return dot(q, grad_);
  }

  void forget() {
    steps_.clear();
    changes_.clear();
    curvatures_.clear();
  }

  // The gradient and counts at x_ (one E-step).
  void refreshGradient() {
    objective_->estep(x_.data());
    countsAtX_ = true;
    objective_->gradient(x_.data(), grad_.data());
    findActiveBounds();
    itemCurvatures();
  }

  // value_ and the objective's marginal log-likelihood at x_, unless they are there already.
  void valueHere() {
    if (valueAtX_) return;
    value_ = objective_->value(x_.data());
    valueAtX_ = true;
  }

  // The whole step direction_ * scale, mapped into the region, judged by the gradients at
  // its ends (see kEndSlopeFraction). Taken, it moves x_ there with the gradient, the
  // bounds and the curvatures of the new point, and leaves `step` and `change` as the
  // step and the gradient change; not taken, it leaves x_ alone with the counts of the
  // trial point in the objective.
  bool wholeStep(double scale, std::vector<double>& step, std::vector<double>& change) {
    for (size_t at = 0; at < x_.size(); ++at) trial_[at] = x_[at] + scale * direction_[at];
    projectAll(trial_);
    double startSlope = 0;
    for (size_t at = 0; at < x_.size(); ++at) {
      step[at] = trial_[at] - x_[at];
      startSlope += step[at] * grad_[at];
    }
    if (!(startSlope < 0)) return false;
    objective_->estep(trial_.data());
    countsAtX_ = false;
    objective_->gradient(trial_.data(), change.data());
    const double endSlope = dot(step, change);
    if (!(endSlope <= -kEndSlopeFraction * startSlope)) return false;
    for (size_t at = 0; at < x_.size(); ++at) change[at] -= grad_[at];
    x_ = trial_;
    countsAtX_ = true;
    valueAtX_ = false;
    for (size_t at = 0; at < x_.size(); ++at) grad_[at] += change[at];
    findActiveBounds();
    itemCurvatures();
    return true;
  }

  // A quasi-Newton phase from the current point: the objective and its gradient there.
  void beginQuasiNewton() {
    forget();
    for (auto& pair : emPairs_) remember(std::move(pair.first), std::move(pair.second));
    if (!countsAtX_) {
      refreshGradient();
      // The last M-step's move, too.
      if (!emStart_.empty()) {
        std::vector<double> step(x_.size()), change(x_.size());
        for (size_t at = 0; at < x_.size(); ++at) {
          step[at] = x_[at] - emStart_[at];
          change[at] = grad_[at] - emStartGradient_[at];
        }
        remember(std::move(step), std::move(change));
      }
    }
    emPairs_.clear();
    emStart_.clear();
    quasiNewtonSteps_ = 0;
  }

  // One quasi-Newton step; an outcome once the phase ends with convergence, at the pass
  // limit, or with a step that finds no decrease (stalled: the EM takes over again).
  std::optional<Outcome> quasiNewtonStep() {
    int& steps = quasiNewtonSteps_;
    double slope = searchDirection();
    if (!(slope < 0) && !steps_.empty()) {
      forget();
      slope = searchDirection();
    }
    const double gain = -0.5 * slope;
    const double largest = largestAbs(direction_);
    if (!std::isfinite(slope)) return Outcome::stopped;
    // No descent direction left over the free parameters: the gradient there is zero.
    if (slope >= 0 || (steps >= kMinQuasiNewtonSteps && maxChange_ <= settings_.epsilon &&
                       largest <= settings_.epsilon && gain <= kGainTolerance)) {
      converged_ = true;
      return Outcome::converged;
    }
    if (pass_ - passBudgetFrom_ >= settings_.maxPasses) return Outcome::stopped;
    ++pass_;
    const double scale = largest > kMaxStep ? kMaxStep / largest : 1.0;
    std::vector<double> step(x_.size()), change(x_.size());
    if (wholeStep(scale, step, change)) {
      maxChange_ = largestAbs(step);
      remember(std::move(step), std::move(change));
      ++steps;
      afterPass();
      return std::nullopt;
    }
    valueHere();
    double trialValue = 0;
    if (!lineSearch(scale, slope * scale, trialValue)) {
      // The objective's latest value is that of the last point rejected.
      valueAtX_ = false;
      maxChange_ = 0;
      afterPass();
      if (!steps_.empty()) {
        forget();
        return std::nullopt;
      }
      // Not even the EM-like step gains: either the maximum is here or the model is off.
      if (gain <= kGainTolerance && largest <= settings_.epsilon) {
        converged_ = true;
        return Outcome::converged;
      }
      return Outcome::stalled;
    }
    for (size_t at = 0; at < x_.size(); ++at) step[at] = trial_[at] - x_[at];
    maxChange_ = largestAbs(step);
    const std::vector<double> oldGrad = grad_;
    x_ = trial_;
    value_ = trialValue;
    valueAtX_ = true;
    refreshGradient();
    for (size_t at = 0; at < x_.size(); ++at) change[at] = grad_[at] - oldGrad[at];
    remember(std::move(step), std::move(change));
    ++steps;
    afterPass();
    return std::nullopt;
  }

  // Adds a step and its gradient change to the quasi-Newton memory, when they show positive
  // curvature.
  void remember(std::vector<double> step, std::vector<double> change) {
    const double sy = dot(step, change);
    if (sy > 1e-12 * std::sqrt(dot(step, step) * dot(change, change))) {
      if (static_cast<int>(steps_.size()) == kMemory) {
        steps_.pop_front();
        changes_.pop_front();
        curvatures_.pop_front();
      }
      steps_.push_back(std::move(step));
      changes_.push_back(std::move(change));
      curvatures_.push_back(sy);
    }
  }

  // Backtracking along direction_ * scale; trial points are mapped into the region.
  bool lineSearch(double scale, double slope, double& trialValue) {
    double t = scale;
    for (int trial = 0; trial < kMaxTrials; ++trial, t *= kBacktrack) {
      bool moved = false;
      double predicted = 0;
      for (size_t at = 0; at < x_.size(); ++at) trial_[at] = x_[at] + t * direction_[at];
      projectAll(trial_);
      for (size_t at = 0; at < x_.size(); ++at) {
        const double s = trial_[at] - x_[at];
        moved = moved || s != 0;
        predicted += s * grad_[at];
      }
      if (!moved) return false;
      if (!(predicted < 0)) predicted = slope * t / scale;
      trialValue = objective_->value(trial_.data());
      if (std::isfinite(trialValue) && trialValue <= value_ + kAcceptFactor * predicted) {
        return true;
      }
    }
    return false;
  }

 public:
  CalibrationResult finish() {
    CalibrationResult result;
    // The value and the counts at the estimates, each only when the objective does not
    // hold it already: the final quasi-Newton step leaves the counts there.
    valueHere();
    if (!countsAtX_) objective_->estep(x_.data());
    countsAtX_ = true;
    objective_->gradient(x_.data(), grad_.data());
    findActiveBounds();
    std::vector<double> internalGradient(x_.size());
    objective_->internalGradient(x_.data(), internalGradient.data());
    result.passes = pass_;
    result.maxChange = maxChange_;
    result.marginalLL = objective_->marginalLogLikelihood();
    // The step tests skip differences that are not numbers, so a fit that has run off to
    // NaN or infinity would otherwise pass them: it has failed, not converged.
    const bool finite =
        std::isfinite(result.marginalLL) &&
        std::all_of(x_.begin(), x_.end(), [](double v) { return std::isfinite(v); });
    result.converged = converged_ && finite;
    result.logPrior = objective_->logPrior(x_.data());
    result.LL = objective_->expectedLikelihoodTotal(x_.data());
    result.params = std::make_unique<Matrix<double>>(items_, k_);
    result.output = std::make_unique<Matrix<double>>(items_, k_);
    result.gradient = std::make_unique<Matrix<double>>(items_, k_);
    result.nearBound.assign(x_.size(), 0);
    result.onBound.assign(x_.size(), 0);
    double largest = 0;
    for (int i = 0; i < items_; ++i) {
      const size_t row = static_cast<size_t>(i) * k_;
      region_.toInternal(&x_[row], result.params->data[i]);
      region_.toOutput(&x_[row], result.output->data[i]);
      for (int j = 0; j < k_; ++j) {
        // The objective is minimised: its gradient is that of the negative log-posterior.
        result.gradient->data[i][j] = -internalGradient[row + j];
        result.nearBound[row + j] = region_.nearBound(&x_[row], j);
        result.onBound[row + j] = region_.onBound(&x_[row], j);
        largest = std::max(largest, std::fabs(reduced_[row + j]));
      }
    }
    result.maxGradient = largest;
    objective_->moveCounts(result);
    return result;
  }

 private:
  const CalibrationSettings& settings_;
  PassMonitor* monitor_;
  int k_;
  int items_;
  ItemRegion region_;
  model& model_;
  dataset* data_;
  std::unique_ptr<MarginalObjective> objective_;
  tarn::BoxBFGS minimiser_;
  std::vector<std::unique_ptr<ItemObjective>> workerItems_;  // threads 1, 2, ... of the pool
  std::vector<std::unique_ptr<tarn::BoxBFGS>> workerMinimisers_;
  std::vector<double> x_, grad_, reduced_, direction_, trial_, curvature_;
  std::vector<ActiveBounds> bounds_;
  std::vector<double> old_, older_;  // starts of the previous two EM passes
  int history_ = 0;                  // EM passes run
  std::deque<std::vector<double>> steps_, changes_;
  std::deque<double> curvatures_;
  double value_ = 0;  // objective at x_ when valueAtX_
  // The objective's latest value() call, and its counts, are those at x_.
  bool valueAtX_ = false, countsAtX_ = false;
  double maxChange_ = 0;
  int pass_ = 0;
  bool converged_ = false;
  enum class Phase { em, quasiNewton, finished };
  Phase phase_ = Phase::em;
  int emPassesDue_ = 0, stalls_ = 0;
  int passBudgetFrom_ = 0;  // the pass at which the current rule's budget of passes began
  bool handedOver_ = false;
  bool quasiNewtonDue_ = false;  // the EM has handed over; the next call begins the phase
  // The start and the gradient there of the latest EM pass of the current EM phase, and the
  // changes from pass to pass.
  std::vector<double> emStart_, emStartGradient_, emGradient_;
  std::deque<std::pair<std::vector<double>, std::vector<double>>> emPairs_;
  int quasiNewtonSteps_ = 0;  // steps of the current quasi-Newton phase
};

namespace {

// The sample of patterns a search may start on takes every step-th pattern from this step
// on: the EM's long approach to the maximum then costs a fraction of its passes over all
// the patterns, and the search goes on over all of them from near their maximum.
constexpr int kMinSampleStep = 3;

}  // namespace

SteppedCalibration::SteppedCalibration(model& m, dataset& d, const CalibrationSettings& settings,
                                       const Matrix<double>* start, PassMonitor* monitor,
                                       bool sampleFirst)
    : model_(m), data_(d), settings_(settings), monitor_(monitor) {
  // The pattern tables and the start values' statistics, built on the pool's threads.
  d.prepare(settings.pool);
  const int step = settings.samplePatterns > 0 ? d.countPatterns() / settings.samplePatterns : 0;
  // The 1PL on complete responses runs its passes over score groups, whose cost does not
  // grow with the patterns: a sample would save nothing there.
  const bool scoreGroups = m.getParamSize() == 1 && !d.hasMissingResponses();
  if (sampleFirst && start == nullptr && step >= kMinSampleStep && !scoreGroups) {
    sample_ = everyNthPattern(d, step);
    sample_->prepare(settings.pool);
  }
  startSearch(sample_ ? *sample_ : d, start);
}

void SteppedCalibration::startSearch(dataset& d, const Matrix<double>* start) {
  search_ = std::make_unique<Search>(model_, d, settings_, monitor_);
  std::vector<double>& x = search_->parameters();
  const int k = model_.getParamSize(), items = d.itemCount;
  auto values = model_.getZ(items);
  if (start != nullptr) {
    for (int i = 0; i < items; ++i) {
      for (int j = 0; j < k; ++j) values->data[i][j] = start->data[i][j];
    }
  } else {
    model_.setInitialValues(values.get(), &d);
    model_.transform(values.get());
  }
  const ItemRegion region(k, boundsFor(settings_, k));
  for (int i = 0; i < items; ++i) region.toSearch(values->data[i], &x[static_cast<size_t>(i) * k]);
  search_->begin();
}

SteppedCalibration::~SteppedCalibration() = default;

bool SteppedCalibration::advance() { return search_->advance(); }

void SteppedCalibration::estimates(std::vector<double>& out) const { search_->outputForm(out); }

std::unique_ptr<Matrix<double>> SteppedCalibration::internalEstimates() const {
  return search_->internalForm();
}

double SteppedCalibration::logPosterior() { return search_->currentLogPosterior(); }

int SteppedCalibration::passes() const { return search_->passes(); }

void SteppedCalibration::continueOn(const LatentDistribution& rule) {
  if (!sample_) {
    search_->continueOn(rule);
    return;
  }
  // A search that failed on the sample starts afresh on all the patterns.
  if (search_->finite()) {
    search_->continueOn(rule, &data_);
  } else {
    settings_.latent = rule;
    startSearch(data_, nullptr);
  }
  sample_.reset();
}

bool SteppedCalibration::nearMaximum() const { return search_->nearMaximum(); }

double SteppedCalibration::logPosteriorOn(const LatentDistribution& rule) {
  return search_->logPosteriorOn(rule, data_);
}

bool SteppedCalibration::onSample() const { return sample_ != nullptr; }

CalibrationResult SteppedCalibration::finish() { return search_->finish(); }

CalibrationResult calibrateFrom(model& m, dataset& d, const CalibrationSettings& settings,
                                const Matrix<double>* start, PassMonitor* monitor) {
  SteppedCalibration search(m, d, settings, start, monitor);
  while (search.advance()) {
  }
  return search.finish();
}

CalibrationResult calibrateModel(int modelType, dataset& d, const CalibrationSettings& settings,
                                 PassMonitor* monitor) {
  std::unique_ptr<model> m = createModel(modelType);
  if (m->getParamSize() == 3) return calibrateThreepl(*m, d, settings, monitor);
  SteppedCalibration search(*m, d, settings, nullptr, monitor, true);
  if (search.onSample()) {
    while (!search.nearMaximum() && search.advance()) {
    }
    search.continueOn(settings.latent);
  }
  while (search.advance()) {
  }
  return search.finish();
}

}  // namespace korvel
