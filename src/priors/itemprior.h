// Item priors for Bayesian modal estimation: one optional density for each of the slope a,
// the difficulty b and the guessing probability c, shared by all items. The densities are
// taken at the output-form values (a, b = -d / a, c = exp(g) / (1 + exp(g))), with no
// change-of-variables term, so the modal estimates do not depend on the internal
// parametrisation and a very tight prior puts the estimate at the prior's own mode. Their
// derivatives are given with respect to the internal parameters the estimator works in:
// (b) for the 1PL, (a, d) for the 2PL, (a, d, g) for the 3PL.
#pragma once

namespace korvel {

enum class PriorFamily { none = 0, normal = 1, lognormal = 2, beta = 3 };

// normal(mean, sd), lognormal(meanlog, sdlog) or beta(shape1, shape2); `none` is flat.
struct ParameterPrior {
  PriorFamily family = PriorFamily::none;
  double first = 0;   // mean, meanlog or shape1
  double second = 1;  // sd, sdlog or shape2

  bool given() const { return family != PriorFamily::none; }
  // log density at x with its first and second derivatives in x (log density -inf and
  // derivatives 0 outside the support).
  double logDensity(double x, double& first, double& second) const;
};

struct ItemPrior {
  ParameterPrior slope;       // on a (2PL, 3PL)
  ParameterPrior difficulty;  // on b
  ParameterPrior guessing;    // on c (3PL)

  bool any() const { return slope.given() || difficulty.given() || guessing.given(); }
};

// The log prior density of one item and its derivatives with respect to the internal
// parameters: `internal` holds paramSize values (1: b; 2: a, d; 3: a, d, g). gradient gets
// paramSize entries; hessian, if not null, paramSize * paramSize entries, row-major and
// symmetric. The value is -inf where a density is 0 (a slope at or below 0 under a
// lognormal prior, c at 0 or 1 under a beta prior); derivatives there are 0.
double itemLogPrior(const ItemPrior& prior, int paramSize, const double* internal, double* gradient,
                    double* hessian = nullptr);

}  // namespace korvel
