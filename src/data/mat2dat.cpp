#include "data/mat2dat.h"

#include <cstddef>

std::unique_ptr<korvel::dataset> mat2dat(Rcpp::NumericMatrix data) {
  // Sizes are taken as size_t: nrow * ncol may exceed the range of an int.
  const auto nrow = static_cast<std::size_t>(data.nrow());
  const auto ncol = static_cast<std::size_t>(data.ncol());
  return korvel::buildDataset(REAL(data), nrow, ncol);
}
