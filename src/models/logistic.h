// The logistic function shared by every item response model, with its exponent clamped
// so that a probability never rounds to exactly 0 or 1 and log(P), log(1 - P) stay finite.
#pragma once

#include <cmath>

namespace korvel {

// Linear terms beyond +-35 are treated as +-35.
constexpr double kLogisticClamp = 35.0;

inline double clampedLogistic(double t) {
  double e;
  if (t > kLogisticClamp) {
    e = std::exp(-kLogisticClamp);
  } else if (t < -kLogisticClamp) {
    e = std::exp(kLogisticClamp);
  } else {
    e = std::exp(-t);
  }
  return 1.0 / (1.0 + e);
}

}  // namespace korvel
