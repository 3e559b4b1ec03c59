// The R boundary of multiple-group calibration: splits the response matrix into one pattern
// store per group, decodes the design R built (which item uses which parameter slot in
// each group, which slots and latent parameters are held) and returns the results as
// named lists. Everything it creates is released on every path, the exception path
// included.
#pragma once

#include <Rcpp.h>

// `group` holds each row's group, 0 to G - 1. `design` is a list: "slot" (integer, G x items
// row by row, 0-based slot of item j in group g), "held" (logical per slot), "start" (slots x
// k, output form), "mean_free", "sd_free" (logical per group), "mean", "sd" (start values
// per group), and optionally "histogram" (TRUE: each group's trait is a histogram on the
// rule's nodes). `nodes` and `node_weights` are the standard rule the groups' distributions
// are mapped from. Missing values, weights, priors and threads as in calibrate(). The list:
// "z" (slots x k output form, row by row), "mean", "sd", "loglik", "loglik_group",
// "log_prior", "passes", "converged", "max_change", "near_bound", "f" (rule points x G,
// column by column) and "histogram" (the weights of each group's distribution, the same
// layout); "mean" and "sd" are the moments of each group's trait, "node_mean" and
// "node_sd" the map of the rule's nodes x to each group's nodes node_mean + node_sd x;
// "on_bound" (as "near_bound") flags the estimates held on a bound itself, "max_gradient"
// is the largest free |gradient| after the quasi-Newton finish (0 for histograms). The
// design's optional "bounds" is the box as calibrate() takes it (4 numbers, NA a default).
// With the design's optional "refine" TRUE (normal traits only) the base rule starts as the
// standard one and is refined until the log-likelihood is accurate (calibrateGroupsRefined);
// otherwise it is `nodes`, `node_weights`. The list ends with that rule's "theta" and
// "weights", and its "rule_type", "quadrature_error", "refinements" and "accurate" (NA, NA, 0
// and TRUE for a rule given).
Rcpp::List calibrategroups(Rcpp::NumericMatrix dat, Rcpp::IntegerVector group, int model_type,
                           double epsilon, bool missing, int threads, Rcpp::NumericVector weights,
                           Rcpp::NumericVector prior, Rcpp::NumericVector nodes,
                           Rcpp::NumericVector node_weights, Rcpp::List design, bool verbose);

// The marginal log-likelihood (plus log prior) at the design's start values and its gradient
// over the free parameters (slots in internal form (b), (a, d) or (a, d, g), then each
// group's free mean and SD). The list: "value", "gradient".
Rcpp::List groupderivatives(Rcpp::NumericMatrix dat, Rcpp::IntegerVector group, int model_type,
                            bool missing, int threads, Rcpp::NumericVector weights,
                            Rcpp::NumericVector prior, Rcpp::NumericVector nodes,
                            Rcpp::NumericVector node_weights, Rcpp::List design);

// The observed information (minus the Hessian of the marginal log-likelihood plus log
// prior) at the design's start values, over the same free parameters, as a p x p matrix.
// With "histogram" TRUE the design also holds "weights" (rule points x G, each group's
// histogram, column by column), "mean" and "sd" are the node map, and the matrix is that of
// the free slots alone, the histograms held.
Rcpp::NumericMatrix groupinformation(Rcpp::NumericMatrix dat, Rcpp::IntegerVector group,
                                     int model_type, bool missing, int threads,
                                     Rcpp::NumericVector weights, Rcpp::NumericVector prior,
                                     Rcpp::NumericVector nodes, Rcpp::NumericVector node_weights,
                                     Rcpp::List design);
