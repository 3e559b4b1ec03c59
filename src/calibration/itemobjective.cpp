/*
 * Evaluates one item's negative log-posterior and its gradient from the model's kernels. A call in
 * search coordinates converts them to internal ones, evaluates there and maps the gradient back.
 * The answer depends on the item last chosen with setItem() and on the counts as they stand at the
 * call.
 */
#include "calibration/itemobjective.h"

#include <limits>

#include "em/mstep.h"

namespace korvel {

namespace {

// The region is kept by the search itself, so the kernels see parameters as they are.
void keepParameters(double*) {}

}  // namespace

ItemObjective::ItemObjective(model& m, const ItemRegion& region, Matrix<double>* r,
                             const Matrix<double>* itemF, const ItemPrior& prior,
                             const LatentDistribution& latent)
    : size_(m.getParamSize()),
      region_(region),
      itemF_(itemF),
      gradient_(m.getGrad_Function()),
      prior_(prior),
      args_{r, nullptr, modelGradient_, &value_, m.getP_Function(), &keepParameters, 0, &latent} {}

double ItemObjective::negativeExpectedLogLikelihood(const double* x) {
  double params[3];
  for (int j = 0; j < size_; ++j) params[j] = x[j];
  return *loglikelihood(params, args_);
}

double ItemObjective::operator()(const double* x, double* grad) {
  double params[3], internalGradient[3];
  region_.toInternal(x, params);
  const double value = internal(params, internalGradient);
  region_.gradientToSearch(x, internalGradient, grad);
  return value;
}

double ItemObjective::internal(const double* x, double* grad) {
  double params[3];
  for (int j = 0; j < size_; ++j) params[j] = x[j];
  double value = *loglikelihood(params, args_);
  const double* g = gradient_(params, args_);
  for (int j = 0; j < size_; ++j) grad[j] = g[j];
  if (prior_.any()) {
    const double logPrior = itemLogPrior(prior_, size_, params, priorGradient_);
    // The negated comparison catches NaN together with minus infinity. The point then gets the
    // worst value a minimiser can see, +infinity, while grad holds the likelihood part only.
    if (!(logPrior > -std::numeric_limits<double>::infinity())) {
      return std::numeric_limits<double>::infinity();
    }
    value -= logPrior;
    for (int j = 0; j < size_; ++j) grad[j] -= priorGradient_[j];
  }
  return value;
}

}  // namespace korvel
