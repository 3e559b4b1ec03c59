/*
 * Converts one item's parameters and gradients between coordinate systems and keeps the search
 * inside a box. The box is fixed at construction and no method changes it, so one object can serve
 * many items. Within a step, active() decides which coordinates are held, and reduce() and
 * expand() apply that decision to the gradient and to a direction.
 */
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

double guessingLogit(double c) { return std::log(c) - std::log1p(-c); }

ItemBounds defaultItemBounds(int paramSize) {
  if (paramSize != 3) return {-kInfinity, kInfinity, -kInfinity, kInfinity};
  return {0, kThreeplMaxSlope, guessingLogit(kMinGuessing), kThreeplMaxGuessLogit};
}

ItemRegion::ItemRegion(int paramSize) : ItemRegion(paramSize, defaultItemBounds(paramSize)) {}

ItemRegion::ItemRegion(int paramSize, const ItemBounds& bounds)
    : size_(paramSize), difficultySearched_(paramSize == 3) {
  for (int j = 0; j < 3; ++j) {
    lower_[j] = -kInfinity;
    upper_[j] = kInfinity;
  }
  // The single coordinate is a difficulty here, so the bounds passed in are ignored.
  if (paramSize == 1) {
    lower_[0] = -kOneplMaxDifficulty;
    upper_[0] = kOneplMaxDifficulty;
    return;
  }
  lower_[0] = bounds.slopeLower;
  upper_[0] = bounds.slopeUpper;
  if (paramSize == 3) {
    lower_[1] = -kThreeplMaxDifficulty;
    upper_[1] = kThreeplMaxDifficulty;
    lower_[2] = bounds.guessLogitLower;
    upper_[2] = bounds.guessLogitUpper;
  }
}

void ItemRegion::toSearch(const double* internal, double* search) const {
  for (int j = 0; j < size_; ++j) search[j] = internal[j];
  // Needs a nonzero slope: a = 2, d = -1 gives b = 0.5.
  if (difficultySearched_) search[1] = -internal[1] / internal[0];
}

void ItemRegion::toInternal(const double* search, double* internal) const {
  for (int j = 0; j < size_; ++j) internal[j] = search[j];
  if (difficultySearched_) internal[1] = -search[0] * search[1];
}

void ItemRegion::toOutput(const double* search, double* output) const {
  for (int j = 0; j < size_; ++j) output[j] = search[j];
  if (size_ == 2) output[1] = -search[1] / search[0];
  if (size_ == 3) output[2] = 1 / (1 + std::exp(-search[2]));
}

void ItemRegion::gradientToSearch(const double* search, const double* internalGradient,
                                  double* searchGradient) const {
  for (int j = 0; j < size_; ++j) searchGradient[j] = internalGradient[j];
  if (difficultySearched_) {
    // d = -a b: d/da at fixed b is g_a - b g_d, d/db is -a g_d.
    searchGradient[0] = internalGradient[0] - search[1] * internalGradient[1];
    // With a = 2, b = 0.5 and internal gradient (3, 4), the first entry is 3 - 0.5 * 4 = 1 and
    // this one is -2 * 4 = -8.
    searchGradient[1] = -search[0] * internalGradient[1];
  }
}

void ItemRegion::project(double* x) const {
  for (int j = 0; j < size_; ++j) x[j] = std::min(upper_[j], std::max(lower_[j], x[j]));
}

ActiveBounds ItemRegion::active(const double* x, const double* grad) const {
  ActiveBounds bounds;
  for (int j = 0; j < size_; ++j) {
    // A minimiser steps against the gradient, so a positive gradient at the lower bound would push
    // x out of the box. A slope at a lower bound of 0 is held with gradient 2 but free with -2 or
    // 0.
    bounds.held[j] = (x[j] <= lower_[j] && grad[j] > 0) || (x[j] >= upper_[j] && grad[j] < 0);
  }
  return bounds;
}

void ItemRegion::reduce(const ActiveBounds& bounds, const double* grad, double* reduced) const {
  for (int j = 0; j < size_; ++j) reduced[j] = bounds.held[j] ? 0 : grad[j];
}

void ItemRegion::expand(const ActiveBounds& bounds, double* direction) const {
  for (int j = 0; j < size_; ++j) {
    if (bounds.held[j]) direction[j] = 0;
  }
}

// An infinite bound stays infinite after the margin is applied, so it never flags a finite
// coordinate.
bool ItemRegion::nearBound(const double* x, int j) const {
  return x[j] <= lower_[j] + kNearBound || x[j] >= upper_[j] - kNearBound;
}

bool ItemRegion::onBound(const double* x, int j) const {
  return x[j] <= lower_[j] || x[j] >= upper_[j];
}

}  // namespace korvel
