#include "data/mat2dat.h"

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
