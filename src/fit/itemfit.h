// Orlando and Thissen's S-X2 item fit: for every item, observed against model-implied
// proportions correct within the groups of examinees with equal summed scores. The
// ScoreGroups table holds both, per item and score; it owns its vectors.
#pragma once

#include <vector>

#include "data/dataset.h"
#include "data/responsematrix.h"
#include "fit/itemcurves.h"
#include "fit/responsetally.h"
#include "threads/threadpool.h"

namespace korvel {

struct ScoreGroups {
  int items = 0;
  double used = 0;                      // examinees with complete responses
  std::vector<double> examinees;        // items + 1: examinees with score s
  std::vector<double> observedCorrect;  // items x (items + 1): of those, right on item i
  std::vector<double> expected;         // items x (items + 1): model P(item i right | score s)

  double& observed(int item, int score) { return observedCorrect[index(item, score)]; }
  double observed(int item, int score) const { return observedCorrect[index(item, score)]; }
  double expectedAt(int item, int score) const { return expected[index(item, score)]; }
  size_t index(int item, int score) const {
    return static_cast<size_t>(item) * static_cast<size_t>(items + 1) + static_cast<size_t>(score);
  }
};

// Observed counts over the complete patterns of `data`; expected proportions from the
// summed-score distributions with and without each item (Lord-Wingersky recursion),
// integrated over `rule`. With a pool, items (and patterns, where each is looked at alone)
// are shared out among its threads; every count is still summed in pattern order, so the
// table is the same bits.
ScoreGroups scoreGroups(dataset& data, const ItemCurves& curves, const LatentDistribution& rule,
                        ThreadPool* pool = nullptr);

// The same table counted straight from the rows of a column-major response matrix, with no
// pattern store: each row counts by its case weight (rowWeights, or 1 when null), rows with
// a missing response are left out. The rows are counted in chunks whose number depends on
// the matrix alone, each chunk in row order, and the chunks' counts are added in chunk
// order, so the table is the same bits on any pool. Whole-number weights give exactly the
// counts of the pattern store.
ScoreGroups scoreGroups(const ResponseMatrix& responses, const double* rowWeights,
                        const ItemCurves& curves, const LatentDistribution& rule,
                        ThreadPool* pool = nullptr);

// The same table for a matrix without case weights (every row counts once), in one pass
// over the rows that also takes the data checks' counts into `tally`; the expected
// proportions are computed beside the counting, in the same task of the pool. The counts
// are whole numbers added in any order and the expected proportions come from the same
// operations, so the table is the same bits as scoreGroups(responses, nullptr, ...) on any
// pool. Its threads keep a table each: scoreGroupTallyThreads(items) is the most it uses.
ScoreGroups tallyScoreGroups(const ResponseMatrix& responses, const ItemCurves& curves,
                             const LatentDistribution& rule, ResponseTally& tally,
                             ThreadPool* pool = nullptr);

int scoreGroupTallyThreads(int items);

// Score groups whose expected count of right or of wrong answers is below this are merged,
// unless the caller chooses another minimum.
constexpr double kMinimumExpectedCount = 1.0;

struct ItemFitStatistic {
  double statistic;  // NaN when df < 1
  int df;            // merged groups minus the item's free parameters
  int groups;        // merged groups
};

// S-X2 of one item over the scores 1 .. items - 1 (the extreme scores say nothing about
// one item). Groups are merged from the lowest score upwards: a group is closed once its
// expected counts of right and of wrong answers both reach `minimumExpected`; a last group
// that never reaches them joins the group before it.
ItemFitStatistic orlandoThissen(const ScoreGroups& groups, int item, int freeParameters,
                                double minimumExpected = kMinimumExpectedCount);

}  // namespace korvel
