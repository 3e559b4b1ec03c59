// The fit statistics and the further trait estimates computed on teams of 1, 2 and 8
// threads give the same bits as on the calling thread alone (and run under
// ThreadSanitizer in the sanitizer pass). The data are large enough that every split is
// real: several pieces of patterns, of items and of score-group halves, more than one block
// of residuals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "data/dataset.h"
#include "fit/itemcurves.h"
#include "fit/itemfit.h"
#include "fit/leaveoneout.h"
#include "fit/meansquares.h"
#include "fit/paircounts.h"
#include "fit/personfit.h"
#include "fit/residualcorrelation.h"
#include "threads/threadpool.h"
#include "traits/itemcurve.h"
#include "traits/likelihoodtraits.h"
#include "traits/plausiblevalues.h"

namespace {

// The team of 1 still goes through a pool, unlike the reference runs, which pass none, so it tells
// a fault of the pooled path from one of the splitting.
constexpr int kTeamSizes[] = {1, 2, 8};
constexpr int kItems = 20;
constexpr std::size_t kRows = 2500;

// Same doubles bit for bit, NaN included.
bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
  // The sizes are compared first so that memcmp stays within both arrays. Unlike ==, the byte
  // comparison also tells 0.0 from -0.0.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

struct Responses {
  std::vector<double> values;   // kRows x kItems, column-major; NaN: not answered
  std::vector<double> weights;  // one per row
  std::vector<double> theta;    // a trait value per row, to turn into one per pattern
};

// Draws everything from one generator in a fixed order, so the share and the seed together fix the
// data. Answers follow a logistic curve with slope 1.2 and an intercept rising by 0.15 per item:
// at theta 0 item 0 is answered correctly with probability 0.18 and item 19 with 0.79.
Responses simulate(double missingShare, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> u(0, 1);
  Responses r;
  r.values.resize(kRows * kItems);
  for (std::size_t row = 0; row < kRows; ++row) {
    const double theta = normal(gen);
    r.theta.push_back(theta);
    // Weights lie in [0.5, 2) and are rarely whole numbers, so a sum added in another order would
    // tend to show in its last bits.
    r.weights.push_back(0.5 + 1.5 * u(gen));
    for (int i = 0; i < kItems; ++i) {
      const double p = 1 / (1 + std::exp(-(1.2 * theta - 1.5 + 0.15 * i)));
      // The first draw decides whether the answer is missing, and a second is taken only for an
      // answer that is given. A different share therefore changes the later draws too, not just
      // which cells are NaN.
      r.values[static_cast<std::size_t>(i) * kRows + row] =
          u(gen) < missingShare ? NAN : (u(gen) < p ? 1 : 0);
    }
  }
  return r;
}

// Builds the dataset from the simulated rows, reading NaN as a missing answer; without weights a
// null pointer is passed in their place.
std::unique_ptr<korvel::dataset> store(const Responses& r, bool weighted) {
  korvel::RowReading reading;
  reading.missing = korvel::MissingValues::asMissing;
  return korvel::buildWeightedDataset(r.values.data(), kRows, kItems,
                                      weighted ? r.weights.data() : nullptr, nullptr, reading);
}

// Sets the curves by formula instead of estimating them, so the tests depend on no calibration.
// Only model 3 gets lower asymptotes above zero, from 0.1 for item 0 to 0.195 for item 19.
korvel::ItemCurves fitCurves(int model) {
  korvel::ItemCurves curves;
  curves.model = model;
  for (int i = 0; i < kItems; ++i) {
    curves.a.push_back(0.8 + 0.05 * i);
    curves.b.push_back(-1.5 + 0.15 * i);
    curves.c.push_back(model == 3 ? 0.1 + 0.005 * i : 0.0);
  }
  return curves;
}

// Puts the three parameters one after another as columns of kItems values: a in 0 to 19, b in 20
// to 39, c in 40 to 59. Appending in another order would hand over the wrong parameters without
// any error.
std::vector<korvel::ItemCurve> traitCurves(const korvel::ItemCurves& fit) {
  std::vector<double> abc(fit.a);
  abc.insert(abc.end(), fit.b.begin(), fit.b.end());
  abc.insert(abc.end(), fit.c.begin(), fit.c.end());
  return korvel::curvesFromOutputForm(abc.data(), kItems);
}

// One trait value per pattern, spread over the scale.
std::vector<double> patternTheta(const korvel::dataset& data) {
  // The length follows the number of distinct patterns, not of rows, so the values must be made
  // anew for each dataset. They start at -3 and stop short of 3: four patterns would get -3, -1.5,
  // 0 and 1.5.
  std::vector<double> theta(static_cast<std::size_t>(data.countPatterns()));
  for (std::size_t l = 0; l < theta.size(); ++l) theta[l] = -3 + 6.0 * l / theta.size();
  return theta;
}

TEST(ThreadedStatistics, ScoreGroupsAndLeaveOneOutAreTheSameOnAnyTeam) {
  const korvel::ItemCurves curves = fitCurves(3);
  // A rule padded to whole node blocks.
  const korvel::LatentDistribution rule = korvel::LatentDistribution::grid(61, -6, 6);
  // Taken from the rule and not from the 61 points asked for, because this is the distance between
  // the items' rows of probabilities below, padding included.
  const int nodes = rule.size();
  for (const bool weighted : {false, true}) {
    auto data = store(simulate(0.01, 5), weighted);
    const korvel::ScoreGroups serial = korvel::scoreGroups(*data, curves, rule);
    // Without examinees in the groups the comparisons below could hold for empty tables and prove
    // nothing.
    ASSERT_GT(serial.used, 0);
    for (const int threads : kTeamSizes) {
      korvel::ThreadPool pool(threads);
      const korvel::ScoreGroups shared = korvel::scoreGroups(*data, curves, rule, &pool);
      EXPECT_EQ(shared.used, serial.used);
      EXPECT_TRUE(sameBits(shared.examinees, serial.examinees)) << threads;
      EXPECT_TRUE(sameBits(shared.observedCorrect, serial.observedCorrect)) << threads;
      EXPECT_TRUE(sameBits(shared.expected, serial.expected)) << threads;
    }
  }
  // Every item visited once, with the values of the serial visit, for counts of items that
  // leave halves of one item at different depths.
  for (const int n : {1, 2, 7, 33}) {
    // With 33 items the 20 curves are used again from the start, so item 20 has the row of item 0;
    // only the count of items matters here.
    const std::vector<double> probabilities = fitCurves(2).nodeProbabilities(rule);
    std::vector<const double*> rows;
    for (int i = 0; i < n; ++i) rows.push_back(probabilities.data() + (i % kItems) * nodes);
    // Each visit hands over n x nodes doubles, and the n visits together fill n times as many.
    // Copying each to the slot of its item makes the result independent of the order of the
    // visits.
    const std::size_t size = static_cast<std::size_t>(n) * nodes;
    std::vector<double> serial(static_cast<std::size_t>(n) * size);
    korvel::forEachItemLeftOut(rows.data(), n, nodes, [&](int i, const double* without) {
      std::copy(without, without + size, serial.begin() + i * size);
    });
    for (const int threads : kTeamSizes) {
      korvel::ThreadPool pool(threads);
      // Filled with NaN, while the serial copy starts at zero, so a slot that no visit writes
      // cannot pass for a match.
      std::vector<double> shared(serial.size(), NAN);
      std::vector<int> visits(static_cast<std::size_t>(n), 0);
      korvel::forEachItemLeftOut(
          rows.data(), n, nodes,
          [&](int i, const double* without) {
            // A plain int is enough while each item is visited once, as different items touch
            // different elements. Two threads visiting the same item would be a data race that
            // ThreadSanitizer can report.
            ++visits[i];
            std::copy(without, without + size, shared.begin() + i * size);
          },
          &pool);
      EXPECT_EQ(visits, std::vector<int>(static_cast<std::size_t>(n), 1)) << n << ", " << threads;
      EXPECT_TRUE(sameBits(shared, serial)) << n << " items, " << threads << " threads";
    }
  }
}

TEST(ThreadedStatistics, PairCountsPersonFitAndResidualsAreTheSameOnAnyTeam) {
  const korvel::ItemCurves curves = fitCurves(2);
  for (const bool weighted : {false, true}) {
    // With 0.005 of the answers missing, about 0.995^20, or 90%, of the rows stay complete, yet
    // some patterns with gaps are still covered.
    auto data = store(simulate(0.005, 7), weighted);
    const std::vector<double> theta = patternTheta(*data);
    const korvel::PairCounts counts = korvel::countPairs(*data);
    const std::vector<double> lz = korvel::standardizedLogLikelihood(*data, curves, theta.data());
    double used = 0;
    const std::vector<double> q3 = korvel::residualCorrelations(*data, curves, theta.data(), used);
    ASSERT_GT(used, 1024);  // more than two blocks of residuals
    for (const int threads : kTeamSizes) {
      korvel::ThreadPool pool(threads);
      const korvel::PairCounts shared = korvel::countPairs(*data, &pool);
      EXPECT_EQ(shared.total, counts.total);
      EXPECT_TRUE(sameBits(shared.both, counts.both)) << weighted << ", " << threads;
      EXPECT_TRUE(
          sameBits(korvel::standardizedLogLikelihood(*data, curves, theta.data(), &pool), lz));
      // A separate variable keeps the serial total in `used` intact for the comparison below.
      double sharedUsed = 0;
      EXPECT_TRUE(sameBits(
          korvel::residualCorrelations(*data, curves, theta.data(), sharedUsed, &pool), q3));
      EXPECT_EQ(sharedUsed, used);
    }
  }
}

// Every field of the mean-square sums of one kind of unit, bit for bit.
bool sameSums(const korvel::MeanSquareSums& a, const korvel::MeanSquareSums& b) {
  // A field added to the sums must be added here as well, or a difference in it would go
  // unnoticed.
  return sameBits(a.count, b.count) && sameBits(a.standardized, b.standardized) &&
         sameBits(a.squared, b.squared) && sameBits(a.variance, b.variance) &&
         sameBits(a.outfitSpread, b.outfitSpread) && sameBits(a.infitSpread, b.infitSpread);
}

// Agreement between teams would not reveal a formula that is wrong on all of them, so one item's
// sums are also computed independently from the pattern matrix.
TEST(ThreadedStatistics, MeanSquareSumsAreTheSameOnAnyTeamAndFollowTheirFormulas) {
  const korvel::ItemCurves curves = fitCurves(3);
  for (const bool weighted : {false, true}) {
    auto data = store(simulate(0.2, 9), weighted);
    std::vector<double> theta = patternTheta(*data);
    theta[3] = NAN;  // a pattern without an estimate is left out
    const korvel::MeanSquareTables serial = korvel::meanSquareSums(*data, curves, theta.data());
    for (const int threads : kTeamSizes) {
      korvel::ThreadPool pool(threads);
      const korvel::MeanSquareTables shared =
          korvel::meanSquareSums(*data, curves, theta.data(), &pool);
      EXPECT_TRUE(sameSums(shared.patterns, serial.patterns)) << weighted << ", " << threads;
      EXPECT_TRUE(sameSums(shared.items, serial.items)) << weighted << ", " << threads;
    }
    EXPECT_EQ(serial.patterns.count[3], 0);
    // Item 4's sums written out over the patterns.
    const int item = 4;
    Matrix<char>* x = data->getPatternMatrix();
    double count = 0, squared = 0, variance = 0, spread = 0;
    for (int l = 0; l < data->countPatterns(); ++l) {
      // Whether plain char is signed depends on the platform; the cast settles it before the value
      // is compared with the missing code and used in arithmetic.
      const signed char response = static_cast<signed char>(x->data[l][item]);
      // Pattern 3 has to be skipped by hand: its NaN theta would turn every sum here into NaN.
      if (l == 3 || response == korvel::kMissingResponse) continue;
      const double p = curves.probability(item, theta[l]);
      const double f = data->patternWeight(l);
      count += f;
      squared += f * (response - p) * (response - p);
      variance += f * p * (1 - p);
      // The variance of the squared residual of a 0/1 answer: its fourth central moment less the
      // square of p(1 - p). For p = 0.2 that is 0.16 * 0.52 - 0.0256 = 0.0576; for p = 0.5 it is
      // 0, as both answers then lie equally far from p.
      spread += f * (p * (1 - p) * (1 - 3 * p * (1 - p)) - p * p * (1 - p) * (1 - p));
    }
    // Compared to a relative 1e-9 and not bit for bit, since adding the same terms in another
    // order or form may round differently.
    EXPECT_NEAR(serial.items.count[item], count, 1e-9 * count);
    EXPECT_NEAR(serial.items.squared[item], squared, 1e-9 * squared);
    EXPECT_NEAR(serial.items.variance[item], variance, 1e-9 * variance);
    EXPECT_NEAR(serial.items.infitSpread[item], spread, 1e-9 * std::fabs(spread));
  }
}

TEST(ThreadedStatistics, LikelihoodTraitsAndPlausibleValuesAreTheSameOnAnyTeam) {
  const Responses r = simulate(0.05, 9);
  auto data = store(r, false);
  const std::vector<korvel::ItemCurve> items = traitCurves(fitCurves(3));
  const auto patterns = static_cast<std::size_t>(data->countPatterns());
  // Plausible values are drawn per row while the dataset holds distinct patterns, so each row
  // needs the index of its pattern. The values passed must be those the dataset was built from.
  const std::vector<int> rowPattern =
      korvel::rowPatternIndex(*data, r.values.data(), kRows, kItems);
  constexpr int kDraws = 2;
  // All random numbers are drawn here, before any thread starts, and every run reads the same
  // array. The scheduling of threads thus cannot change which numbers a run is given.
  std::vector<double> uniforms(kRows * kDraws);
  std::mt19937 gen(13);
  std::uniform_real_distribution<double> u(0, 1);
  for (double& value : uniforms) value = u(gen);

  // Both estimators are run with the same limits, -6 and 6, and each gets its own serial
  // reference.
  for (const korvel::LikelihoodMethod method :
       {korvel::LikelihoodMethod::ml, korvel::LikelihoodMethod::wle}) {
    std::vector<double> theta(patterns), se(patterns);
    std::vector<int> bound(patterns);
    korvel::estimateLikelihoodTraits(items, *data, method, -6, 6, theta.data(), se.data(),
                                     bound.data());
    for (const int threads : kTeamSizes) {
      korvel::ThreadPool pool(threads);
      std::vector<double> sharedTheta(patterns), sharedSe(patterns);
      korvel::estimateLikelihoodTraits(items, *data, method, -6, 6, sharedTheta.data(),
                                       sharedSe.data(), bound.data(), &pool);
      EXPECT_TRUE(sameBits(sharedTheta, theta)) << threads;
      EXPECT_TRUE(sameBits(sharedSe, se)) << threads;
    }
  }

  std::vector<double> values(kRows * kDraws);
  const korvel::LatentDistribution rule = korvel::LatentDistribution::standard();
  korvel::drawPlausibleValues(items, *data, rowPattern, uniforms.data(), kRows, kDraws,
                              values.data(), rule, true);
  for (const int threads : kTeamSizes) {
    korvel::ThreadPool pool(threads);
    std::vector<double> shared(values.size());
    korvel::drawPlausibleValues(items, *data, rowPattern, uniforms.data(), kRows, kDraws,
                                shared.data(), rule, true, &pool);
    EXPECT_TRUE(sameBits(shared, values)) << threads;
  }
}

}  // namespace
