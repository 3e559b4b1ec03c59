// Person fit: Drasgow, Levine and Williams' standardised log-likelihood lz of every
// response pattern at a given trait value. (Yen's Q3 is in fit/residualcorrelation.h.)
#pragma once

#include <vector>

#include "data/dataset.h"
#include "fit/itemcurves.h"
#include "threads/threadpool.h"

namespace korvel {

// lz = (l0 - E l0) / sqrt(Var l0) at theta[l] for pattern l, with
// l0 = sum_i x_i ln P_i + (1 - x_i) ln(1 - P_i), E l0 = sum_i P_i ln P_i + (1 - P_i) ln(1 - P_i)
// and Var l0 = sum_i P_i (1 - P_i) ln(P_i / (1 - P_i))^2, over the items the pattern
// answered. One value per pattern, in pattern order; NaN where the variance is 0. With a
// pool the patterns are shared out among its threads, each computed alone.
std::vector<double> standardizedLogLikelihood(dataset& data, const ItemCurves& curves,
                                              const double* theta, ThreadPool* pool = nullptr);

}  // namespace korvel
