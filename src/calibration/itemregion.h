// ItemRegion: where calibrate() lets one item's internal parameters go. A parameter that
// reaches a bound stays on it while the item's other parameters go on being optimised,
// instead of being reset to a fixed value as the models' boundary functions do. The bounds
// are those of the boundary functions: 1PL |b| <= 10; 3PL 0 <= a <= 5, |b| <= 5 and
// |g| <= 5; the 2PL has none. The 3PL difficulty bound is a bound on the intercept that
// moves with the slope, |d| <= 5 a: an intercept held on it follows the slope (d = +-5 a).
#pragma once

namespace korvel {

// A parameter this close to a bound (in its own units; for the 3PL difficulty, in units of
// b) counts as on the bound when estimates are reported.
constexpr double kNearBound = 0.01;

// Which coordinates of one item a search holds at a point: held ones do not move, and
// with tie != 0 the intercept moves with the slope as d = tie * a.
struct ActiveBounds {
  bool held[3] = {false, false, false};
  double tie = 0;
};

class ItemRegion {
 public:
  // The region for a model with 1, 2 or 3 parameters per item (1PL, 2PL, 3PL).
  explicit ItemRegion(int paramSize);

  int size() const { return size_; }
  // Maps x into the region: each parameter cut back to its bound.
  void project(double* x) const;
  // The coordinates on a bound that the descent direction of grad (the gradient of an
  // objective being minimised) points out of.
  ActiveBounds active(const double* x, const double* grad) const;
  // The gradient the search can use: 0 for held coordinates; for a slope with a tied
  // intercept, the derivative along the bound (grad_a + tie * grad_d).
  void reduce(const ActiveBounds& bounds, const double* grad, double* reduced) const;
  // Completes a direction given over the free coordinates: held ones 0, a tied intercept
  // moving with the slope.
  void expand(const ActiveBounds& bounds, double* direction) const;
  // Coordinate j is on a bound or within kNearBound of one.
  bool nearBound(const double* x, int j) const;

 private:
  int size_;
  double lower_[3];
  double upper_[3];
  double maxDifficulty_;  // bound on |-d / a| (3PL), infinite otherwise
};

}  // namespace korvel
