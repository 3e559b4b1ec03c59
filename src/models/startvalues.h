// Start values from classical item statistics, shared by the three models: the slope
// sqrt(r^2 / (1 - r^2)), the difficulty -ppnd(p) / r (an easy item, p > 1/2, starts
// below 0) and the intercept -a * b that goes with them in P = L(a theta + d).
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

inline double startDifficulty(const ItemStatistic& s) {
  int fault;
  return -ppnd(s.proportion, fault) / s.correlation;
}

// The intercept is derived from the difficulty, not set to it: -ppnd(p) / r itself as an
// intercept would put a hard item's curve on the easy side of the trait scale, and from
// there the first M-step of a large sample can throw the slope far out, where the 2PL
// (which has no slope clamp) stays.
inline double startIntercept(const ItemStatistic& s) { return -startSlope(s) * startDifficulty(s); }

}  // namespace korvel
