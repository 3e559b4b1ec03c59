// The R-facing latent trait functions: each builds the dataset, the model and the estimator
// for one call, scores every distinct response pattern and returns a named R list. They own
// every C++ object they create and release it before returning; the R arguments are only read.
#pragma once

#include <Rcpp.h>

#include <vector>

#include "data/responsematrix.h"
#include "quadrature/latentdistribution.h"

// method 0: EAP, any other value: MAP. With matrix_flag, EAP reads prob_matrix (40 x n, node
// by node) and MAP still reads itemParams. EAP from parameters reads (b), (a, b), (a, b, c);
// MAP reads the internal (b), (a, d), (a, d, g). Result: "patterns", "trait", "path".
Rcpp::List abilityinterface(Rcpp::NumericMatrix itemParams, Rcpp::NumericMatrix dat, int model_type,
                            int method, bool matrix_flag, Rcpp::NumericVector prob_matrix);

Rcpp::List eapinterface(Rcpp::NumericMatrix itemParams, Rcpp::NumericMatrix dat, int model_type,
                        bool matrix_flag, Rcpp::NumericVector prob_matrix);

Rcpp::List mapinterface(Rcpp::NumericMatrix itemParams, Rcpp::NumericMatrix dat, int model_type,
                        bool matrix_flag, Rcpp::NumericVector prob_matrix);

// EAP from output-form parameters with each pattern's posterior standard deviation, over
// the standard 40-point rule. Result: "patterns", "trait", "sd".
Rcpp::List eapposterior(Rcpp::NumericMatrix itemParams, Rcpp::NumericMatrix dat, int model_type);

// EAP (method 0) with posterior standard deviations, from output-form parameters, or MAP
// (any other method), from internal-form parameters, of every distinct pattern. With
// `missing`, NA and NaN in dat are responses not given: they drop out of the likelihood,
// and a pattern without any answered item gets the prior's EAP 0, SD 1 and MAP 0; in
// "patterns" they are NA. Result: "patterns", "trait" and "sd" (EAP) or "path" (MAP).
// The patterns are scored on up to `threads` threads (capped at the cores; the results do
// not depend on the number). A fourth element "row" gives every row of dat the 1-based
// position of its pattern. EAP integrates over rules[0], then over each later rule for the
// patterns whose EAP or SD the previous one still moved by more than `tolerance`; a fifth
// element "unsettled" counts the patterns still moving that much at the last rule.
Rcpp::List scorepatterns(Rcpp::NumericMatrix itemParams, Rcpp::NumericMatrix dat, int model_type,
                         int method, bool missing, int threads,
                         const std::vector<korvel::LatentDistribution>& rules, double tolerance);

// scorepatterns without the patterns themselves, from responses read in place (doubles,
// integers or logicals): "trait" per pattern, "sd" (EAP) or "se" (MAP: the standard errors
// posteriorModeErrors gives at the modes, from `items`, the n x 3 matrix of a, b, c), "row"
// (every row's 1-based pattern position), "unsettled" (EAP as scorepatterns; 0 for MAP) and
// "empty_rows", the rows without any answered item (0 unless `missing`). With `withLz`, a
// sixth element "lz": the standardised log-likelihood of every pattern at its trait value
// (see standardizedLogLikelihood). With `rowsInPlace`, EAP over a single rule without lz
// may score every row as a pattern of its own where the rows are all but surely distinct
// (many items): "trait" and "sd" then have one entry per row, "row" is NULL, and every
// row's trait and SD are the same bits as from the distinct patterns.
Rcpp::List patternposterior(Rcpp::NumericMatrix itemParams, Rcpp::NumericMatrix items,
                            const korvel::ResponseMatrix& dat, int model_type, int method,
                            bool missing, int threads,
                            const std::vector<korvel::LatentDistribution>& rules, double tolerance,
                            bool withLz, bool rowsInPlace);
