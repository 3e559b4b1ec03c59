// The R-facing functions of the further scoring methods: ML and WLE estimates, the
// summed-score table and plausible values. Each reads its R arguments, runs the core
// computation with C++ objects it owns, and returns new R objects; nothing is kept.
// Item parameters come as an n x 3 matrix of output-form columns (a, b, c).
#pragma once

#include <Rcpp.h>

// ML (method 0) or WLE (method 1) of every distinct pattern of dat on [bounds[0], bounds[1]].
// Result: "trait" and "se" per pattern, and "row", each row's 1-based pattern position.
// The patterns are scored on up to `threads` threads (capped at the cores; 1 or less, NA
// included, means the calling thread alone); the results do not depend on the number.
Rcpp::List likelihoodtraits(Rcpp::NumericMatrix items, Rcpp::NumericMatrix dat, int method,
                            Rcpp::NumericVector bounds, int threads);

// For summed scores 0 .. n: "theta" (EAP given the score), "se" (posterior SD) and
// "probability" (the score's marginal probability).
Rcpp::List scoretable(Rcpp::NumericMatrix items);

// Plausible values, nrow(dat) x ncol(uniforms), from uniform numbers of the same shape, on
// up to `threads` threads (as likelihoodtraits); each value depends only on its row's
// pattern and its uniform number.
Rcpp::NumericMatrix plausiblevalues(Rcpp::NumericMatrix items, Rcpp::NumericMatrix dat,
                                    Rcpp::NumericMatrix uniforms, int threads);
