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

// The start from the 2PL fit, its passes counted by `counter`.
std::unique_ptr<Matrix<double>> twoplStart(dataset& d, const CalibrationSettings& settings,
                                           PassCounter& counter) {
  twopl twoplModel;
  CalibrationSettings twoplSettings = settings;
  // The start's 2PL fit runs on 20 nodes and stops early, after at most 3 passes.
  if (settings.latent.size() > 20) twoplSettings.latent = LatentDistribution::gaussHermite(20);
  twoplSettings.epsilon = 1e-2;
  twoplSettings.maxPasses = 3;
  const CalibrationResult twoplFit = calibrateFrom(twoplModel, d, twoplSettings, nullptr, &counter);
  auto start = std::make_unique<Matrix<double>>(d.itemCount, 3);
  for (int i = 0; i < d.itemCount; ++i) {
    start->data[i][0] = twoplFit.params->data[i][0];
    start->data[i][1] = twoplFit.params->data[i][1];
    start->data[i][2] = std::log(0.1 / 0.9);
  }
  return start;
}

BothStarts bothStarts(dataset& d, const CalibrationSettings& settings) {
  PassCounter counter;
  const auto start = twoplStart(d, settings, counter);
  auto m = createModel(3);
  BothStarts out{calibrateFrom(*m, d, settings, start.get(), &counter),
                 calibrateFrom(*m, d, settings, nullptr, &counter)};
  out.passes = counter.passes;
  return out;
}

// The first pass after which the two searches, run side by side, stand within `distance`
// of each other in every estimate (a, b, c); 0 if they never do.
int firstPassTogether(dataset& d, const CalibrationSettings& settings, double distance) {
  PassCounter counter;
  const auto start = twoplStart(d, settings, counter);
  auto m = createModel(3);
  SteppedCalibration fromTwopl(*m, d, settings, start.get(), nullptr);
  SteppedCalibration fromModel(*m, d, settings, nullptr, nullptr);
  std::vector<double> x, y;
  for (int pass = 1; fromTwopl.advance() && fromModel.advance(); ++pass) {
    fromTwopl.estimates(x);
    fromModel.estimates(y);
    double largest = 0;
    for (std::size_t i = 0; i < x.size(); ++i) largest = std::fmax(largest, std::fabs(x[i] - y[i]));
    if (largest <= distance) return pass;
  }
  return 0;
}

}  // namespace

TEST(ThreeplStarts, KeepsTheHigherModeWhenTheStartsEndAtDifferentModes) {
  // Small samples where the two starts climb different modes, each run to its end: the
  // model's own start ends higher in some, the start from the 2PL fit in the others.
  struct Case {
    int examinees, items;
    unsigned seed;
  };
  const Case cases[] = {{150, 5, 46},  {150, 5, 184}, {150, 5, 13},  {150, 5, 182}, {150, 5, 196},
                        {150, 5, 222}, {150, 5, 253}, {150, 5, 262}, {150, 5, 263}, {150, 5, 264},
                        {150, 5, 297}, {150, 5, 298}, {150, 5, 376}, {300, 8, 86},  {300, 8, 131}};
  int twoplWins = 0, modelWins = 0;
  for (const Case& c : cases) {
    auto data = randomThreepl(c.examinees, c.items, 0.45, c.seed);
    CalibrationSettings settings;
    const BothStarts both = bothStarts(*data, settings);
    ASSERT_GT(std::fabs(both.fromTwopl.logPosterior() - both.fromModel.logPosterior()), 0.01)
        << c.seed;
    const bool modelHigher = both.fromModel.logPosterior() > both.fromTwopl.logPosterior();
    (modelHigher ? modelWins : twoplWins) += 1;
    const CalibrationResult& better = modelHigher ? both.fromModel : both.fromTwopl;
    const CalibrationResult fit = calibrateModel(3, *data, settings, nullptr);
    EXPECT_NEAR(fit.logPosterior(), better.logPosterior(), 1e-6) << c.seed;
    for (int i = 0; i < data->itemCount; ++i) {
      for (int j = 0; j < 3; ++j) {
        EXPECT_NEAR(fit.output->data[i][j], better.output->data[i][j], 1e-6) << c.seed;
      }
    }
  }
  EXPECT_GE(twoplWins, 3);
  EXPECT_GE(modelWins, 3);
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

TEST(ThreeplStarts, StopsTheSearchThatComesToWhereTheOtherStood) {
  // Larger samples whose starts climb the same mode: the start from the model's own values
  // soon comes to where the start from the 2PL fit stood a few passes before, well before
  // the two stand together after the same number of passes. The search ahead goes on alone
  // and runs exactly the passes it runs alone.
  for (unsigned seed : {2u, 3u}) {
    auto data = randomThreepl(3000, 20, 0.3, seed);
    CalibrationSettings settings;
    const BothStarts both = bothStarts(*data, settings);
    ASSERT_NEAR(both.fromTwopl.logPosterior(), both.fromModel.logPosterior(), 1e-3) << seed;
    const int together = firstPassTogether(*data, settings, 3e-2);
    ASSERT_GT(together, 0) << seed;
    PassCounter counter, twoplPasses;
    const CalibrationResult fit = calibrateModel(3, *data, settings, &counter);
    twoplStart(*data, settings, twoplPasses);
    const auto sameFit = [&](const CalibrationResult& alone) {
      for (int i = 0; i < data->itemCount; ++i) {
        for (int j = 0; j < 3; ++j) {
          if (fit.output->data[i][j] != alone.output->data[i][j]) return false;
        }
      }
      return fit.passes == alone.passes;
    };
    const bool fromTwopl = sameFit(both.fromTwopl);
    ASSERT_TRUE(fromTwopl || sameFit(both.fromModel)) << seed;
    const CalibrationResult& alone = fromTwopl ? both.fromTwopl : both.fromModel;
    // The 2PL passes, those of the search that goes on, and fewer of the other than it would
    // run until the two stood together.
    const int trailing = counter.passes - twoplPasses.passes - alone.passes;
    EXPECT_GT(trailing, 0) << seed;
    EXPECT_LT(trailing, together) << seed;
  }
}

TEST(ThreeplStarts, TheChosenFitIsTheSameOnAnyNumberOfThreads) {
  for (unsigned seed : {1u, 5u}) {
    auto data = randomThreepl(seed == 1 ? 1000 : 150, seed == 1 ? 10 : 5, 0.45, seed);
    expectSameFits(calibrationsOnThreadCounts(3, *data));
  }
}
