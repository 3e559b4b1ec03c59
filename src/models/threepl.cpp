/*
 * Computes the three-parameter curve, its gradient and its boundary resets on internal (a, d, g),
 * and converts between that form and the output form. Start values are written with c as a
 * probability, so transform() must take its logit before a kernel reads the row. The two
 * conversions are not mirror images: transform() changes only c, while untransform() also turns d
 * into b.
 */
#include "models/threepl.h"

#include <cmath>
#include <vector>

#include "models/logistic.h"
#include "models/startvalues.h"

namespace korvel {

namespace {

constexpr double kMaxSlope = kThreeplMaxSlope;
constexpr double kResetSlope = 0.851;                     // replaces a slope beyond kMaxSlope
constexpr double kNegativeSlope = 0.5;                    // replaces a negative slope
constexpr double kMaxDifficulty = kThreeplMaxDifficulty;  // d is reset to 0 beyond it
constexpr double kMaxGuessLogit = kThreeplMaxGuessLogit;
constexpr double kResetGuessLogit = -1.3;
constexpr double kStartGuessing = 0.2;  // a probability; transform() takes its logit

double guessing(double g) { return std::exp(g) / (1 + std::exp(g)); }

}  // namespace

double threepl::probability(double theta, double* params) {
  const double c = guessing(params[2]);
  return c + (1 - c) * clampedLogistic(params[0] * theta + params[1]);
}

double* threepl::gradient(double* params, ll_parameter p) {
  const double* theta = p.latent->nodes();
  const double a = params[0], d = params[1], eg = std::exp(params[2]);
  const double c = eg / (1 + eg);
  const double u = 1 / (1 + eg);  // 1 - c, also dc/dg = u * u * exp(g)
  double* grad = p.gradientBuffer;
  grad[0] = 0;
  grad[1] = 0;
  grad[2] = 0;
  for (int k = 0; k < p.latent->size(); ++k) {
    const double t = a * theta[k] + d;
    const double P = c + (1 - c) * clampedLogistic(t);
    // The derivative factor uses the logistic without the clamp.
    const double Q = 1 / (1 + std::exp(-t));
    // The residual is scaled by Q (1 - Q) / (P (1 - P)), the part of the chain rule that the slope
    // and intercept terms share. The guessing logit acts on P through 1 - Q alone, hence the
    // division by Q in the third term.
    const double w = (p.r->data[k][p.index] - p.itemF[k] * P) * (1 - Q) * Q / ((1 - P) * P);
    grad[0] -= theta[k] * w * u;
    grad[1] -= w * u;
    grad[2] -= u * u * eg * w / Q;
  }
  return grad;
}

void threepl::boundary(double* params) {
  double& a = params[0];
  double& d = params[1];
  double& g = params[2];
  // Resets go inside the region, not onto its edge. With a = 6 and d = 4.5 the slope becomes
  // 0.851, then |-d / a| is about 5.29 and d becomes 0 too, although 4.5 / 6 was within the limit.
  if (std::fabs(a) > kMaxSlope) {
    a = kResetSlope;
  } else if (a < 0) {
    a = kNegativeSlope;
  }
  // Uses the slope after its reset above.
  if (std::fabs(-d / a) > kMaxDifficulty) d = 0;
  if (std::fabs(g) > kMaxGuessLogit) g = kResetGuessLogit;
}

std::unique_ptr<Matrix<double>> threepl::getZ(int n) {
  return std::make_unique<Matrix<double>>(n, getParamSize());
}

int threepl::getParamSize() { return 3; }

void threepl::transform(Matrix<double>* z) {
  for (int i = 0; i < z->rows; ++i) {
    const double c = z->data[i][2];
    z->data[i][2] = std::log(c / (1 - c));
  }
}

void threepl::untransform(Matrix<double>* z) {
  for (int i = 0; i < z->rows; ++i) {
    double* row = z->data[i];
    row[1] = -row[1] / row[0];
    row[2] = guessing(row[2]);
  }
}

void threepl::setInitialValues(Matrix<double>* z, dataset* d) {
  const std::vector<ItemStatistic> stats = d->getItemStatistics();
  for (size_t i = 0; i < stats.size(); ++i) {
    z->data[i][0] = startSlope(stats[i]);
    z->data[i][1] = startIntercept(stats[i]);
    z->data[i][2] = kStartGuessing;
  }
}

}  // namespace korvel
