#include "rboundary/conversion.h"

#include <cstddef>

Rcpp::NumericVector getRVector(Matrix<double>* m) {
  const auto rows = static_cast<std::size_t>(m->rows);
  const auto cols = static_cast<std::size_t>(m->cols);
  Rcpp::NumericVector out(static_cast<R_xlen_t>(rows * cols));
  double* target = out.begin();
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < cols; ++j) target[i * cols + j] = m->data[i][j];
  }
  return out;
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
