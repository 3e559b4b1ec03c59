// calibrate(): the R boundary of the estimation behind the R function of the same name.
// Turns the response matrix into patterns, decodes the item priors, runs the calibration
// and returns its result as a named list. Everything it creates is released on every
// path, the exception path included.
#pragma once

#include <Rcpp.h>

#include <optional>

#include "calibration/itemregion.h"
#include "priors/itemprior.h"
#include "rboundary/rresponses.h"

// The item priors from the nine numbers of R's prior_vector(): (family, first, second) for
// a, b and c. Throws std::invalid_argument for another length, an unknown family or
// parameters a density cannot have.
korvel::ItemPrior itemPriorFromR(const Rcpp::NumericVector& prior);

// The box from R's four numbers (a lower, a upper, c lower, c upper; NA for the model's
// default), or none (the model's default box) for numeric(0). Throws std::invalid_argument
// for another length or a box without room.
std::optional<korvel::ItemBounds> itemBoundsFromR(const Rcpp::NumericVector& box, int paramSize);

// `prior` holds three (family, first, second) triples, for a, b and c in this order, with
// family 0 none, 1 normal(mean, sd), 2 lognormal(meanlog, sdlog), 3 beta(shape1, shape2)
// (itemPriorFromR). The list: "z" (output form, as uirtestimate's), "passes", "LL", "r", "f",
// "theta", "weights", "prob_mat" (counts and probabilities at the estimates), "converged", "loglik"
// (marginal log-likelihood), "log_prior", "max_change" (of the last pass), "max_gradient",
// "gradient" (items x k, internal form, row by row), "near_bound" (logical, items x k, row by row)
// and "f_item" (expected examinees per node among those who answered each item, node by node like
// "r"). With `missing`, NA and NaN are responses not given and rows without any answered response
// are left out; otherwise NA counts as 0. The E-steps run on `threads` threads (results do
// not depend on the number). `weights` is empty or holds one case weight per row of `dat`
// (finite, non-negative): each pattern then weighs the sum of its rows' weights.
// `quadrature` 0 starts on the standard rule and refines it until the log-likelihood at the
// estimates is accurate (calibrateRefined); n > 0 calibrates on the n-point Gauss-Hermite
// rule. `start` (no rows: none) holds output-form start values, from which the estimation
// continues without the 3PL's start search and without refinement. The list adds
// "rule_type", "quadrature_error", "refinements" and "accurate"; "theta" and "weights" are
// the rule's nodes and weights, and the node tables have one row per node. `bounds` is
// numeric(0) for the model's default box, or (a lower, a upper, c lower, c upper) with NA for
// a default; the c bounds lie in (0, 1). The list ends with "on_bound" (logical, as
// "near_bound"): the estimate is on its bound itself.
Rcpp::List calibrate(const RResponses& dat, int model_type, double epsilon, bool verbose,
                     bool missing, int threads, Rcpp::NumericVector weights,
                     Rcpp::NumericVector prior, int quadrature, Rcpp::NumericMatrix start,
                     Rcpp::NumericVector bounds);

// The same from the start values `start` (items x k, output form: (b), (a, b) or (a, b, c))
// without trying other starts, and without progress output; a start with no rows means the
// model's own start values.
Rcpp::List calibratefrom(Rcpp::NumericMatrix dat, int model_type, double epsilon, bool missing,
                         Rcpp::NumericVector prior, Rcpp::NumericMatrix start);
