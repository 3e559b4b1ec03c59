// mat2dat: the R-facing adapter that turns an R numeric response matrix into a dataset.
// The caller owns the returned dataset.
#pragma once

#include <Rcpp.h>

#include <memory>

#include "data/dataset.h"

std::unique_ptr<korvel::dataset> mat2dat(Rcpp::NumericMatrix data);
