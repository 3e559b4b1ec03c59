/*
 * Evaluates the log prior of one item and carries its derivatives over to the internal parameters.
 * logDensity() gives a density and two derivatives at an output-form value; itemLogPrior() calls
 * it parameter by parameter, applies the chain rule and adds the results into the caller's
 * gradient and Hessian, which it zeroes first. The scratch values d1 and d2 are overwritten by the
 * next density, so a term must be added before that call.
 */
#include "priors/itemprior.h"

#include <cmath>
#include <limits>

namespace korvel {

namespace {

constexpr double kLogSqrtTwoPi = 0.91893853320467274178;  // log(sqrt(2 pi))
constexpr double kNegativeInfinity = -std::numeric_limits<double>::infinity();

double outsideSupport(double& first, double& second) {
  first = 0;
  second = 0;
  return kNegativeInfinity;
}

}  // namespace

// The outputs are named d1 and d2 here so that first and second mean the prior's own numbers.
double ParameterPrior::logDensity(double x, double& d1, double& d2) const {
  switch (family) {
    case PriorFamily::none:
      d1 = 0;
      d2 = 0;
      return 0;
    case PriorFamily::normal: {
      const double z = (x - first) / second;
      d1 = -z / second;
      d2 = -1 / (second * second);
      return -0.5 * z * z - std::log(second) - kLogSqrtTwoPi;
    }
    case PriorFamily::lognormal: {
      if (!(x > 0)) return outsideSupport(d1, d2);
      const double v = second * second;
      const double u = std::log(x) - first;
      d1 = -(1 + u / v) / x;
      d2 = (1 + (u - 1) / v) / (x * x);
      return -0.5 * u * u / v - std::log(x) - std::log(second) - kLogSqrtTwoPi;
    }
    case PriorFamily::beta: {
      if (!(x > 0 && x < 1)) return outsideSupport(d1, d2);
      const double p = first - 1, q = second - 1;
      d1 = p / x - q / (1 - x);
      d2 = -p / (x * x) - q / ((1 - x) * (1 - x));
      return p * std::log(x) + q * std::log1p(-x) - std::lgamma(first) - std::lgamma(second) +
             std::lgamma(first + second);
    }
  }
  return 0;
}

double itemLogPrior(const ItemPrior& prior, int paramSize, const double* internal, double* gradient,
                    double* hessian) {
  const int k = paramSize;
  for (int i = 0; i < k; ++i) gradient[i] = 0;
  if (hessian != nullptr) {
    for (int i = 0; i < k * k; ++i) hessian[i] = 0;
  }
  // Adds v to a cell and to its mirror, so the code below names the pair (0, 1) once; a diagonal
  // cell is added once.
  auto hess = [&](int i, int j, double v) {
    if (hessian == nullptr) return;
    hessian[i * k + j] += v;
    if (i != j) hessian[j * k + i] += v;
  };
  double d1 = 0, d2 = 0, total = 0;

  if (k == 1) {  // 1PL: the internal parameter is b itself
    total = prior.difficulty.logDensity(internal[0], d1, d2);
    gradient[0] = d1;
    hess(0, 0, d2);
    return total;
  }

  const double a = internal[0], d = internal[1];
  total += prior.slope.logDensity(a, d1, d2);
  gradient[0] += d1;
  hess(0, 0, d2);

  if (prior.difficulty.given()) {
    // b = -d / a: db/da = d / a^2, db/dd = -1 / a; d2b/da2 = -2 d / a^3, d2b/dadd = 1 / a^2.
    const double b = -d / a;
    // For a = 2, d = -1 and a normal(0, 1) prior, b is 0.5, d1 is -0.5, ba is -0.25 and bd is
    // -0.5, so the gradient gains 0.125 in a and 0.25 in d.
    const double lp = prior.difficulty.logDensity(b, d1, d2);
    total += lp;
    const double ba = d / (a * a), bd = -1 / a;
    gradient[0] += d1 * ba;
    gradient[1] += d1 * bd;
    hess(0, 0, d2 * ba * ba + d1 * (-2 * d / (a * a * a)));
    hess(0, 1, d2 * ba * bd + d1 / (a * a));
    hess(1, 1, d2 * bd * bd);
  }

  if (k == 3 && prior.guessing.given()) {
    // c = exp(g) / (1 + exp(g)): dc/dg = c (1 - c), d2c/dg2 = c (1 - c) (1 - 2c). Written
    // through p / c and q / (1 - c), the beta's derivatives in g stay finite for any g.
    const double g = internal[2];
    const double c = 1 / (1 + std::exp(-g));
    const double lp = prior.guessing.logDensity(c, d1, d2);
    total += lp;
    // At g = 40, c rounds to exactly 1, a beta density is -inf there, and the derivatives in g are
    // left at 0.
    if (std::isfinite(lp)) {
      const double cg = c * (1 - c);
      gradient[2] += d1 * cg;
      hess(2, 2, d2 * cg * cg + d1 * cg * (1 - 2 * c));
    }
  }
  return total;
}

}  // namespace korvel
