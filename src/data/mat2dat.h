// mat2dat: the R-facing adapter that turns an R numeric response matrix into a dataset.
// The caller owns the returned dataset.
#pragma once

#include <Rcpp.h>

#include <memory>

#include "data/dataset.h"

std::unique_ptr<korvel::dataset> mat2dat(Rcpp::NumericMatrix data);

// For every row of `data`, the 1-based position of its pattern in the pattern order of
// mat2dat(data).
Rcpp::IntegerVector patternrows(Rcpp::NumericMatrix data);

// Per-column counts of a response matrix in one pass, for the R layer's input checks:
// "invalid" (values other than 0, 1 and NA/NaN), "missing" (NA/NaN) and "correct" (1s).
Rcpp::List responsecounts(Rcpp::NumericMatrix data);
