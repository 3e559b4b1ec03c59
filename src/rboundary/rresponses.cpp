#include "rboundary/rresponses.h"

#include <cstddef>

#include "rboundary/guard.h"

RResponses::RResponses(SEXP x) {
  const bool wholeNumbers = TYPEOF(x) == INTSXP || TYPEOF(x) == LGLSXP;
  if (wholeNumbers && Rf_isMatrix(x)) {
    held = x;
    rows = Rf_nrows(x);
    cols = Rf_ncols(x);
    // R stores logicals as 32-bit integers, with the same NA.
    const int* values = TYPEOF(x) == INTSXP ? INTEGER(x) : LOGICAL(x);
    view = korvel::ResponseMatrix::ofIntegers(values, static_cast<std::size_t>(rows),
                                              static_cast<std::size_t>(cols));
    return;
  }
  Rcpp::NumericMatrix numeric = korvel::convertArgument<Rcpp::NumericMatrix>(x);
  held = numeric;
  rows = numeric.nrow();
  cols = numeric.ncol();
  view = korvel::ResponseMatrix::ofDoubles(REAL(numeric), static_cast<std::size_t>(rows),
                                           static_cast<std::size_t>(cols));
}
