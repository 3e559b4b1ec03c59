// The fit statistics' tables counted straight from the rows of a response matrix: against a
// count over examinees written out in the test, against the same tables from the pattern
// store, for matrices of doubles and of integers, with missing responses and values other
// than 0 and 1 (which count as the pattern store reads them), and the same bits on teams
// of 1, 2 and 8 threads. The rows span several chunks of rows and several pieces of bit
// columns.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "data/dataset.h"
#include "data/responsematrix.h"
#include "fit/itemcurves.h"
#include "fit/itemfit.h"
#include "fit/localdependence.h"
#include "fit/paircounts.h"
#include "fit/residualcorrelation.h"
#include "threads/threadpool.h"

namespace {

// Thirteen items give scores from 0 to 13, so a table by score has kItems + 1 = 14 columns, one
// more than there are items.
constexpr int kItems = 13;
// With 64-bit words, 9001 = 140 * 64 + 41, so the last word of a bit column is only partly filled
// and its tail is tested too.
constexpr std::size_t kRows = 9001;  // not a whole number of words, chunks or blocks
constexpr int kTeamSizes[] = {1, 2, 8};

// Stricter than ==: memcmp tells 0.0 from -0.0 and finds a NaN equal to a NaN of the same bits.
// The sizes are compared first, so memcmp stays within both vectors.
bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// A column-major matrix of doubles: 0/1 answers, a share of NaN, and a few rows holding
// values the store reads as right (2, 257, -3.5) or as wrong (0.5, 256, 1e12).
struct Responses {
  // Item i of a row is at i * kRows + row, the layout each direct count below relies on.
  std::vector<double> values;
  std::vector<int> whole;  // the same as integers (NA for NaN; values truncated)
  // One weight per row, from 0.25 up to 2.25; drawn for every row, even when a test counts
  // unweighted.
  std::vector<double> weights;

  korvel::ResponseMatrix doubles() const {
    return korvel::ResponseMatrix::ofDoubles(values.data(), kRows, kItems);
  }
  korvel::ResponseMatrix integers() const {
    return korvel::ResponseMatrix::ofIntegers(whole.data(), kRows, kItems);
  }
};

// The seed and missingShare together fix the data. Changing the order or number of the draws
// changes every later value.
Responses simulate(double missingShare, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> u(0, 1);
  const double unusual[] = {2, 257, -3.5, 0.5, 256, 1e12};
  Responses r;
  r.values.resize(kRows * kItems);
  for (std::size_t row = 0; row < kRows; ++row) {
    const double theta = normal(gen);
    r.weights.push_back(0.25 + 2 * u(gen));
    for (int i = 0; i < kItems; ++i) {
      // At trait 0 the chance of a right answer rises from about 0.27 for item 0 to about 0.69 for
      // item 12, so low and high scores both occur.
      const double p = 1 / (1 + std::exp(-(theta - 1 + 0.15 * i)));
      double& x = r.values[static_cast<std::size_t>(i) * kRows + row];
      // A missing entry takes one uniform number and an answered one takes two, so another
      // missingShare shifts all later draws even with the same seed. With a share of 0 no entry is
      // missing.
      x = u(gen) < missingShare ? NAN : (u(gen) < p ? 1 : 0);
      // Overwrites one entry in rows 5, 102, 199 and so on, after the draws, so the random
      // sequence is unaffected. Row 5 gets 1e12 at item 5 and row 102 gets 2 at item 11. As 97
      // leaves 1 when divided by 6, successive such rows go through all six values.
      if (row % 97 == 5 && i == row % kItems) x = unusual[row % 6];
    }
  }
  // As R would hold them: whole numbers, and 0 where a value leaves the 32-bit range (whose
  // stored value is 0 as well).
  for (double x : r.values) {
    // Converting a double outside the range of int is undefined behaviour, so the range is checked
    // before the cast: -3.5 becomes -3, 0.5 becomes 0 and 1e12 becomes 0.
    const bool whole = std::isfinite(x) && std::fabs(x) < 2147483647.0;
    r.whole.push_back(std::isnan(x) ? korvel::kMissingInteger
                                    : (whole ? static_cast<int>(std::trunc(x)) : 0));
  }
  return r;
}

// How the pattern store reads an entry: missing, or right when its stored value is nonzero.
bool missingEntry(double x) { return std::isnan(x); }
// Not the same as x == 1: 257 is right and 256 is wrong. Callers rule out a missing entry first.
bool rightAnswer(double x) { return korvel::responseValue(x) != 0; }

// Without weights a null pointer is passed rather than a vector of ones. Missing values are kept
// as missing, so the store can leave out the same incomplete rows as the direct counts.
std::unique_ptr<korvel::dataset> store(const Responses& r, bool weighted) {
  korvel::RowReading reading;
  reading.missing = korvel::MissingValues::asMissing;
  return korvel::buildWeightedDataset(r.values.data(), kRows, kItems,
                                      weighted ? r.weights.data() : nullptr, nullptr, reading);
}

// The slopes run from 0.7 to 1.9, while simulate() uses a slope of 1 throughout. That does no
// harm, because the tests compare ways of computing a table and not how well the curves fit. Each
// of the three vectors gets an entry per item, c included although it is zero.
korvel::ItemCurves curves() {
  korvel::ItemCurves c;
  c.model = 2;
  for (int i = 0; i < kItems; ++i) {
    c.a.push_back(0.7 + 0.1 * i);
    c.b.push_back(-1 + 0.15 * i);
    c.c.push_back(0);
  }
  return c;
}

TEST(RowStatistics, ScoreGroupsCountEveryCompleteRowByItsWeight) {
  const korvel::LatentDistribution rule = korvel::LatentDistribution::gaussHermite(21);
  const Responses r = simulate(0.01, 11);
  for (const bool weighted : {false, true}) {
    const double* w = weighted ? r.weights.data() : nullptr;
    // The counts over examinees, row by row.
    std::vector<double> examinees(kItems + 1, 0.0), right(kItems * (kItems + 1), 0.0);
    double used = 0;
    int incomplete = 0;
    for (std::size_t row = 0; row < kRows; ++row) {
      int score = 0;
      bool complete = true;
      for (int i = 0; i < kItems; ++i) {
        const double x = r.values[static_cast<std::size_t>(i) * kRows + row];
        complete = complete && !missingEntry(x);
        // The score may be only partial when an answer is missing, but such a row is skipped
        // before its score is used as an index.
        score += !missingEntry(x) && rightAnswer(x);
      }
      if (!complete) {
        ++incomplete;
        continue;
      }
      const double weight = weighted ? w[row] : 1.0;
      used += weight;
      examinees[score] += weight;
      for (int i = 0; i < kItems; ++i) {
        if (rightAnswer(r.values[static_cast<std::size_t>(i) * kRows + row]))
          right[i * (kItems + 1) + score] += weight;
      }
    }
    // Guards the test itself: with 1% missing, about 12% of the rows (1 - 0.99^13), some 1100,
    // lack an answer, so leaving rows out is really exercised.
    ASSERT_GT(incomplete, 50);
    auto fromStore = store(r, weighted);
    const korvel::ScoreGroups stored = korvel::scoreGroups(*fromStore, curves(), rule);
    const korvel::ScoreGroups serial = korvel::scoreGroups(r.doubles(), w, curves(), rule);
    EXPECT_TRUE(sameBits(serial.expected, stored.expected));
    for (int s = 0; s <= kItems; ++s) {
      // A sum of fractional weights depends on the order of addition, hence a tolerance. It scales
      // with the total: for about 7900 unweighted rows it is about 8e-6, far below one examinee or
      // the smallest weight, 0.25, so a single misplaced row still fails.
      EXPECT_NEAR(serial.examinees[s], examinees[s], 1e-9 * used) << s;
      for (int i = 0; i < kItems; ++i) {
        EXPECT_NEAR(serial.observed(i, s), right[i * (kItems + 1) + s], 1e-9 * used);
      }
    }
    EXPECT_NEAR(serial.used, used, 1e-9 * used);
    if (!weighted) {
      // Whole numbers: exactly the store's counts, from doubles or integers alike.
      EXPECT_EQ(serial.used, stored.used);
      EXPECT_TRUE(sameBits(serial.examinees, stored.examinees));
      EXPECT_TRUE(sameBits(serial.observedCorrect, stored.observedCorrect));
      const korvel::ScoreGroups whole = korvel::scoreGroups(r.integers(), w, curves(), rule);
      EXPECT_TRUE(sameBits(whole.observedCorrect, serial.observedCorrect));
      EXPECT_TRUE(sameBits(whole.examinees, serial.examinees));
    }
    // Here the weighted sums must match bit for bit as well. Floating-point addition is not
    // associative, so this holds only if the way the sums are formed does not depend on the number
    // of threads.
    for (const int threads : kTeamSizes) {
      korvel::ThreadPool pool(threads);
      const korvel::ScoreGroups shared = korvel::scoreGroups(r.doubles(), w, curves(), rule, &pool);
      EXPECT_EQ(shared.used, serial.used) << threads;
      EXPECT_TRUE(sameBits(shared.examinees, serial.examinees)) << threads;
      EXPECT_TRUE(sameBits(shared.observedCorrect, serial.observedCorrect)) << threads;
      EXPECT_TRUE(sameBits(shared.expected, serial.expected)) << threads;
    }
  }
}

TEST(RowStatistics, PairCountsEqualTheStoresForDoublesAndIntegersOnAnyTeam) {
  for (const double missingShare : {0.0, 0.02}) {
    const Responses r = simulate(missingShare, 12);
    // A full square table: entry (i, j) counts the complete rows with both items right, (j, i)
    // repeats it, and the diagonal holds the rows with item i right.
    std::vector<double> direct(kItems * kItems, 0.0);
    double complete = 0;
    for (std::size_t row = 0; row < kRows; ++row) {
      bool answered = true;
      for (int i = 0; i < kItems; ++i)
        answered = answered && !missingEntry(r.values[static_cast<std::size_t>(i) * kRows + row]);
      // One missing answer drops the row from every pair, also from pairs whose two items were
      // answered.
      if (!answered) continue;
      ++complete;
      for (int i = 0; i < kItems; ++i) {
        for (int j = 0; j < kItems; ++j) {
          direct[i * kItems + j] +=
              rightAnswer(r.values[static_cast<std::size_t>(i) * kRows + row]) &&
              rightAnswer(r.values[static_cast<std::size_t>(j) * kRows + row]);
        }
      }
    }
    auto fromStore = store(r, false);
    const korvel::PairCounts stored = korvel::countPairs(*fromStore);
    // All entries are whole numbers far below 2^53, which doubles add exactly, so equality of bits
    // is a fair demand even between different counting methods.
    EXPECT_TRUE(sameBits(stored.both, direct));
    for (const int threads : kTeamSizes) {
      korvel::ThreadPool pool(threads);
      for (const korvel::ResponseMatrix& m : {r.doubles(), r.integers()}) {
        // Both ways of counting bits are run on each matrix and team, so a difference in either
        // one shows up against the direct count.
        for (korvel::BitCounting counting :
             {korvel::BitCounting::fastest, korvel::BitCounting::portable}) {
          const korvel::PairCounts rows = korvel::countPairs(m, &pool, counting);
          EXPECT_EQ(rows.total, complete) << threads;
          EXPECT_EQ(rows.total, stored.total) << threads;
          EXPECT_TRUE(sameBits(rows.both, direct)) << missingShare << ", " << threads;
        }
      }
    }
  }
}

TEST(RowStatistics, LocalDependenceIsTheSameOnAnyTeam) {
  const korvel::LatentDistribution rule = korvel::LatentDistribution::gaussHermite(31);
  const Responses r = simulate(0.0, 14);
  // Nothing is missing here, so all 9001 rows enter the counts. They are taken once and shared,
  // which leaves the team of the later steps as the only thing that varies.
  const korvel::PairCounts counts = korvel::countPairs(r.doubles());
  const std::vector<double> serial = korvel::localDependence(counts, curves(), rule);
  const std::vector<double> margins = curves().pairMargins(rule);
  for (const int threads : kTeamSizes) {
    korvel::ThreadPool pool(threads);
    // The margins are checked apart from the statistic, so a failure shows which of the two
    // computations depends on the team.
    EXPECT_TRUE(sameBits(curves().pairMargins(rule, &pool), margins)) << threads;
    EXPECT_TRUE(sameBits(korvel::localDependence(counts, curves(), rule, &pool), serial));
  }
}

TEST(RowStatistics, ResidualCorrelationsFollowTheirFormulaOnAnyTeam) {
  const Responses r = simulate(0.01, 13);
  const korvel::ItemCurves c = curves();
  // Trait values shared by groups of rows, as a pattern's rows share their score.
  std::vector<double> theta;
  std::vector<int> rowTheta;
  for (std::size_t row = 0; row < kRows; ++row) {
    // Row 0 adds the first value, so the index below never becomes -1. Rows 0 to 6 share index 0,
    // rows 7 to 13 index 1, and the values climb from -2.5 to just under 2.5.
    if (row % 7 == 0) theta.push_back(-2.5 + 5.0 * static_cast<double>(row) / kRows);
    rowTheta.push_back(static_cast<int>(theta.size()) - 1);
  }
  for (const bool weighted : {false, true}) {
    const double* w = weighted ? r.weights.data() : nullptr;
    // The weighted covariances of the residuals over the complete rows, written out.
    double used = 0;
    std::vector<double> sum(kItems, 0.0), product(kItems * kItems, 0.0);
    for (std::size_t row = 0; row < kRows; ++row) {
      std::vector<double> residual(kItems);
      bool complete = true;
      for (int i = 0; i < kItems; ++i) {
        const double x = r.values[static_cast<std::size_t>(i) * kRows + row];
        complete = complete && !missingEntry(x);
        residual[i] =
            (complete && rightAnswer(x) ? 1.0 : 0.0) - c.probability(i, theta[rowTheta[row]]);
      }
      // Residuals computed after a missing answer are meaningless, so the row must be dropped
      // before anything is added to the sums.
      if (!complete) continue;
      const double f = weighted ? w[row] : 1.0;
      used += f;
      for (int i = 0; i < kItems; ++i) {
        sum[i] += f * residual[i];
        for (int j = 0; j < kItems; ++j) product[i * kItems + j] += f * residual[i] * residual[j];
      }
    }
    // The mean product less the product of the means. The trait values are not those the answers
    // were drawn from, so the residuals need not average zero and the means cannot be left out.
    // The sums are captured by reference and must be complete before the first call.
    auto covariance = [&](int i, int j) {
      return product[i * kItems + j] / used - sum[i] / used * (sum[j] / used);
    };
    // Filled by the call below with the summed weight of the complete rows, or their number when
    // there are no weights.
    double serialUsed = 0;
    const std::vector<double> serial =
        korvel::residualCorrelations(r.doubles(), w, c, theta.data(), rowTheta.data(), serialUsed);
    EXPECT_NEAR(serialUsed, used, 1e-9 * used);
    for (int i = 0; i < kItems; ++i) {
      for (int j = 0; j < kItems; ++j) {
        // Dividing by used or by used - 1 would give the same ratio, since the factor cancels. The
        // diagonal is set to 1 rather than computed.
        const double q3 =
            i == j ? 1.0 : covariance(i, j) / std::sqrt(covariance(i, i) * covariance(j, j));
        EXPECT_NEAR(serial[i * kItems + j], q3, 1e-12) << i << ", " << j;
      }
    }
    for (const int threads : kTeamSizes) {
      korvel::ThreadPool pool(threads);
      for (const korvel::ResponseMatrix& m : {r.doubles(), r.integers()}) {
        double sharedUsed = 0;
        // The integer matrix is held to the bits of the serial result from doubles, so both the
        // kind of matrix and the team are covered by one comparison.
        EXPECT_TRUE(sameBits(
            korvel::residualCorrelations(m, w, c, theta.data(), rowTheta.data(), sharedUsed, &pool),
            serial))
            << weighted << ", " << threads;
        EXPECT_EQ(sharedUsed, serialUsed);
      }
    }
  }
}

TEST(RowStatistics, EmptyMatricesGiveEmptyTables) {
  const korvel::LatentDistribution rule = korvel::LatentDistribution::gaussHermite(5);
  const std::vector<double> none;
  // The data pointer of an empty vector may be null; with zero rows there is no entry to read
  // through it.
  const korvel::ResponseMatrix empty = korvel::ResponseMatrix::ofDoubles(none.data(), 0, kItems);
  const korvel::ScoreGroups groups = korvel::scoreGroups(empty, nullptr, curves(), rule);
  EXPECT_EQ(groups.used, 0);
  // The tables keep their full size, 14 scores here and 169 pairs below, filled with zeros, so
  // code that indexes them needs no special case for an empty matrix.
  EXPECT_EQ(groups.examinees, std::vector<double>(kItems + 1, 0.0));
  const korvel::PairCounts counts = korvel::countPairs(empty);
  EXPECT_EQ(counts.total, 0);
  EXPECT_EQ(counts.both, std::vector<double>(kItems * kItems, 0.0));
}

}  // namespace
