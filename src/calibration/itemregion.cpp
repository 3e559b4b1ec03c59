#include "calibration/itemregion.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "models/onepl.h"
#include "models/threepl.h"

namespace korvel {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

}  // namespace

ItemRegion::ItemRegion(int paramSize) : size_(paramSize), maxDifficulty_(kInfinity) {
  for (int j = 0; j < 3; ++j) {
    lower_[j] = -kInfinity;
    upper_[j] = kInfinity;
  }
  if (paramSize == 1) {
    lower_[0] = -kOneplMaxDifficulty;
    upper_[0] = kOneplMaxDifficulty;
  } else if (paramSize == 3) {
    lower_[0] = 0;
    upper_[0] = kThreeplMaxSlope;
    maxDifficulty_ = kThreeplMaxDifficulty;
    lower_[2] = -kThreeplMaxGuessLogit;
    upper_[2] = kThreeplMaxGuessLogit;
  }
}

void ItemRegion::project(double* x) const {
  for (int j = 0; j < size_; ++j) x[j] = std::min(upper_[j], std::max(lower_[j], x[j]));
  if (maxDifficulty_ < kInfinity) {
    // The slope has been cut back first; the intercept's bound follows it.
    const double limit = maxDifficulty_ * x[0];
    x[1] = std::min(limit, std::max(-limit, x[1]));
  }
}

ActiveBounds ItemRegion::active(const double* x, const double* grad) const {
  ActiveBounds bounds;
  double slopeGrad = grad[0];
  if (maxDifficulty_ < kInfinity) {
    const double limit = maxDifficulty_ * x[0];
    if (x[1] >= limit && grad[1] < 0) {
      bounds.tie = maxDifficulty_;
    } else if (x[1] <= -limit && grad[1] > 0) {
      bounds.tie = -maxDifficulty_;
    }
    if (bounds.tie != 0) {
      bounds.held[1] = true;
      slopeGrad += bounds.tie * grad[1];
    }
  }
  for (int j = 0; j < size_; ++j) {
    if (j == 1 && maxDifficulty_ < kInfinity) continue;
    const double g = j == 0 ? slopeGrad : grad[j];
    bounds.held[j] = (x[j] <= lower_[j] && g > 0) || (x[j] >= upper_[j] && g < 0);
  }
  // A slope held at its bound holds the intercept tied to it as well.
  if (bounds.held[0]) bounds.tie = 0;
  return bounds;
}

void ItemRegion::reduce(const ActiveBounds& bounds, const double* grad, double* reduced) const {
  for (int j = 0; j < size_; ++j) reduced[j] = bounds.held[j] ? 0 : grad[j];
  if (bounds.tie != 0) reduced[0] += bounds.tie * grad[1];
}

void ItemRegion::expand(const ActiveBounds& bounds, double* direction) const {
  for (int j = 0; j < size_; ++j) {
    if (bounds.held[j]) direction[j] = 0;
  }
  if (bounds.tie != 0) direction[1] = bounds.tie * direction[0];
}

bool ItemRegion::nearBound(const double* x, int j) const {
  if (j == 1 && maxDifficulty_ < kInfinity) {
    return !(std::fabs(x[1]) < (maxDifficulty_ - kNearBound) * x[0]);
  }
  return x[j] <= lower_[j] + kNearBound || x[j] >= upper_[j] - kNearBound;
}

}  // namespace korvel
