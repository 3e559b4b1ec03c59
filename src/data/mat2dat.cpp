#include "data/mat2dat.h"

#include <cmath>
#include <cstddef>
#include <vector>

std::unique_ptr<korvel::dataset> mat2dat(Rcpp::NumericMatrix data) {
  // Sizes are taken as size_t: nrow * ncol may exceed the range of an int.
  const auto nrow = static_cast<std::size_t>(data.nrow());
  const auto ncol = static_cast<std::size_t>(data.ncol());
  return korvel::buildDataset(REAL(data), nrow, ncol);
}

Rcpp::IntegerVector patternrows(Rcpp::NumericMatrix data) {
  const auto nrow = static_cast<std::size_t>(data.nrow());
  const auto ncol = static_cast<std::size_t>(data.ncol());
  std::vector<int> index;
  {
    std::unique_ptr<korvel::dataset> patterns = korvel::buildDataset(REAL(data), nrow, ncol);
    index = korvel::rowPatternIndex(*patterns, REAL(data), nrow, ncol);
  }
  for (int& i : index) ++i;
  return Rcpp::IntegerVector(index.begin(), index.end());
}

Rcpp::List responsecounts(Rcpp::NumericMatrix data) {
  const auto nrow = static_cast<std::size_t>(data.nrow());
  const auto ncol = static_cast<std::size_t>(data.ncol());
  Rcpp::NumericVector invalid(ncol), missing(ncol), correct(ncol);
  const double* values = REAL(data);
  for (std::size_t j = 0; j < ncol; ++j) {
    const double* column = values + j * nrow;
    double bad = 0, absent = 0, ones = 0;
    for (std::size_t i = 0; i < nrow; ++i) {
      const double x = column[i];
      if (std::isnan(x)) {
        ++absent;
      } else if (x == 1) {
        ++ones;
      } else if (x != 0) {
        ++bad;
      }
    }
    invalid[j] = bad;
    missing[j] = absent;
    correct[j] = ones;
  }
  return Rcpp::List::create(Rcpp::Named("invalid") = invalid, Rcpp::Named("missing") = missing,
                            Rcpp::Named("correct") = correct);
}
