/*
 * Verifies the stored Gauss-Hermite tables for even sizes from 2 to 50 against the Hermite
 * polynomials themselves. Nodes must be roots, and weights must follow from the polynomial one
 * degree lower. Further tests pin selected entries, the packed layout of the rows and the messages
 * for sizes that are refused.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "quadrature/quadrature.h"

namespace {

// He_n(x) and He_{n-1}(x) by the three-term recurrence, in long double.
void hermite(int n, long double x, long double* hn, long double* hn1) {
  // The recurrence starts from He_0 = 1 and He_1 = x. For n = 1 the loop does not run; for n = 2
  // it gives x * x - 1.
  long double prev = 1, cur = x;
  if (n == 0) {
    *hn = 1;
    *hn1 = 0;
    return;
  }
  for (int k = 1; k < n; ++k) {
    const long double next = x * cur - k * prev;
    prev = cur;
    cur = next;
  }
  *hn = cur;
  *hn1 = prev;
}

// An empty result means that nothing was thrown; an exception of another type passes through and
// fails the test.
std::string messageOf(int n) {
  try {
    getQuadPoints(n);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(Quadrature, EveryRuleMeetsTheHermiteDefinition) {
  for (int n = 2; n <= 50; n += 2) {
    const double* x = getQuadPoints(n);
    const double* w = getQuadWeights(n);
    long double sum = 0;
    // Floating point is needed because 50! is about 3e64, while 64-bit integers overflow after
    // 20!.
    long double factorial = 1;
    for (int k = 2; k <= n; ++k) factorial *= k;
    for (int i = 0; i < n; ++i) {
      sum += w[i];
      if (i > 0) EXPECT_LT(x[i - 1], x[i]) << "n=" << n;
      EXPECT_NEAR(x[i], -x[n - 1 - i], 1e-13) << "n=" << n;
      EXPECT_NEAR(w[i], w[n - 1 - i], 1e-15) << "n=" << n;
      // One Newton step from the stored node measures its distance from the true root.
      long double hn, hn1;
      hermite(n, x[i], &hn, &hn1);
      const long double newtonStep = hn / (n * hn1);  // He_n' = n He_{n-1}
      EXPECT_LT(std::fabs(static_cast<double>(newtonStep)), 1e-13) << "n=" << n << " i=" << i;
      // For n = 2 at the node -1, He_1 is -1 and the weight is 2 / (2 * 2 * 1) = 0.5.
      const long double weight = factorial / (static_cast<long double>(n) * n * hn1 * hn1);
      EXPECT_NEAR(w[i], static_cast<double>(weight), 1e-15) << "n=" << n << " i=" << i;
    }
    EXPECT_NEAR(static_cast<double>(sum), 1.0, 1e-14) << "n=" << n;
  }
}

TEST(Quadrature, TellingRows) {
  EXPECT_EQ(getQuadPoints(2)[0], -1.0);
  EXPECT_EQ(getQuadPoints(2)[1], 1.0);
  EXPECT_DOUBLE_EQ(getQuadWeights(2)[0], 0.5);
  const double nodes4[] = {-2.33441421833898, -0.74196378430272603, 0.74196378430272603,
                           2.33441421833898};
  const double weights4[] = {0.045875854768068498, 0.45412414523193201, 0.45412414523193101,
                             0.045875854768068602};
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(getQuadPoints(4)[i], nodes4[i], 1e-13);
    EXPECT_NEAR(getQuadWeights(4)[i], weights4[i], 1e-15);
  }
  const double* x40 = getQuadPoints(40);
  const double* w40 = getQuadWeights(40);
  EXPECT_NEAR(x40[0], -11.453377841548701, 1e-13);
  EXPECT_NEAR(x40[39], 11.453377841548701, 1e-13);
  EXPECT_NEAR(x40[20], 0.24683289602272401, 1e-13);
  // The tolerance follows the size of this weight: 1e-15 would accept even 0 for a value near
  // 1e-29.
  EXPECT_NEAR(w40[0], 1.46183987386951e-29, 1e-40);
  EXPECT_NEAR(w40[19], 0.19105900966198999, 1e-15);
  const double* x50 = getQuadPoints(50);
  EXPECT_NEAR(x50[49], 12.9858844554155, 1e-13);
  EXPECT_NEAR(getQuadWeights(50)[25], 0.17212585199244301, 1e-15);
}

// Rows are packed in one array, so row n starts after 2 + 4 + ... + (n - 2) = n(n - 2) / 4
// entries: 40 * 38 / 4 = 380.
TEST(Quadrature, RowsStartWhereTheLayoutSays) {
  const double* base = getQuadPoints(2);
  EXPECT_EQ(getQuadPoints(4) - base, 2);
  EXPECT_EQ(getQuadPoints(40) - base, 380);
  EXPECT_EQ(getQuadPoints(50) - base, 600);
  EXPECT_EQ(getQuadWeights(40) - getQuadWeights(2), 380);
}

TEST(Quadrature, RejectsOddAndTooLarge) {
  // 51 is both odd and too large, so this case fixes that parity is reported first.
  EXPECT_EQ(messageOf(51), "Quadrature points can only be pairs");
  EXPECT_EQ(messageOf(3), "Quadrature points can only be pairs");
  EXPECT_EQ(messageOf(52), "Use maximum 50 Quad pts.");
  EXPECT_EQ(messageOf(1000), "Use maximum 50 Quad pts.");
  EXPECT_THROW(getQuadWeights(7), std::invalid_argument);
}
