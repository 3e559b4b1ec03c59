// Copies of core matrices as new R objects. Both functions only read the matrix; the
// caller keeps ownership of it.
#pragma once

#include <Rcpp.h>

#include <cstddef>
#include <vector>

#include "data/matrix.h"

// The first `rows` rows of m (all of them by default) as a vector filled row by row.
// Unprotected, R allocation only.
SEXP rowMajorVector(const Matrix<double>& m, int rows);
// A plain numeric vector of rows * cols values, filled row by row (no dim attribute).
Rcpp::NumericVector getRVector(Matrix<double>* m);

// The same vector as an unprotected SEXP, made with R's allocation functions only, for
// builders that run under unwind protection and must hold no C++ object with a destructor.
SEXP rowMajorVector(const Matrix<double>& m);

// Item parameters (items x k) row by row, k per item, padded with zeros to three per item:
// the "z" vector of the calibration lists. Unprotected, R allocation only.
SEXP paddedParameterVector(const Matrix<double>& params, std::size_t items);

// The first `count` values of a node table (a rule's nodes or weights without its padding)
// as an unprotected R vector, R allocation only.
SEXP nodeVector(const double* values, int count);

// An items x nodes matrix as the node-major vector of its transpose (element k * items + i
// is node k, item i), the layout of "r", for its first `nodes` nodes. Unprotected, R
// allocation only.
SEXP nodeMajorVector(const Matrix<double>& itemMajor, int nodes);

// Flags (0 or not) as an unprotected R logical vector, R allocation only.
SEXP flagVector(const std::vector<char>& flags);

// Names the `count` elements of `list` (a protected VECSXP) with `names`. R allocation
// only, for the same builders.
void setListNames(SEXP list, const char* const* names, int count);

// The case weights an entry point was given: nullptr for numeric(0), else their values,
// after checking that there is one per row and that each is finite and non-negative
// (std::invalid_argument otherwise). The vector keeps ownership.
const double* checkedRowWeights(Rcpp::NumericVector& weights, R_xlen_t rows);

// An R numeric matrix with the same rows and columns (R's column-major storage).
Rcpp::NumericMatrix mat2rcpp(Matrix<double>* m);
