// Summaries of an R response matrix for the R layer: the pattern position of every row
// (to spread per-pattern results back over examinees) and per-column counts (for its input
// checks). Both return new R objects and keep nothing.
#pragma once

#include <Rcpp.h>

#include "rboundary/rresponses.h"

// For every row of `data`, the 1-based position of its pattern in the pattern order of
// mat2dat(data), or with `missing` of the dataset that keeps NA/NaN as missing responses.
Rcpp::IntegerVector patternrows(const RResponses& data, bool missing, int threads);

// Per-column counts of a response matrix in one pass: "invalid" (values other than 0, 1
// and NA/NaN), "missing" (NA/NaN) and "correct" (1s); and "empty_rows", the number of rows
// whose every entry is NA/NaN (so every row of a matrix without columns).
Rcpp::List responsecounts(const RResponses& data, int threads);
