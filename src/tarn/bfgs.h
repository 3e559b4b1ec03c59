// tarn::BFGS: variable-metric (quasi-Newton) minimiser of a function of a few variables. It keeps
// an approximation of the inverse Hessian, updated by the BFGS formula after every useful step,
// and finds each step by backtracking with a sufficient-decrease test. The caller owns the point
// and the buffers its functions return; the object owns its work arrays, which live for one run.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "tarn/optim.h"

namespace tarn {

// F is called as f(x, param) and returns a pointer: to the value for the objective, to the
// nParams partial derivatives for the gradient. X is the point type (double*), P the argument
// handed, as a copy, to every call. The run reports nothing, validates nothing and throws
// nothing of its own; allocating the work arrays may throw std::bad_alloc.
//
// Every comparison, constant and order of summation below is part of the result: callers
// reproduce published numbers with it, so none may be "improved".
template <typename F, typename X, typename P>
class BFGS : public Optim<F, X, P> {
 public:
  // Latest result of the gradient function; points into the caller's buffer, never owned.
  double* grad = nullptr;
  // The function to minimise; it returns a pointer to its value.
  F objective{};
  // Its gradient; it returns a pointer to nParams partial derivatives.
  F gradientFunction{};

  // ---- Settings (set by the constructor; the calibration uses them unchanged) ----

  // A line search that ends at a value at or below absTol counts as making no progress. The
  // objectives are negative log-likelihoods, for which such a value means nothing is left to
  // gain. Default 1e-5.
  double absTol = 1e-5;
  // A line search that changes the value by at most (|fBest| + relTol) * relTol counts as
  // making no progress. Default 1e-8.
  double relTol = 1e-8;
  // Sufficient-decrease (Armijo) factor: a trial point is accepted when its value is at most
  // fBest + slope * stepLength * acceptFactor. Default 1e-4.
  double acceptFactor = 1e-4;
  // A value at or above valueLimit is unusable: at the start it ends the run with result 2, at
  // a trial point it is rejected. Default 1e30.
  double valueLimit = 1e30;
  // A coordinate counts as moved only when changeOffset + old and changeOffset + new differ
  // as doubles, so steps far below the offset's resolution end the line search. Default 10.
  double changeOffset = 10;
  // Factor applied to the step after a rejected trial point; trial steps are 1, 0.02,
  // 0.02^2, ... Default 0.02 (a deliberately fast shrink).
  double stepShrink = 0.02;

  // ---- Working state of the latest run ----

  double stepLength = 0;  // current step along the search direction
  double slope = 0;       // direction . gradient; negative for a descent direction
  double fValue = 0;      // value at the latest trial point
  double fBest = 0;       // value at the current accepted point
  double curvature = 0;   // step . gradient change
  double scale = 0;       // 1 + (gradDiff . hessInv . gradDiff) / curvature
  // Work arrays of nParams entries, allocated by run and released before it returns.
  std::vector<double> direction;  // search direction; after an accepted step, the step taken
  std::vector<double> gradDiff;   // gradient at the start of a pass; then new minus old
  std::vector<double> xStart;     // point at the start of a pass; in the update, hessInv*gradDiff
  // Inverse Hessian approximation, symmetric; only the lower triangle (column <= row) is read
  // and written, so the upper triangle keeps its zeros.
  std::vector<std::vector<double>> hessInv;
  // Iterations: 1 after the first gradient, plus 1 per accepted step that made progress. It is
  // not reset by run, so a second run on one object starts with the count of the first.
  int iterCount = 0;
  int lastReset = 0;  // gradEvals when hessInv was last due for a reset to the identity
  int unchanged = 0;  // coordinates the latest trial step left unchanged
  int gradEvals = 0;  // gradient evaluations of the latest run
  int fnEvals = 0;    // objective evaluations of the latest run
  // Iteration cap (setting): the run ends with result 3 once iterCount reaches it, so a fresh
  // object evaluates the gradient at most maxIter times. Default 15.
  int maxIter = 15;
  bool progress = false;  // the latest line search ended with enough decrease
  bool accepted = false;  // the latest trial point passed the sufficient-decrease test
  int nParams;            // dimension of the point

  explicit BFGS(int n) : nParams(n) {}

  // Minimises funcs[0] from x with funcs[1] as its gradient; x (nParams doubles) is changed in
  // place and holds the final point. Result: 2 if the starting value is at or above valueLimit
  // (x unchanged, no gradient evaluated); otherwise 3 if the run hit maxIter, else 0. A NaN
  // starting value does not take the early exit; NaN trial values are never accepted.
  int run(std::vector<F> funcs, X& x, P param) override {
    objective = funcs[0];
    gradientFunction = funcs[1];
    allocateWork();
    fValue = *objective(x, param);
    if (fValue >= valueLimit) {
      releaseWork();
      return 2;
    }
    fBest = fValue;
    gradEvals = 1;
    fnEvals = 1;
    grad = gradientFunction(x, param);
    iterCount += 1;
    lastReset = gradEvals;
    do {
      if (lastReset == gradEvals) resetToIdentity();
      for (int i = 0; i < nParams; ++i) {
        xStart[i] = x[i];
        gradDiff[i] = grad[i];
      }
      computeDirection();
      if (slope < 0) {
        lineSearch(x, param);
        progress =
            fValue > absTol && std::fabs(fValue - fBest) > (std::fabs(fBest) + relTol) * relTol;
        if (!progress) {
          fBest = fValue;
          unchanged = nParams;
        }
        if (unchanged < nParams) {
          fBest = fValue;
          grad = gradientFunction(x, param);
          gradEvals += 1;
          iterCount += 1;
          updateInverseHessian();
        } else if (lastReset < gradEvals) {
          // Retry along the negative gradient from here; the gradient is not recomputed.
          unchanged = 0;
          lastReset = gradEvals;
        }
      } else {
        // Not a descent direction (or NaN): right after a reset this ends the run, otherwise
        // the next pass starts again from the identity.
        unchanged = 0;
        if (lastReset == gradEvals) {
          unchanged = nParams;
        } else {
          lastReset = gradEvals;
        }
      }
      if (iterCount >= maxIter) break;
      if (gradEvals - lastReset > 2 * nParams) lastReset = gradEvals;  // periodic restart
    } while (unchanged != nParams || lastReset != gradEvals);
    releaseWork();
    return iterCount >= maxIter ? 3 : 0;
  }

 private:
  void allocateWork() {
    const std::size_t n = nParams > 0 ? static_cast<std::size_t>(nParams) : 0;
    direction.assign(n, 0.0);
    gradDiff.assign(n, 0.0);
    xStart.assign(n, 0.0);
    hessInv.assign(n, std::vector<double>(n, 0.0));
  }

  void releaseWork() {
    std::vector<double>().swap(direction);
    std::vector<double>().swap(gradDiff);
    std::vector<double>().swap(xStart);
    std::vector<std::vector<double>>().swap(hessInv);
  }

  // Only the lower triangle is ever read, so only it is reset.
  void resetToIdentity() {
    for (int i = 0; i < nParams; ++i) {
      hessInv[i][i] = 1;
      for (int j = 0; j < i; ++j) hessInv[i][j] = 0;
    }
  }

  // direction = -hessInv * grad, read from the lower triangle, terms subtracted in increasing
  // column order; slope = direction . grad.
  void computeDirection() {
    for (int i = 0; i < nParams; ++i) {
      double sum = 0;
      for (int j = 0; j <= i; ++j) sum -= hessInv[i][j] * grad[j];
      for (int j = i + 1; j < nParams; ++j) sum -= hessInv[j][i] * grad[j];
      direction[i] = sum;
    }
    slope = 0;
    for (int i = 0; i < nParams; ++i) slope += direction[i] * grad[i];
  }

  // Backtracks from step 1 by stepShrink until a trial point is accepted or the step no longer
  // moves any coordinate (then x holds that last, unevaluated trial point, which may differ from
  // xStart below the resolution of changeOffset). NaN and values at or above valueLimit fail
  // the acceptance test.
  void lineSearch(X& x, P& param) {
    stepLength = 1;
    accepted = false;
    do {
      unchanged = 0;
      for (int i = 0; i < nParams; ++i) {
        x[i] = stepLength * direction[i] + xStart[i];
        if (changeOffset + xStart[i] == changeOffset + x[i]) unchanged += 1;
      }
      if (stepLength == 0) {
        // Only an infinite direction gets here (0 * inf is NaN, a coordinate that never tests
        // unchanged); a finite one stops moving long before the step underflows. Without this
        // the search would never end.
        for (int i = 0; i < nParams; ++i) x[i] = xStart[i];
        unchanged = nParams;
      }
      if (unchanged < nParams) {
        fValue = *objective(x, param);
        fnEvals += 1;
        accepted = fValue < valueLimit && fValue <= fBest + slope * stepLength * acceptFactor;
        if (!accepted) stepLength = stepLength * stepShrink;
      }
    } while (unchanged != nParams && !accepted);
  }

  // After an accepted step: direction becomes the step taken and gradDiff the gradient change.
  // With positive curvature the BFGS update is applied to the lower triangle in row order;
  // otherwise (curvature <= 0 or NaN) the next pass starts from the identity.
  void updateInverseHessian() {
    curvature = 0;
    for (int i = 0; i < nParams; ++i) {
      direction[i] = direction[i] * stepLength;
      gradDiff[i] = grad[i] - gradDiff[i];
      curvature += direction[i] * gradDiff[i];
    }
    if (curvature > 0) {
      scale = 0;
      for (int i = 0; i < nParams; ++i) {
        double sum = 0;
        for (int j = 0; j <= i; ++j) sum += hessInv[i][j] * gradDiff[j];
        for (int j = i + 1; j < nParams; ++j) sum += hessInv[j][i] * gradDiff[j];
        xStart[i] = sum;
        scale += xStart[i] * gradDiff[i];
      }
      scale = 1 + scale / curvature;
      for (int i = 0; i < nParams; ++i) {
        for (int j = 0; j <= i; ++j) {
          hessInv[i][j] = hessInv[i][j] - (xStart[i] * direction[j] + xStart[j] * direction[i] -
                                           direction[i] * scale * direction[j]) /
                                              curvature;
        }
      }
    } else {
      lastReset = gradEvals;
    }
  }
};

}  // namespace tarn
