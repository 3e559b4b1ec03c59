#include "groups/groupcalibration.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <utility>

#include "calibration/itemobjective.h"
#include "calibration/itemregion.h"
#include "em/emestimation.h"
#include "em/estep.h"
#include "em/scoregroups.h"
#include "tarn/boxbfgs.h"

namespace korvel {

namespace {

// BFGS iterations per slot and M-step, as in the single-group calibration.
constexpr int kItemIterations = 15;
// A latent SD never goes below this: an extrapolation past 0 falls back to the pass's value.
constexpr double kMinSd = 1e-3;
// Relative step of the central differences of a slot objective's gradient.
constexpr double kCurvatureStep = 1e-4;
// The quasi-Newton finish: at most this many steps; it stops once no free |gradient| of the
// log-likelihood exceeds kFinishGradient, or a step gains less than kFinishGain relative to
// the log-likelihood (the rounding level of a sum over many examinees).
constexpr int kFinishSteps = 500;
constexpr double kFinishGradient = 1e-6;
constexpr double kFinishGain = 1e-14;
// A fit whose largest free |gradient| is at most this after the finish is at the maximum.
constexpr double kStationaryGradient = 1e-3;

// One group: its patterns, its distribution (the rule mapped to N(mean, sd)), the E-step's
// tables over that distribution, and the item objective over its counts (without prior:
// the prior enters once per slot).
struct GroupState {
  GroupState(model& m, const ItemRegion& region, dataset& d, const GroupSettings& settings)
      : data(&d),
        latent(settings.rule),
        mapped(static_cast<std::size_t>(settings.rule.points())),
        weights(settings.rule.weights(), settings.rule.weights() + settings.rule.points()),
        f(std::make_unique<Matrix<double>>(settings.rule.size(), 1)),
        r(std::make_unique<Matrix<double>>(settings.rule.size(), d.itemCount)),
        itemF(std::make_unique<Matrix<double>>(d.itemCount, settings.rule.size())),
        probabilities(std::make_unique<Matrix<double>>(settings.rule.size(), d.itemCount)),
        nodeBuffer(std::make_unique<double[]>(static_cast<std::size_t>(settings.rule.size()))),
        itemBuffer(std::make_unique<int[]>(static_cast<std::size_t>(std::max(d.itemCount, 1)))),
        workspace(std::make_unique<EstepWorkspace>(d.itemCount, settings.rule, settings.pool)),
        args{f.get(),          r.get(),          probabilities.get(), &d,
             nodeBuffer.get(), itemBuffer.get(), workspace.get(),     itemF.get()},
        item(
            std::make_unique<ItemObjective>(m, region, r.get(), itemF.get(), ItemPrior(), latent)) {
    f->reset();
    r->reset();
    itemF->reset();
    if (settings.scoreGroups && m.getParamSize() == 1) {
      scoreGroups = scoreGroupsFor(d, settings.pool);
      difficulties.resize(static_cast<std::size_t>(d.itemCount));
    }
  }

  // The E-step at the probabilities (and, for the 1PL, the difficulties) filled in; with
  // `withLikelihood` returns the marginal log-likelihood there, else 0.
  double estep(bool withLikelihood) {
    if (scoreGroups && scoreGroups->applies(difficulties.data(), 1.0, latent)) {
      scoreGroups->estep(difficulties.data(), 1.0, latent, args);
      return withLikelihood ? scoreGroups->logLikelihood(difficulties.data(), 1.0, latent) : 0;
    }
    Estep(args);
    return withLikelihood ? marginalLogLikelihood(args) : 0;
  }

  // Moves the nodes to mean + sd x of the rule's nodes x, with the group's weights (the
  // rule's own for a normal trait).
  void mapTo(const LatentDistribution& rule, double mean, double sd) {
    for (int q = 0; q < rule.points(); ++q) mapped[q] = mean + sd * rule.nodes()[q];
    latent = LatentDistribution::fromNodes(mapped.data(), weights.data(), rule.points());
    workspace->latent = latent;
  }

  dataset* data;
  LatentDistribution latent;  // the item objective reads its nodes through a reference
  std::vector<double> mapped;
  std::vector<double> weights;  // per rule point
  std::unique_ptr<Matrix<double>> f, r, itemF, probabilities;
  std::unique_ptr<double[]> nodeBuffer;
  std::unique_ptr<int[]> itemBuffer;
  std::unique_ptr<EstepWorkspace> workspace;
  estep_parameter args;
  std::unique_ptr<ItemObjective> item;
  std::unique_ptr<ScoreGroups> scoreGroups;  // the 1PL on complete responses only
  std::vector<double> difficulties;          // per item, for the score groups
};

// One use of a slot: a group and the item of that group.
struct SlotUse {
  GroupState* group;
  int item;
};

// The M-step objective of one slot in its search coordinates: the item objectives of the
// groups that use it, each at its own nodes and counts, plus the slot's log prior once.
class SlotObjective {
 public:
  SlotObjective(const ItemRegion& region, const ItemPrior& prior, int paramSize)
      : region_(region), prior_(prior), k_(paramSize) {}

  void setUses(const std::vector<SlotUse>* uses) { uses_ = uses; }

  double operator()(const double* x, double* grad) {
    double params[3], internalGrad[3];
    region_.toInternal(x, params);
    const double value = internal(params, internalGrad);
    region_.gradientToSearch(x, internalGrad, grad);
    return value;
  }

  // Value and gradient at internal parameters.
  double internal(const double* params, double* grad) {
    double one[3];
    double value = 0;
    for (int j = 0; j < k_; ++j) grad[j] = 0;
    for (const SlotUse& use : *uses_) {
      use.group->item->setItem(use.item);
      value += use.group->item->internal(params, one);
      for (int j = 0; j < k_; ++j) grad[j] += one[j];
    }
    if (prior_.any()) {
      double priorGrad[3];
      const double logPrior = itemLogPrior(prior_, k_, params, priorGrad);
      if (!(logPrior > -std::numeric_limits<double>::infinity())) {
        return std::numeric_limits<double>::infinity();
      }
      value -= logPrior;
      for (int j = 0; j < k_; ++j) grad[j] -= priorGrad[j];
    }
    return value;
  }

 private:
  const ItemRegion& region_;
  ItemPrior prior_;
  int k_;
  const std::vector<SlotUse>* uses_ = nullptr;
};

double largestDifference(const std::vector<double>& a, const std::vector<double>& b) {
  double m = 0;
  for (std::size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

// The groups' states and the parameters of a calibration, in one flat vector x: the slots'
// search coordinates slot by slot, then every group's mean, then every group's SD.
class GroupModel {
 public:
  GroupModel(model& m, const std::vector<dataset*>& data, const GroupDesign& design,
             const GroupSettings& settings, const GroupValues& values)
      : design_(design),
        settings_(settings),
        probability_(m.getP_Function()),
        k_(m.getParamSize()),
        region_(k_, settings.bounds ? *settings.bounds : defaultItemBounds(k_)),
        x_(static_cast<std::size_t>(design.slots) * k_ + 2 * design.groups),
        uses_(static_cast<std::size_t>(design.slots)) {
    checkGroupDesign(data, design, k_, values, settings.rule);
    for (dataset* d : data) {
      d->prepare(settings.pool);
      groups_.push_back(std::make_unique<GroupState>(m, region_, *d, settings));
    }
    for (int g = 0; g < design.groups; ++g) {
      for (int j = 0; j < design.items; ++j) {
        uses_[slot(g, j)].push_back({groups_[g].get(), j});
      }
    }
    setValues(values);
  }

  std::vector<double>& x() { return x_; }
  int paramSize() const { return k_; }
  const ItemRegion& region() const { return region_; }

  void setValues(const GroupValues& values) {
    for (int s = 0; s < design_.slots; ++s) region_.toSearch(values.slots->data[s], slotRow(s));
    for (int g = 0; g < design_.groups; ++g) {
      mean(g) = values.mean[g];
      sd(g) = values.sd[g];
    }
  }

  GroupValues values() {
    GroupValues out;
    out.slots = std::make_unique<Matrix<double>>(design_.slots, k_);
    for (int s = 0; s < design_.slots; ++s) region_.toInternal(slotRow(s), out.slots->data[s]);
    for (int g = 0; g < design_.groups; ++g) {
      out.mean.push_back(mean(g));
      out.sd.push_back(sd(g));
    }
    return out;
  }

  // Every group's E-step at x; returns the summed marginal log-likelihood at x.
  double estep(bool withLikelihood) {
    double total = 0;
    for (int g = 0; g < design_.groups; ++g) {
      fillProbabilities(g);
      const double ll = groups_[g]->estep(withLikelihood);
      if (withLikelihood) {
        groupLL_[g] = ll;
        total += ll;
      }
    }
    return total;
  }

  // The item M-step: every slot that moves, minimised on its own at the current counts.
  void itemMstep(tarn::BoxBFGS& minimiser, SlotObjective& objective) {
    for (int s = 0; s < design_.slots; ++s) {
      if (design_.heldSlot[s]) continue;
      objective.setUses(&uses_[s]);
      minimiser.run(slotRow(s), objective, region_);
    }
  }

  // The latent M-step: the posterior moments of each group over its nodes, the maximiser of
  // the expected complete-data log-likelihood of a normal trait. A fixed mean stays the
  // centre of the SD.
  // Returns the largest change of a histogram weight (0 for normal traits).
  double latentMstep() {
    if (design_.histogram) return histogramMstep();
    for (int g = 0; g < design_.groups; ++g) {
      const GroupState& group = *groups_[g];
      const double* theta = group.latent.nodes();
      const int nodes = group.latent.size();
      double total = 0, first = 0;
      for (int q = 0; q < nodes; ++q) {
        total += group.f->data[q][0];
        first += group.f->data[q][0] * theta[q];
      }
      if (!(total > 0)) continue;
      if (design_.meanFree[g]) mean(g) = first / total;
      if (design_.sdFree[g]) {
        double second = 0;
        for (int q = 0; q < nodes; ++q) {
          const double centred = theta[q] - mean(g);
          second += group.f->data[q][0] * centred * centred;
        }
        sd(g) = std::max(std::sqrt(second / total), kMinSd);
      }
    }
    return 0;
  }

  // The histogram M-step: each group's weights are its share of the expected examinees at
  // each node. The shared nodes then move so that the reference histogram keeps mean 0 and
  // SD 1 where the design holds them.
  double histogramMstep() {
    const int points = settings_.rule.points();
    double change = 0;
    for (int g = 0; g < design_.groups; ++g) {
      GroupState& group = *groups_[g];
      double total = 0;
      for (int q = 0; q < points; ++q) total += group.f->data[q][0];
      if (!(total > 0)) continue;
      for (int q = 0; q < points; ++q) {
        const double w = group.f->data[q][0] / total;
        change = std::max(change, std::fabs(w - group.weights[q]));
        group.weights[q] = w;
      }
    }
    double m = 0, s = 0;
    standardMoments(groups_[0]->weights, m, s);
    double& shift = mean(0);
    double& stretch = sd(0);
    if (!design_.sdFree[0] && s > 0) stretch = 1 / s;
    if (!design_.meanFree[0]) shift = -stretch * m;
    for (int g = 1; g < design_.groups; ++g) {
      mean(g) = shift;
      sd(g) = stretch;
    }
    return change;
  }

  // Mean and SD of the rule's standard nodes under `weights`.
  void standardMoments(const std::vector<double>& weights, double& m, double& s) const {
    const double* x = settings_.rule.nodes();
    m = 0;
    for (std::size_t q = 0; q < weights.size(); ++q) m += weights[q] * x[q];
    double v = 0;
    for (std::size_t q = 0; q < weights.size(); ++q) v += weights[q] * (x[q] - m) * (x[q] - m);
    s = std::sqrt(v);
  }

  // Group g's trait mean and SD: the normal's, or its histogram's moments on its nodes.
  void moments(int g, double& m, double& s) {
    if (!design_.histogram) {
      m = mean(g);
      s = sd(g);
      return;
    }
    standardMoments(groups_[g]->weights, m, s);
    m = mean(g) + sd(g) * m;
    s = sd(g) * s;
  }

  // Maps the free slots into the box; held slots keep the values given, inside it or not.
  void projectSlots(std::vector<double>& x) const {
    for (int s = 0; s < design_.slots; ++s) {
      if (!design_.heldSlot[s]) region_.project(&x[static_cast<std::size_t>(s) * k_]);
    }
  }

  // The gradient of the marginal log-likelihood plus log prior over the free parameters at
  // the counts of the latest estep() (Fisher's identity).
  void freeGradient(SlotObjective& objective, std::vector<double>& gradient) {
    gradient.clear();
    double params[3], g[3];
    for (int s = 0; s < design_.slots; ++s) {
      if (design_.heldSlot[s]) continue;
      region_.toInternal(slotRow(s), params);
      objective.setUses(&uses_[s]);
      objective.internal(params, g);
      for (int j = 0; j < k_; ++j) gradient.push_back(-g[j]);
    }
    for (int gr = 0; gr < design_.groups; ++gr) {
      double dMean = 0, dSd = 0;
      latentGradient(gr, dMean, dSd);
      if (design_.meanFree[gr]) gradient.push_back(dMean);
      if (design_.sdFree[gr]) gradient.push_back(dSd);
    }
  }

  double logPrior() {
    if (!settings_.prior.any()) return 0;
    double params[3], gradient[3], total = 0;
    for (int s = 0; s < design_.slots; ++s) {
      if (design_.heldSlot[s]) continue;
      region_.toInternal(slotRow(s), params);
      total += itemLogPrior(settings_.prior, k_, params, gradient);
    }
    return total;
  }

  const std::vector<double>& groupLL() const { return groupLL_; }
  const GroupState& group(int g) const { return *groups_[g]; }
  const GroupDesign& design() const { return design_; }
  ProbabilityFunction probability() const { return probability_; }

  // Group g's expected examinees at the counts of the latest estep().
  double examinees(int g) const {
    double total = 0;
    for (int q = 0; q < groups_[g]->latent.size(); ++q) total += groups_[g]->f->data[q][0];
    return total;
  }

  // The diagonal of the slot objective's curvature in search coordinates at the counts of the
  // latest estep() (central differences of its gradient): the curvature of an EM step.
  void slotCurvature(SlotObjective& objective, int s, double* curvature) {
    objective.setUses(&uses_[s]);
    const double* centre = slotRow(s);
    double point[3], plus[3], minus[3];
    for (int j = 0; j < k_; ++j) {
      const double step = kCurvatureStep * std::max(1.0, std::fabs(centre[j]));
      std::copy(centre, centre + k_, point);
      point[j] = centre[j] + step;
      objective(point, plus);
      point[j] = centre[j] - step;
      objective(point, minus);
      curvature[j] = (plus[j] - minus[j]) / (2 * step);
    }
  }
  double* slotRow(int s) { return &x_[static_cast<std::size_t>(s) * k_]; }
  double& mean(int g) { return x_[static_cast<std::size_t>(design_.slots) * k_ + g]; }
  double& sd(int g) {
    return x_[static_cast<std::size_t>(design_.slots) * k_ + design_.groups + g];
  }

 private:
  int slot(int g, int j) const {
    return design_.slotOf[static_cast<std::size_t>(g) * design_.items + j];
  }

  void fillProbabilities(int g) {
    GroupState& group = *groups_[g];
    group.mapTo(settings_.rule, mean(g), sd(g));
    const double* nodes = group.latent.nodes();
    double params[3];
    for (int j = 0; j < design_.items; ++j) {
      region_.toInternal(slotRow(slot(g, j)), params);
      for (int q = 0; q < group.latent.size(); ++q) {
        group.probabilities->data[q][j] = probability_(nodes[q], params);
      }
      if (group.scoreGroups) group.difficulties[j] = params[0];
    }
  }

  // d/d mean and d/d sd of group g's marginal log-likelihood: the nodes mean + sd x move
  // with them, so each is the sum over items and nodes of the item's expected score along
  // the trait, (r - f P) P'(theta) / (P (1 - P)), times 1 or x.
  void latentGradient(int g, double& dMean, double& dSd) {
    const GroupState& group = *groups_[g];
    const double* standard = settings_.rule.nodes();
    double params[3];
    for (int j = 0; j < design_.items; ++j) {
      region_.toInternal(slotRow(slot(g, j)), params);
      const double slope = k_ == 1 ? 1.0 : params[0];
      const double guess = k_ == 3 ? 1 / (1 + std::exp(-params[2])) : 0.0;
      for (int q = 0; q < group.latent.size(); ++q) {
        const double p = group.probabilities->data[q][j];
        const double score = (group.r->data[q][j] - group.itemF->data[j][q] * p) * slope *
                             (p - guess) / (p * (1 - guess));
        dMean += score;
        dSd += score * standard[q];
      }
    }
  }

  const GroupDesign& design_;
  const GroupSettings& settings_;
  ProbabilityFunction probability_;
  int k_;
  ItemRegion region_;
  std::vector<double> x_;
  std::vector<std::unique_ptr<GroupState>> groups_;
  std::vector<std::vector<SlotUse>> uses_;
  std::vector<double> groupLL_ = std::vector<double>(static_cast<std::size_t>(design_.groups));
};

// The quasi-Newton finish as tarn::BoxBFGS sees it, both its objective and its region. The
// parameters y are the free parameters of freeGradient() in their search coordinates: the free
// slots' coordinates as ItemRegion searches them (the box applies there), then each group's
// free mean and free log SD (the log keeps the SD positive without a bound). The objective is
// the negated marginal log-likelihood plus log prior, with its analytic gradient, both from
// one E-step of every group.
class FinishProblem {
 public:
  FinishProblem(GroupModel& state, SlotObjective& objective, PassMonitor* monitor, int passes)
      : state_(state), objective_(objective), monitor_(monitor), pass_(passes) {
    const GroupDesign& design = state.design();
    for (int s = 0; s < design.slots; ++s) {
      if (!design.heldSlot[s]) freeSlots_.push_back(s);
    }
    const std::size_t slotCoordinates = freeSlots_.size() * state.paramSize();
    for (int g = 0; g < design.groups; ++g) {
      if (design.meanFree[g]) latent_.push_back({g, false});
      if (design.sdFree[g]) latent_.push_back({g, true});
    }
    size_ = static_cast<int>(slotCoordinates + latent_.size());
    held_.assign(static_cast<std::size_t>(size_), 0);
    internal_.reserve(static_cast<std::size_t>(size_));
    last_.assign(static_cast<std::size_t>(size_), 0);
  }

  int size() const { return size_; }

  // y from the state's parameters.
  void read(double* y) {
    const int k = state_.paramSize();
    std::size_t at = 0;
    for (int s : freeSlots_) {
      const double* row = state_.slotRow(s);
      for (int j = 0; j < k; ++j) y[at++] = row[j];
    }
    for (const Latent& l : latent_) {
      y[at++] = l.isSd ? std::log(state_.sd(l.group)) : state_.mean(l.group);
    }
    std::copy(y, y + size_, last_.begin());
  }

  // The state's parameters from y.
  void write(const double* y) {
    const int k = state_.paramSize();
    std::size_t at = 0;
    for (int s : freeSlots_) {
      double* row = state_.slotRow(s);
      for (int j = 0; j < k; ++j) row[j] = y[at++];
    }
    for (const Latent& l : latent_) {
      if (l.isSd) {
        state_.sd(l.group) = std::exp(y[at++]);
      } else {
        state_.mean(l.group) = y[at++];
      }
    }
  }

  // The starting inverse Hessian of the search: the inverse of the curvature an EM step
  // would use at the current counts (the slot objectives' and, for a normal trait with N
  // expected examinees, N / sd^2 for its mean and 2 N for its log SD).
  void inverseCurvature(std::vector<double>& diagonal) {
    diagonal.assign(static_cast<std::size_t>(size_), 1.0);
    const int k = state_.paramSize();
    std::size_t at = 0;
    double curvature[3];
    for (int s : freeSlots_) {
      state_.slotCurvature(objective_, s, curvature);
      for (int j = 0; j < k; ++j, ++at) {
        if (curvature[j] > 0 && std::isfinite(curvature[j])) diagonal[at] = 1 / curvature[j];
      }
    }
    for (const Latent& l : latent_) {
      const double n = state_.examinees(l.group);
      const double sd = state_.sd(l.group);
      const double curvatureOfLatent = l.isSd ? 2 * n : n / (sd * sd);
      if (curvatureOfLatent > 0) diagonal[at] = 1 / curvatureOfLatent;
      ++at;
    }
  }

  double operator()(const double* y, double* grad) {
    write(y);
    const double value = state_.estep(true) + state_.logPrior();
    double change = 0;
    for (int i = 0; i < size_; ++i) {
      change = std::max(change, std::fabs(y[i] - last_[i]));
      last_[i] = y[i];
    }
    if (monitor_ != nullptr) monitor_->afterPass(++pass_, change);
    // NaN (from parameters that are not numbers) compares as unusable, like -inf.
    if (!(value > -std::numeric_limits<double>::infinity())) {
      return std::numeric_limits<double>::infinity();
    }
    gradient(grad);
    for (int i = 0; i < size_; ++i) grad[i] = -grad[i];
    return -value;
  }

  // The gradient of the log-likelihood plus log prior over y at the latest E-step's counts.
  void gradient(double* grad) {
    state_.freeGradient(objective_, internal_);
    const int k = state_.paramSize();
    std::size_t at = 0;
    for (int s : freeSlots_) {
      state_.region().gradientToSearch(state_.slotRow(s), &internal_[at], grad + at);
      at += k;
    }
    for (const Latent& l : latent_) {
      grad[at] = l.isSd ? internal_[at] * state_.sd(l.group) : internal_[at];
      ++at;
    }
  }

  void project(double* y) const {
    const int k = state_.paramSize();
    for (std::size_t b = 0; b < freeSlots_.size(); ++b) state_.region().project(y + b * k);
  }

  // The coordinates held on their bounds at y for the gradient grad of the objective.
  const char* active(const double* y, const double* grad) const {
    const int k = state_.paramSize();
    for (std::size_t b = 0; b < freeSlots_.size(); ++b) {
      const ActiveBounds bounds = state_.region().active(y + b * k, grad + b * k);
      for (int j = 0; j < k; ++j) held_[b * k + j] = bounds.held[j];
    }
    return held_.data();
  }

  void reduce(const char* held, const double* grad, double* reduced) const {
    for (int i = 0; i < size_; ++i) reduced[i] = held[i] ? 0 : grad[i];
  }

  void expand(const char* held, double* direction) const {
    for (int i = 0; i < size_; ++i) {
      if (held[i]) direction[i] = 0;
    }
  }

 private:
  struct Latent {
    int group;
    bool isSd;
  };

  GroupModel& state_;
  SlotObjective& objective_;
  PassMonitor* monitor_;
  int pass_;
  std::vector<int> freeSlots_;
  std::vector<Latent> latent_;
  int size_ = 0;
  mutable std::vector<char> held_;
  std::vector<double> internal_, last_;
};

// Largest |gradient| of the log-likelihood over the finish's coordinates not held on a bound,
// at the counts of the latest E-step.
double largestFreeGradient(GroupModel& state, SlotObjective& objective) {
  FinishProblem problem(state, objective, nullptr, 0);
  std::vector<double> y(static_cast<std::size_t>(problem.size())), grad(y.size()),
      reduced(y.size());
  problem.read(y.data());
  problem.gradient(grad.data());
  for (double& v : grad) v = -v;
  problem.reduce(problem.active(y.data(), grad.data()), grad.data(), reduced.data());
  double largest = 0;
  for (double v : reduced) largest = std::max(largest, std::fabs(v));
  return largest;
}

// Maximises the marginal log-likelihood from where the EM stopped; the state ends at the
// best point found (never worse than the start). Returns the steps taken.
int quasiNewtonFinish(GroupModel& state, SlotObjective& objective, PassMonitor* monitor,
                      int passes) {
  FinishProblem problem(state, objective, monitor, passes);
  if (problem.size() == 0) return 0;
  std::vector<double> y(static_cast<std::size_t>(problem.size()));
  problem.read(y.data());
  tarn::BoxBFGS minimiser(problem.size());
  minimiser.maxIter = kFinishSteps;
  minimiser.gradTol = kFinishGradient;
  minimiser.relTol = kFinishGain;
  state.estep(false);
  problem.inverseCurvature(minimiser.diagonal);
  minimiser.run(y.data(), problem, problem);
  problem.write(y.data());
  return minimiser.iterations;
}

// The extrapolation of the EM driver along the last change of the pass starts.
bool extrapolate(std::vector<double>& x, const std::vector<double>& old,
                 const std::vector<double>& older) {
  const int n = static_cast<int>(x.size());
  Matrix<double> current(n, 1), previous(n, 1), earlier(n, 1);
  for (int i = 0; i < n; ++i) {
    current.data[i][0] = x[i];
    previous.data[i][0] = old[i];
    earlier.data[i][0] = older[i];
  }
  if (!accelerate(current, previous, earlier)) return false;
  for (int i = 0; i < n; ++i) x[i] = current.data[i][0];
  return true;
}

}  // namespace

void checkGroupDesign(const std::vector<dataset*>& data, const GroupDesign& design, int k,
                      const GroupValues& values, const LatentDistribution& rule) {
  const auto groups = static_cast<std::size_t>(design.groups);
  if (design.groups < 1 || data.size() != groups || design.meanFree.size() != groups ||
      design.sdFree.size() != groups || values.mean.size() != groups ||
      values.sd.size() != groups) {
    throw std::invalid_argument("the group design needs one entry per group");
  }
  if (design.slotOf.size() != groups * static_cast<std::size_t>(design.items) ||
      design.heldSlot.size() != static_cast<std::size_t>(design.slots) || !values.slots ||
      values.slots->rows != design.slots || values.slots->cols != k) {
    throw std::invalid_argument("the group design does not match the items and slots");
  }
  for (int s : design.slotOf) {
    if (s < 0 || s >= design.slots) throw std::invalid_argument("slot index out of range");
  }
  for (const dataset* d : data) {
    if (d->itemCount != design.items) {
      throw std::invalid_argument("every group needs the same items");
    }
  }
  for (double sd : values.sd) {
    if (!(sd > 0) || !std::isfinite(sd)) throw std::invalid_argument("latent SDs must be > 0");
  }
  for (double mean : values.mean) {
    if (!std::isfinite(mean)) throw std::invalid_argument("latent means must be finite");
  }
  if (rule.size() > kMaxNodes) throw std::invalid_argument("quadrature rule too large");
}

int freeParameterCount(const GroupDesign& design, int paramSize) {
  int count = 0;
  for (char held : design.heldSlot) count += held ? 0 : paramSize;
  for (int g = 0; g < design.groups; ++g) count += design.meanFree[g] + design.sdFree[g];
  return count;
}

GroupCalibrationResult calibrateGroups(model& m, const std::vector<dataset*>& data,
                                       const GroupDesign& design, const GroupSettings& settings,
                                       const GroupValues& start, PassMonitor* monitor) {
  GroupModel state(m, data, design, settings, start);
  const int k = state.paramSize();
  tarn::BoxBFGS minimiser(k);
  minimiser.maxIter = kItemIterations;
  SlotObjective objective(state.region(), settings.prior, k);
  std::vector<double>& x = state.x();
  state.projectSlots(x);
  std::vector<double> passStart, old, older;
  GroupCalibrationResult result;
  int history = 0;
  while (result.passes < settings.maxPasses) {
    ++result.passes;
    passStart = x;
    state.estep(false);
    state.itemMstep(minimiser, objective);
    const double weightChange = state.latentMstep();
    result.maxChange = std::max(largestDifference(x, passStart), weightChange);
    if (monitor != nullptr) monitor->afterPass(result.passes, result.maxChange);
    if (!std::isfinite(result.maxChange)) break;
    if (result.maxChange <= settings.epsilon) {
      result.converged = true;
      break;
    }
    if (result.passes >= kFirstAccelerationPass && result.passes % kAccelerationPeriod == 0 &&
        history >= 2) {
      const std::vector<double> kept = x;
      if (extrapolate(x = passStart, old, older)) {
        state.projectSlots(x);
        for (int g = 0; g < design.groups; ++g) {
          // The histograms' shared nodes follow their weights, which are not extrapolated.
          if (design.histogram) state.mean(g) = kept[x.size() - 2 * design.groups + g];
          if (design.histogram || !(state.sd(g) > kMinSd)) {
            state.sd(g) = kept[x.size() - design.groups + g];
          }
        }
      } else {
        x = kept;
      }
    }
    older = std::move(old);
    old = passStart;
    ++history;
  }
  const bool finish = !design.histogram &&
                      std::all_of(x.begin(), x.end(), [](double v) { return std::isfinite(v); });
  if (finish) {
    result.finishSteps = quasiNewtonFinish(state, objective, monitor, result.passes);
    result.passes += result.finishSteps;
  }
  result.marginalLL = state.estep(true);
  result.groupLL = state.groupLL();
  result.logPrior = state.logPrior();
  const bool finite = std::isfinite(result.marginalLL) &&
                      std::all_of(x.begin(), x.end(), [](double v) { return std::isfinite(v); });
  if (finish && finite) {
    result.maxGradient = largestFreeGradient(state, objective);
    // The finish reaching a stationary point counts as convergence even where the EM ran
    // out of passes first.
    result.converged = result.converged || result.maxGradient <= kStationaryGradient;
  }
  result.converged = result.converged && finite;
  result.estimates = state.values();
  // Held slots report their start values exactly, not their round trip through the search
  // coordinates.
  for (int s = 0; s < design.slots; ++s) {
    if (!design.heldSlot[s]) continue;
    for (int j = 0; j < k; ++j) result.estimates.slots->data[s][j] = start.slots->data[s][j];
  }
  result.output = std::make_unique<Matrix<double>>(design.slots, k);
  result.nearBound.assign(static_cast<std::size_t>(design.slots) * k, 0);
  result.onBound.assign(static_cast<std::size_t>(design.slots) * k, 0);
  for (int s = 0; s < design.slots; ++s) {
    state.region().toOutput(state.slotRow(s), result.output->data[s]);
    for (int j = 0; j < k; ++j) {
      result.nearBound[static_cast<std::size_t>(s) * k + j] =
          !design.heldSlot[s] && state.region().nearBound(state.slotRow(s), j);
      result.onBound[static_cast<std::size_t>(s) * k + j] =
          !design.heldSlot[s] && state.region().onBound(state.slotRow(s), j);
    }
  }
  for (int g = 0; g < design.groups; ++g) {
    const GroupState& group = state.group(g);
    std::vector<double> f(static_cast<std::size_t>(settings.rule.points()));
    for (int q = 0; q < settings.rule.points(); ++q) f[q] = group.f->data[q][0];
    result.f.push_back(std::move(f));
    result.weights.push_back(group.weights);
    double m = 0, s = 0;
    state.moments(g, m, s);
    result.mean.push_back(m);
    result.sd.push_back(s);
  }
  return result;
}

double groupDerivatives(model& m, const std::vector<dataset*>& data, const GroupDesign& design,
                        const GroupSettings& settings, const GroupValues& values,
                        std::vector<double>& gradient) {
  if (design.histogram) throw std::invalid_argument("derivatives need normal latent densities");
  GroupModel state(m, data, design, settings, values);
  SlotObjective objective(state.region(), settings.prior, state.paramSize());
  const double value = state.estep(true) + state.logPrior();
  state.freeGradient(objective, gradient);
  return value;
}

double groupLogPosterior(model& m, const std::vector<dataset*>& data, const GroupDesign& design,
                         const GroupSettings& settings, const GroupValues& values) {
  GroupModel state(m, data, design, settings, values);
  return state.estep(true) + state.logPrior();
}

}  // namespace korvel
