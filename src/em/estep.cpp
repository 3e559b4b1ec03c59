#include "em/estep.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "em/nodevector.h"
#include "em/patternlikelihood.h"

namespace korvel {

namespace {

constexpr double kLn2 = 0.69314718055994530942;

// Fills the workspace's item-major P and 1 - P tables for this pass.
void loadProbabilities(const Matrix<double>& probabilities, EstepWorkspace& work) {
  loadItemNodeTables(probabilities, probabilities.cols, work.latent.size(), work.correct.data(),
                     work.incorrect.data());
}

// Where one thread's pattern loop keeps its per-pattern lists (n entries each).
struct PatternScratch {
  const double** factors;  // the P or 1 - P row of every item in the product
  int* correctItems;
  int* incorrectItems;          // with missing responses
  ProductCheckpoints products;  // of the complete loop: products part-way through a pattern
  double* pendingCounts;        // of the complete loop: kPendingPatterns x nodes
  std::uint32_t* rightAnswers;  // of the complete loop: n
};

// Patterns whose counts go to r together (see PendingCounts).
constexpr int kPendingPatterns = 32;

std::size_t pendingValues(int nodes) {
  return static_cast<std::size_t>(kPendingPatterns) * static_cast<std::size_t>(nodes);
}

// Room for the checkpoints of patterns of `items` items on a rule of `nodes` (padded) nodes:
// values and exponents, then flags.
std::size_t checkpointValues(int items, int nodes) {
  return 2 * static_cast<std::size_t>(ProductCheckpoints::levels(items)) *
         static_cast<std::size_t>(nodes);
}

std::size_t checkpointFlags(int items, int nodes) {
  return static_cast<std::size_t>(ProductCheckpoints::levels(items)) *
         static_cast<std::size_t>(nodes / kNodeBlock);
}

ProductCheckpoints productCheckpoints(double* values, unsigned char* flags, int items, int nodes) {
  return {values, values + checkpointValues(items, nodes) / 2, flags, nodes};
}

// The number of whole segments of kRescaleBlock leading items that patterns `a` and `b`
// (of n items) answer alike, byte for byte: the level from which the products of b can
// continue those of a.
KORVEL_ALWAYS_INLINE int sharedLevels(const char* a, const char* b, int n) {
  static_assert(kRescaleBlock == sizeof(std::uint64_t), "a segment is compared as one word");
  int level = 0;
  for (; (level + 1) * kRescaleBlock <= n; ++level) {
    std::uint64_t u, v;
    std::memcpy(&u, a + level * kRescaleBlock, sizeof u);
    std::memcpy(&v, b + level * kRescaleBlock, sizeof v);
    if (u != v) break;
  }
  return level;
}

// Points factors[i] at item i's P row or 1 - P row as pattern `x` answers it, and lists
// the correctly answered items in `correctItems` (room for n entries). Returns their
// number. Branch-free: responses vary almost at random from item to item, so a branch per
// item would be mispredicted about half the time.
KORVEL_ALWAYS_INLINE int selectFactors(const char* x, int n, const EstepWorkspace& work,
                                       const double** factors, int* correctItems) {
  const auto stride = static_cast<size_t>(work.latent.size());
  const double* correct = work.correct.data();
  const double* incorrect = work.incorrect.data();
  int count = 0;
  for (int i = 0; i < n; ++i, correct += stride, incorrect += stride) {
    const bool isCorrect = x[i] != 0;
    correctItems[count] = i;
    count += isCorrect;
    factors[i] = isCorrect ? correct : incorrect;
  }
  return count;
}

// Item i's row of the item-major tables as pattern `x` answers it, the P row or the 1 - P
// row: what selectFactors stores, taken where the product needs it.
struct AnswerRows {
  const char* x;
  const double* correct;
  const double* incorrect;
  std::size_t stride;

  KORVEL_ALWAYS_INLINE const double* operator[](int i) const {
    return (x[i] != 0 ? correct : incorrect) + static_cast<std::size_t>(i) * stride;
  }
};

AnswerRows answerRows(const char* x, const EstepWorkspace& work) {
  return {x, work.correct.data(), work.incorrect.data(),
          static_cast<std::size_t>(work.latent.size())};
}

// Bit j set where byte j of the eight response codes at x is nonzero (a right answer):
// every byte's bits are ORed into its lowest bit, and one multiplication gathers the eight
// low bits into the top byte. No branch and no step per item.
KORVEL_ALWAYS_INLINE std::uint64_t correctBitsOfEight(const char* x) {
  std::uint64_t w;
  std::memcpy(&w, x, sizeof w);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  w = __builtin_bswap64(w);
#endif
  w |= w >> 4;
  w |= w >> 2;
  w |= w >> 1;
  w &= 0x0101010101010101ULL;
  return (w * 0x0102040810204080ULL) >> 56;
}

constexpr int kItemsPerWord = 64;

// Bit j set where pattern `x` answers item first + j correctly, for the `count` items from
// `first` on (count at most kItemsPerWord).
KORVEL_ALWAYS_INLINE std::uint64_t correctBits(const char* x, int first, int count) {
  std::uint64_t bits = 0;
  int j = 0;
  for (; j + 8 <= count; j += 8) bits |= correctBitsOfEight(x + first + j) << j;
  for (; j < count; ++j) bits |= static_cast<std::uint64_t>(x[first + j] != 0) << j;
  return bits;
}

// The missing-response version of selectFactors: factors[0 .. answered - 1] point at the
// rows of the answered items in item order, and the correct and the wrong items are
// listed apart. A missing item is left out of the product, which is the same as its factor
// of 1 at every node. Returns the number of answered items; *correctCount and
// *incorrectCount receive the lengths of the two lists. Branch-free, like selectFactors.
KORVEL_ALWAYS_INLINE int selectAnsweredFactors(const char* x, int n, const EstepWorkspace& work,
                                               const PatternScratch& scratch, int* correctCount,
                                               int* incorrectCount) {
  const double* correct = work.correct.data();
  const double* incorrect = work.incorrect.data();
  int answered = 0, right = 0, wrong = 0;
  for (int i = 0; i < n; ++i) {
    const bool isAnswered = static_cast<signed char>(x[i]) != kMissingResponse;
    const bool isCorrect = isAnswered && x[i] != 0;
    scratch.correctItems[right] = i;
    right += isCorrect;
    scratch.incorrectItems[wrong] = i;
    wrong += isAnswered && !isCorrect;
    scratch.factors[answered] =
        (isCorrect ? correct : incorrect) + static_cast<size_t>(i) * work.latent.size();
    answered += isAnswered;
  }
  *correctCount = right;
  *incorrectCount = wrong;
  return answered;
}

// What each pattern weighs: its summed case weight where the data carry weights, else its
// frequency.
struct PatternWeights {
  const Matrix<int>* frequency;
  const double* weights;  // null without case weights

  double operator[](int l) const {
    return weights != nullptr ? weights[l] : static_cast<double>(frequency->data[l][0]);
  }
};

PatternWeights patternWeights(dataset& data) {
  return {data.getFrequencyMatrix(), data.weights.empty() ? nullptr : data.weights.data()};
}

// The node values added up in node order; unrolled over each node block (rules are padded
// to whole blocks), since the chain of additions is the E-step's longest.
KORVEL_ALWAYS_INLINE double sumOverNodes(const NodeLikelihood& like) {
  double sum = 0;
  for (int block = 0; block < like.nodes; block += kNodeBlock) {
#pragma GCC unroll 20
    for (int k = 0; k < kNodeBlock; ++k) sum += like.value[block + k];
  }
  return sum;
}

// Nodes per block of the count accumulation at a vector width: as many as the product
// takes at once (40 with AVX2, whose sixteen registers hold them and a row's vector).
template <int Width>
constexpr int kCountBlock = Width == 4 ? 2 * kNodeBlock : kNodeBlock;

// The Vectors vectors of node values at `row`, into `values`.
template <int Width, int Vectors>
KORVEL_ALWAYS_INLINE void loadRow(const double* row, typename NodeLanes<Width>::Values* values) {
#pragma GCC unroll 16
  for (int v = 0; v < Vectors; ++v) loadLanes(values[v], row + v * Width);
}

// Adds the BlockNodes counts from node `block` on to the item-major rows of `table` (rows
// of `nodes` values) of the items `items` lists: the block's counts stay in registers while
// they go to every listed row.
template <int Width, int BlockNodes, typename Items>
KORVEL_ALWAYS_INLINE void addBlockToItemRows(const double* counts, const Items& items, int nodes,
                                             int block, double* table) {
  using Values = typename NodeLanes<Width>::Values;
  constexpr int kVectors = BlockNodes / Width;
  Values blockCounts[kVectors];
  loadRow<Width, kVectors>(counts + block, blockCounts);
  items([&](int item) {
    double* row = table + static_cast<size_t>(item) * nodes + block;
#pragma GCC unroll 16
    for (int v = 0; v < kVectors; ++v) {
      Values total;
      loadLanes(total, row + v * Width);
      storeLanes(row + v * Width, total + blockCounts[v]);
    }
  });
}

// Adds a pattern's counts at the `nodes` nodes (whole node blocks) to the item-major rows of
// `table` of the items `items` visits (items(add) calls add(item) for each, in any order:
// every row receives its own sum).
template <int Width, typename Items>
KORVEL_ALWAYS_INLINE void addToItemRows(const double* counts, const Items& items, int nodes,
                                        double* table) {
  constexpr int kWide = kCountBlock<Width>;
  int block = 0;
  for (; block + kWide <= nodes; block += kWide) {
    addBlockToItemRows<Width, kWide>(counts, items, nodes, block, table);
  }
  for (; block < nodes; block += kNodeBlock) {
    addBlockToItemRows<Width, kNodeBlock>(counts, items, nodes, block, table);
  }
}

// Visits the `count` items that `items` lists.
struct ListedItems {
  const int* items;
  int count;

  template <typename Add>
  KORVEL_ALWAYS_INLINE void operator()(const Add& add) const {
    for (int m = 0; m < count; ++m) add(items[m]);
  }
};

// Visits the items pattern `x` (of n items) answers correctly, in item order, from the bits
// of its response codes, a word of kItemsPerWord items at a time.
struct CorrectItems {
  const char* x;
  int n;

  template <typename Add>
  KORVEL_ALWAYS_INLINE void operator()(const Add& add) const {
    for (int first = 0; first < n; first += kItemsPerWord) {
      std::uint64_t bits = correctBits(x, first, std::min(kItemsPerWord, n - first));
      while (bits != 0) {
        add(first + __builtin_ctzll(bits));
        bits &= bits - 1;
      }
    }
  }
};

// The counts of up to kPendingPatterns consecutive patterns on their way to r, and for each
// item the pending patterns that answered it right (bit b: pending pattern b). Each row of
// r is then read and written once for all of them, not once per pattern that answered its
// item right; every row still receives the patterns' counts in pattern order.
struct PendingCounts {
  double* counts;               // pending pattern b at counts + b * nodes
  std::uint32_t* rightAnswers;  // per item; 0 where no pending pattern answered it right
  int count;
};

// total += the Vectors vectors of node values at `row`.
template <int Width, int Vectors>
KORVEL_ALWAYS_INLINE void addRow(const double* row, typename NodeLanes<Width>::Values* total) {
  using Values = typename NodeLanes<Width>::Values;
#pragma GCC unroll 16
  for (int v = 0; v < Vectors; ++v) {
    Values x;
    loadLanes(x, row + v * Width);
    total[v] += x;
  }
}

// Adds the counts of the pending `patterns` (bits) at the BlockNodes nodes from `block` on
// to the row, in pattern order, the row's values held in registers meanwhile.
template <int Width, int BlockNodes>
KORVEL_ALWAYS_INLINE void addPendingBlock(const double* counts, std::uint32_t patterns, int nodes,
                                          int block, double* row) {
  using Values = typename NodeLanes<Width>::Values;
  constexpr int kVectors = BlockNodes / Width;
  Values total[kVectors];
  loadRow<Width, kVectors>(row + block, total);
  while (patterns != 0) {
    const double* count =
        counts + static_cast<std::size_t>(__builtin_ctz(patterns)) * nodes + block;
    patterns &= patterns - 1;
    addRow<Width, kVectors>(count, total);
  }
#pragma GCC unroll 16
  for (int v = 0; v < kVectors; ++v) storeLanes(row + block + v * Width, total[v]);
}

// Adds the pending counts to the item-major rows of `table` (n rows of `nodes` values) of
// the items their patterns answered right, and empties `pending`.
template <int Width>
KORVEL_ALWAYS_INLINE void addPendingCounts(PendingCounts& pending, int n, int nodes,
                                           double* table) {
  constexpr int kWide = kCountBlock<Width>;
  for (int i = 0; i < n; ++i) {
    const std::uint32_t patterns = pending.rightAnswers[i];
    if (patterns == 0) continue;
    pending.rightAnswers[i] = 0;
    double* row = table + static_cast<std::size_t>(i) * nodes;
    int block = 0;
    for (; block + kWide <= nodes; block += kWide) {
      addPendingBlock<Width, kWide>(pending.counts, patterns, nodes, block, row);
    }
    for (; block < nodes; block += kNodeBlock) {
      addPendingBlock<Width, kNodeBlock>(pending.counts, patterns, nodes, block, row);
    }
  }
  pending.count = 0;
}

// A pattern's posterior-weighted counts, frequency / sum * node value, added to f; `sum` is
// sumOverNodes(like).
template <int Width>
KORVEL_ALWAYS_INLINE void patternCounts(const NodeLikelihood& like, double sum, double frequency,
                                        double* examinees, double* counts) {
  using Values = typename NodeLanes<Width>::Values;
  const int vectors = like.nodes / Width;
  // Node values and their sum carry the same power of two, so the posterior weights are
  // exactly those of the unscaled product.
  const double s = frequency / sum;
  for (int v = 0; v < vectors; ++v) {
    Values count, total;
    loadLanes(count, like.value + v * Width);
    count *= s;
    storeLanes(counts + v * Width, count);
    loadLanes(total, examinees + v * Width);
    storeLanes(examinees + v * Width, total + count);
  }
}

// What the pattern loops read; shared by every thread.
struct PatternJob {
  const Matrix<char>* x;
  PatternWeights weight;
  const EstepWorkspace* work;
  int n;
  bool missing;  // the dataset holds responses not given
  int nodes;     // the rule's padded node count
};

PatternJob patternJob(dataset& data, const EstepWorkspace& work) {
  return {data.getPatternMatrix(), patternWeights(data),       &work,
          data.countItems(),       data.hasMissingResponses(), work.latent.size()};
}

// Where a pattern loop adds its counts: f (one value per node) and the item-major r and
// wrong-answer tables (items x nodes; the latter only with missing responses).
struct CountTables {
  double* examinees;
  double* expectedCorrect;
  double* expectedIncorrect;
};

// The pattern loop of the E-step at one vector width: adds the counts of patterns
// [begin, end), in pattern order, to f and to r. The P or 1 - P rows are chosen, and the
// right answers found, from the response codes where they are needed.
template <int Width>
KORVEL_ALWAYS_INLINE void accumulatePatterns(const PatternJob& job, int begin, int end,
                                             const PatternScratch& scratch,
                                             const CountTables& out) {
  if (begin >= end) return;
  const double* w = job.work->latent.weights();
  // Two patterns are in hand at a time: the next one's products are taken while this one's
  // node sum, a chain of dependent additions, is still being added up. The counts go to f
  // pattern by pattern, and to r kPendingPatterns patterns at a time, every value of both
  // receiving them in pattern order. Patterns come sorted, so neighbours often answer the
  // first items alike: each pattern's products continue from the products its predecessor
  // had after their shared leading segments, and keep their own for as many segments as the
  // next pattern shares.
  NodeLikelihood like[2] = {NodeLikelihood(job.nodes), NodeLikelihood(job.nodes)};
  bool rescaled[2];  // whether like[] may need bringing to a common scale
  PendingCounts pending{scratch.pendingCounts, scratch.rightAnswers, 0};
  std::fill(pending.rightAnswers, pending.rightAnswers + job.n, 0u);
  const ProductCheckpoints& saved = scratch.products;
  int shared =
      begin + 1 < end ? sharedLevels(job.x->data[begin], job.x->data[begin + 1], job.n) : 0;
  rescaled[0] = multiplyNodeFactorsFrom<Width>(answerRows(job.x->data[begin], *job.work), job.n, w,
                                               like[0], saved, 0, shared);
  for (int l = begin; l < end; ++l) {
    const int now = (l - begin) & 1, next = 1 - now;
    if (rescaled[now]) toCommonScale(like[now]);
    const double sum = sumOverNodes(like[now]);
    if (l + 1 < end) {
      const char* x = job.x->data[l + 1];
      const int resume = shared;
      shared = l + 2 < end ? sharedLevels(x, job.x->data[l + 2], job.n) : 0;
      rescaled[next] = multiplyNodeFactorsFrom<Width>(answerRows(x, *job.work), job.n, w,
                                                      like[next], saved, resume, shared);
    }
    patternCounts<Width>(like[now], sum, job.weight[l], out.examinees,
                         pending.counts + static_cast<std::size_t>(pending.count) * job.nodes);
    const std::uint32_t pattern = 1u << pending.count;
    CorrectItems{job.x->data[l], job.n}([&](int item) { pending.rightAnswers[item] |= pattern; });
    if (++pending.count == kPendingPatterns) {
      addPendingCounts<Width>(pending, job.n, job.nodes, out.expectedCorrect);
    }
  }
  addPendingCounts<Width>(pending, job.n, job.nodes, out.expectedCorrect);
}

// The pattern loop for a dataset with missing responses: each pattern's counts go to f,
// to the r rows of its correct items and to the wrong-answer rows of its wrong items, so
// that r + wrong is, per item, the count among those who answered it.
template <int Width>
KORVEL_ALWAYS_INLINE void accumulateAnsweredPatterns(const PatternJob& job, int begin, int end,
                                                     const PatternScratch& scratch,
                                                     const CountTables& out) {
  const double* w = job.work->latent.weights();
  NodeLikelihood like(job.nodes);
  alignas(64) double counts[kMaxNodes];
  for (int l = begin; l < end; ++l) {
    int correctCount, incorrectCount;
    const int answered = selectAnsweredFactors(job.x->data[l], job.n, *job.work, scratch,
                                               &correctCount, &incorrectCount);
    multiplyNodeFactors<Width>(scratch.factors, answered, w, like);
    toCommonScale(like);
    patternCounts<Width>(like, sumOverNodes(like), job.weight[l], out.examinees, counts);
    addToItemRows<Width>(counts, ListedItems{scratch.correctItems, correctCount}, job.nodes,
                         out.expectedCorrect);
    addToItemRows<Width>(counts, ListedItems{scratch.incorrectItems, incorrectCount}, job.nodes,
                         out.expectedIncorrect);
  }
}

template <int Width>
KORVEL_ALWAYS_INLINE void accumulateAny(const PatternJob& job, int begin, int end,
                                        const PatternScratch& scratch, const CountTables& out) {
  if (job.missing) {
    accumulateAnsweredPatterns<Width>(job, begin, end, scratch, out);
  } else {
    accumulatePatterns<Width>(job, begin, end, scratch, out);
  }
}

using PatternKernel = void (*)(const PatternJob&, int, int, const PatternScratch&,
                               const CountTables&);

#if KORVEL_AVX2_DISPATCH
KORVEL_TARGET_AVX2 void accumulateAvx2(const PatternJob& job, int begin, int end,
                                       const PatternScratch& scratch, const CountTables& out) {
  accumulateAny<4>(job, begin, end, scratch, out);
}
#endif

void accumulateBaseline(const PatternJob& job, int begin, int end, const PatternScratch& scratch,
                        const CountTables& out) {
  accumulateAny<2>(job, begin, end, scratch, out);
}

PatternKernel patternKernel(EstepKernel kernel) {
#if KORVEL_AVX2_DISPATCH
  if (kernel == EstepKernel::automatic && __builtin_cpu_supports("avx2")) return accumulateAvx2;
#else
  (void)kernel;
#endif
  return accumulateBaseline;
}

// ---- Pattern blocks ---------------------------------------------------------------------
// With a pool, the patterns are cut into blocks of kBlockPatterns consecutive patterns. Each
// block accumulates its own f and r from zero, patterns in order; then the blocks' counts
// are added up in block order. The blocks depend on the data alone, never on the number of
// threads or on which thread took which block, so the counts are bit-identical for any
// number of threads. (They may differ in the last bits from one running sum over all the
// patterns, which the plain loop computes, once there is more than one block.)
constexpr int kBlockPatterns = 1024;

int blockCount(int patternCount) { return (patternCount + kBlockPatterns - 1) / kBlockPatterns; }

// Values per block: f, then r, then (with missing responses) the wrong answers.
std::size_t blockStride(int items, bool missing, int nodes) {
  return static_cast<std::size_t>(1 + items * (missing ? 2 : 1)) * static_cast<std::size_t>(nodes);
}

std::size_t blockStride(const PatternJob& job) {
  return blockStride(job.n, job.missing, job.nodes);
}

// A worker's scratch: its per-pattern lists, then the counts of the block it is on, then
// its product checkpoints.
enum WorkerArray : std::size_t {
  kFactors,
  kCorrectItems,
  kIncorrectItems,
  kBlockCounts,
  kCheckpointValues,
  kCheckpointFlags,
  kPendingCounts,
  kRightAnswers
};

WorkerPages workerPages(int items, int nodes) {
  const auto n = static_cast<std::size_t>(items > 0 ? items : 0);
  return WorkerPages({n * sizeof(const double*), n * sizeof(int), n * sizeof(int),
                      blockStride(items, true, nodes) * sizeof(double),
                      checkpointValues(items, nodes) * sizeof(double),
                      checkpointFlags(items, nodes), pendingValues(nodes) * sizeof(double),
                      n * sizeof(std::uint32_t)});
}

PatternScratch workerScratch(const EstepWorkspace& work, int worker) {
  const WorkerPages& pages = work.workers[static_cast<std::size_t>(worker)];
  const int n = static_cast<int>(work.factors.size());
  return {pages.array<const double*>(kFactors),
          pages.array<int>(kCorrectItems),
          pages.array<int>(kIncorrectItems),
          productCheckpoints(pages.array<double>(kCheckpointValues),
                             pages.array<unsigned char>(kCheckpointFlags), n, work.latent.size()),
          pages.array<double>(kPendingCounts),
          pages.array<std::uint32_t>(kRightAnswers)};
}

// The scratch of the E-step without a pool: the workspace's own.
PatternScratch ownScratch(EstepWorkspace& work, int* correctItems) {
  const int n = static_cast<int>(work.factors.size());
  return {work.factors.data(),
          correctItems,
          work.incorrectItems.data(),
          productCheckpoints(work.checkpointValues.data(), work.checkpointFlags.data(), n,
                             work.latent.size()),
          work.pendingCounts.data(),
          work.rightAnswers.data()};
}

// Every block's counts, from the pattern kernel; sized on the first pass. A block is
// counted in its worker's own pages and then copied out: counting straight into the shared
// table, whose neighbouring blocks other threads write and read, ran each thread at about
// two thirds of its speed.
void countBlocks(const PatternJob& job, int patternCount, PatternKernel kernel,
                 EstepWorkspace& work) {
  const std::size_t stride = blockStride(job);
  const auto blocks = static_cast<std::size_t>(blockCount(patternCount));
  const auto nodes = static_cast<std::size_t>(job.nodes);
  const std::size_t table = static_cast<std::size_t>(job.n) * nodes;
  work.blockCounts.resize(blocks * stride);
  forEachPiece(work.pool, blocks, 1, [&](std::size_t first, std::size_t last, int worker) {
    const PatternScratch scratch = workerScratch(work, worker);
    double* counts = work.workers[static_cast<std::size_t>(worker)].array<double>(kBlockCounts);
    for (std::size_t b = first; b < last; ++b) {
      std::fill(counts, counts + stride, 0.0);
      const int begin = static_cast<int>(b) * kBlockPatterns;
      const CountTables out{counts, counts + nodes, counts + nodes + table};
      kernel(job, begin, std::min(patternCount, begin + kBlockPatterns), scratch, out);
      std::copy(counts, counts + stride, work.blockCounts.data() + b * stride);
    }
  });
}

// f, r and the wrong answers as the sums of the blocks' counts in block order, the columns
// shared out among the threads.
void addBlocks(const PatternJob& job, int patternCount, EstepWorkspace& work, double* examinees) {
  const std::size_t stride = blockStride(job);
  const auto blocks = static_cast<std::size_t>(blockCount(patternCount));
  const auto nodes = static_cast<std::size_t>(job.nodes);
  const std::size_t table = static_cast<std::size_t>(job.n) * nodes;
  const double* counts = work.blockCounts.data();
  const auto threads = static_cast<std::size_t>(workerCount(work.pool));
  const std::size_t grain = ((stride + threads - 1) / threads + 7) / 8 * 8;
  forEachPiece(work.pool, stride, grain, [&](std::size_t first, std::size_t last, int) {
    for (std::size_t c = first; c < last; ++c) {
      double total = 0;
      for (std::size_t b = 0; b < blocks; ++b) total += counts[b * stride + c];
      if (c < nodes) {
        examinees[c] = total;
      } else if (c < nodes + table) {
        work.expectedCorrect[c - nodes] = total;
      } else {
        work.expectedIncorrect[c - nodes - table] = total;
      }
    }
  });
}

// f_qj into the item-major itemF: a copy of f for a complete dataset, r + wrong answers
// otherwise.
void storeItemExaminees(const double* examinees, const EstepWorkspace& work, bool missing,
                        Matrix<double>& itemF) {
  const int nodes = work.latent.size();
  for (int i = 0; i < itemF.rows; ++i) {
    double* row = itemF.data[i];
    const size_t offset = static_cast<size_t>(i) * nodes;
    for (int k = 0; k < nodes; ++k) {
      row[k] = missing ? work.expectedCorrect[offset + k] + work.expectedIncorrect[offset + k]
                       : examinees[k];
    }
  }
}

}  // namespace

EstepWorkspace::EstepWorkspace(int items, const LatentDistribution& latent_, ThreadPool* pool_)
    : latent(latent_),
      correct(static_cast<size_t>(items > 0 ? items : 0) * latent.size()),
      incorrect(correct.size()),
      expectedCorrect(correct.size()),
      expectedIncorrect(correct.size()),
      examinees(static_cast<size_t>(latent.size())),
      factors(static_cast<size_t>(items > 0 ? items : 0)),
      incorrectItems(factors.size()),
      checkpointValues(pool_ == nullptr ? korvel::checkpointValues(items, latent.size()) : 0),
      checkpointFlags(pool_ == nullptr ? korvel::checkpointFlags(items, latent.size()) : 0),
      pendingCounts(pool_ == nullptr ? pendingValues(latent.size()) : 0),
      rightAnswers(pool_ == nullptr ? factors.size() : 0),
      pool(pool_) {
  if (pool != nullptr) {
    for (int w = 0; w < pool->size(); ++w) workers.push_back(workerPages(items, latent.size()));
  }
}

void Estep(estep_parameter args, EstepKernel kernel) {
  dataset& data = *args.data;
  EstepWorkspace& work = *args.workspace;
  loadProbabilities(*args.probabilityMatrix, work);
  double* examinees = work.examinees.data();
  std::fill(work.examinees.begin(), work.examinees.end(), 0.0);
  const PatternJob job = patternJob(data, work);
  const PatternKernel accumulate = patternKernel(kernel);
  if (work.pool != nullptr) {
    countBlocks(job, data.countPatterns(), accumulate, work);
    addBlocks(job, data.countPatterns(), work, examinees);
  } else {
    std::fill(work.expectedCorrect.begin(), work.expectedCorrect.end(), 0.0);
    if (job.missing) std::fill(work.expectedIncorrect.begin(), work.expectedIncorrect.end(), 0.0);
    const PatternScratch scratch = ownScratch(work, args.itemBuffer);
    accumulate(job, 0, data.countPatterns(), scratch,
               {examinees, work.expectedCorrect.data(), work.expectedIncorrect.data()});
  }
  if (args.itemF != nullptr) storeItemExaminees(examinees, work, job.missing, *args.itemF);

  const int nodes = work.latent.size();
  for (int k = 0; k < nodes; ++k) {
    args.f->data[k][0] = examinees[k];
    double* rRow = args.r->data[k];
    for (int i = 0; i < args.r->cols; ++i) {
      rRow[i] = work.expectedCorrect[static_cast<size_t>(i) * nodes + k];
    }
  }
}

namespace {

// The sum over patterns [begin, end), in order, of F * ln(sum_k w_k L(theta_k)), at one
// vector width (the products, and so the sums, are the same at every width).
template <int Width>
KORVEL_ALWAYS_INLINE double logLikelihoodOfPatterns(const PatternJob& job, int begin, int end,
                                                    const PatternScratch& scratch) {
  const double* w = job.work->latent.weights();
  NodeLikelihood like(job.nodes);
  double total = 0;
  for (int l = begin; l < end; ++l) {
    int factorCount = job.n;
    if (job.missing) {
      int correctCount, incorrectCount;
      factorCount = selectAnsweredFactors(job.x->data[l], job.n, *job.work, scratch, &correctCount,
                                          &incorrectCount);
    } else {
      selectFactors(job.x->data[l], job.n, *job.work, scratch.factors, scratch.correctItems);
    }
    multiplyNodeFactors<Width>(scratch.factors, factorCount, w, like);
    const int exponent = toCommonScale(like);
    total += job.weight[l] * (std::log(sumOverNodes(like)) + exponent * kLn2);
  }
  return total;
}

using LogLikelihoodKernel = double (*)(const PatternJob&, int, int, const PatternScratch&);

#if KORVEL_AVX2_DISPATCH
KORVEL_TARGET_AVX2 double logLikelihoodAvx2(const PatternJob& job, int begin, int end,
                                            const PatternScratch& scratch) {
  return logLikelihoodOfPatterns<4>(job, begin, end, scratch);
}
#endif

double logLikelihoodBaseline(const PatternJob& job, int begin, int end,
                             const PatternScratch& scratch) {
  return logLikelihoodOfPatterns<2>(job, begin, end, scratch);
}

LogLikelihoodKernel logLikelihoodKernel() {
#if KORVEL_AVX2_DISPATCH
  if (__builtin_cpu_supports("avx2")) return logLikelihoodAvx2;
#endif
  return logLikelihoodBaseline;
}

}  // namespace

double marginalLogLikelihood(estep_parameter args) {
  dataset& data = *args.data;
  EstepWorkspace& work = *args.workspace;
  loadProbabilities(*args.probabilityMatrix, work);
  const PatternJob job = patternJob(data, work);
  const int patternCount = data.countPatterns();
  const LogLikelihoodKernel logLikelihoodOfPatterns = logLikelihoodKernel();
  if (work.pool == nullptr) {
    const PatternScratch scratch = ownScratch(work, args.itemBuffer);
    return logLikelihoodOfPatterns(job, 0, patternCount, scratch);
  }
  // The same blocks as the E-step's: each block's sum, then the blocks' sums in order.
  std::vector<double> blockSums(static_cast<std::size_t>(blockCount(patternCount)));
  forEachPiece(work.pool, blockSums.size(), 1,
               [&](std::size_t first, std::size_t last, int worker) {
                 const PatternScratch scratch = workerScratch(work, worker);
                 for (std::size_t b = first; b < last; ++b) {
                   const int begin = static_cast<int>(b) * kBlockPatterns;
                   blockSums[b] = logLikelihoodOfPatterns(
                       job, begin, std::min(patternCount, begin + kBlockPatterns), scratch);
                 }
               });
  double total = 0;
  for (double sum : blockSums) total += sum;
  return total;
}

}  // namespace korvel
