/*
 * Computes the negative marginal log-posterior over all items, and the counts its gradient needs.
 * value() and estep() each rebuild the probability table at x, then use the score groups where
 * these apply and the distinct patterns otherwise. gradient() and expectedLikelihoodTotal() work
 * from the counts left by estep(), so that call comes first, at the same x for a true gradient.
 * The methods share scratch members, so one object serves one thread at a time.
 */
#include "calibration/marginalobjective.h"

#include <limits>
#include <utility>

#include "calibration/calibration.h"

namespace korvel {

// args_ and item_ keep raw pointers to the matrices and buffers, so those members must stay
// declared ahead of them in the class: members are initialised in declaration order, whatever the
// order written here.
MarginalObjective::MarginalObjective(model& m, const ItemRegion& region, dataset& d,
                                     const ItemPrior& prior, const LatentDistribution& latent,
                                     ThreadPool* pool)
    : probability_(m.getP_Function()),
      model_(m),
      region_(region),
      prior_(prior),
      latent_(latent),
      k_(m.getParamSize()),
      items_(d.itemCount),
      f_(std::make_unique<Matrix<double>>(latent_.size(), 1)),
      r_(std::make_unique<Matrix<double>>(latent_.size(), d.itemCount)),
      itemF_(std::make_unique<Matrix<double>>(d.itemCount, latent_.size())),
      probabilities_(std::make_unique<Matrix<double>>(latent_.size(), d.itemCount)),
      nodeBuffer_(std::make_unique<double[]>(static_cast<size_t>(latent_.size()))),
      itemBuffer_(std::make_unique<int[]>(static_cast<size_t>(d.itemCount > 0 ? d.itemCount : 0))),
      workspace_(std::make_unique<EstepWorkspace>(d.itemCount, latent_, pool)),
      args_{f_.get(),          r_.get(),          probabilities_.get(), &d,
            nodeBuffer_.get(), itemBuffer_.get(), workspace_.get(),     itemF_.get()},
      item_(std::make_unique<ItemObjective>(m, region, r_.get(), itemF_.get(), prior, latent_)) {
  f_->reset();
  r_->reset();
  itemF_->reset();
  // Only the 1PL has one parameter per item, and its logits are theta - b. Over fewer
  // groups than patterns a pass costs less; otherwise the patterns cost no more.
  if (k_ == 1) scoreGroups_ = scoreGroupsFor(d, pool);
  if (scoreGroups_) difficulties_.resize(static_cast<size_t>(items_));
}

// Fills difficulties_ as a side effect. value() and estep() pass that array on, so they must call
// this first.
bool MarginalObjective::scoreGroupsApply(const double* x) {
  if (!scoreGroups_) return false;
  for (int i = 0; i < items_; ++i) difficulties_[i] = internalRow(x, i)[0];
  return scoreGroups_->applies(difficulties_.data(), 1.0, latent_);
}

// The returned pointer is to row_, which the next call overwrites, so one item's row must be used
// before another is requested.
const double* MarginalObjective::internalRow(const double* x, int i) {
  region_.toInternal(x + static_cast<size_t>(i) * k_, row_);
  return row_;
}

void MarginalObjective::fillProbabilities(const double* x) {
  const double* nodes = latent_.nodes();
  for (int i = 0; i < items_; ++i) {
    double* params = const_cast<double*>(internalRow(x, i));
    for (int q = 0; q < latent_.size(); ++q)
      probabilities_->data[q][i] = probability_(nodes[q], params);
  }
}

// The new objective has its own kernel buffers but borrows r_ and itemF_, so it must not outlive
// those matrices.
std::unique_ptr<ItemObjective> MarginalObjective::newItemObjective() const {
  return std::make_unique<ItemObjective>(model_, region_, r_.get(), itemF_.get(), prior_, latent_);
}

double MarginalObjective::logPrior(const double* x) {
  if (!prior_.any()) return 0;
  double gradient[3], total = 0;
  for (int i = 0; i < items_; ++i) total += itemLogPrior(prior_, k_, internalRow(x, i), gradient);
  return total;
}

double MarginalObjective::value(const double* x) {
  fillProbabilities(x);
  // Stored without the prior and before the check below, so marginalLogLikelihood() can return a
  // non-finite number after a rejected point.
  marginalLL_ = scoreGroupsApply(x)
                    ? scoreGroups_->logLikelihood(difficulties_.data(), 1.0, latent_)
                    : korvel::marginalLogLikelihood(args_);
  const double total = marginalLL_ + logPrior(x);
  // NaN (from parameters that are not numbers) compares as unusable, like -inf.
  if (!(total > -std::numeric_limits<double>::infinity())) {
    return std::numeric_limits<double>::infinity();
  }
  return -total;
}

void MarginalObjective::estep(const double* x) {
  fillProbabilities(x);
  if (scoreGroupsApply(x)) {
    scoreGroups_->estep(difficulties_.data(), 1.0, latent_, args_);
  } else {
    Estep(args_);
  }
}

// Items share no parameters, so their gradients laid end to end form the whole one: with k_ = 3,
// item 2 writes from index 6. The shared item objective is left set to the last item.
void MarginalObjective::gradient(const double* x, double* grad) {
  for (int i = 0; i < items_; ++i) {
    const size_t row = static_cast<size_t>(i) * k_;
    item_->setItem(i);
    (*item_)(x + row, grad + row);
  }
}

void MarginalObjective::internalGradient(const double* x, double* grad) {
  for (int i = 0; i < items_; ++i) {
    item_->setItem(i);
    item_->internal(internalRow(x, i), grad + static_cast<size_t>(i) * k_);
  }
}

double MarginalObjective::expectedLikelihoodTotal(const double* x) {
  double total = 0;
  for (int i = 0; i < items_; ++i) {
    item_->setItem(i);
    total += item_->negativeExpectedLogLikelihood(internalRow(x, i));
  }
  return total;
}

// item_ and args_ still point at these matrices, which the result now owns.
void MarginalObjective::moveCounts(CalibrationResult& result) {
  result.f = std::move(f_);
  result.r = std::move(r_);
  result.itemF = std::move(itemF_);
  result.probabilities = std::move(probabilities_);
}

}  // namespace korvel
