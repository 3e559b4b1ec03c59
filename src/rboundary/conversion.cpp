/*
 * Copies core matrices, node tables and flags into fresh R objects, and checks case weights coming
 * the other way. The matrix builders read data[row][column] and differ in where each value lands:
 * row by row, column by column or node by node. A bare SEXP result must be protected, or stored in
 * a protected list, before the next R allocation.
 */
#include "rboundary/conversion.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>

const double* checkedRowWeights(Rcpp::NumericVector& weights, R_xlen_t rows) {
  if (weights.size() == 0) return nullptr;
  if (weights.size() != rows) {
    throw std::invalid_argument("weights must have one entry per row of the data");
  }
  for (R_xlen_t i = 0; i < weights.size(); ++i) {
    // NaN < 0 is false, so the finiteness test is what stops NaN and NA; a weight of 0 passes.
    if (!std::isfinite(weights[i]) || weights[i] < 0) {
      throw std::invalid_argument("weights must be finite and non-negative");
    }
  }
  return REAL(weights);
}

SEXP rowMajorVector(const Matrix<double>& m) { return rowMajorVector(m, m.rows); }

SEXP rowMajorVector(const Matrix<double>& m, int rowCount) {
  // A negative count gives an empty vector, and one above m.rows stops at m.rows.
  const auto rows = static_cast<std::size_t>(std::max(0, std::min(rowCount, m.rows)));
  const auto cols = static_cast<std::size_t>(m.cols > 0 ? m.cols : 0);
  SEXP out = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(rows * cols));
  double* target = REAL(out);
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < cols; ++j) target[i * cols + j] = m.data[i][j];
  }
  return out;
}

Rcpp::NumericVector getRVector(Matrix<double>* m) {
  return Rcpp::NumericVector(rowMajorVector(*m));
}

Rcpp::NumericMatrix mat2rcpp(Matrix<double>* m) {
  const auto rows = static_cast<std::size_t>(m->rows);
  const auto cols = static_cast<std::size_t>(m->cols);
  Rcpp::NumericMatrix out(m->rows, m->cols);
  double* target = out.begin();
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < cols; ++j) target[j * rows + i] = m->data[i][j];
  }
  return out;
}

SEXP paddedParameterVector(const Matrix<double>& params, std::size_t items) {
  const auto k = static_cast<std::size_t>(params.cols);
  SEXP out = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(3 * items));
  double* target = REAL(out);
  // Rf_allocVector leaves numbers unset, so zeros go in first. Items are then packed k apart and
  // the padding gathers at the end: 2 items with k = 2 fill 0 to 3, and 4 and 5 stay zero.
  for (std::size_t i = 0; i < 3 * items; ++i) target[i] = 0;
  for (std::size_t j = 0; j < items; ++j) {
    for (std::size_t p = 0; p < k; ++p) target[j * k + p] = params.data[j][p];
  }
  return out;
}

SEXP nodeVector(const double* values, int count) {
  SEXP out = Rf_allocVector(REALSXP, count);
  for (int k = 0; k < count; ++k) REAL(out)[k] = values[k];
  return out;
}

SEXP flagVector(const std::vector<char>& flags) {
  SEXP out = Rf_allocVector(LGLSXP, static_cast<R_xlen_t>(flags.size()));
  for (std::size_t i = 0; i < flags.size(); ++i) LOGICAL(out)[i] = flags[i] ? TRUE : FALSE;
  return out;
}

void setListNames(SEXP list, const char* const* names, int count) {
  // Protected because Rf_mkChar can trigger a collection; once set as an attribute, the names are
  // kept alive by the list.
  SEXP listNames = PROTECT(Rf_allocVector(STRSXP, count));
  for (int i = 0; i < count; ++i) SET_STRING_ELT(listNames, i, Rf_mkChar(names[i]));
  Rf_setAttrib(list, R_NamesSymbol, listNames);
  UNPROTECT(1);
}

SEXP nodeMajorVector(const Matrix<double>& itemMajor, int nodeCount) {
  const auto items = static_cast<std::size_t>(itemMajor.rows);
  const auto nodes = static_cast<std::size_t>(std::max(0, std::min(nodeCount, itemMajor.cols)));
  SEXP out = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(items * nodes));
  double* target = REAL(out);
  for (std::size_t i = 0; i < items; ++i) {
    for (std::size_t k = 0; k < nodes; ++k) {
      // With 3 items, node 2 of item 1 lands at 2 * 3 + 1 = 7.
      target[k * items + i] = itemMajor.data[i][k];
    }
  }
  return out;
}
