#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "groups/groupcalibration.h"
#include "groups/grouprulerefinement.h"
#include "information/groupinformation.h"
#include "models/modelfactory.h"
#include "simulated_responses.h"
#include "threads/threadpool.h"

using namespace korvel;

namespace {

std::unique_ptr<dataset> twoplData(int nrow, unsigned seed) {
  const std::vector<double> a = {0.8, 1.4, 1.0, 2.0, 1.2, 0.7};
  const std::vector<double> b = {-1.2, -0.5, 0.0, 0.3, 0.8, 1.5};
  return simulatedData(nrow, static_cast<int>(a.size()), seed, [&](double theta, int j) {
    return 1 / (1 + std::exp(-a[j] * (theta - b[j])));
  });
}

// Two groups, every item anchored except the last, which is free in each group.
GroupDesign twoGroupDesign(int items) {
  GroupDesign d;
  d.groups = 2;
  d.items = items;
  d.slots = items + 1;
  for (int g = 0; g < 2; ++g) {
    for (int j = 0; j < items; ++j) d.slotOf.push_back(j == items - 1 ? items - 1 + g : j);
  }
  d.heldSlot.assign(static_cast<std::size_t>(d.slots), 0);
  d.meanFree = {0, 1};
  d.sdFree = {0, 1};
  return d;
}

GroupValues startValues(int slots, double mean, double sd) {
  GroupValues v;
  v.slots = std::make_unique<Matrix<double>>(slots, 2);
  for (int s = 0; s < slots; ++s) {
    v.slots->data[s][0] = 1.0;
    v.slots->data[s][1] = 0.1 * s;
  }
  v.mean = {0.0, mean};
  v.sd = {1.0, sd};
  return v;
}

}  // namespace

TEST(GroupCalibration, TheSameDataInTwoGroupsGiveTheSameDistribution) {
  auto first = twoplData(800, 5), second = twoplData(800, 5);
  const GroupDesign design = twoGroupDesign(6);
  auto m = createModel(2);
  GroupSettings settings;
  settings.epsilon = 1e-7;
  const auto fit = calibrateGroups(*m, {first.get(), second.get()}, design, settings,
                                   startValues(design.slots, 0.4, 1.5), nullptr);
  ASSERT_TRUE(fit.converged);
  EXPECT_NEAR(fit.estimates.mean[1], 0.0, 1e-5);
  EXPECT_NEAR(fit.estimates.sd[1], 1.0, 1e-5);
  EXPECT_NEAR(fit.groupLL[0], fit.groupLL[1], 1e-5);
  // The free item's two slots find the same parameters.
  EXPECT_NEAR(fit.estimates.slots->data[5][0], fit.estimates.slots->data[6][0], 1e-4);
  EXPECT_NEAR(fit.estimates.slots->data[5][1], fit.estimates.slots->data[6][1], 1e-4);
}

TEST(GroupCalibration, TheGradientIsTheSlopeOfTheLogLikelihood) {
  auto first = twoplData(300, 1), second = twoplData(250, 2);
  const GroupDesign design = twoGroupDesign(6);
  auto m = createModel(2);
  const GroupSettings settings;
  const std::vector<dataset*> data = {first.get(), second.get()};
  const GroupValues at = startValues(design.slots, 0.3, 1.2);
  std::vector<double> gradient, ignored;
  groupDerivatives(*m, data, design, settings, at, gradient);
  ASSERT_EQ(static_cast<int>(gradient.size()), freeParameterCount(design, 2));
  const double h = 1e-5;
  auto valueAt = [&](int slot, int j, int latent, double step) {
    GroupValues v = startValues(design.slots, 0.3, 1.2);
    if (latent == 0) v.slots->data[slot][j] += step;
    if (latent == 1) v.mean[1] += step;
    if (latent == 2) v.sd[1] += step;
    return groupDerivatives(*m, data, design, settings, v, ignored);
  };
  for (int s : {0, 5, 6}) {
    for (int j = 0; j < 2; ++j) {
      const double numeric = (valueAt(s, j, 0, h) - valueAt(s, j, 0, -h)) / (2 * h);
      EXPECT_NEAR(gradient[s * 2 + j], numeric, 1e-5 * (1 + std::fabs(numeric)));
    }
  }
  const std::size_t latent = gradient.size() - 2;
  EXPECT_NEAR(gradient[latent], (valueAt(0, 0, 1, h) - valueAt(0, 0, 1, -h)) / (2 * h), 1e-4);
  EXPECT_NEAR(gradient[latent + 1], (valueAt(0, 0, 2, h) - valueAt(0, 0, 2, -h)) / (2 * h), 1e-4);
}

TEST(GroupCalibration, HeldSlotsAndLatentParametersDoNotMove) {
  auto first = twoplData(400, 3), second = twoplData(400, 4);
  GroupDesign design = twoGroupDesign(6);
  design.heldSlot[2] = 1;
  auto m = createModel(2);
  const GroupSettings settings;
  const GroupValues start = startValues(design.slots, 0.2, 0.9);
  const auto fit =
      calibrateGroups(*m, {first.get(), second.get()}, design, settings, start, nullptr);
  EXPECT_EQ(fit.estimates.slots->data[2][0], start.slots->data[2][0]);
  EXPECT_EQ(fit.estimates.slots->data[2][1], start.slots->data[2][1]);
  EXPECT_EQ(fit.estimates.mean[0], 0.0);
  EXPECT_EQ(fit.estimates.sd[0], 1.0);
  EXPECT_NE(fit.estimates.mean[1], 0.2);
}

TEST(GroupInformation, IsTheNegatedSlopeOfTheGradient) {
  auto first = twoplData(300, 1), second = twoplData(250, 2);
  GroupDesign design = twoGroupDesign(6);
  design.heldSlot[1] = 1;
  auto m = createModel(2);
  const GroupSettings settings;
  const std::vector<dataset*> data = {first.get(), second.get()};
  const GroupValues at = startValues(design.slots, 0.3, 1.2);
  const std::vector<double> info = groupInformation(data, design, settings, at, {});
  const int p = freeParameterCount(design, 2);
  ASSERT_EQ(static_cast<int>(info.size()), p * p);
  ASSERT_EQ(groupInformationSize(design, 2), p);
  // Column c of the information: minus the central difference of the gradient along
  // free parameter c (the free slots' two parameters in slot order, then B's mean and SD).
  std::vector<std::pair<int, int>> free;  // slot (or -1, -2 for B's mean, SD), parameter
  for (int s = 0; s < design.slots; ++s) {
    if (!design.heldSlot[s]) free.push_back({s, 0}), free.push_back({s, 1});
  }
  free.push_back({-1, 0});
  free.push_back({-2, 0});
  const double h = 1e-5;
  for (int c = 0; c < p; ++c) {
    std::vector<double> plus, minus;
    for (double step : {h, -h}) {
      GroupValues v = startValues(design.slots, 0.3, 1.2);
      if (free[c].first >= 0) v.slots->data[free[c].first][free[c].second] += step;
      if (free[c].first == -1) v.mean[1] += step;
      if (free[c].first == -2) v.sd[1] += step;
      groupDerivatives(*m, data, design, settings, v, step > 0 ? plus : minus);
    }
    for (int r = 0; r < p; ++r) {
      const double numeric = -(plus[r] - minus[r]) / (2 * h);
      EXPECT_NEAR(info[r * p + c], numeric, 1e-5 * (1 + std::fabs(numeric))) << r << " " << c;
    }
  }
}

TEST(GroupInformation, DoesNotDependOnTheNumberOfThreads) {
  // More distinct patterns than one block of the sweeps holds, in both groups.
  auto wide = [](int nrow, unsigned seed) {
    return simulatedData(nrow, 16, seed, [](double theta, int j) {
      return 1 / (1 + std::exp(-(0.6 + 0.1 * j) * (theta - 1.5 + 0.2 * j)));
    });
  };
  auto first = wide(4000, 8), second = wide(3000, 9);
  const GroupDesign design = twoGroupDesign(16);
  const GroupValues at = startValues(design.slots, 0.3, 1.2);
  std::vector<std::vector<double>> results;
  for (int threads : {1, 4}) {
    ThreadPool pool(threads);
    GroupSettings settings;
    settings.pool = &pool;
    results.push_back(groupInformation({first.get(), second.get()}, design, settings, at, {}));
  }
  ASSERT_GT(first->countPatterns(), 1024);
  EXPECT_EQ(results[0], results[1]);
}

TEST(GroupCalibration, TheFitEndsWhereTheGradientVanishes) {
  auto first = twoplData(600, 7), second = twoplData(500, 8);
  const GroupDesign design = twoGroupDesign(6);
  auto m = createModel(2);
  GroupSettings settings;
  // An EM stopped early: the finish alone has to reach the maximum.
  settings.epsilon = 1e-2;
  const std::vector<dataset*> data = {first.get(), second.get()};
  const auto fit =
      calibrateGroups(*m, data, design, settings, startValues(design.slots, 0.3, 1.2), nullptr);
  ASSERT_TRUE(fit.converged);
  EXPECT_GT(fit.finishSteps, 0);
  EXPECT_LT(fit.maxGradient, 1e-3);
  std::vector<double> gradient;
  const double value = groupDerivatives(*m, data, design, settings, fit.estimates, gradient);
  EXPECT_NEAR(value, fit.marginalLL, 1e-9 * std::fabs(value));
  for (double g : gradient) EXPECT_LT(std::fabs(g), 1e-3);
}

TEST(GroupCalibration, TheRuleIsRefinedOnlyWhereTheLogLikelihoodNeedsIt) {
  const std::vector<double> steepSlopes = {2.5, 3.0, 3.5, 4.0, 4.5, 3.2, 3.8, 2.8};
  auto steepData = [&](int nrow, unsigned seed) {
    return simulatedData(nrow, 8, seed, [&](double theta, int j) {
      return 1 / (1 + std::exp(-steepSlopes[j] * (theta - 1.5 + 0.4 * j)));
    });
  };
  const GroupDesign design = twoGroupDesign(6);
  auto m = createModel(2);
  const GroupSettings settings;
  auto first = twoplData(500, 3), second = twoplData(400, 4);
  const auto smooth = calibrateGroupsRefined(*m, {first.get(), second.get()}, design, settings,
                                             startValues(design.slots, 0.2, 1.1), nullptr);
  EXPECT_EQ(smooth.refinements, 0);
  EXPECT_FALSE(smooth.isGrid);
  EXPECT_EQ(smooth.rule.points(), kStandardPoints);
  EXPECT_LE(smooth.quadratureError, kRuleTolerance);

  auto steepFirst = steepData(500, 5), steepSecond = steepData(400, 6);
  const GroupDesign steepDesign = twoGroupDesign(8);
  const auto steep =
      calibrateGroupsRefined(*m, {steepFirst.get(), steepSecond.get()}, steepDesign, settings,
                             startValues(steepDesign.slots, 0.2, 1.1), nullptr);
  EXPECT_GT(steep.refinements, 0);
  EXPECT_TRUE(steep.isGrid);
  EXPECT_TRUE(steep.accurate);
  // The reported fit is the one on the final rule.
  GroupSettings onRule;
  onRule.rule = steep.rule;
  EXPECT_DOUBLE_EQ(groupLogPosterior(*m, {steepFirst.get(), steepSecond.get()}, steepDesign,
                                     onRule, steep.fit.estimates),
                   steep.fit.marginalLL);
}

namespace {

// 1PL responses on 10 items of a group whose traits are N(mean, sd^2).
std::unique_ptr<dataset> raschData(int nrow, double mean, double sd, unsigned seed) {
  return simulatedData(nrow, 10, seed, [&](double theta, int j) {
    return 1 / (1 + std::exp(-(mean + sd * theta - (-1.8 + 0.4 * j))));
  });
}

// The Rasch model of two groups: every item anchored, each group's SD free and the second
// group's mean free; normal traits or histograms.
GroupDesign raschDesign(bool histogram) {
  GroupDesign d;
  d.groups = 2;
  d.items = 10;
  d.slots = 10;
  for (int g = 0; g < 2; ++g) {
    for (int j = 0; j < 10; ++j) d.slotOf.push_back(j);
  }
  d.heldSlot.assign(10, 0);
  d.meanFree = {0, 1};
  d.sdFree = {1, 1};
  d.histogram = histogram;
  return d;
}

GroupCalibrationResult raschFit(const std::vector<dataset*>& data, bool histogram, bool scoreGroups,
                                ThreadPool* pool) {
  GroupValues start;
  start.slots = std::make_unique<Matrix<double>>(10, 1);
  for (int s = 0; s < 10; ++s) start.slots->data[s][0] = 0;
  start.mean = {0.0, 0.0};
  start.sd = {1.0, 1.0};
  GroupSettings settings;
  settings.scoreGroups = scoreGroups;
  settings.pool = pool;
  auto m = createModel(1);
  return calibrateGroups(*m, data, raschDesign(histogram), settings, start, nullptr);
}

void expectNearFits(const GroupCalibrationResult& a, const GroupCalibrationResult& b,
                    double tolerance) {
  // Fits that differ by rounding may take a quasi-Newton step more or less at the end.
  if (tolerance == 0) {
    ASSERT_EQ(a.passes, b.passes);
  } else {
    ASSERT_LE(std::abs(a.passes - b.passes), 2);
  }
  EXPECT_NEAR(a.marginalLL, b.marginalLL, tolerance * std::fabs(b.marginalLL));
  for (int s = 0; s < 10; ++s) {
    EXPECT_NEAR(a.estimates.slots->data[s][0], b.estimates.slots->data[s][0], tolerance) << s;
  }
  for (int g = 0; g < 2; ++g) {
    EXPECT_NEAR(a.mean[g], b.mean[g], tolerance);
    EXPECT_NEAR(a.sd[g], b.sd[g], tolerance);
    for (std::size_t q = 0; q < a.f[g].size(); ++q) {
      EXPECT_NEAR(a.f[g][q], b.f[g][q], tolerance * (1 + b.f[g][q]));
    }
  }
}

}  // namespace

// The log-likelihood and gradient of the Rasch design at the difficulties, means and SDs
// given, over the score groups or over the patterns.
double raschDerivatives(const std::vector<dataset*>& data, bool scoreGroups,
                        std::vector<double>& gradient) {
  GroupValues at;
  at.slots = std::make_unique<Matrix<double>>(10, 1);
  for (int s = 0; s < 10; ++s) at.slots->data[s][0] = -1.5 + 0.35 * s;
  at.mean = {0.0, 0.45};
  at.sd = {0.9, 1.4};
  GroupSettings settings;
  settings.scoreGroups = scoreGroups;
  auto m = createModel(1);
  return groupDerivatives(*m, data, raschDesign(false), settings, at, gradient);
}

TEST(GroupCalibration, TheRaschScoreGroupsGiveThePatternsFitOnAnyNumberOfThreads) {
  auto first = raschData(3000, 0, 1, 21), second = raschData(2500, 0.6, 1.3, 22);
  const std::vector<dataset*> data = {first.get(), second.get()};
  // One E-step on each group's own nodes: the same log-likelihood and counts (through the
  // gradient, which reads r and f) as the patterns give.
  std::vector<double> fromGroups, fromPatterns;
  const double ll = raschDerivatives(data, true, fromGroups);
  const double expected = raschDerivatives(data, false, fromPatterns);
  EXPECT_NEAR(ll, expected, 1e-12 * std::fabs(expected));
  ASSERT_EQ(fromGroups.size(), fromPatterns.size());
  for (std::size_t i = 0; i < fromGroups.size(); ++i) {
    EXPECT_NEAR(fromGroups[i], fromPatterns[i], 1e-9 * (1 + std::fabs(fromPatterns[i]))) << i;
  }
  for (bool histogram : {false, true}) {
    const GroupCalibrationResult patterns = raschFit(data, histogram, false, nullptr);
    ASSERT_TRUE(patterns.converged);
    EXPECT_GT(patterns.mean[1], 0.3);
    // Rounding differences of 1e-13 in the counts move the converged estimates by about
    // 1e-9, the EM's tolerance stopping its M-steps at slightly different points; the
    // quasi-Newton finish after the EM of normal traits stops where its steps gain no more
    // than rounding, which leaves the counts up to about 1e-7 apart.
    const GroupCalibrationResult groups = raschFit(data, histogram, true, nullptr);
    expectNearFits(groups, patterns, 1e-6);
    // Score groups are counted in blocks fixed by the data: the same fit on any pool.
    for (int threads : {1, 2, 8}) {
      ThreadPool pool(threads);
      const GroupCalibrationResult pooled = raschFit(data, histogram, true, &pool);
      expectNearFits(pooled, groups, 0);
    }
  }
}

TEST(GroupCalibration, AGroupWithMissingResponsesKeepsThePatternEstep) {
  // The second group's data with a few answers missing: that group runs over its patterns,
  // the first over its score groups, and the fit is the all-pattern one.
  auto first = raschData(3000, 0, 1, 23);
  std::vector<double> values(2000 * 10);
  std::mt19937 gen(25);
  std::uniform_real_distribution<double> u(0, 1);
  std::normal_distribution<double> trait(0, 1);
  for (int i = 0; i < 2000; ++i) {
    const double theta = 0.4 + 1.1 * trait(gen);
    for (int j = 0; j < 10; ++j) {
      const double p = 1 / (1 + std::exp(-(theta - (-1.8 + 0.4 * j))));
      values[static_cast<std::size_t>(j) * 2000 + i] =
          u(gen) < 0.03 ? NAN : static_cast<double>(u(gen) < p);
    }
  }
  auto second = buildDataset(values.data(), 2000, 10, MissingValues::asMissing);
  const std::vector<dataset*> data = {first.get(), second.get()};
  // Apart by the quasi-Newton finish's stopping point only (see above).
  expectNearFits(raschFit(data, false, true, nullptr), raschFit(data, false, false, nullptr), 1e-6);
}
