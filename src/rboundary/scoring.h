// The R-facing functions of the further scoring methods: ML and WLE estimates, the
// summed-score table and plausible values. Each reads its R arguments, runs the core
// computation with C++ objects it owns, and returns new R objects; nothing is kept.
// Item parameters come as an n x 3 matrix of output-form columns (a, b, c).
#pragma once

#include <Rcpp.h>

#include <vector>

#include "quadrature/latentdistribution.h"
#include "rboundary/rresponses.h"

// dat: a numeric, integer or logical matrix, read in place (see RResponses).
// ML (method 0) or WLE (method 1) of every distinct pattern of dat on [bounds[0], bounds[1]].
// Result: "trait", "se" and "at_bound" (TRUE where the estimate is a bound the maximum lies
// beyond; NA where there is no estimate) per pattern, and "row", each row's 1-based pattern
// position.
// The patterns are scored on up to `threads` threads (capped at the cores; 1 or less, NA
// included, means the calling thread alone); the results do not depend on the number.
Rcpp::List likelihoodtraits(Rcpp::NumericMatrix items, const RResponses& dat, int method,
                            Rcpp::NumericVector bounds, int threads);

// The standard errors of MAP estimates under the standard normal prior (see
// posteriorModeErrors): "se", one per trait value of theta. patterns: one row of
// nrow(items) responses per trait value, row after row, NA for an item not answered. On up
// to `threads` threads, as likelihoodtraits.
Rcpp::List posteriormodeerrors(Rcpp::NumericMatrix items, Rcpp::NumericVector patterns,
                               Rcpp::NumericVector theta, int threads);

// For summed scores 0 .. n: "theta" (EAP given the score), "se" (posterior SD) and
// "probability" (the score's marginal probability), over rules[0], rules[1], ... until the
// EAPs and SDs move by at most `tolerance` from one rule to the next; "settled" tells
// whether they did before the rules ran out.
Rcpp::List scoretable(Rcpp::NumericMatrix items,
                      const std::vector<korvel::LatentDistribution>& rules, double tolerance);

// Plausible values, nrow(dat) x ncol(uniforms), from uniform numbers of the same shape, on
// up to `threads` threads (as likelihoodtraits); each value depends only on its row's
// pattern and its uniform number. `locating` finds where each posterior lies; `cubic`
// reads the density between grid points as a cubic (see drawPlausibleValues).
Rcpp::NumericMatrix plausiblevalues(Rcpp::NumericMatrix items, const RResponses& dat,
                                    Rcpp::NumericMatrix uniforms, int threads,
                                    const korvel::LatentDistribution& locating, bool cubic);
