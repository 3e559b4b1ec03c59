// MarginalObjective: the function calibrate() minimises over all item parameters at once,
// the negative marginal log-likelihood over a quadrature rule of the trait minus the items' log
// prior densities, with its gradient by Fisher's identity: at E-step counts taken at the same
// parameters, the gradient of the item objectives is the gradient of the marginal
// log-likelihood. Parameters travel as one flat array, item after item, in the items'
// search coordinates (ItemRegion).
// For the 1PL on complete responses the E-steps and the log-likelihood run over score
// groups (ScoreGroups), whose cost does not grow with the number of examinees; otherwise
// over the distinct patterns.
// The object owns the probability table, the counts and the E-step's work areas.
#pragma once

#include <memory>
#include <vector>

#include "calibration/itemobjective.h"
#include "data/dataset.h"
#include "data/matrix.h"
#include "em/estep.h"
#include "em/scoregroups.h"
#include "models/model.h"
#include "priors/itemprior.h"
#include "threads/threadpool.h"

namespace korvel {

struct CalibrationResult;

class MarginalObjective {
 public:
  // pool: borrowed, may be null; the E-steps share the patterns out among its threads.
  // The objective keeps its own copy of the trait distribution `latent`.
  MarginalObjective(model& m, const ItemRegion& region, dataset& d, const ItemPrior& prior,
                    const LatentDistribution& latent, ThreadPool* pool = nullptr);
  MarginalObjective(const MarginalObjective&) = delete;
  MarginalObjective& operator=(const MarginalObjective&) = delete;

  // -(marginal log-likelihood + log prior) at x.
  double value(const double* x);
  // The marginal log-likelihood of the latest value() call.
  double marginalLogLikelihood() const { return marginalLL_; }
  // E-step at x: the counts that itemObjective() and gradient() read.
  void estep(const double* x);
  // Gradient of value() at x; estep(x) must have run.
  void gradient(const double* x, double* grad);
  // The same gradient with respect to the internal parameters.
  void internalGradient(const double* x, double* grad);
  double logPrior(const double* x);
  // Sum over items of the likelihood part of the item objectives at the current counts.
  double expectedLikelihoodTotal(const double* x);
  // The M-step objective of one item at the current counts.
  ItemObjective& itemObjective() { return *item_; }
  // A further M-step objective over the same counts, for another thread.
  std::unique_ptr<ItemObjective> newItemObjective() const;
  // Hands the counts and the probability table of the latest estep() to the result; the
  // object is unusable afterwards.
  void moveCounts(CalibrationResult& result);

 private:
  void fillProbabilities(const double* x);
  // Item i's internal parameters from the search coordinates in x.
  const double* internalRow(const double* x, int i);
  // The items' difficulties at x when the score groups can take the E-step there (they
  // exist and every logit is within the logistic's clamp); false otherwise.
  bool scoreGroupsApply(const double* x);

  ProbabilityFunction probability_;
  model& model_;
  const ItemRegion& region_;
  ItemPrior prior_;
  LatentDistribution latent_;
  int k_;
  int items_;
  std::unique_ptr<Matrix<double>> f_, r_, itemF_, probabilities_;
  std::unique_ptr<double[]> nodeBuffer_;
  std::unique_ptr<int[]> itemBuffer_;
  std::unique_ptr<EstepWorkspace> workspace_;
  estep_parameter args_;
  std::unique_ptr<ItemObjective> item_;
  std::unique_ptr<ScoreGroups> scoreGroups_;  // the 1PL on complete responses only
  std::vector<double> difficulties_;          // per item, for the score groups
  double marginalLL_ = 0;
  double row_[3] = {0, 0, 0};
};

}  // namespace korvel
