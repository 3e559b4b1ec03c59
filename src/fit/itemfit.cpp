/*
 * Compares how often examinees of each summed score answer an item right with what the model
 * predicts. One pass tabulates weighted counts by item and score, another derives the expected
 * proportions from score distributions, and both fill a shared table. The per-item statistic then
 * only reads that table, merging thin neighbouring scores before summing the squared differences.
 * The table must therefore be complete before any statistic is taken from it.
 */
#include "fit/itemfit.h"

#include <cmath>
#include <cstddef>
#include <limits>

#include "fit/leaveoneout.h"
#include "traits/summedscore.h"

namespace korvel {

namespace {

// Patterns and items handed to a thread at a time.
constexpr std::size_t kPatternGrain = 4096;
constexpr std::size_t kItemGrain = 8;

// Lies outside the real scores 0 .. n, and must be filtered out before a score is used as an
// index.
constexpr int kIncomplete = -1;

// The observed counts, each a sum over the complete patterns in pattern order. The patterns'
// scores and weights are read first, pattern by pattern; then every item's counts are
// summed on their own, so items can be shared out.
void countObserved(dataset& data, ScoreGroups& groups, ThreadPool* pool) {
  Matrix<char>* x = data.getPatternMatrix();
  data.getFrequencyMatrix();  // built now, before threads read it
  const int n = groups.items;
  const auto patterns = static_cast<std::size_t>(data.countPatterns());
  std::vector<int> score(patterns);
  std::vector<double> weight(patterns);
  forEachPiece(pool, patterns, kPatternGrain, [&](std::size_t begin, std::size_t end, int) {
    for (std::size_t l = begin; l < end; ++l) {
      const char* pattern = x->data[l];
      weight[l] = data.patternWeight(static_cast<int>(l));
      if (!isComplete(pattern, n)) {
        score[l] = kIncomplete;
        continue;
      }
      // Any nonzero response counts as right, which holds only because incomplete patterns have
      // already been skipped.
      int right = 0;
      for (int i = 0; i < n; ++i) right += pattern[i] != 0;
      score[l] = right;
    }
  });
  // Kept on the calling thread: the patterns add to shared totals, and a fixed order of
  // floating-point additions keeps the sums reproducible.
  for (std::size_t l = 0; l < patterns; ++l) {
    if (score[l] == kIncomplete) continue;
    groups.used += weight[l];
    groups.examinees[score[l]] += weight[l];
  }
  // Each piece writes only the cells of its own items, so no locking is needed. A pattern 1 0 1 of
  // weight 5 has score 2 and adds 5 to the cells (0, 2) and (2, 2).
  forEachPiece(pool, static_cast<std::size_t>(n), kItemGrain,
               [&](std::size_t first, std::size_t last, int) {
                 for (std::size_t l = 0; l < patterns; ++l) {
                   if (score[l] == kIncomplete) continue;
                   const char* pattern = x->data[l];
                   for (std::size_t i = first; i < last; ++i) {
                     if (pattern[i] != 0)
                       groups.observed(static_cast<int>(i), score[l]) += weight[l];
                   }
                 }
               });
}

// P(item right | score s) = sum_k w_k P_ik L_{-i}(s - 1 | k) / sum_k w_k L(s | k).
// Each item's column is written by the visit of that item alone.
void fillExpected(const ItemCurves& curves, const LatentDistribution& rule, ScoreGroups& groups,
                  ThreadPool* pool) {
  const int n = groups.items;
  const int nodes = rule.size();
  const double* w = rule.weights();
  const std::vector<double> correct = curves.nodeProbabilities(rule);
  std::vector<const double*> rows(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) rows[i] = correct.data() + static_cast<size_t>(i) * nodes;
  std::vector<double> all(static_cast<size_t>(n + 1) * nodes);
  summedScoreLikelihoods(rows.data(), n, nodes, all.data());
  std::vector<double> scoreProbability(static_cast<size_t>(n + 1));
  // The denominators are the same for every item, so they are formed once, before the threads
  // start reading them.
  for (int s = 0; s <= n; ++s) {
    const double* row = all.data() + static_cast<size_t>(s) * nodes;
    double sum = 0;
    for (int k = 0; k < nodes; ++k) sum += w[k] * row[k];
    scoreProbability[s] = sum;
  }
  forEachItemLeftOut(
      rows.data(), n, nodes,
      [&](int i, const double* without) {
        const double* p = rows[i];
        // A score of 0 leaves no item right; the loop below starts at 1 because it reads row s -
        // 1.
        groups.expected[groups.index(i, 0)] = 0;
        for (int s = 1; s <= n; ++s) {
          const double* rest = without + static_cast<size_t>(s - 1) * nodes;
          double sum = 0;
          for (int k = 0; k < nodes; ++k) sum += w[k] * p[k] * rest[k];
          // With one node of weight 1 and two items of P 0.6 and 0.5, score 1 has probability 0.6
          // * 0.5 + 0.4 * 0.5 = 0.5, so the first item gets 0.6 * 0.5 / 0.5 = 0.6.
          groups.expected[groups.index(i, s)] = sum / scoreProbability[s];
        }
      },
      pool);
}

struct Group {
  double examinees = 0, observed = 0, expected = 0;  // counts: N, right, N * E

  // Checks both tails: 10 examinees with 9.5 expected right leave 0.5 expected wrong, which is
  // sparse for a minimum of 1.
  bool sparse(double minimum) const { return expected < minimum || examinees - expected < minimum; }
  void add(const Group& other) {
    examinees += other.examinees;
    observed += other.observed;
    expected += other.expected;
  }
};

}  // namespace

ScoreGroups scoreGroups(dataset& data, const ItemCurves& curves, const LatentDistribution& rule,
                        ThreadPool* pool) {
  ScoreGroups groups;
  const int n = curves.items();
  groups.items = n;
  groups.examinees.assign(static_cast<size_t>(n + 1), 0.0);
  groups.observedCorrect.assign(static_cast<size_t>(n) * static_cast<size_t>(n + 1), 0.0);
  groups.expected.assign(groups.observedCorrect.size(), 0.0);
  // Without patterns, or when the item counts differ, the observed side stays zero while the
  // expected proportions are still filled in.
  if (data.countPatterns() > 0 && data.itemCount == n) countObserved(data, groups, pool);
  fillExpected(curves, rule, groups, pool);
  return groups;
}

ItemFitStatistic orlandoThissen(const ScoreGroups& groups, int item, int freeParameters,
                                double minimumExpected) {
  std::vector<Group> merged;
  Group pending;
  for (int s = 1; s < groups.items; ++s) {
    const double count = groups.examinees[s];
    // The proportion is turned into a count so that merging scores amounts to plain addition,
    // weighting each score by its examinees.
    pending.add({count, groups.observed(item, s), count * groups.expectedAt(item, s)});
    if (!pending.sparse(minimumExpected)) {
      merged.push_back(pending);
      pending = Group();
    }
  }
  // What remains here is still sparse. If no group was closed before it, it stands as the only
  // one; a remainder without examinees is dropped.
  if (pending.examinees > 0) {
    if (merged.empty()) {
      merged.push_back(pending);
    } else {
      merged.back().add(pending);
    }
  }

  double statistic = 0;
  for (const Group& g : merged) {
    // A minimum of 0 lets a score without examinees close a group of its own, which would divide
    // by zero below.
    if (g.examinees <= 0) continue;
    const double e = g.expected / g.examinees;
    const double o = g.observed / g.examinees;
    // With 20 examinees, 12 right and 10 expected, o = 0.6 and e = 0.5, which adds 20 * 0.01 /
    // 0.25 = 0.8.
    statistic += g.examinees * (o - e) * (o - e) / (e * (1 - e));
  }
  const int count = static_cast<int>(merged.size());
  const int df = count - freeParameters;
  // Three groups and three free parameters give df = 0, hence NaN; df and the group count are
  // returned as they are, so df may be zero or negative.
  if (df < 1) statistic = std::numeric_limits<double>::quiet_NaN();
  return {statistic, df, count};
}

}  // namespace korvel
