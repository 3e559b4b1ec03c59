#include "quadrature/gausshermite.h"

#include <cmath>
#include <stdexcept>

namespace korvel {

namespace {

// The rule's nodes are the eigenvalues of the symmetric tridiagonal Jacobi matrix of the
// probabilists' Hermite polynomials (zero diagonal, off-diagonal sqrt(k)), found one by
// one by bisection on Sturm counts. Bisection cannot jump to a neighbouring root, which
// Newton's method from asymptotic guesses does for large rules.

// Number of eigenvalues below x.
int eigenvaluesBelow(int n, double x) {
  int count = 0;
  double q = -x;
  for (int k = 0;; ++k) {
    if (q < 0) ++count;
    if (k + 1 == n) break;
    // A zero pivot is replaced by a tiny one, the usual guard of the Sturm recurrence.
    const double pivot = q != 0 ? q : 1e-300;
    q = -x - static_cast<double>(k + 1) / pivot;
  }
  return count;
}

// The i-th smallest eigenvalue (0-based) within [lower, upper].
double eigenvalue(int n, int i, double lower, double upper) {
  for (int step = 0; step < 200; ++step) {
    const double middle = 0.5 * (lower + upper);
    if (middle <= lower || middle >= upper) break;
    if (eigenvaluesBelow(n, middle) > i) {
      upper = middle;
    } else {
      lower = middle;
    }
  }
  return 0.5 * (lower + upper);
}

// The Christoffel weight 1 / sum_{k<n} q_k(x)^2 of the orthonormal polynomials q_k =
// He_k / sqrt(k!), with the running values rescaled so that the far nodes of large rules
// (where q_k overflows) give weights that underflow to 0 instead of NaN.
double christoffelWeight(int n, double x) {
  constexpr double kLarge = 1e100;
  double previous = 0, current = 1, sum = 1, logScale = 0;
  for (int k = 0; k + 1 < n; ++k) {
    const double next = (x * current - std::sqrt(static_cast<double>(k)) * previous) /
                        std::sqrt(static_cast<double>(k + 1));
    previous = current;
    current = next;
    sum += current * current;
    if (std::fabs(current) > kLarge) {
      previous /= kLarge;
      current /= kLarge;
      sum /= kLarge * kLarge;
      logScale += 2 * std::log(kLarge);
    }
  }
  return std::exp(-std::log(sum) - logScale);
}

}  // namespace

void computeGaussHermite(int n, std::vector<double>& x, std::vector<double>& w) {
  if (n < 1) throw std::invalid_argument("a Gauss-Hermite rule needs at least 1 point");
  x.assign(static_cast<size_t>(n), 0.0);
  w.assign(static_cast<size_t>(n), 0.0);
  // Every eigenvalue lies within the Gershgorin bound 2 sqrt(n). The upper half is found and
  // mirrored, so the rule is exactly symmetric.
  const double bound = 2 * std::sqrt(static_cast<double>(n)) + 1;
  for (int i = n / 2; i < n; ++i) {
    const double root = (n % 2 == 1 && i == n / 2) ? 0.0 : eigenvalue(n, i, 0.0, bound);
    x[i] = root;
    x[n - 1 - i] = root == 0 ? 0.0 : -root;
    w[i] = w[n - 1 - i] = christoffelWeight(n, root);
  }
  double total = 0;
  for (double v : w) total += v;
  for (double& v : w) v /= total;
}

}  // namespace korvel
