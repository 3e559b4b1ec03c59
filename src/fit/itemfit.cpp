#include "fit/itemfit.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>

#include "fit/answerblock.h"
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

// Counting rows straight from the matrix: chunks of at least kMinimumChunkRows rows, at most
// kMaximumChunks of them, and their tables together within kChunkTableBytes (a table of 2000
// items takes 32 MB, so long tests get few chunks).
constexpr std::size_t kMinimumChunkRows = 1024;
constexpr std::size_t kMaximumChunks = 64;
constexpr double kChunkTableBytes = 64e6;

std::size_t chunkCount(std::size_t rows, int items) {
  const double tableBytes = sizeof(double) * (items + 1.0) * (items + 2.0);
  const auto affordable = static_cast<std::size_t>(std::max(1.0, kChunkTableBytes / tableBytes));
  const std::size_t byRows = (rows + kMinimumChunkRows - 1) / kMinimumChunkRows;
  return std::max<std::size_t>(1, std::min({byRows, kMaximumChunks, affordable}));
}

// One chunk's counts: per score s, a row of items + 1 values (the weight of the examinees
// with score s right on item i, then their whole weight), and the weight of all its
// complete rows at the end.
struct ChunkTable {
  int items;
  double* values;

  double* scoreRow(int score) const {
    return values + static_cast<std::size_t>(score) * static_cast<std::size_t>(items + 1);
  }
  double& used() const {
    return values[static_cast<std::size_t>(items + 1) * static_cast<std::size_t>(items + 1)];
  }
  static std::size_t size(int items) {
    return static_cast<std::size_t>(items + 1) * static_cast<std::size_t>(items + 1) + 1;
  }
};

// Rows [begin, end) into `table`, read block by block; with `tally`, their counts for the
// data checks into it.
void countRows(const ResponseMatrix& responses, const double* rowWeights, std::size_t begin,
               std::size_t end, AnswerBlock& block, const ChunkTable& table,
               ResponseTally* tally = nullptr) {
  const int n = table.items;
  for (std::size_t first = begin; first < end; first += kAnswerBlockRows) {
    const std::size_t last = std::min(end, first + kAnswerBlockRows);
    if (tally == nullptr) {
      readAnswers(responses, first, last, block);
    } else {
      readAnswers(responses, first, last, block, *tally);
    }
    for (std::size_t r = 0; r < block.rows; ++r) {
      if (!block.complete(r)) continue;
      const char* answers = block.row(r);
      const int score = block.right[r];
      const double weight = rowWeights == nullptr ? 1.0 : rowWeights[first + r];
      // Adding weight times 0 leaves a count as it is, so every item is added without a
      // branch on the answer.
      double* counts = table.scoreRow(score);
      for (int i = 0; i < n; ++i) counts[i] += weight * answers[i];
      counts[n] += weight;
      table.used() += weight;
    }
  }
}

// Every chunk of rows counted on its own, then the chunks added in chunk order.
void countObservedRows(const ResponseMatrix& responses, const double* rowWeights,
                       ScoreGroups& groups, ThreadPool* pool) {
  const int n = groups.items;
  const std::size_t rows = responses.nrow;
  const std::size_t chunks = chunkCount(rows, n);
  const std::size_t chunkRows = (rows + chunks - 1) / chunks;
  const std::size_t tableSize = ChunkTable::size(n);
  // Each chunk clears its own table, on the thread that counts it.
  const std::unique_ptr<double[]> tables(new double[chunks * tableSize]);
  std::vector<AnswerBlock> blocks(static_cast<std::size_t>(workerCount(pool)));
  forEachPiece(pool, chunks, 1, [&](std::size_t first, std::size_t last, int worker) {
    for (std::size_t c = first; c < last; ++c) {
      const ChunkTable table{n, tables.get() + c * tableSize};
      std::fill(table.values, table.values + tableSize, 0.0);
      countRows(responses, rowWeights, std::min(rows, c * chunkRows),
                std::min(rows, (c + 1) * chunkRows), blocks[static_cast<std::size_t>(worker)],
                table);
    }
  });
  // Each item's column, and the examinees, summed over the chunks on their own.
  forEachPiece(pool, static_cast<std::size_t>(n) + 1, kItemGrain,
               [&](std::size_t first, std::size_t last, int) {
                 for (std::size_t i = first; i < last; ++i) {
                   for (int s = 0; s <= n; ++s) {
                     double sum = 0;
                     for (std::size_t c = 0; c < chunks; ++c) {
                       sum += ChunkTable{n, tables.get() + c * tableSize}.scoreRow(s)[i];
                     }
                     if (i == static_cast<std::size_t>(n)) {
                       groups.examinees[static_cast<std::size_t>(s)] = sum;
                     } else {
                       groups.observed(static_cast<int>(i), s) = sum;
                     }
                   }
                 }
               });
  for (std::size_t c = 0; c < chunks; ++c) {
    groups.used += ChunkTable{n, tables.get() + c * tableSize}.used();
  }
}

// The items' probabilities of a right answer at the rule's nodes, row i for item i.
struct NodeTable {
  std::vector<double> correct;      // items x nodes
  std::vector<const double*> rows;  // rows[i]: item i's row of `correct`

  NodeTable(const ItemCurves& curves, const LatentDistribution& rule)
      : correct(curves.nodeProbabilities(rule)), rows(static_cast<size_t>(curves.items())) {
    for (int i = 0; i < curves.items(); ++i) {
      rows[i] = correct.data() + static_cast<size_t>(i) * rule.size();
    }
  }
};

// P(score = s), s = 0 .. n, over the rule: sum_k w_k L(s | k).
std::vector<double> scoreProbabilities(const NodeTable& table, const LatentDistribution& rule) {
  const int n = static_cast<int>(table.rows.size());
  const int nodes = rule.size();
  const double* w = rule.weights();
  std::vector<double> all(static_cast<size_t>(n + 1) * nodes);
  summedScoreLikelihoods(table.rows.data(), n, nodes, all.data());
  std::vector<double> scoreProbability(static_cast<size_t>(n + 1));
  for (int s = 0; s <= n; ++s) {
    const double* row = all.data() + static_cast<size_t>(s) * nodes;
    double sum = 0;
    for (int k = 0; k < nodes; ++k) sum += w[k] * row[k];
    scoreProbability[s] = sum;
  }
  return scoreProbability;
}

// sum_k w_k P_ik L_{-i}(s - 1 | k) into item i's column of the expected table for s = 1 ..
// n (0 for s = 0): the numerators of its expected proportions, from the distribution
// `without` over the other items.
void expectedNumerators(const NodeTable& table, const LatentDistribution& rule, int i,
                        const double* without, ScoreGroups& groups) {
  const int n = groups.items;
  const int nodes = rule.size();
  const double* w = rule.weights();
  const double* p = table.rows[i];
  groups.expected[groups.index(i, 0)] = 0;
  for (int s = 1; s <= n; ++s) {
    const double* rest = without + static_cast<size_t>(s - 1) * nodes;
    double sum = 0;
    for (int k = 0; k < nodes; ++k) sum += w[k] * p[k] * rest[k];
    groups.expected[groups.index(i, s)] = sum;
  }
}

void divideByScoreProbability(const std::vector<double>& scoreProbability, ScoreGroups& groups) {
  for (int i = 0; i < groups.items; ++i) {
    for (int s = 1; s <= groups.items; ++s) {
      groups.expected[groups.index(i, s)] /= scoreProbability[s];
    }
  }
}

// P(item right | score s) = sum_k w_k P_ik L_{-i}(s - 1 | k) / sum_k w_k L(s | k).
// Each item's column is written by the visit of that item alone.
void fillExpected(const ItemCurves& curves, const LatentDistribution& rule, ScoreGroups& groups,
                  ThreadPool* pool) {
  const NodeTable table(curves, rule);
  const std::vector<double> scoreProbability = scoreProbabilities(table, rule);
  forEachItemLeftOut(
      table.rows.data(), groups.items, rule.size(),
      [&](int i, const double* without) { expectedNumerators(table, rule, i, without, groups); },
      pool);
  divideByScoreProbability(scoreProbability, groups);
}

ScoreGroups emptyScoreGroups(int n) {
  ScoreGroups groups;
  groups.items = n;
  groups.examinees.assign(static_cast<size_t>(n + 1), 0.0);
  groups.observedCorrect.assign(static_cast<size_t>(n) * static_cast<size_t>(n + 1), 0.0);
  groups.expected.assign(groups.observedCorrect.size(), 0.0);
  return groups;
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
  ScoreGroups groups = emptyScoreGroups(curves.items());
  if (data.countPatterns() > 0 && data.itemCount == groups.items) {
    countObserved(data, groups, pool);
  }
  fillExpected(curves, rule, groups, pool);
  return groups;
}

ScoreGroups scoreGroups(const ResponseMatrix& responses, const double* rowWeights,
                        const ItemCurves& curves, const LatentDistribution& rule,
                        ThreadPool* pool) {
  ScoreGroups groups = emptyScoreGroups(curves.items());
  if (responses.nrow > 0 && responses.ncol == static_cast<std::size_t>(groups.items)) {
    countObservedRows(responses, rowWeights, groups, pool);
  }
  fillExpected(curves, rule, groups, pool);
  return groups;
}

namespace {

// Rows handed to a thread at a time by the tallying pass: the counts are whole numbers, so
// how the rows are cut changes nothing.
constexpr std::size_t kTallyChunkRows = kAnswerBlockRows;

// Of a pool's workers, one in this many starts on a part of the expected proportions, the
// others on the rows; more parts would repeat more of the upper halvings.
constexpr int kWorkersPerLeftOutPart = 2;

double scoreGroupTableBytes(int items) {
  return sizeof(double) * static_cast<double>(ChunkTable::size(items));
}

}  // namespace

int scoreGroupTallyThreads(int items) { return tallyThreads(scoreGroupTableBytes(items)); }

ScoreGroups tallyScoreGroups(const ResponseMatrix& responses, const ItemCurves& curves,
                             const LatentDistribution& rule, ResponseTally& tally,
                             ThreadPool* pool) {
  const int n = curves.items();
  ScoreGroups groups = emptyScoreGroups(n);
  tally = ResponseTally(responses.ncol);
  const bool counted = responses.ncol == static_cast<std::size_t>(n);
  const std::size_t rows = counted ? responses.nrow : 0;
  const std::size_t chunks = (rows + kTallyChunkRows - 1) / kTallyChunkRows;
  const auto workers = static_cast<std::size_t>(workerCount(pool));

  const NodeTable table(curves, rule);
  const ItemLeftOutParts parts(table.rows.data(), n, rule.size(),
                               (workers + kWorkersPerLeftOutPart - 1) / kWorkersPerLeftOutPart);
  std::vector<double> scoreProbability;
  // Per worker: its counts, its tally and its block, the table cleared by the worker itself
  // before its first chunk.
  const std::size_t tableSize = ChunkTable::size(n);
  const std::unique_ptr<double[]> tables(new double[workers * tableSize]);
  std::vector<char> started(workers, 0);
  std::vector<ResponseTally> tallies(workers, ResponseTally(responses.ncol));
  std::vector<AnswerBlock> blocks(workers);
  auto countChunk = [&](std::size_t c, std::size_t worker) {
    const ChunkTable own{n, tables.get() + worker * tableSize};
    if (!started[worker]) {
      std::fill(own.values, own.values + tableSize, 0.0);
      started[worker] = 1;
    }
    countRows(responses, nullptr, c * kTallyChunkRows, std::min(rows, (c + 1) * kTallyChunkRows),
              blocks[worker], own, &tallies[worker]);
  };
  // Pieces in the order they are handed out: the parts of the expected proportions, the
  // score distribution over all items, then the chunks of rows.
  const std::size_t firstChunk = parts.size() + 1;
  forEachPiece(pool, firstChunk + chunks, 1, [&](std::size_t first, std::size_t last, int worker) {
    for (std::size_t piece = first; piece < last; ++piece) {
      if (piece < parts.size()) {
        parts.run(piece, [&](int i, const double* without) {
          expectedNumerators(table, rule, i, without, groups);
        });
      } else if (piece == parts.size()) {
        scoreProbability = scoreProbabilities(table, rule);
      } else {
        countChunk(piece - firstChunk, static_cast<std::size_t>(worker));
      }
    }
  });
  divideByScoreProbability(scoreProbability, groups);
  // The workers' tables added on the calling thread. Each table sits in its own worker's
  // cache, and one stream through all of them costs less than handing the adds out to the
  // pool again (15 tables of 100 items: about 0.13 ms against 0.3 ms). The counts are whole
  // numbers, so the order of the adds changes no bit.
  std::vector<double> sum(tableSize, 0.0);
  for (std::size_t worker = 0; worker < workers; ++worker) {
    if (!started[worker]) continue;
    const double* own = tables.get() + worker * tableSize;
    for (std::size_t k = 0; k < tableSize; ++k) sum[k] += own[k];
    tally.add(tallies[worker]);
  }
  const ChunkTable total{n, sum.data()};
  for (int s = 0; s <= n; ++s) {
    const double* counts = total.scoreRow(s);
    for (int i = 0; i < n; ++i) groups.observed(i, s) += counts[i];
    groups.examinees[static_cast<std::size_t>(s)] += counts[n];
  }
  groups.used += total.used();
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
