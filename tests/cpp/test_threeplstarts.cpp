#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "calibration/calibration.h"
#include "models/modelfactory.h"
#include "models/twopl.h"
#include "simulated_responses.h"
#include "thread_counts.h"

using namespace korvel;

namespace {

// 3PL responses of `examinees` on `items` items whose a, b and c are drawn from `seed`.
std::unique_ptr<dataset> randomThreepl(int examinees, int items, double largestGuessing,
                                       unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<double> a, b, c;
  for (int j = 0; j < items; ++j) {
    a.push_back(0.8 + 1.2 * u(gen));
    b.push_back(-1.5 + 3 * u(gen));
    c.push_back(largestGuessing * u(gen));
  }
  return simulatedData(examinees, items, seed, [&](double theta, int j) {
    return c[j] + (1 - c[j]) / (1 + std::exp(-a[j] * (theta - b[j])));
  });
}

class PassCounter : public PassMonitor {
 public:
  void afterPass(int, double) override { ++passes; }
  int passes = 0;
};

// The two complete 3PL fits the start search chooses from: from the (briefly run) 2PL
// fit's slopes and intercepts with c = 0.1, and from the model's own start values; plus the passes
// of all three fits.
struct BothStarts {
  CalibrationResult fromTwopl, fromModel;
  int passes = 0;
};

BothStarts bothStarts(dataset& d, const CalibrationSettings& settings) {
  PassCounter counter;
  twopl twoplModel;
  CalibrationSettings twoplSettings = settings;
  twoplSettings.epsilon = 1e-2;  // the start's 2PL fit stops early, after at most 3 passes
  twoplSettings.maxPasses = 3;
  const CalibrationResult twoplFit = calibrateFrom(twoplModel, d, twoplSettings, nullptr, &counter);
  Matrix<double> start(d.itemCount, 3);
  for (int i = 0; i < d.itemCount; ++i) {
    start.data[i][0] = twoplFit.params->data[i][0];
    start.data[i][1] = twoplFit.params->data[i][1];
    start.data[i][2] = std::log(0.1 / 0.9);
  }
  auto m = createModel(3);
  BothStarts out{calibrateFrom(*m, d, settings, &start, &counter),
                 calibrateFrom(*m, d, settings, nullptr, &counter)};
  out.passes = counter.passes;
  return out;
}

}  // namespace

TEST(ThreeplStarts, KeepsTheHigherModeWhenTheStartsEndAtDifferentModes) {
  // Small samples where the two starts climb different modes: in the first the model's own
  // start ends higher, in the second the start from the 2PL fit.
  for (unsigned seed : {46u, 184u}) {
    auto data = randomThreepl(150, 5, 0.45, seed);
    CalibrationSettings settings;
    const BothStarts both = bothStarts(*data, settings);
    ASSERT_GT(std::fabs(both.fromTwopl.logPosterior() - both.fromModel.logPosterior()), 0.01);
    const CalibrationResult& better = both.fromModel.logPosterior() > both.fromTwopl.logPosterior()
                                          ? both.fromModel
                                          : both.fromTwopl;
    const CalibrationResult fit = calibrateModel(3, *data, settings, nullptr);
    EXPECT_NEAR(fit.logPosterior(), better.logPosterior(), 1e-6) << seed;
    for (int i = 0; i < data->itemCount; ++i) {
      for (int j = 0; j < 3; ++j) {
        EXPECT_NEAR(fit.output->data[i][j], better.output->data[i][j], 1e-6) << seed;
      }
    }
  }
}

TEST(ThreeplStarts, StopsTheSearchBehindOnceBothClimbTheSameMode) {
  auto data = randomThreepl(2000, 12, 0.3, 1);
  CalibrationSettings settings;
  const BothStarts both = bothStarts(*data, settings);
  ASSERT_NEAR(both.fromTwopl.logPosterior(), both.fromModel.logPosterior(), 1e-3);
  PassCounter counter;
  const CalibrationResult fit = calibrateModel(3, *data, settings, &counter);
  EXPECT_TRUE(fit.converged);
  EXPECT_NEAR(fit.logPosterior(),
              std::fmax(both.fromTwopl.logPosterior(), both.fromModel.logPosterior()), 1e-3);
  for (int i = 0; i < data->itemCount; ++i) {
    for (int j = 0; j < 3; ++j) {
      EXPECT_NEAR(fit.output->data[i][j], both.fromTwopl.output->data[i][j], 0.02);
    }
  }
  // The search that falls behind stops well before its end.
  const int shorter = std::min(both.fromTwopl.passes, both.fromModel.passes);
  EXPECT_LT(counter.passes, both.passes - shorter / 3);
}

TEST(ThreeplStarts, TheChosenFitIsTheSameOnAnyNumberOfThreads) {
  for (unsigned seed : {1u, 5u}) {
    auto data = randomThreepl(seed == 1 ? 1000 : 150, seed == 1 ? 10 : 5, 0.45, seed);
    expectSameFits(calibrationsOnThreadCounts(3, *data));
  }
}
