/*
 * Computes the one-parameter curve P = L(theta - b) and its gradient. The difficulty b is both the
 * internal and the output parameter, so both transforms are empty and start values need no
 * conversion.
 */
#include "models/onepl.h"

#include <cmath>
#include <vector>

#include "models/logistic.h"
#include "models/startvalues.h"

namespace korvel {

double onepl::probability(double theta, double* params) {
  return clampedLogistic(theta - params[0]);
}

// With t = theta - b, dt/db is -1, which cancels the minus of the negative log-likelihood, so the
// residual r - f P is added.
double* onepl::gradient(double* params, ll_parameter p) {
  const double* theta = p.latent->nodes();
  const double b = params[0];
  double* g = p.gradientBuffer;
  g[0] = 0;
  for (int k = 0; k < p.latent->size(); ++k) {
    g[0] += p.r->data[k][p.index] - p.itemF[k] * clampedLogistic(theta[k] - b);
  }
  return g;
}

void onepl::boundary(double* params) {
  if (std::fabs(params[0]) > kOneplMaxDifficulty) params[0] = 0;
}

std::unique_ptr<Matrix<double>> onepl::getZ(int n) {
  return std::make_unique<Matrix<double>>(n, getParamSize());
}

int onepl::getParamSize() { return 1; }

void onepl::transform(Matrix<double>*) {}

void onepl::untransform(Matrix<double>*) {}

void onepl::setInitialValues(Matrix<double>* z, dataset* d) {
  const std::vector<ItemStatistic> stats = d->getItemStatistics();
  for (size_t i = 0; i < stats.size(); ++i) z->data[i][0] = startDifficulty(stats[i]);
}

}  // namespace korvel
