#include "rboundary/rresponses.h"

#include <cstddef>

#include "rboundary/guard.h"

RResponses::RResponses(SEXP x) {
  // The values are read through the read-only accessors: a matrix that shares the values
  // of another (a wrapper made to carry names of its own) then hands them over as they are,
  // where a writable access would first copy them.
  const int type = TYPEOF(x);
  if ((type == INTSXP || type == LGLSXP || type == REALSXP) && Rf_isMatrix(x)) {
    held = x;
    rows = Rf_nrows(x);
    cols = Rf_ncols(x);
    const auto nrow = static_cast<std::size_t>(rows), ncol = static_cast<std::size_t>(cols);
    if (type == REALSXP) {
      view = korvel::ResponseMatrix::ofDoubles(REAL_RO(x), nrow, ncol);
    } else {
      // R stores logicals as 32-bit integers, with the same NA.
      view = korvel::ResponseMatrix::ofIntegers(type == INTSXP ? INTEGER_RO(x) : LOGICAL_RO(x),
                                                nrow, ncol);
    }
    return;
  }
  Rcpp::NumericMatrix numeric = korvel::convertArgument<Rcpp::NumericMatrix>(x);
  held = numeric;
  rows = numeric.nrow();
  cols = numeric.ncol();
  view = korvel::ResponseMatrix::ofDoubles(REAL(numeric), static_cast<std::size_t>(rows),
                                           static_cast<std::size_t>(cols));
}
