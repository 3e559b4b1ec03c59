// The response curve of one right/wrong item in slope-intercept form,
// P(theta) = c + (1 - c) L(a theta + d), with L the models' clamped logistic, and the
// per-item terms that likelihood-based trait estimates add up. Plain values, nothing owned.
#pragma once

#include <vector>

#include "models/logistic.h"

namespace korvel {

struct ItemCurve {
  double a;  // slope
  double d;  // intercept, -a b
  double c;  // lower asymptote (guessing); 0 for the 1PL and 2PL
};

// Curves from output-form parameters: n rows of (a, b, c) stored column-major, as an R
// n x 3 matrix (a in elements 0 .. n - 1, b next, c last).
inline std::vector<ItemCurve> curvesFromOutputForm(const double* abc, int n) {
  std::vector<ItemCurve> curves(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const double a = abc[i], b = abc[n + i], c = abc[2 * n + i];
    curves[i] = ItemCurve{a, -b * a, c};
  }
  return curves;
}

inline double probability(const ItemCurve& item, double theta) {
  return item.c + (1 - item.c) * clampedLogistic(item.a * theta + item.d);
}

// One item's contributions at one trait value. With P' = dP/dtheta = (1 - c) a L (1 - L)
// and P'' = a (1 - 2L) P':
struct CurveTerms {
  double right;        // d ln P / dtheta = P' / P
  double wrong;        // d ln(1 - P) / dtheta = -P' / (1 - P) = -a L
  double information;  // Fisher information P'^2 / (P (1 - P))
  double warm;         // P' P'' / (P (1 - P)), the item's term of Warm's correction
  double p;            // P
};

inline CurveTerms curveTerms(const ItemCurve& item, double theta) {
  const double l = clampedLogistic(item.a * theta + item.d);
  const double p = item.c + (1 - item.c) * l;
  const double slope = (1 - item.c) * item.a * l * (1 - l);
  // P'^2 / (P (1 - P)) with 1 - P = (1 - c)(1 - L) cancelled, so no 0 / 0 where P is 1.
  const double information = item.a * l * slope / p;
  return CurveTerms{slope / p, -item.a * l, information, item.a * (1 - 2 * l) * information, p};
}

}  // namespace korvel
