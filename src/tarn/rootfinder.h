// Brent's root finder (Brent 1973, the zeroin method): inverse quadratic interpolation and
// secant steps, safeguarded by bisection, on a bracket whose ends have values of opposite
// sign. Header-only; the function is any callable double -> double and nothing is owned.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <utility>

namespace tarn {

// A root of f in [a, b], given fa = f(a) and fb = f(b) of opposite signs (or one of them
// 0). Stops once the bracket is narrower than about 2 * (2 eps |x| + tol / 2), or after
// maxEvaluations further calls of f; returns the end of the final bracket with the
// smaller |f|. converged, when given, tells whether the bracket got that narrow (or f hit
// 0) before the evaluations ran out.
template <typename F>
double findRoot(F&& f, double a, double b, double fa, double fb, double tol, int maxEvaluations,
                bool* converged = nullptr) {
  if (converged != nullptr) *converged = true;
  if (fa == 0) return a;
  if (fb == 0) return b;
  double c = b, fc = fb;
  double step = b - a, previousStep = step;
  for (int evaluation = 0; evaluation <= maxEvaluations; ++evaluation) {
    if ((fb > 0) == (fc > 0)) {
      // The root lies between a and b again: c takes a's place as the far end.
      c = a;
      fc = fa;
      step = previousStep = b - a;
    }
    if (std::fabs(fc) < std::fabs(fb)) {
      // b is kept as the end with the smaller |f|; a follows the old b.
      std::swap(b, c);
      std::swap(fb, fc);
      a = c;
      fa = fc;
    }
    const double tol1 = 2 * DBL_EPSILON * std::fabs(b) + 0.5 * tol;
    const double half = 0.5 * (c - b);
    if (std::fabs(half) <= tol1 || fb == 0) return b;
    if (evaluation == maxEvaluations) break;
    if (std::fabs(previousStep) >= tol1 && std::fabs(fa) > std::fabs(fb)) {
      const double s = fb / fa;
      double p, q;
      if (a == c) {
        p = 2 * half * s;  // secant
        q = 1 - s;
      } else {
        const double qa = fa / fc, r = fb / fc;  // inverse quadratic interpolation
        p = s * (2 * half * qa * (qa - r) - (b - a) * (r - 1));
        q = (qa - 1) * (r - 1) * (s - 1);
      }
      if (p > 0) {
        q = -q;
      } else {
        p = -p;
      }
      // Accept the interpolated step only when it falls well inside the bracket and
      // shrinks faster than the step before last; otherwise bisect.
      if (2 * p < std::min(3 * half * q - std::fabs(tol1 * q), std::fabs(previousStep * q))) {
        previousStep = step;
        step = p / q;
      } else {
        step = half;
        previousStep = step;
      }
    } else {
      step = half;
      previousStep = step;
    }
    a = b;
    fa = fb;
    b += std::fabs(step) > tol1 ? step : (half > 0 ? tol1 : -tol1);
    fb = f(b);
  }
  if (converged != nullptr) *converged = false;
  return b;
}

}  // namespace tarn
