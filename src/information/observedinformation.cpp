#include "information/observedinformation.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <stdexcept>

#include "em/nodevector.h"
#include "em/patternlikelihood.h"
#include "information/itemderivatives.h"
#include "information/posteriornodes.h"
#include "information/sufficientinformation.h"
#include "quadrature/latentdistribution.h"

// Louis' identity, pattern by pattern: with s_lk the complete-data score of pattern l at
// node k (item i's part is the gradient of log P_ik or log(1 - P_ik), nothing for a missing
// response), H_lk the complete-data Hessian (block diagonal by item), pi_lk the posterior
// weights and g_l = sum_k pi_lk s_lk the pattern's score,
//
//   information = sum_l F_l g_l g_l' - sum_k sum_l F_l pi_lk (H_lk + s_lk s_lk').
//
// The first sum is a rank-one update per pattern. In the second, the part of items (i, j)
// depends on the pattern only through whether it answers i and j right, wrong or not at
// all, so it is gathered per node as posterior-weighted counts of those response pairs and
// contracted with the node derivatives once, at the end. Both sums run in pattern order.

namespace korvel {

namespace {

using Lanes = NodeLanes<kPosteriorLanes>::Values;
constexpr int kLanes = kPosteriorLanes;
static_assert(kNodeBlock % kLanes == 0, "node rows must split into whole vectors");

// sum_k a[k] b[k] over `nodes` nodes (a whole number of vectors), its partial sums always
// taken in the same order.
KORVEL_ALWAYS_INLINE double dotNodes(const double* a, const double* b, int nodes) {
  Lanes sum = {0, 0};
#pragma GCC unroll 20
  for (int k = 0; k < nodes; k += kLanes) {
    Lanes x, y;
    loadLanes(x, a + k);
    loadLanes(y, b + k);
    sum += x * y;
  }
  return sum[0] + sum[1];
}

// row[j] += coefficient * x[j] for j = 0 .. length - 1.
void addScaled(double* row, double coefficient, const double* x, int length) {
  const Lanes scale = Lanes{} + coefficient;
  int j = 0;
  for (; j + kLanes <= length; j += kLanes) {
    Lanes r, v;
    loadLanes(r, row + j);
    loadLanes(v, x + j);
    storeLanes(row + j, r + scale * v);
  }
  for (; j < length; ++j) row[j] += coefficient * x[j];
}

// Pattern matrices hold plain chars, whose signedness depends on the platform.
KORVEL_ALWAYS_INLINE bool isMissing(char response) {
  return static_cast<signed char>(response) == kMissingResponse;
}

// Node rows for the item pairs (i, j), j > i, of the items i in [begin, end), `nodes`
// values each.
class PairTable {
 public:
  PairTable(int n, int nodes, int begin, int end, bool used)
      : n_(n),
        nodes_(nodes),
        begin_(begin),
        values_(used ? (start(end) - start(begin)) * nodes : 0) {}

  bool used() const { return !values_.empty(); }
  std::vector<double>& values() { return values_; }
  // Node row of the pair (i, i + 1); the pair (i, j) follows at j - i - 1 rows further.
  double* rowsOf(int i) { return values_.data() + (start(i) - start(begin_)) * nodes_; }
  const double* at(int i, int j) const {
    if (!used()) return zeros();
    return values_.data() + (start(i) - start(begin_) + (j - i - 1)) * nodes_;
  }

  // A node row of zeros for the largest rule.
  static const double* zeros() {
    static const double none[kMaxNodes] = {};
    return none;
  }

  // Pairs of the items before i: sum over r < i of (n - 1 - r).
  static std::size_t pairsBefore(int n, int i) {
    return static_cast<std::size_t>(i) * (n - 1) - static_cast<std::size_t>(i) * (i - 1) / 2;
  }

 private:
  std::size_t start(int i) const { return pairsBefore(n_, i); }
  int n_;
  std::size_t nodes_;
  int begin_;
  std::vector<double> values_;
};

// Node rows of one item in a block against every item, for responses i right and j
// missing or the other way round.
class CrossTable {
 public:
  CrossTable(int n, int nodes, int begin, int end, bool used)
      : n_(n),
        nodes_(nodes),
        begin_(begin),
        values_(used ? static_cast<std::size_t>(end - begin) * n * nodes : 0) {}
  std::vector<double>& values() { return values_; }
  double* rowsOf(int i) {
    return values_.data() + static_cast<std::size_t>(i - begin_) * n_ * nodes_;
  }
  const double* at(int i, int j) const {
    if (values_.empty()) return PairTable::zeros();
    return values_.data() + (static_cast<std::size_t>(i - begin_) * n_ + j) * nodes_;
  }

 private:
  int n_;
  std::size_t nodes_;
  int begin_;
  std::vector<double> values_;
};

// What one sweep gathers for the items [begin, end): their pair counts with later items.
struct ItemBlock {
  int begin, end;
  PairTable rightRight;     // both right
  PairTable missingBoth;    // neither answered
  CrossTable rightMissing;  // i right, j missing
  CrossTable missingRight;  // i missing, j right

  ItemBlock(int n, int nodes, int begin_, int end_, bool missing)
      : begin(begin_),
        end(end_),
        rightRight(n, nodes, begin_, end_, true),
        missingBoth(n, nodes, begin_, end_, missing),
        rightMissing(n, nodes, begin_, end_, missing),
        missingRight(n, nodes, begin_, end_, missing) {}

  std::vector<std::vector<double>*> tables() {
    return {&rightRight.values(), &missingBoth.values(), &rightMissing.values(),
            &missingRight.values()};
  }
};

// The end of the block of items that starts at `begin`: as many items as `bytes` of pair
// tables of `nodes` values per row hold, at least one.
int blockEnd(int n, int nodes, int begin, bool missing, std::size_t bytes) {
  const std::size_t budget = bytes / (sizeof(double) * nodes);
  std::size_t rows = 0;
  int end = begin;
  while (end < n) {
    const std::size_t more =
        (missing ? 2 : 1) * static_cast<std::size_t>(n - 1 - end) + (missing ? 2 * n : 0);
    if (end > begin && rows + more > budget) break;
    rows += more;
    ++end;
  }
  return end;
}

class InformationAccumulator {
 public:
  InformationAccumulator(const ItemDerivatives& items, const LatentDistribution& rule,
                         bool missing)
      : d_(items),
        weights_(rule.weights()),
        nodes_(rule.size()),
        n_(items.items()),
        m_(items.paramSize()),
        p_(n_ * m_),
        missing_(missing),
        information_(static_cast<std::size_t>(p_) * p_),
        ones_(nodes_, 1.0),
        examinees_(nodes_),
        posterior_(nodes_),
        counts_(nodes_),
        pairCounts_(static_cast<std::size_t>(4) * nodes_),
        like_(std::make_unique<NodeLikelihood>(nodes_)),
        factors_(n_),
        correctItems_(n_),
        missingItems_(n_),
        expectedCorrect_(static_cast<std::size_t>(n_) * nodes_),
        expectedMissing_(missing ? expectedCorrect_.size() : 0),
        scores_(static_cast<std::size_t>(kInformationPatternBlock) * p_),
        frequencies_(kInformationPatternBlock) {}

  bool missing() const { return missing_; }

  // The sums one block of patterns adds: the counts, its rank-one terms and, in the first
  // sweep, everything else; set to zero before the block starts.
  std::vector<double*> sums(bool firstSweep) {
    std::vector<double*> out;
    if (!firstSweep) return out;
    return {examinees_.data(), expectedCorrect_.data(), expectedMissing_.data(),
            information_.data()};
  }
  std::vector<std::size_t> sumSizes(bool firstSweep) const {
    if (!firstSweep) return {};
    return {examinees_.size(), expectedCorrect_.size(), expectedMissing_.size(),
            information_.size()};
  }

  // One pattern's share: in the first sweep also its score and the per-item counts.
  void addPattern(const char* x, double frequency, ItemBlock& block, bool firstSweep) {
    classify(x);
    NodeLikelihood& like = *like_;
    multiplyNodeFactors(factors_.data(), n_, weights_, like);
    toCommonScale(like);
    double sum = 0;
    for (int k = 0; k < nodes_; ++k) sum += like.value[k];
    // Node values and their sum share one power of two, so these are the exact weights.
    double* posterior = posterior_.data();
    double* counts = counts_.data();
    for (int k = 0; k < nodes_; ++k) {
      posterior[k] = like.value[k] / sum;
      counts[k] = frequency * posterior[k];
    }
    const NodeRange nodes = significantNodes(posterior, nodes_);
    addPairCounts(counts, nodes, block);
    if (firstSweep) {
      addItemCounts(counts, nodes);
      addPatternScore(x, posterior, frequency);
    }
  }

  // Adds the rank-one terms of the patterns held back so far.
  void flushScores() {
    for (int i = 0; i < p_; ++i) {
      double* row = information_.data() + static_cast<std::size_t>(i) * p_;
      for (int b = 0; b < held_; ++b) {
        const double* g = scores_.data() + static_cast<std::size_t>(b) * p_;
        if (g[i] != 0) addScaled(row + i, frequencies_[b] * g[i], g + i, p_ - i);
      }
    }
    held_ = 0;
  }

  // The node terms of the items in the block, each with itself and with every later item.
  // Needs the first sweep complete.
  void subtractNodeTerms(const ItemBlock& block) {
    for (int i = block.begin; i < block.end; ++i) {
      subtractItemBlock(i);
      for (int j = i + 1; j < n_; ++j) subtractPairBlock(i, j, block);
    }
  }

  // The finished matrix, made symmetric from its upper triangle.
  std::vector<double> finish() {
    for (int i = 0; i < p_; ++i) {
      for (int j = 0; j < i; ++j) {
        information_[static_cast<std::size_t>(i) * p_ + j] =
            information_[static_cast<std::size_t>(j) * p_ + i];
      }
    }
    return std::move(information_);
  }

 private:
  // Points each item's factor row at P, 1 - P or a row of ones, and lists the items
  // answered right and those not answered, in item order.
  void classify(const char* x) {
    correctCount_ = 0;
    missingCount_ = 0;
    for (int i = 0; i < n_; ++i) {
      if (isMissing(x[i])) {
        factors_[i] = ones_.data();
        missingItems_[missingCount_++] = i;
      } else {
        const bool right = x[i] != 0;
        factors_[i] = d_.probability(right, i);
        if (right) correctItems_[correctCount_++] = i;
      }
    }
  }

  // Posterior-weighted examinees, right answers (r) and missing responses per item.
  void addItemCounts(const double* counts, NodeRange nodes) {
    addNodes(examinees_.data(), counts, nodes);
    for (int a = 0; a < correctCount_; ++a) {
      addNodes(expectedCorrect_.data() + static_cast<std::size_t>(correctItems_[a]) * nodes_,
               counts, nodes);
    }
    for (int a = 0; a < missingCount_; ++a) {
      addNodes(expectedMissing_.data() + static_cast<std::size_t>(missingItems_[a]) * nodes_,
               counts, nodes);
    }
  }

  // Posterior-weighted counts of the pairs (i in the block, j > i) answered right-right and
  // missing-missing, and of every (i in the block, j) with one right and one missing.
  void addPairCounts(const double* counts, NodeRange nodes, ItemBlock& block) {
    addPairs(correctItems_.data(), correctCount_, block.rightRight, block, counts, nodes);
    if (missingCount_ == 0) return;
    addPairs(missingItems_.data(), missingCount_, block.missingBoth, block, counts, nodes);
    addCross(correctItems_.data(), correctCount_, missingItems_.data(), missingCount_,
             block.rightMissing, block, counts, nodes);
    addCross(missingItems_.data(), missingCount_, correctItems_.data(), correctCount_,
             block.missingRight, block, counts, nodes);
  }

  void addPairs(const int* list, int count, PairTable& table, const ItemBlock& block,
                const double* counts, NodeRange nodes) const {
    for (int a = 0; a < count; ++a) {
      const int i = list[a];
      if (i < block.begin) continue;
      if (i >= block.end) break;
      double* rows = table.rowsOf(i);
      for (int b = a + 1; b < count; ++b) {
        addNodes(rows + static_cast<std::size_t>(list[b] - i - 1) * nodes_, counts, nodes);
      }
    }
  }

  void addCross(const int* first, int firstCount, const int* second, int secondCount,
                CrossTable& table, const ItemBlock& block, const double* counts,
                NodeRange nodes) const {
    for (int a = 0; a < firstCount; ++a) {
      const int i = first[a];
      if (i < block.begin) continue;
      if (i >= block.end) break;
      double* rows = table.rowsOf(i);
      for (int b = 0; b < secondCount; ++b) {
        addNodes(rows + static_cast<std::size_t>(second[b]) * nodes_, counts, nodes);
      }
    }
  }

  // The pattern's score g_l = sum_k pi_lk s_lk, held back for the next rank-one update.
  void addPatternScore(const char* x, const double* posterior, double frequency) {
    double* g = scores_.data() + static_cast<std::size_t>(held_) * p_;
    for (int i = 0; i < n_; ++i) {
      for (int a = 0; a < m_; ++a) {
        g[i * m_ + a] = isMissing(x[i]) ? 0.0 : dotNodes(posterior, d_.score(x[i] != 0, i, a), nodes_);
      }
    }
    frequencies_[held_] = frequency;
    if (++held_ == kInformationPatternBlock) flushScores();
  }

  const double* rightCount(int i) const {
    return expectedCorrect_.data() + static_cast<std::size_t>(i) * nodes_;
  }
  const double* missingCount(int i) const {
    if (!missing_) return PairTable::zeros();
    return expectedMissing_.data() + static_cast<std::size_t>(i) * nodes_;
  }

  double& element(int i, int a, int j, int b) {
    return information_[static_cast<std::size_t>(i * m_ + a) * p_ + (j * m_ + b)];
  }

  // Item i with itself: its right and wrong answers at each node, with the Hessian of the
  // complete-data log-likelihood and the outer product of its score.
  void subtractItemBlock(int i) {
    const double* right = rightCount(i);
    const double* missing = missingCount(i);
    for (int a = 0; a < m_; ++a) {
      for (int b = a; b < m_; ++b) {
        const double* s1a = d_.score(true, i, a);
        const double* s1b = d_.score(true, i, b);
        const double* s0a = d_.score(false, i, a);
        const double* s0b = d_.score(false, i, b);
        const double* h1 = d_.hessian(true, i, a, b);
        const double* h0 = d_.hessian(false, i, a, b);
        double sum = 0;
        for (int k = 0; k < nodes_; ++k) {
          const double wrong = examinees_[k] - missing[k] - right[k];
          sum += right[k] * (h1[k] + s1a[k] * s1b[k]) + wrong * (h0[k] + s0a[k] * s0b[k]);
        }
        element(i, a, i, b) -= sum;
      }
    }
  }

  // Items i < j: the counts of the four right/wrong combinations follow from the
  // right-right counts, the expected correct counts r and the missing-response tables.
  void subtractPairBlock(int i, int j, const ItemBlock& block) {
    const double* both = block.rightRight.at(i, j);
    const double* rightI = rightCount(i);
    const double* rightJ = rightCount(j);
    const double* rightIMissingJ = block.rightMissing.at(i, j);
    const double* rightJMissingI = block.missingRight.at(i, j);
    const double* missingI = missingCount(i);
    const double* missingJ = missingCount(j);
    const double* missingBoth = block.missingBoth.at(i, j);
    double* n11 = pairCounts_.data();
    double* n10 = n11 + nodes_;
    double* n01 = n10 + nodes_;
    double* n00 = n01 + nodes_;
    for (int k = 0; k < nodes_; ++k) {
      const double rightIAnsweredJ = rightI[k] - rightIMissingJ[k];
      const double rightJAnsweredI = rightJ[k] - rightJMissingI[k];
      const double bothAnswered = examinees_[k] - missingI[k] - missingJ[k] + missingBoth[k];
      n11[k] = both[k];
      n10[k] = rightIAnsweredJ - both[k];
      n01[k] = rightJAnsweredI - both[k];
      n00[k] = bothAnswered - rightIAnsweredJ - rightJAnsweredI + both[k];
    }
    for (int a = 0; a < m_; ++a) {
      const double* s1a = d_.score(true, i, a);
      const double* s0a = d_.score(false, i, a);
      for (int b = 0; b < m_; ++b) {
        const double* s1b = d_.score(true, j, b);
        const double* s0b = d_.score(false, j, b);
        double sum = 0;
        for (int k = 0; k < nodes_; ++k) {
          sum += (n11[k] * s1a[k] + n01[k] * s0a[k]) * s1b[k] +
                 (n10[k] * s1a[k] + n00[k] * s0a[k]) * s0b[k];
        }
        element(i, a, j, b) -= sum;
      }
    }
  }

  const ItemDerivatives& d_;
  const double* weights_;  // the rule's, nodes_ of them
  int nodes_;
  int n_, m_, p_;
  bool missing_;
  std::vector<double> information_;  // p x p; the upper triangle until finish()
  std::vector<double> ones_;         // the factor row of a missing response
  std::vector<double> examinees_;    // posterior-weighted examinees per node
  // One pattern's posterior weights and counts, and one item pair's four response counts
  // per node: work areas reused by every pattern and pair.
  std::vector<double> posterior_, counts_, pairCounts_;
  std::unique_ptr<NodeLikelihood> like_;
  std::vector<const double*> factors_;
  std::vector<int> correctItems_, missingItems_;
  int correctCount_ = 0, missingCount_ = 0;
  std::vector<double> expectedCorrect_;  // n x nodes: r
  std::vector<double> expectedMissing_;  // n x nodes: examinees not answering
  std::vector<double> scores_;           // held-back pattern scores, one row of p each
  std::vector<double> frequencies_;
  int held_ = 0;
};

// One block of patterns at a time on each worker, into sums of its own (the block's share in
// pattern order); the blocks' sums are added into the total in block order. The blocks are
// fixed by the data, so the result is the same for any number of workers.
class BlockedSweeps {
 public:
  BlockedSweeps(dataset& data, const ItemDerivatives& items, const LatentDistribution& rule,
                ThreadPool* pool, std::size_t pairTableBytes)
      : data_(data),
        x_(*data.getPatternMatrix()),
        n_(items.items()),
        nodes_(rule.size()),
        patterns_(data.countPatterns()),
        blocks_((patterns_ + kInformationBlockPatterns - 1) / kInformationBlockPatterns),
        pool_(pool),
        total_(items, rule, data.hasMissingResponses()) {
    const std::size_t p = static_cast<std::size_t>(n_) * items.paramSize();
    // A test without items has empty slots; it still gets one.
    const std::size_t slotBytes =
        std::max<std::size_t>(1, sizeof(double) * (p * p + 2 * n_ * nodes_));
    const std::size_t byMemory = std::max<std::size_t>(1, kBlockSumBytes / slotBytes);
    slots_ = static_cast<int>(
        std::min<std::size_t>({static_cast<std::size_t>(workerCount(pool)), byMemory,
                               static_cast<std::size_t>(std::max(1, blocks_))}));
    // The total's pair tables and every slot's share the budget.
    pairBytes_ = pairTableBytes / (slots_ + 1);
    slot_.reserve(slots_);
    for (int s = 0; s < slots_; ++s) slot_.emplace_back(items, rule, total_.missing());
  }

  std::vector<double> run(PassMonitor* monitor) {
    const bool missing = total_.missing();
    int begin = 0;
    int done = 0;
    do {
      const bool first = begin == 0;
      const int end = blockEnd(n_, nodes_, begin, missing, pairBytes_);
      ItemBlock total(n_, nodes_, begin, end, missing);
      std::vector<ItemBlock> blockTables;
      for (int s = 0; s < slots_; ++s) blockTables.emplace_back(n_, nodes_, begin, end, missing);
      for (int wave = 0; wave < blocks_; wave += slots_) {
        const int count = std::min(slots_, blocks_ - wave);
        forEachPiece(pool_, count, 1, [&](std::size_t from, std::size_t to, int) {
          for (std::size_t s = from; s < to; ++s) {
            sweepBlock(wave + static_cast<int>(s), slot_[s], blockTables[s], first);
          }
        });
        addWave(count, total, blockTables, first);
        done += std::min(patterns_, (wave + count) * kInformationBlockPatterns) -
                wave * kInformationBlockPatterns;
        if (monitor != nullptr) monitor->afterPass(done, 0);
      }
      total_.subtractNodeTerms(total);
      begin = end;
    } while (begin < n_);
    return total_.finish();
  }

 private:
  // Memory for the workers' sums of their blocks (the p x p rank-one terms mostly): fewer
  // blocks run at once when more would not fit. Only the pace depends on it.
  static constexpr std::size_t kBlockSumBytes = std::size_t{256} << 20;

  void sweepBlock(int b, InformationAccumulator& slot, ItemBlock& tables, bool first) {
    const std::vector<double*> sums = slot.sums(first);
    const std::vector<std::size_t> sizes = slot.sumSizes(first);
    for (std::size_t t = 0; t < sums.size(); ++t) std::fill(sums[t], sums[t] + sizes[t], 0.0);
    for (std::vector<double>* table : tables.tables()) {
      std::fill(table->begin(), table->end(), 0.0);
    }
    const int begin = b * kInformationBlockPatterns;
    const int end = std::min(patterns_, begin + kInformationBlockPatterns);
    for (int l = begin; l < end; ++l)
      slot.addPattern(x_.data[l], data_.patternWeight(l), tables, first);
    if (first) slot.flushScores();
  }

  // Adds the sums of the wave's blocks to the total, block after block for every entry;
  // the entries are shared out among the workers.
  void addWave(int count, ItemBlock& total, std::vector<ItemBlock>& tables, bool first) {
    std::vector<double*> targets = total_.sums(first);
    const std::vector<std::size_t> sizes = total_.sumSizes(first);
    std::vector<std::size_t> lengths(sizes);
    std::vector<std::vector<const double*>> sources(targets.size());
    for (int s = 0; s < count; ++s) {
      const std::vector<double*> from = slot_[s].sums(first);
      for (std::size_t t = 0; t < from.size(); ++t) sources[t].push_back(from[t]);
    }
    const std::vector<std::vector<double>*> totalTables = total.tables();
    for (std::size_t t = 0; t < totalTables.size(); ++t) {
      targets.push_back(totalTables[t]->data());
      lengths.push_back(totalTables[t]->size());
      sources.emplace_back();
      for (int s = 0; s < count; ++s) sources.back().push_back(tables[s].tables()[t]->data());
    }
    for (std::size_t t = 0; t < targets.size(); ++t) {
      if (lengths[t] == 0) continue;
      forEachPiece(pool_, lengths[t], kAddGrain, [&](std::size_t from, std::size_t to, int) {
        for (const double* source : sources[t]) {
          for (std::size_t e = from; e < to; ++e) targets[t][e] += source[e];
        }
      });
    }
  }

  static constexpr std::size_t kAddGrain = std::size_t{1} << 14;

  dataset& data_;
  const Matrix<char>& x_;
  int n_, nodes_, patterns_, blocks_;
  ThreadPool* pool_;
  InformationAccumulator total_;
  std::vector<InformationAccumulator> slot_;
  int slots_ = 1;
  std::size_t pairBytes_ = 0;
};

}  // namespace

std::vector<double> observedInformation(dataset& data, const Matrix<double>& params,
                                        const LatentDistribution& rule, PassMonitor* monitor,
                                        std::size_t pairTableBytes, ThreadPool* pool) {
  const int patterns = data.countPatterns();
  if (patterns > 0 && data.countItems() != params.rows) {
    throw std::invalid_argument("the parameter matrix needs one row per item of the data");
  }
  const ItemDerivatives items(params, rule);
  return observedInformation(data, items, rule, monitor, pairTableBytes, pool);
}

std::vector<double> observedInformation(dataset& data, const ItemDerivatives& items,
                                        const LatentDistribution& rule, PassMonitor* monitor,
                                        std::size_t pairTableBytes, ThreadPool* pool) {
  if (data.countPatterns() > 0 && data.countItems() != items.items()) {
    throw std::invalid_argument("the derivative tables need one item per item of the data");
  }
  if (sufficientInformationApplies(data, items)) {
    return sufficientInformation(data, items, rule, monitor, pool);
  }
  return pairCountInformation(data, items, rule, monitor, pairTableBytes, pool);
}

std::vector<double> pairCountInformation(dataset& data, const ItemDerivatives& items,
                                         const LatentDistribution& rule, PassMonitor* monitor,
                                         std::size_t pairTableBytes, ThreadPool* pool) {
  if (data.countPatterns() > 0 && data.countItems() != items.items()) {
    throw std::invalid_argument("the derivative tables need one item per item of the data");
  }
  BlockedSweeps sweeps(data, items, rule, pool, pairTableBytes);
  return sweeps.run(monitor);
}

void addPriorInformation(std::vector<double>& information, const Matrix<double>& params,
                         const ItemPrior& prior) {
  if (!prior.any()) return;
  const int m = params.cols;
  const std::size_t p = static_cast<std::size_t>(params.rows) * m;
  std::vector<double> gradient(m), hessian(static_cast<std::size_t>(m) * m);
  for (int i = 0; i < params.rows; ++i) {
    itemLogPrior(prior, m, params.data[i], gradient.data(), hessian.data());
    for (int a = 0; a < m; ++a) {
      for (int b = 0; b < m; ++b) {
        information[static_cast<std::size_t>(i * m + a) * p + (i * m + b)] -=
            hessian[static_cast<std::size_t>(a) * m + b];
      }
    }
  }
}

}  // namespace korvel
