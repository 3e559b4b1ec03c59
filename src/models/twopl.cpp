/*
 * Computes P = L(a theta + d) and its gradient on internal (a, d) rows. Start values are written
 * in that form already, so transform() is empty and only untransform() changes a column.
 */
#include "models/twopl.h"

#include <cmath>
#include <vector>

#include "models/logistic.h"
#include "models/startvalues.h"

namespace korvel {

double twopl::probability(double theta, double* params) {
  return clampedLogistic(params[0] * theta + params[1]);
}

double* twopl::gradient(double* params, ll_parameter p) {
  const double* theta = p.latent->nodes();
  const double a = params[0], d = params[1];
  double* g = p.gradientBuffer;
  g[0] = 0;
  g[1] = 0;
  for (int k = 0; k < p.latent->size(); ++k) {
    const double e = p.r->data[k][p.index] - p.itemF[k] * clampedLogistic(a * theta[k] + d);
    g[0] -= theta[k] * e;
    g[1] -= e;
  }
  return g;
}

// Leaves both parameters as they are, however large; the slope has no limit here.
void twopl::boundary(double*) {}

std::unique_ptr<Matrix<double>> twopl::getZ(int n) {
  return std::make_unique<Matrix<double>>(n, getParamSize());
}

int twopl::getParamSize() { return 2; }

void twopl::transform(Matrix<double>*) {}

void twopl::untransform(Matrix<double>* z) {
  // a = 2, d = -1 gives b = 0.5; a second call would take b for an intercept and give -0.25.
  for (int i = 0; i < z->rows; ++i) z->data[i][1] = -z->data[i][1] / z->data[i][0];
}

void twopl::setInitialValues(Matrix<double>* z, dataset* d) {
  const std::vector<ItemStatistic> stats = d->getItemStatistics();
  for (size_t i = 0; i < stats.size(); ++i) {
    z->data[i][0] = startSlope(stats[i]);
    z->data[i][1] = startIntercept(stats[i]);
  }
}

}  // namespace korvel
