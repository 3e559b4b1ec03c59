/*
 * Checks the row-wise matrix and the dataset that groups response rows into distinct patterns with
 * frequencies, weights and item statistics. Small hand-written tables, passed through columnMajor,
 * fix the rules for single values, sort order, missing responses and case weights. Large random
 * tables then compare the ways of building a dataset: the result of buildDataset serves as the
 * reference for buildWeightedDataset on pools of 1, 2 and 8 threads. Results that must not depend
 * on the thread count are compared exactly; a tolerance appears where sums are added in another
 * order or a formula is evaluated differently.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "data/dataset.h"
#include "data/matrix.h"
#include "threads/threadpool.h"

using korvel::buildDataset;
using korvel::responseValue;
using korvel::rowPatternIndex;

namespace {

// Column-major storage of a small row-major table, as R would hold it.
std::vector<double> columnMajor(const std::vector<std::vector<double>>& rows) {
  // The width comes from the first row, so the rows must all be equally long; an empty table gives
  // 0 by 0 and rows[0] is not touched.
  const size_t nrow = rows.size(), ncol = nrow ? rows[0].size() : 0;
  std::vector<double> out(nrow * ncol);
  // Cell (i, j) goes to j * nrow + i. The table {{1, 0}, {0, 1}, {0, 0}} becomes 1, 0, 0, 0, 1, 0:
  // the first item for all rows, then the second.
  for (size_t i = 0; i < nrow; ++i)
    for (size_t j = 0; j < ncol; ++j) out[j * nrow + i] = rows[i][j];
  return out;
}

// The dataset's patterns with their frequencies in pattern order, read from its matrices
// (which every builder fills, the block builder without a map).
std::vector<std::pair<korvel::Pattern, int>> storedPatterns(korvel::dataset& d) {
  const Matrix<char>& x = *d.getPatternMatrix();
  std::vector<std::pair<korvel::Pattern, int>> out;
  for (int k = 0; k < x.rows; ++k) {
    // Plain char may be unsigned on some platforms; reading the cells as signed char keeps a
    // stored -1 equal to -1 in the pattern.
    const auto* row = reinterpret_cast<const signed char*>(x.data[k]);
    out.emplace_back(korvel::Pattern(row, row + d.itemCount), d.getFrequencyMatrix()->data[k][0]);
  }
  return out;
}

}  // namespace

// A matrix with no rows or no columns must still report its shape and survive reset, since empty
// datasets are built on such shapes.
TEST(Matrix, EmptyShapesAndReset) {
  Matrix<double> noRows(0, 3);
  EXPECT_EQ(noRows.rows, 0);
  EXPECT_EQ(noRows.cols, 3);
  noRows.reset();
  Matrix<double> noCols(3, 0);
  noCols.reset();
  EXPECT_EQ(noCols.rows, 3);

  // Filling with 7.5 first makes the zeros below the work of reset and not of fresh memory; the
  // write afterwards shows that the rows are still usable.
  Matrix<double> m(40, 5);
  for (int i = 0; i < 40; ++i)
    for (int j = 0; j < 5; ++j) m.data[i][j] = 7.5;
  m.reset();
  for (int i = 0; i < 40; ++i)
    for (int j = 0; j < 5; ++j) EXPECT_EQ(m.data[i][j], 0.0);
  m.data[39][4] = 3;
  EXPECT_EQ(m.data[39][4], 3);
}

TEST(Matrix, RowsAreIndependentArrays) {
  Matrix<int> m(2, 3);
  m.reset();
  // Writes the first cell of row 1 and then looks at the last cell of row 0, the neighbour that a
  // wrong row length would hit.
  m.data[1][0] = 9;
  EXPECT_EQ(m.data[0][2], 0);
  EXPECT_NE(m.data[0], m.data[1]);
}

TEST(Matrix, RowsAllocatedAndFreedARangeAtATime) {
  // Rows left for later are null until allocated; freed ranges go back to null, and the
  // matrix frees whatever is still allocated (the sanitizer and valgrind runs see a leak or
  // a double free).
  Matrix<int> m(6, 2, Matrix<int>::RowsLater{});
  for (int i = 0; i < 6; ++i) EXPECT_EQ(m.data[i], nullptr);
  // Both bounds describe half-open ranges: (1, 4) allocates rows 1 to 3 and (4, 6) rows 4 and 5.
  // Row 0 is deliberately left null for the whole test, so the destructor meets a row that was
  // never allocated.
  m.allocateRows(1, 4);
  m.allocateRows(4, 6);
  EXPECT_EQ(m.data[0], nullptr);
  for (int i = 1; i < 6; ++i) {
    ASSERT_NE(m.data[i], nullptr);
    m.data[i][0] = m.data[i][1] = i;
  }
  // The released range 2 to 4 straddles the two allocations above, so ranges need not be freed as
  // they were allocated. Rows 1 and 5 stay for the destructor.
  m.releaseRows(2, 5);
  for (int i = 2; i < 5; ++i) EXPECT_EQ(m.data[i], nullptr);
  EXPECT_EQ(m.data[5][1], 5);
}

TEST(Dataset, StoreReleasedOnAPoolLeavesAnEmptyDataset) {
  // The 17 extra rows make a short last block, and nine items with two values allow at most 2^9 =
  // 512 patterns.
  const size_t nrow = 3 * korvel::kRowBlock + 17, ncol = 9;
  std::mt19937 gen(11);
  std::bernoulli_distribution coin(0.5);
  std::vector<double> values(nrow * ncol), rowWeights(nrow, 1.5);
  for (double& v : values) v = coin(gen) ? 1 : 0;
  for (int threads : {1, 2, 8}) {
    korvel::ThreadPool pool(threads);
    // The casts give both list entries the same type, which the braced list needs; nullptr selects
    // the unweighted build.
    for (const double* weights :
         {static_cast<const double*>(nullptr), static_cast<const double*>(rowWeights.data())}) {
      auto data = korvel::buildWeightedDataset(values.data(), nrow, ncol, weights, &pool);
      // Makes sure that there is a sizeable store to free. The StoreRelease that follows lives in
      // a block of its own, so its destructor has run before the checks below.
      ASSERT_GT(data->countPatterns(), 500);
      { const korvel::StoreRelease release(data.get(), &pool); }
      EXPECT_EQ(data->countPatterns(), 0);
      EXPECT_EQ(data->countIndividuals(), 0);
      EXPECT_TRUE(data->weights.empty());
      data->releaseStore(nullptr);  // a second release, on this thread, finds nothing to free
      EXPECT_EQ(data->countPatterns(), 0);
    }
  }
}

TEST(Dataset, ResponseValueConversion) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double in;
    int out;
  } cases[] = {{0, 0},
               {1, 1},
               {2, 2},
               {-1, -1},
               {1.9, 1},
               {-0.5, 0},
               {nan, 0},
               {255, -1},
               {256, 0},
               {-129, 127},
               {2147483647.0, -1},
               {2147483648.0, 0},
               {-2147483648.0, 0},
               {-2147483649.0, 0},
               {1e308, 0},
               {-1e308, 0},
               {std::numeric_limits<double>::infinity(), 0}};
  for (const auto& c : cases) EXPECT_EQ(responseValue(c.in), c.out) << "input " << c.in;
}

TEST(Dataset, NoRowsGivesEmptyDataset) {
  // With zero rows the null pointer is acceptable because there is no cell to read. The number of
  // columns is still kept in itemCount and in the width of the pattern matrix, although countItems
  // reports 0.
  auto d = buildDataset(nullptr, 0, 4);
  EXPECT_EQ(d->itemCount, 4);
  EXPECT_EQ(d->countPatterns(), 0);
  EXPECT_EQ(d->countItems(), 0);
  EXPECT_EQ(d->countIndividuals(), 0);
  EXPECT_EQ(d->getPatternMatrix()->rows, 0);
  EXPECT_EQ(d->getPatternMatrix()->cols, 4);
  EXPECT_EQ(d->getFrequencyMatrix()->rows, 0);
}

// Without columns every row equals the same empty pattern, so three rows give one pattern of
// frequency 3. This differs from having no rows, which gives no pattern at all.
TEST(Dataset, NoColumnsGivesOneEmptyPattern) {
  std::vector<double> none;
  auto d = buildDataset(none.data(), 3, 0);
  EXPECT_EQ(d->itemCount, 0);
  EXPECT_EQ(d->countPatterns(), 1);
  EXPECT_EQ(d->countIndividuals(), 3);
  EXPECT_EQ(d->getFrequencyMatrix()->data[0][0], 3);
}

TEST(Dataset, IdenticalRowsShareOnePattern) {
  auto values = columnMajor({{1, 0, 1}, {1, 0, 1}, {1, 0, 1}, {1, 0, 1}, {1, 0, 1}});
  auto d = buildDataset(values.data(), 5, 3);
  EXPECT_EQ(d->countPatterns(), 1);
  // Individuals are counted over rows, not patterns, so the total equals the sum of the
  // frequencies.
  EXPECT_EQ(d->countIndividuals(), 5);
  EXPECT_EQ(d->getFrequencyMatrix()->data[0][0], 5);
}

TEST(Dataset, PatternsInLexicographicOrderFirstItemSlowest) {
  // The rows 10, 01, 00, 01 must come out as 00, 01, 10 with frequencies 1, 2, 1, whatever order
  // they arrive in.
  auto values = columnMajor({{1, 0}, {0, 1}, {0, 0}, {0, 1}});
  auto d = buildDataset(values.data(), 4, 2);
  Matrix<char>* x = d->getPatternMatrix();
  Matrix<int>* f = d->getFrequencyMatrix();
  ASSERT_EQ(x->rows, 3);
  const int expected[3][3] = {{0, 0, 1}, {0, 1, 2}, {1, 0, 1}};  // item 1, item 2, frequency
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(x->data[k][0], expected[k][0]);
    EXPECT_EQ(x->data[k][1], expected[k][1]);
    EXPECT_EQ(f->data[k][0], expected[k][2]);
  }
  EXPECT_EQ(d->getPatternMatrix(), x);  // built once
}

TEST(Dataset, SignedOrderAndNaMergesWithZero) {
  const double na = std::numeric_limits<double>::quiet_NaN();
  // As stored, the rows are (1, 0), (1, 0), (-1, 1) and (-1, 0): NA becomes 0 and so falls
  // together with the second row. Sorted, this gives (-1, 0), (-1, 1) and (1, 0) with frequency 2.
  auto values = columnMajor({{1, na}, {1, 0}, {-1, 1}, {255, 0}});
  auto d = buildDataset(values.data(), 4, 2);
  ASSERT_EQ(d->countPatterns(), 3);
  Matrix<char>* x = d->getPatternMatrix();
  // -1 sorts first as a signed value; 255 is stored as -1.
  EXPECT_EQ(static_cast<signed char>(x->data[0][0]), -1);
  EXPECT_EQ(x->data[0][1], 0);
  EXPECT_EQ(d->getFrequencyMatrix()->data[0][0], 1);
  EXPECT_EQ(static_cast<signed char>(x->data[1][0]), -1);
  EXPECT_EQ(x->data[1][1], 1);
  EXPECT_EQ(x->data[2][0], 1);
  EXPECT_EQ(d->getFrequencyMatrix()->data[2][0], 2);
}

TEST(Dataset, PatternScoreCountsNonzeroAndCaches) {
  auto values = columnMajor({{1, 2, 0, -1}});
  auto d = buildDataset(values.data(), 1, 4);
  Matrix<char>* x = d->getPatternMatrix();
  // The score counts responses other than 0, it does not add them up: 1, 2 and -1 count one each,
  // where a sum would give 2.
  EXPECT_EQ(d->patternScore(x, 0), 3);
  x->data[0][2] = 1;  // the cache answers the second call
  EXPECT_EQ(d->patternScore(x, 0), 3);
}

// The rows score 2, 1, 0, 2, with mean 5/4 and sample variance (9 - 25/4) / 3 = 11/12. For item 1
// the mean product is 5/4, so the covariance is 5/4 - 3/4 * 5/4 = 5/16; divided by the item's
// deviation 1/2 this leaves 5/8 over the root of 11/12. The covariance divides by n = 4 but the
// deviations by n - 1 = 3, so a perfect relation does not give exactly 1.
TEST(Dataset, ItemStatisticsWorkedExample) {
  auto values = columnMajor({{1, 1}, {1, 0}, {0, 0}, {1, 1}});
  auto d = buildDataset(values.data(), 4, 2);
  auto stats = d->getItemStatistics();
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_DOUBLE_EQ(stats[0].proportion, 0.75);
  EXPECT_NEAR(stats[0].correlation, (5.0 / 8.0) / std::sqrt(11.0 / 12.0), 1e-15);
  EXPECT_DOUBLE_EQ(stats[1].proportion, 0.5);
  // Item 2 has covariance 1 - 1/2 * 5/4 = 3/8 and deviation 1 / sqrt(3), which simplifies to 9/4
  // over the root of 11.
  EXPECT_NEAR(stats[1].correlation, (9.0 / 4.0) / std::sqrt(11.0), 1e-15);
}

TEST(Dataset, ItemStatisticsWithoutPatternsAreNotNumbers) {
  auto d = buildDataset(nullptr, 0, 2);
  // There is still one entry per item, so callers can index by item; with nobody to average over,
  // both figures are NaN instead of a misleading 0.
  auto stats = d->getItemStatistics();
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_TRUE(std::isnan(stats[0].proportion));
  EXPECT_TRUE(std::isnan(stats[0].correlation));
}

TEST(Dataset, RowsMapBackToTheirPatterns) {
  const double na = std::numeric_limits<double>::quiet_NaN();
  // rowPatternIndex reads the raw values again and gives each row, in row order, the zero-based
  // position of its pattern. Duplicate rows therefore share a position, as rows 2 and 4 do here.
  auto values = columnMajor({{1, 0}, {0, 1}, {0, 0}, {0, 1}, {1, na}});
  auto d = buildDataset(values.data(), 5, 2);
  // Patterns in order: 00, 01, 10; the NA row reads as 10.
  EXPECT_EQ(rowPatternIndex(*d, values.data(), 5, 2), (std::vector<int>{2, 1, 0, 1, 2}));
}

TEST(Dataset, KeepingMissingResponsesStoresThemAsTheirOwnValue) {
  const double na = std::numeric_limits<double>::quiet_NaN();
  // The -1 in the last row is an ordinary nonzero number in the input and is read as 1, so it
  // cannot be confused with the -1 that marks a missing response in the store.
  auto values = columnMajor({{1, na, 0}, {na, na, na}, {0, 1, na}, {1, na, 0}, {2, -1, 0}});
  auto d = buildDataset(values.data(), 5, 3, korvel::MissingValues::asMissing);
  EXPECT_TRUE(d->keepsMissing);
  EXPECT_TRUE(d->hasMissingResponses());
  // Missing (-1) sorts before 0; values other than 0 are read as 1.
  using P = korvel::Pattern;
  std::vector<std::pair<P, int>> got(d->patternMap().begin(), d->patternMap().end());
  std::vector<std::pair<P, int>> want{
      {P{-1, -1, -1}, 1}, {P{0, 1, -1}, 1}, {P{1, -1, 0}, 2}, {P{1, 1, 0}, 1}};
  EXPECT_EQ(got, want);
  // Counted over rows and not patterns: item 1 is answered in rows 1, 3, 4 and 5, item 2 in rows 3
  // and 5, item 3 in rows 1, 4 and 5.
  EXPECT_EQ(d->answeredCounts(), (std::vector<int>{4, 2, 3}));
  EXPECT_EQ(rowPatternIndex(*d, values.data(), 5, 3), (std::vector<int>{2, 0, 1, 2, 3}));

  // Rows without any answer can be left out; NA read as 0 keeps every row and -1 is a
  // correct answer there, not a missing one.
  auto answeredOnly = buildDataset(values.data(), 5, 3, korvel::MissingValues::asMissing, false);
  // Only the second row, which is NA throughout, drops out; rows with some answers stay.
  EXPECT_EQ(answeredOnly->countIndividuals(), 4);
  auto zeroed = buildDataset(values.data(), 5, 3);
  EXPECT_FALSE(zeroed->hasMissingResponses());
  EXPECT_EQ(zeroed->countIndividuals(), 5);
  // Once NA is read as 0 each cell counts as answered, so all items reach the full five rows.
  EXPECT_EQ(zeroed->answeredCounts(), (std::vector<int>{5, 5, 5}));
}

TEST(Dataset, ItemStatisticsWithMissingResponsesUseTheAnsweredOnes) {
  const double na = std::numeric_limits<double>::quiet_NaN();
  // Item 3 is answered by rows 1, 2 and 4 only; the scores are proportions correct of the
  // answered items: 1, 1/2, 0, 2/3, 1/2.
  auto values = columnMajor({{1, 1, na}, {1, 0, na}, {0, 0, 0}, {1, 1, 0}, {na, 1, 0}});
  auto d = buildDataset(values.data(), 5, 3, korvel::MissingValues::asMissing);
  const auto stats = d->getItemStatistics();
  ASSERT_EQ(stats.size(), 3u);
  // Item 1 over rows 1-4: x = 1, 1, 0, 1 against scores 1, 1/2, 0, 2/3.
  const std::vector<double> x{1, 1, 0, 1}, s{1, 0.5, 0, 2.0 / 3};
  // Recomputes the expected correlation from the definition. Row 5 lacks item 1 and is left out of
  // the means of both x and s, not only of x.
  double mx = 0, ms = 0, sxs = 0;
  for (int k = 0; k < 4; ++k) {
    mx += x[k] / 4;
    ms += s[k] / 4;
    sxs += x[k] * s[k] / 4;
  }
  // The sums of squares are divided by n - 1 = 3 below, while the covariance above uses n = 4, the
  // same mix of divisors as for complete data.
  double vx = 0, vs = 0;
  for (int k = 0; k < 4; ++k) {
    vx += (x[k] - mx) * (x[k] - mx);
    vs += (s[k] - ms) * (s[k] - ms);
  }
  EXPECT_DOUBLE_EQ(stats[0].proportion, 0.75);
  EXPECT_NEAR(stats[0].correlation, (sxs - mx * ms) / (std::sqrt(vx / 3) * std::sqrt(vs / 3)),
              1e-14);
  // All five rows answered item 2, three of them correctly: 3 / 5 = 0.6.
  EXPECT_DOUBLE_EQ(stats[1].proportion, 0.6);
  // Item 3: all three who answered it got it wrong.
  EXPECT_DOUBLE_EQ(stats[2].proportion, 0.0);
}

TEST(Dataset, CaseWeightsAddUpPerPatternAndZeroWeightRowsStayOut) {
  const auto values = columnMajor({{1, 0}, {0, 1}, {0, 0}, {0, 1}, {1, 1}});
  const double rowWeights[] = {0.5, 1.25, 0, 2, 3};
  auto data = korvel::buildWeightedDataset(values.data(), 5, 2, rowWeights);
  // 00 has only a zero-weight row: no pattern. Left: 01 (rows 2 and 4), 10, 11.
  ASSERT_EQ(data->countPatterns(), 3);
  EXPECT_EQ(data->itemCount, 2);
  // Pattern 01 collects 1.25 + 2 = 3.25. These weights are exact in binary, so the sums can be
  // compared without a tolerance.
  EXPECT_EQ(data->weights, (std::vector<double>{3.25, 0.5, 3}));
  // The frequency still counts rows, here two, apart from their weight of 3.25.
  EXPECT_EQ(data->getFrequencyMatrix()->data[0][0], 2);
  EXPECT_EQ(data->patternWeight(2), 3);
  EXPECT_EQ(data->totalWeight(), 6.75);
  EXPECT_EQ(data->getPatternMatrix()->data[1][0], 1);

  // Weights all 1 reproduce the frequencies, and with them the unweighted statistics.
  const std::vector<double> ones(5, 1.0);
  // Weights of 1 take the weighted path, a null pointer the unweighted one; both must give
  // bit-identical statistics.
  auto unit = korvel::buildWeightedDataset(values.data(), 5, 2, ones.data());
  auto plain = buildDataset(values.data(), 5, 2);
  ASSERT_EQ(unit->patternMap(), plain->patternMap());
  for (int k = 0; k < plain->countPatterns(); ++k)
    EXPECT_EQ(unit->patternWeight(k), plain->getFrequencyMatrix()->data[k][0]);
  const auto a = unit->getItemStatistics(), b = plain->getItemStatistics();
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].proportion, b[i].proportion);
    EXPECT_EQ(a[i].correlation, b[i].correlation);
  }
}

TEST(Dataset, BuildingInRowBlocksOnThreadsGivesTheSameDataset) {
  // Rows in three blocks, with patterns shared between blocks and ones met only once.
  const size_t nrow = 2 * korvel::kRowBlock + 1234, ncol = 14;
  std::mt19937 gen(4);
  std::bernoulli_distribution coin(0.3);
  std::uniform_real_distribution<double> u(0, 2);
  std::vector<double> values(nrow * ncol), rowWeights(nrow);
  for (double& v : values) v = coin(gen) ? 1 : 0;
  // About 30 % of the rows get weight 0, so the zero-weight rule is met in every large build.
  for (double& w : rowWeights) w = coin(gen) ? 0 : u(gen);
  const auto plain = buildDataset(values.data(), nrow, ncol);
  const auto weighted = korvel::buildWeightedDataset(values.data(), nrow, ncol, rowWeights.data());
  // The weights directly: block sums in row order, then the blocks in order.
  std::map<korvel::Pattern, std::vector<double>> blockSums;
  // Rounds up, so the partly filled last block gets a sum of its own.
  const size_t blocks = (nrow + korvel::kRowBlock - 1) / korvel::kRowBlock;
  for (size_t i = 0; i < nrow; ++i) {
    // Skipped before the map is touched: a pattern seen only in zero-weight rows must not appear
    // in the expected list at all.
    if (rowWeights[i] == 0) continue;
    korvel::Pattern p(ncol);
    for (size_t j = 0; j < ncol; ++j) p[j] = responseValue(values[j * nrow + i]);
    auto& sums = blockSums[p];
    // The first visit creates one zero per block; on later visits the size already fits and the
    // sums are kept.
    sums.resize(blocks, 0.0);
    sums[i / korvel::kRowBlock] += rowWeights[i];
  }
  std::vector<double> expected;
  // The map walks its patterns in the same lexicographic order as the dataset, so expected[k]
  // belongs to pattern k.
  for (const auto& entry : blockSums) {
    double total = 0;
    for (double s : entry.second) total += s;
    expected.push_back(total);
  }
  // Floating-point addition depends on its order. The expected values follow the builder's order
  // of adding, which is why exact equality can be asked for here and for each thread count below.
  ASSERT_EQ(weighted->weights, expected);
  for (int threads : {1, 2, 8}) {
    korvel::ThreadPool pool(threads);
    const auto unweighted = korvel::buildWeightedDataset(values.data(), nrow, ncol, nullptr, &pool);
    // Filled without a map, the dataset counts as one built pattern by pattern does.
    EXPECT_EQ(unweighted->countPatterns(), plain->countPatterns());
    EXPECT_EQ(unweighted->countIndividuals(), plain->countIndividuals());
    EXPECT_EQ(unweighted->answeredCounts(), plain->answeredCounts());
    EXPECT_EQ(unweighted->patternMap(), plain->patternMap());
    EXPECT_TRUE(unweighted->weights.empty());
    std::vector<int> rows;
    const auto shared = korvel::buildWeightedDataset(values.data(), nrow, ncol, rowWeights.data(),
                                                     &pool, {}, &rows);
    EXPECT_EQ(shared->patternMap(), weighted->patternMap());
    EXPECT_EQ(shared->weights, weighted->weights);
    // The builder's row positions are those found by searching; rows of weight 0 have none.
    std::vector<int> searched = rowPatternIndex(*plain, values.data(), nrow, ncol);
    // Stops the test before rows is indexed if the builder returned another length.
    ASSERT_EQ(rows.size(), nrow);
    const auto& order = shared->patternMap();
    std::vector<korvel::Pattern> plainOrder;
    for (const auto& entry : plain->patternMap()) plainOrder.push_back(entry.first);
    for (size_t i = 0; i < nrow; ++i) {
      if (rowWeights[i] == 0) {
        EXPECT_EQ(rows[i], -1) << i;
      } else {
        ASSERT_GE(rows[i], 0) << i;
        // Positions cannot be compared as numbers: plain also holds patterns whose rows all have
        // weight 0, which shifts the later ones. Both positions are turned into patterns first.
        EXPECT_EQ(std::next(order.begin(), rows[i])->first, plainOrder[searched[i]]) << i;
      }
    }
    // The builder fills the matrices itself: rows and frequencies in the map's order.
    const Matrix<char>& x = *shared->getPatternMatrix();
    int k = 0;
    for (const auto& entry : shared->patternMap()) {
      ASSERT_EQ(korvel::Pattern(x.data[k], x.data[k] + ncol), entry.first) << k;
      ASSERT_EQ(shared->getFrequencyMatrix()->data[k][0], entry.second) << k;
      ++k;
    }
  }
}

TEST(Dataset, PreparedStatisticsAreTheSameForAnyNumberOfThreads) {
  // Enough patterns for several blocks of the statistics, complete and with missing
  // responses, with and without weights.
  const size_t nrow = 30000, ncol = 16;
  std::mt19937 gen(8);
  std::bernoulli_distribution coin(0.4), gap(0.15);
  std::uniform_real_distribution<double> u(0.1, 3);
  std::vector<double> complete(nrow * ncol), rowWeights(nrow);
  for (double& v : complete) v = coin(gen) ? 1 : 0;
  for (double& w : rowWeights) w = u(gen);
  std::vector<double> withGaps = complete;
  for (double& v : withGaps) {
    if (gap(gen)) v = std::numeric_limits<double>::quiet_NaN();
  }
  // The second member is keepUnanswered: rows that are missing throughout are left out.
  const korvel::RowReading keepMissing{korvel::MissingValues::asMissing, false};
  for (const std::vector<double>* values : {&complete, &withGaps}) {
    for (const double* weights :
         {static_cast<const double*>(nullptr), static_cast<const double*>(rowWeights.data())}) {
      const korvel::RowReading reading = values == &withGaps ? keepMissing : korvel::RowReading();
      // Built without a pool and never prepared, so its statistics come from the running sums and
      // serve as the approximate reference.
      auto lazy =
          korvel::buildWeightedDataset(values->data(), nrow, ncol, weights, nullptr, reading);
      const auto running = lazy->getItemStatistics();
      std::vector<korvel::ItemStatistic> first;
      for (int threads : {1, 2, 8}) {
        korvel::ThreadPool pool(threads);
        auto data =
            korvel::buildWeightedDataset(values->data(), nrow, ncol, weights, &pool, reading);
        data->prepare(&pool);
        const auto stats = data->getItemStatistics();
        // The single-thread run sets the exact reference for the others, so 1 has to stay first in
        // the list of thread counts.
        if (threads == 1) first = stats;
        ASSERT_EQ(stats.size(), ncol);
        for (size_t i = 0; i < ncol; ++i) {
          EXPECT_EQ(stats[i].proportion, first[i].proportion) << threads << " threads";
          EXPECT_EQ(stats[i].correlation, first[i].correlation) << threads << " threads";
          // Block sums only add in another order than the running sums (the covariance is
          // a difference of such sums, which loses a few more digits).
          EXPECT_NEAR(stats[i].proportion, running[i].proportion, 1e-13);
          EXPECT_NEAR(stats[i].correlation, running[i].correlation, 1e-11);
        }
        const Matrix<char>* x = data->getPatternMatrix();
        // Checks every 97th pattern, which samples the whole range at little cost.
        for (int k = 0; k < data->countPatterns(); k += 97) {
          // patternScore takes a pointer to a non-const matrix, hence the cast.
          EXPECT_EQ(data->patternScore(const_cast<Matrix<char>*>(x), k),
                    lazy->patternScore(lazy->getPatternMatrix(), k));
        }
      }
    }
  }
}

TEST(Dataset, BlockBuilderGivesThePatternMapsDatasetForDoublesAndIntegers) {
  // Three row blocks; few items (patterns repeat across blocks) and many (nearly every row
  // its own pattern); missing entries, rows without any answer and, read as numbers, values
  // other than 0 and 1. The integer matrix holds the same numbers, with R's NA for NaN.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // As stored bytes these become 2, -1, -1, 0 and 127. The value 256 is the telling one: it is
  // nonzero as a number but wraps to 0, so it reads as 0 under either treatment of missing values.
  const std::vector<double> odd{2, -1, 255, 256, -129};
  for (const size_t ncol : {5u, 60u}) {
    const size_t nrow = 2 * korvel::kRowBlock + 777;
    std::mt19937 gen(static_cast<unsigned>(ncol));
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<double> values(nrow * ncol);
    std::vector<int> whole(nrow * ncol);
    for (size_t i = 0; i < nrow; ++i) {
      // Rows 3, 1000, 1997 and so on have no answer at all; these exercise keepUnanswered even
      // with 60 items, where chance would hardly produce such a row.
      const bool empty = i % 997 == 3;
      for (size_t j = 0; j < ncol; ++j) {
        const double r = u(gen);
        // About 45 % zeros, 45 % ones, 7 % missing and 3 % odd values. For those r * 1000 lies
        // between 970 and 1000, and its remainder by 5 picks the entry: r = 0.9835 gives 983 % 5 =
        // 3, the value 256.
        double v = r < 0.45   ? 0
                   : r < 0.9  ? 1
                   : r < 0.97 ? nan
                              : odd[static_cast<size_t>(r * 1000) % 5];
        if (empty) v = nan;
        values[j * nrow + i] = v;
        // Every value drawn is a whole number, so the cast loses nothing and both matrices
        // describe the same responses.
        whole[j * nrow + i] = std::isnan(v) ? korvel::kMissingInteger : static_cast<int>(v);
      }
    }
    const auto doubles = korvel::ResponseMatrix::ofDoubles(values.data(), nrow, ncol);
    const auto integers = korvel::ResponseMatrix::ofIntegers(whole.data(), nrow, ncol);
    for (const korvel::RowReading reading :
         {korvel::RowReading{korvel::MissingValues::asZero, true},
          korvel::RowReading{korvel::MissingValues::asMissing, true},
          korvel::RowReading{korvel::MissingValues::asMissing, false}}) {
      auto reference =
          buildDataset(values.data(), nrow, ncol, reading.missing, reading.keepUnanswered);
      const auto want = storedPatterns(*reference);
      // Each row's pattern, read as the map's builder reads it, and its place in the order.
      std::map<korvel::Pattern, int> place;
      for (size_t k = 0; k < want.size(); ++k) place[want[k].first] = static_cast<int>(k);
      // -1 remains for rows that the reading leaves out, matching what the builder reports for
      // them.
      std::vector<int> wantRows(nrow, -1);
      for (size_t i = 0; i < nrow; ++i) {
        korvel::Pattern p(ncol);
        bool answered = false;
        for (size_t j = 0; j < ncol; ++j) {
          const double x = values[j * nrow + i];
          const bool gone = std::isnan(x) && reading.missing == korvel::MissingValues::asMissing;
          // A row counts as answered if any cell is not NaN, even when NaN is read as 0 in the
          // pattern itself.
          answered = answered || !std::isnan(x);
          // With missing values kept, the byte is reduced to 0 or 1 after the conversion, which
          // frees -1 for missing. With NaN read as 0 the converted byte is stored unchanged.
          p[j] = gone ? korvel::kMissingResponse
                 : reading.missing == korvel::MissingValues::asMissing
                     ? static_cast<signed char>(responseValue(x) != 0)
                     : responseValue(x);
        }
        // at() throws if the reference lacks the pattern, so a disagreement between this reading
        // and buildDataset cannot go unnoticed.
        if (answered || reading.keepUnanswered) wantRows[i] = place.at(p);
      }
      for (const int threads : {1, 2, 8}) {
        korvel::ThreadPool pool(threads);
        for (const auto& source : {doubles, integers}) {
          const bool isInteger = source.whole != nullptr;
          std::vector<int> rows;
          auto built = korvel::buildWeightedDataset(source, nullptr, &pool, reading, &rows);
          const auto tag = ::testing::Message()
                           << ncol << " items, " << threads << " threads, "
                           << (isInteger ? "integers" : "doubles") << ", reading "
                           << static_cast<int>(reading.missing) << reading.keepUnanswered;
          // Compares stored matrices and not patternMap, because the block builder fills the
          // matrices without a map.
          ASSERT_EQ(storedPatterns(*built), want) << tag;
          EXPECT_EQ(rows, wantRows) << tag;
          EXPECT_EQ(built->countPatterns(), reference->countPatterns()) << tag;
          EXPECT_EQ(built->countItems(), reference->countItems()) << tag;
          EXPECT_EQ(built->countIndividuals(), reference->countIndividuals()) << tag;
          EXPECT_EQ(built->hasMissingResponses(), reference->hasMissingResponses()) << tag;
          EXPECT_EQ(built->answeredCounts(), reference->answeredCounts()) << tag;
          // When unanswered rows are dropped they have no pattern to be found, so the search is
          // compared only where each row has a position.
          if (reading.keepUnanswered) {
            EXPECT_EQ(rowPatternIndex(*built, values.data(), nrow, ncol), wantRows) << tag;
          }
        }
      }
    }
  }
}

TEST(Dataset, BlockBuilderWithoutRowsOrItems) {
  auto noRows = korvel::buildWeightedDataset(nullptr, 0, 4, nullptr);
  EXPECT_EQ(noRows->itemCount, 4);
  EXPECT_EQ(noRows->countPatterns(), 0);
  EXPECT_EQ(noRows->countItems(), 0);
  EXPECT_EQ(noRows->getPatternMatrix()->rows, 0);
  // Rows without items are all one empty pattern.
  const std::vector<int> none;
  // Three rows and no columns through the integer source: no cell exists to read, yet the three
  // rows must still be counted.
  auto noItems =
      korvel::buildWeightedDataset(korvel::ResponseMatrix::ofIntegers(none.data(), 3, 0), nullptr);
  EXPECT_EQ(noItems->countPatterns(), 1);
  EXPECT_EQ(noItems->countIndividuals(), 3);
}

// The sample keeps patterns 0, n, 2n, ... with n times their weight, and the missing
// responses they hold; the dataset it came from is left as it was.
TEST(Dataset, EveryNthPatternKeepsThosePatternsWithNTimesTheirWeight) {
  const double na = std::numeric_limits<double>::quiet_NaN();
  // Six rows of two items, column-major: patterns (NA,1) (0,0) x2 (0,1) (1,0) (1,1).
  const std::vector<double> values = {na, 0, 0, 0, 1, 1, 1, 0, 0, 1, 0, 1};
  for (bool weighted : {false, true}) {
    const std::vector<double> rowWeights = {1.5, 2, 2, 0.5, 3, 1};
    // Missing values are kept, so (NA, 1) is stored as (-1, 1) and sorts first; being pattern 0 it
    // is sampled, and the sample must report missing responses.
    korvel::RowReading reading{korvel::MissingValues::asMissing, true};
    auto data = korvel::buildWeightedDataset(
        values.data(), 6, 2, weighted ? rowWeights.data() : nullptr, nullptr, reading);
    ASSERT_EQ(data->countPatterns(), 5);
    auto sample = korvel::everyNthPattern(*data, 2);
    // From five patterns a step of 2 takes 0, 2 and 4, so an odd count still includes the last
    // one.
    ASSERT_EQ(sample->countPatterns(), 3);
    EXPECT_EQ(sample->itemCount, 2);
    EXPECT_TRUE(sample->hasMissingResponses());
    for (int k = 0; k < 3; ++k) {
      for (int j = 0; j < 2; ++j) {
        EXPECT_EQ(sample->getPatternMatrix()->data[k][j], data->getPatternMatrix()->data[2 * k][j]);
      }
      // With row weights the sampled patterns weigh 1.5, 0.5 and 1 and become 3, 1 and 2. Without
      // them each weighs 1, its frequency, and becomes 2.
      EXPECT_EQ(sample->patternWeight(k), 2 * data->patternWeight(2 * k)) << weighted;
    }
    EXPECT_EQ(data->countPatterns(), 5);
  }
}
