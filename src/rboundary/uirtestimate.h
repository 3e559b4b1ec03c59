// Item calibration from R: turns a response matrix into patterns, runs the EM estimation
// of the chosen model over the 40-point quadrature, and returns the estimates with the
// quantities of the last pass as a named list. Everything it creates is released on
// every path, the exception path included.
#pragma once

#include <Rcpp.h>

// The eight-element list "z", "iterations", "LL", "r", "f", "theta", "weights",
// "prob_mat". model_type 1 is the 1PL, 2 the 2PL, every other value the 3PL.
Rcpp::List uirtestimate(Rcpp::NumericMatrix dat, int model_type, double epsilon);

// The same list followed by "converged" (the last pass met the convergence test), "loglik"
// (the marginal log-likelihood at the final estimates) and "f_item" (expected examinees per
// node among those who answered each item, node by node like "r"), printing each pass's
// largest change when `verbose` is set. With `missing`, NA and NaN are responses not given
// and rows without any answered response are left out; otherwise NA counts as 0. The
// estimation runs on `threads` threads (results do not depend on the number). `weights` is
// empty or holds one case weight per row of `dat` (finite, non-negative): each pattern then
// weighs the sum of its rows' weights.
Rcpp::List calibrate(Rcpp::NumericMatrix dat, int model_type, double epsilon, bool verbose,
                     bool missing, int threads, Rcpp::NumericVector weights);
