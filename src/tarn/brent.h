// tarn::Brent: minimiser of a function of one real variable on an interval, by Brent's method
// (golden-section search combined with successive parabolic interpolation). The caller owns the
// argument holders and the variable that receives the estimate; the object owns nothing.
#pragma once

#include <cmath>
#include <vector>

#include "tarn/any.h"
#include "tarn/generic.h"
#include "tarn/optim.h"

namespace tarn {

// Used with F = double (*)(double, Any*), X = double and P = std::vector<Any*>:
//   args[0] is handed to every call of funcs[0], untouched and as the only argument besides
//           the point;
//   args[1] must be a Generic<std::vector<double>> holding at least {lower, upper}, lower first.
// Nothing is validated (lower < upper is the caller's duty) and nothing is thrown.
template <typename F, typename X, typename P>
class Brent : public Optim<F, X, P> {
 public:
  // (3 - sqrt(5)) / 2: the golden-section fraction of the larger part of the bracket.
  static constexpr double kGolden = 0.3819660112501051;

  double lower = 0;  // current bracket [lower, upper] of the minimum
  double upper = 0;
  double step = 0;      // step taken in the latest iteration
  double prevStep = 0;  // step of the iteration before; bounds an acceptable parabolic step
  double parP = 0;      // numerator of the parabolic step
  double parQ = 0;      // denominator of the parabolic step
  double parR = 0;      // saved step used to judge the parabolic step
  double trial = 0;     // point evaluated in the latest iteration
  double third = 0;     // point with the third-lowest value seen
  double second = 0;    // point with the second-lowest value seen
  double tol2 = 0;      // 2 * tol1
  double fTrial = 0;    // value at trial
  double fThird = 0;    // value at third
  double fSecond = 0;   // value at second
  double fBest = 0;     // value at the best point (which lives in the caller's x)
  double mid = 0;       // midpoint of the bracket

  // ---- Settings ----

  // Relative tolerance on the best point; default 2^-26 = sqrt(double epsilon).
  double relEps = 1.4901161193847656e-08;
  // Absolute tolerance on the best point; default 0.0001220703 (this decimal value, which is
  // not exactly 2^-13). The search stops once the bracket is about 4 * tol1 wide around x.
  double tolerance = 0.0001220703;

  double tol1 = 0;  // relEps * |x| + tol3, recomputed every iteration
  double tol3 = 0;  // tolerance / 3, set by run

  Brent() = default;

  // Minimises funcs[0] on the interval held by args[1]; x receives the estimate, always a point
  // at which the function was evaluated with the lowest value seen (a NaN value compares worse
  // than any value and only narrows the bracket). There is no iteration cap. Result: always 0.
  int run(std::vector<F> funcs, X& x, P args) override {
    const std::vector<double>& interval =
        *static_cast<Generic<std::vector<double>>*>(args[1])->value;
    lower = interval[0];
    upper = interval[1];
    x = lower + kGolden * (upper - lower);
    third = second = x;
    step = 0;
    prevStep = 0;
    fBest = funcs[0](x, args[0]);
    fThird = fSecond = fBest;
    tol3 = tolerance / 3;
    for (;;) {
      mid = 0.5 * (lower + upper);
      tol1 = relEps * std::fabs(x) + tol3;
      tol2 = 2 * tol1;
      // Written as "not greater" so that a NaN bracket (a non-finite interval) ends the search
      // instead of looping forever; for finite values it is the test |x - mid| <= ...
      if (!(std::fabs(x - mid) > tol2 - 0.5 * (upper - lower))) return 0;
      fitParabola(x);
      if (std::fabs(parP) >= std::fabs(0.5 * parQ * parR) || parQ * (lower - x) >= parP ||
          parP >= parQ * (upper - x)) {
        // Golden-section step into the larger part of the bracket.
        prevStep = x >= mid ? lower - x : upper - x;
        step = kGolden * prevStep;
      } else {
        step = parP / parQ;
        trial = x + step;
        // Keep the parabolic point off the ends of the bracket.
        if (trial - lower < tol2 || upper - trial < tol2) step = x < mid ? tol1 : -tol1;
      }
      // Never evaluate closer than tol1 to the best point.
      if (std::fabs(step) >= tol1) {
        trial = x + step;
      } else {
        trial = step > 0 ? x + tol1 : x - tol1;
      }
      fTrial = funcs[0](trial, args[0]);
      recordTrial(x);
    }
  }

 private:
  // Parabola through x, second and third, kept as parP / parQ with parQ >= 0; only fitted once
  // the step before last exceeded tol1. Without a fit, parP = parQ = parR = 0 forces a
  // golden-section step.
  void fitParabola(const X& x) {
    parP = parQ = parR = 0;
    if (std::fabs(prevStep) > tol1) {
      parR = (x - second) * (fBest - fThird);
      parQ = (x - third) * (fBest - fSecond);
      parP = (x - third) * parQ - (x - second) * parR;
      parQ = 2 * (parQ - parR);
      if (parQ > 0) {
        parP = -parP;
      } else {
        parQ = -parQ;
      }
      parR = prevStep;
      prevStep = step;
    }
  }

  // Narrows the bracket with the latest trial and updates the three best points.
  void recordTrial(X& x) {
    if (fTrial <= fBest) {
      if (trial >= x) {
        lower = x;
      } else {
        upper = x;
      }
      third = second;
      fThird = fSecond;
      second = x;
      fSecond = fBest;
      x = trial;
      fBest = fTrial;
      return;
    }
    if (trial < x) {
      lower = trial;
    } else {
      upper = trial;
    }
    if (fTrial <= fSecond || second == x) {
      third = second;
      fThird = fSecond;
      second = trial;
      fSecond = fTrial;
    } else if (fTrial <= fThird || third == x || third == second) {
      third = trial;
      fThird = fTrial;
    }
  }
};

}  // namespace tarn
