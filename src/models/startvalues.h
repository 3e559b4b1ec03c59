// Start values from classical item statistics, shared by the three models: the slope
// sqrt(r^2 / (1 - r^2)) and the intercept (for the 1PL the difficulty) -ppnd(p) / r.
// ppnd's fault flag is not looked at: a failed quantile is 0 and the statistics are NaN.
#pragma once

#include <cmath>

#include "data/dataset.h"
#include "models/ppnd.h"

namespace korvel {

inline double startSlope(const ItemStatistic& s) {
  const double r = s.correlation;
  return std::sqrt(r * r / (1 - r * r));
}

inline double startIntercept(const ItemStatistic& s) {
  int fault;
  return -ppnd(s.proportion, fault) / s.correlation;
}

}  // namespace korvel
