// RResponses: an R response matrix held for the length of one call and read in place as a
// korvel::ResponseMatrix. A numeric, integer or logical matrix is read as it is, without
// the copy as doubles (twice the size of integers) that a numeric conversion would make;
// any other argument is converted to a numeric matrix as every other argument is, with the
// same errors. The holder keeps the R object (or its conversion) protected while it lives.
#pragma once

#include <Rcpp.h>

#include "data/responsematrix.h"

class RResponses {
 public:
  explicit RResponses(SEXP x);

  const korvel::ResponseMatrix& matrix() const { return view; }
  int nrow() const { return rows; }
  int ncol() const { return cols; }

 private:
  Rcpp::RObject held;
  korvel::ResponseMatrix view;
  int rows = 0;
  int cols = 0;
};
