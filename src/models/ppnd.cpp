#include "models/ppnd.h"

#include <cmath>
#include <cstdio>

namespace korvel {

namespace {

// Beyond |p - 0.5| = 0.42 the central rational approximation loses accuracy.
constexpr double kCentralHalfWidth = 0.42;

constexpr double a0 = 2.50662823884;
constexpr double a1 = -18.61500062529;
constexpr double a2 = 41.39119773534;
constexpr double a3 = -25.44106049637;
constexpr double b1 = -8.4735109309;
constexpr double b2 = 23.08336743743;
constexpr double b3 = -21.06224101826;
constexpr double b4 = 3.13082909833;
constexpr double c0 = -2.78718931138;
constexpr double c1 = -2.29796479134;
constexpr double c2 = 4.85014127135;
constexpr double c3 = 2.32121276858;
constexpr double d1 = 3.54388924762;
constexpr double d2 = 1.63706781897;

double centralQuantile(double q) {
  const double t = q * q;
  const double num = ((a3 * t + a2) * t + a1) * t + a0;
  const double den = (((b4 * t + b3) * t + b2) * t + b1) * t + 1.0;
  return q * num / den;
}

// Quantile of the smaller tail probability, tail in (0, 0.08).
double tailQuantile(double tail) {
  const double t = std::sqrt(-std::log(tail));
  return (((c3 * t + c2) * t + c1) * t + c0) / ((d2 * t + d1) * t + 1.0);
}

}  // namespace

double ppnd(double p, int& fault) {
  fault = 0;
  const double q = p - 0.5;
  if (std::fabs(q) <= kCentralHalfWidth) return centralQuantile(q);
  // Written so that NaN fails the test and falls through to the fault.
  if (p > 0.0 && p < 1.0) {
    const double value = tailQuantile(p > 0.5 ? 1.0 - p : p);
    return p < 0.5 ? -value : value;
  }
  fault = 1;
  // The process's stdout, not the R console: the core must not depend on R.
  std::fputs("fault\n", stdout);
  std::fflush(stdout);
  return 0.0;
}

}  // namespace korvel
