/*
 * Checks the normal quantile function and the start values that the three item models derive from
 * small response tables. Expected values come from hand-worked proportions and correlations
 * together with reference quantiles, so the quantile tests support the start value tests. Both
 * parts also check standard output, where a probability with no finite quantile leaves one "fault"
 * line.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "data/dataset.h"
#include "data/matrix.h"
#include "models/modelfactory.h"
#include "models/ppnd.h"

using korvel::ppnd;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Exact standard normal quantiles.
constexpr double kQ75 = 0.6744897501960817;
constexpr double kQ99 = 2.3263478740408408;

std::unique_ptr<korvel::dataset> datasetOf(const std::vector<std::vector<double>>& rows) {
  const size_t nrow = rows.size(), ncol = rows[0].size();
  std::vector<double> values(nrow * ncol);
  // Column-major: the value of row 2, item 1 in a table of 4 rows lands at 1 * 4 + 2 = 6. The
  // column count comes from the first row, so the table needs at least one row and no row may be
  // shorter than the first.
  for (size_t i = 0; i < nrow; ++i)
    for (size_t j = 0; j < ncol; ++j) values[j * nrow + i] = rows[i][j];
  return korvel::buildDataset(values.data(), nrow, ncol);
}

// Runs setInitialValues of model `type` into a z with one spare row, which holds a sentinel.
std::unique_ptr<Matrix<double>> startValues(int type, korvel::dataset& d, std::string* printed) {
  std::unique_ptr<korvel::model> m = korvel::createModel(type);
  std::unique_ptr<Matrix<double>> z = m->getZ(d.itemCount + 1);
  for (int j = 0; j < m->getParamSize(); ++j) z->data[d.itemCount][j] = -42;
  testing::internal::CaptureStdout();
  m->setInitialValues(z.get(), &d);
  *printed = testing::internal::GetCapturedStdout();
  // A changed sentinel means the model wrote past the last item of the dataset.
  for (int j = 0; j < m->getParamSize(); ++j) EXPECT_EQ(z->data[d.itemCount][j], -42);
  return z;
}

}  // namespace

TEST(Ppnd, QuantilesAndSymmetry) {
  // Starts at 1 so that the check below proves a valid call resets the flag.
  int fault = 1;
  EXPECT_EQ(ppnd(0.5, fault), 0.0);
  EXPECT_EQ(fault, 0);

  struct Case {
    double p, quantile;
  } cases[] = {{0.75, kQ75}, {0.25, -kQ75}, {0.99, kQ99}, {0.01, -kQ99}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.p);
    fault = 1;
    EXPECT_NEAR(ppnd(c.p, fault), c.quantile, 1e-7 * std::fabs(c.quantile));
    EXPECT_EQ(fault, 0);
  }
  for (double p : {1e-10, 0.001, 0.08, 0.3, 0.4999}) EXPECT_LT(ppnd(p, fault), 0.0) << p;
  for (double p : {0.5001, 0.7, 0.92, 0.999, 1 - 1e-10}) EXPECT_GT(ppnd(p, fault), 0.0) << p;
}

TEST(Ppnd, OutsideOpenUnitIntervalPrintsFault) {
  const double inf = std::numeric_limits<double>::infinity();
  // NaN compares false with both bounds, so it needs its own case beside the values out of range.
  for (double p : {0.0, 1.0, kNaN, -0.5, 1.5, inf, -inf}) {
    SCOPED_TRACE(p);
    int fault = 0;
    testing::internal::CaptureStdout();
    const double value = ppnd(p, fault);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "fault\n");
    EXPECT_EQ(value, 0.0);
    EXPECT_EQ(fault, 1);
  }
  int fault = 0;
  testing::internal::CaptureStdout();
  ppnd(0.3, fault);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Rows (1,1), (1,0), (0,0), (1,1): N = 4, m = 5/4.
// Item 1: p = 3/4, r = (5/8) / sqrt(11/12). Item 2: p = 1/2, r = (9/4) / sqrt(11).
TEST(InitialValues, WorkedExample) {
  auto d = datasetOf({{1, 1}, {1, 0}, {0, 0}, {1, 1}});
  const double r1 = (5.0 / 8) / std::sqrt(11.0 / 12), r2 = (9.0 / 4) / std::sqrt(11.0);
  // The slope is r / sqrt(1 - r^2): about 0.862 for r1 = 0.653 and 0.923 for r2 = 0.678.
  const double slope[] = {std::sqrt(r1 * r1 / (1 - r1 * r1)), std::sqrt(r2 * r2 / (1 - r2 * r2))};
  const double difficulty1 = -kQ75 / r1;
  // The intercept that goes with slope a and difficulty b in L(a theta + d) is -a * b.
  const double intercept1 = -slope[0] * difficulty1;
  std::string printed;

  auto one = startValues(1, *d, &printed);
  EXPECT_NEAR(one->data[0][0], difficulty1, 1e-7 * std::fabs(difficulty1));
  // Item 2 has p = 1/2, whose quantile is exactly 0, so no tolerance is needed.
  EXPECT_EQ(one->data[1][0], 0.0);
  EXPECT_EQ(printed, "");

  for (int type : {2, 3}) {
    SCOPED_TRACE(type);
    auto z = startValues(type, *d, &printed);
    // Slopes depend on r alone and match almost to rounding; the intercept also carries the error
    // of the quantile, hence its wider tolerance.
    for (int i = 0; i < 2; ++i) EXPECT_NEAR(z->data[i][0], slope[i], 1e-14);
    EXPECT_NEAR(z->data[0][1], intercept1, 1e-7 * std::fabs(intercept1));
    EXPECT_EQ(z->data[1][1], 0.0);
    EXPECT_EQ(printed, "");
    if (type == 3) {
      for (int i = 0; i < 2; ++i) EXPECT_EQ(z->data[i][2], 0.2);
    }
  }
}

// An item everyone answered alike has p = 1 and r = 0/0: one "fault" line, NaN start values
// except the guessing probability; the other item is unaffected.
TEST(InitialValues, ConstantItem) {
  auto d = datasetOf({{1, 1}, {1, 0}, {1, 0}, {1, 1}});
  for (int type : {1, 2, 3}) {
    SCOPED_TRACE(type);
    std::string printed;
    auto z = startValues(type, *d, &printed);
    EXPECT_EQ(printed, "fault\n");
    // Model 1 has a single parameter; for model 3 the bound of 2 leaves out the guessing column,
    // which stays finite.
    for (int j = 0; j < std::min(type, 2); ++j) EXPECT_TRUE(std::isnan(z->data[0][j])) << j;
    for (int j = 0; j < std::min(type, 2); ++j) EXPECT_TRUE(std::isfinite(z->data[1][j])) << j;
    if (type == 3) {
      EXPECT_EQ(z->data[0][2], 0.2);
    }
  }
}
