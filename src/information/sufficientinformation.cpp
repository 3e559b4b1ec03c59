#include "information/sufficientinformation.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "em/nodevector.h"
#include "em/patternlikelihood.h"
#include "information/posteriornodes.h"

// With every response given and log-odds t_i linear in the item's parameters and the
// trait, the complete-data score of item i at node k is u_i(k) + x_i v_i(k), with
// u_i = d log(1 - P_i) / d param and v_i = d t_i / d param = alpha_i + beta_i theta, the
// same for both answers. Louis' identity reads information = -sum_l F_l (E_l[H] + Cov_l[s])
// pattern by pattern, and the posterior covariance of the scores of items i and j splits
// into
//
//   Cov_l(u_i, u_j) + x_j beta_j Cov_l(u_i, theta) + x_i beta_i Cov_l(theta, u_j)
//   + x_i x_j beta_i beta_j Var_l(theta).
//
// Summed over the patterns, the first term is u_i' D u_j with the node matrix
// D = sum_l F_l (diag(pi_l) - pi_l pi_l'); the middle ones need the node rows
// A_j(k) = sum_l F_l x_lj pi_lk (theta_k - m_l), m_l the posterior mean; the last the Gram
// matrix G_ij = sum_l F_l V_l x_li x_lj of the right answers, V_l the posterior variance;
// the Hessian term the expected right answers per node. A pattern then costs the nodes
// squared, the right answers times the nodes and its pairs of right answers once, and the
// item blocks are formed from these sums at the end.

namespace korvel {

namespace {

// The patterns are cut into chunks of consecutive patterns, each summed on its own and the
// chunks added in chunk order, so that chunks can run on any thread with the same result.
// The cut depends on the number of patterns alone: this many chunks at most, fewer when
// they would hold fewer than kMinChunkPatterns patterns.
constexpr int kMaxChunks = 240;
constexpr int kMinChunkPatterns = 256;
// Chunks summed at once, in one round between the monitor's calls: a multiple of the
// common thread counts, so that the workers finish a round together.
constexpr int kChunksPerRound = 60;
// Rows read at a time from a response matrix, one column after the other.
constexpr int kRowTile = 64;
// Patterns held back for one update of the Gram matrix.
constexpr int kGramPatterns = 64;
// Entries of a Gram row kept in registers while the held patterns are added to them.
constexpr int kGramColumns = 8;
// Memory for the sums of the chunks of one round: fewer chunks run at once when more would
// not fit.
constexpr std::size_t kRoundSumBytes = std::size_t{256} << 20;
// Rows of the information formed between the monitor's calls.
constexpr int kAssembleRows = 256;
// Entries per piece when the chunks' sums are added into the total.
constexpr std::size_t kAddGrain = 2048;

// Where each sum lives in a chunk's vector of sums.
struct SumLayout {
  SumLayout(int n, int nodeCount)
      : items(n),
        nodes(nodeCount),
        stride((n + kGramColumns - 1) / kGramColumns * kGramColumns),
        spread(examinees + nodes),
        pairs(spread + nodes),
        right(pairs + static_cast<std::size_t>(nodes) * nodes),
        centred(right + static_cast<std::size_t>(n) * nodes),
        gram(centred + static_cast<std::size_t>(n) * nodes),
        size(gram + static_cast<std::size_t>(n) * stride) {}

  int items, nodes, stride;    // stride: a Gram row, padded to whole register groups
  std::size_t examinees = 0;   // nodes: sum F pi_k
  std::size_t spread, pairs;   // D: nodes on its diagonal, nodes x nodes above it
  std::size_t right, centred;  // items x nodes: expected right answers, and A
  std::size_t gram, size;      // items x stride: G, upper triangle
};

// One chunk's sums and the work areas of its patterns.
struct ChunkWork {
  explicit ChunkWork(const SumLayout& layout)
      : sums(layout.size),
        factors(layout.items),
        rightItems(layout.items),
        posterior(layout.nodes),
        counts(layout.nodes),
        centred(layout.nodes),
        like(std::make_unique<NodeLikelihood>(layout.nodes)),
        held(static_cast<std::size_t>(kGramPatterns) * layout.stride),
        heldWeights(kGramPatterns),
        heldRight(static_cast<std::size_t>(kGramPatterns) * layout.items),
        heldRightCounts(layout.items),
        tile(static_cast<std::size_t>(kRowTile) * layout.items) {}

  std::vector<double> sums;
  std::vector<const double*> factors;
  std::vector<int> rightItems;
  int rightCount = 0;
  std::vector<double> posterior, counts, centred;
  std::unique_ptr<NodeLikelihood> like;
  // Held-back patterns: their right answers as 0/1 rows (zero past the last item), and
  // their weights F_l V_l.
  std::vector<double> held, heldWeights;
  int heldCount = 0;
  // Per item, the held patterns that answer it right, in the order they came.
  std::vector<int> heldRight, heldRightCounts;
  std::vector<char> tile;  // rows read from a response matrix
};

// The patterns come from a pattern store or straight from the rows of a response matrix.
struct SweepInput {
  const ItemDerivatives& items;
  const double* theta;    // the rule's nodes
  const double* weights;  // the rule's weights
  const SumLayout& layout;
  const Matrix<char>* patterns = nullptr;
  dataset* data = nullptr;
  const ResponseMatrix* rows = nullptr;
  const double* rowWeights = nullptr;  // null: every row weighs 1
};

// The 0/1 responses of rows [begin, end) as bytes, row after row; false if an entry is
// anything but 0 or 1.
template <typename T>
bool readTile(const T* values, std::size_t nrow, int n, int begin, int end, char* tile) {
  bool plain = true;
  for (int i = 0; i < n; ++i) {
    const T* column = values + static_cast<std::size_t>(i) * nrow;
    for (int r = begin; r < end; ++r) {
      const T x = column[r];
      plain = plain && (x == 0 || x == 1);
      tile[static_cast<std::size_t>(r - begin) * n + i] = x == 1 ? 1 : 0;
    }
  }
  return plain;
}

bool readTile(const ResponseMatrix& rows, int n, int begin, int end, char* tile) {
  return rows.real != nullptr ? readTile(rows.real, rows.nrow, n, begin, end, tile)
                              : readTile(rows.whole, rows.nrow, n, begin, end, tile);
}

// Adds the held patterns to the Gram rows of their right answers, each entry taking the
// patterns in the order they came whatever the vector width.
template <int Width>
KORVEL_ALWAYS_INLINE void flushGram(ChunkWork& work, const SumLayout& layout) {
  using Values = typename NodeLanes<Width>::Values;
  constexpr int kVectors = kGramColumns / Width;
  double* gram = work.sums.data() + layout.gram;
  for (int i = 0; i < layout.items; ++i) {
    const int count = work.heldRightCounts[i];
    if (count == 0) continue;
    work.heldRightCounts[i] = 0;
    const int* list = work.heldRight.data() + static_cast<std::size_t>(i) * kGramPatterns;
    double* row = gram + static_cast<std::size_t>(i) * layout.stride;
    for (int j = i - i % kGramColumns; j < layout.stride; j += kGramColumns) {
      Values sum[kVectors];
      for (int v = 0; v < kVectors; ++v) loadLanes(sum[v], row + j + v * Width);
      for (int c = 0; c < count; ++c) {
        const Values scale = Values{} + work.heldWeights[list[c]];
        const double* x = work.held.data() + static_cast<std::size_t>(list[c]) * layout.stride + j;
        for (int v = 0; v < kVectors; ++v) {
          Values answers;
          loadLanes(answers, x + v * Width);
          sum[v] += scale * answers;
        }
      }
      for (int v = 0; v < kVectors; ++v) storeLanes(row + j + v * Width, sum[v]);
    }
  }
  work.heldCount = 0;
}

// target[k] += v[k] at the nodes of the range, Width at a time and a pair at the end.
template <int Width>
KORVEL_ALWAYS_INLINE void addRow(double* target, const double* v, NodeRange range) {
  using Values = typename NodeLanes<Width>::Values;
  int k = range.begin;
  for (; k + Width <= range.end; k += Width) {
    Values a, b;
    loadLanes(a, target + k);
    loadLanes(b, v + k);
    storeLanes(target + k, a + b);
  }
  addNodes(target, v, {k, range.end});
}

// Points each item's factor row at P or 1 - P and lists the items answered right. Without
// branches on the responses; the work areas are read through local pointers, so that their
// stores cannot make the compiler read the sizes again for every item.
KORVEL_ALWAYS_INLINE void classify(const SweepInput& in, ChunkWork& work, const char* x) {
  const int n = in.layout.items;
  const std::size_t nodes = static_cast<std::size_t>(in.layout.nodes);
  const int held = work.heldCount;
  const double* rightRows = in.items.probability(true, 0);
  const double* wrongRows = in.items.probability(false, 0);
  const double** factors = work.factors.data();
  double* heldRow = work.held.data() + static_cast<std::size_t>(held) * in.layout.stride;
  int* rightItems = work.rightItems.data();
  int* heldRight = work.heldRight.data();
  int* heldRightCounts = work.heldRightCounts.data();
  int count = 0;
  for (int i = 0; i < n; ++i) {
    const int right = x[i] != 0;
    factors[i] = (right != 0 ? rightRows : wrongRows) + i * nodes;
    heldRow[i] = right;
    rightItems[count] = i;
    count += right;
    // A slot past an item's list is written and left unused when the answer is wrong: the
    // lists hold fewer than kGramPatterns entries before a flush.
    const int listed = heldRightCounts[i];
    heldRight[static_cast<std::size_t>(i) * kGramPatterns + listed] = held;
    heldRightCounts[i] = listed + right;
  }
  work.rightCount = count;
}

// The node products F pi_k pi_k' above the diagonal of D and F pi_k (1 - pi_k) on it.
KORVEL_ALWAYS_INLINE void addNodeProducts(double* sums, const SumLayout& layout,
                                          const double* posterior, const double* counts,
                                          NodeRange range) {
  double* spread = sums + layout.spread;
  for (int k = range.begin; k < range.end; ++k) spread[k] += counts[k] * (1 - posterior[k]);
  for (int k = range.begin; k < range.end; ++k) {
    double* row = sums + layout.pairs + static_cast<std::size_t>(k) * layout.nodes;
    const double count = counts[k];
    for (int j = k + 1; j < range.end; ++j) row[j] += count * posterior[j];
  }
}

template <int Width>
KORVEL_ALWAYS_INLINE void addPattern(const SweepInput& in, ChunkWork& work, const char* x,
                                     double frequency) {
  const SumLayout& layout = in.layout;
  const int nodes = layout.nodes;
  classify(in, work, x);
  NodeLikelihood& like = *work.like;
  multiplyNodeFactors<Width>(work.factors.data(), layout.items, in.weights, like);
  toCommonScale(like);
  double total = 0;
  for (int k = 0; k < nodes; ++k) total += like.value[k];
  // Node values and their sum share one power of two, so these are the exact weights.
  double* posterior = work.posterior.data();
  for (int k = 0; k < nodes; ++k) posterior[k] = like.value[k] / total;
  const NodeRange range = significantNodes(posterior, nodes);
  double mean = 0;
  for (int k = range.begin; k < range.end; ++k) mean += posterior[k] * in.theta[k];
  double variance = 0;
  double* counts = work.counts.data();
  double* centred = work.centred.data();
  for (int k = range.begin; k < range.end; ++k) {
    const double deviation = in.theta[k] - mean;
    variance += posterior[k] * deviation * deviation;
    counts[k] = frequency * posterior[k];
    centred[k] = counts[k] * deviation;
  }
  double* sums = work.sums.data();
  addNodes(sums + layout.examinees, counts, range);
  addNodeProducts(sums, layout, posterior, counts, range);
  for (int a = 0; a < work.rightCount; ++a) {
    const std::size_t row = static_cast<std::size_t>(work.rightItems[a]) * nodes;
    addRow<Width>(sums + layout.right + row, counts, range);
    addRow<Width>(sums + layout.centred + row, centred, range);
  }
  work.heldWeights[work.heldCount] = frequency * variance;
  if (++work.heldCount == kGramPatterns) flushGram<Width>(work, layout);
}

// Sums patterns [begin, end) (rows, for a response matrix); false, leaving the sums
// unfinished, on rows that hold anything but 0 and 1.
template <int Width>
KORVEL_ALWAYS_INLINE bool sumChunkAt(const SweepInput& in, ChunkWork& work, int begin, int end) {
  std::fill(work.sums.begin(), work.sums.end(), 0.0);
  if (in.rows == nullptr) {
    for (int l = begin; l < end; ++l) {
      addPattern<Width>(in, work, in.patterns->data[l], in.data->patternWeight(l));
    }
  } else {
    const int n = in.layout.items;
    for (int first = begin; first < end; first += kRowTile) {
      const int last = std::min(end, first + kRowTile);
      if (!readTile(*in.rows, n, first, last, work.tile.data())) return false;
      for (int r = first; r < last; ++r) {
        addPattern<Width>(in, work, work.tile.data() + static_cast<std::size_t>(r - first) * n,
                          in.rowWeights != nullptr ? in.rowWeights[r] : 1.0);
      }
    }
  }
  flushGram<Width>(work, in.layout);
  return true;
}

// One chunk's sums, in the widest vector width the processor has; both give the same bits.
using ChunkSum = bool (*)(const SweepInput&, ChunkWork&, int, int);

bool sumChunkBaseline(const SweepInput& in, ChunkWork& work, int begin, int end) {
  return sumChunkAt<2>(in, work, begin, end);
}

#if KORVEL_AVX2_DISPATCH
KORVEL_TARGET_AVX2 bool sumChunkAvx2(const SweepInput& in, ChunkWork& work, int begin, int end) {
  return sumChunkAt<4>(in, work, begin, end);
}
#endif

ChunkSum widestChunkSum() {
#if KORVEL_AVX2_DISPATCH
  if (__builtin_cpu_supports("avx2")) return &sumChunkAvx2;
#endif
  return &sumChunkBaseline;
}

// sum_k a[k] b[k], always in node order.
double dotNodes(const double* a, const double* b, int nodes) {
  double sum = 0;
  for (int k = 0; k < nodes; ++k) sum += a[k] * b[k];
  return sum;
}

// The slope in theta of every parameter's v = d log P - d log(1 - P), affine in theta, by
// least squares over the nodes (exact up to rounding); 0 on a rule of one point.
std::vector<double> logOddsSlopes(const ItemDerivatives& d, const double* theta) {
  const int nodes = d.nodes(), m = d.paramSize();
  double centre = 0;
  for (int k = 0; k < nodes; ++k) centre += theta[k];
  centre /= nodes;
  double spread = 0;
  for (int k = 0; k < nodes; ++k) spread += (theta[k] - centre) * (theta[k] - centre);
  std::vector<double> slopes(static_cast<std::size_t>(d.items()) * m, 0.0);
  if (!(spread > 0)) return slopes;
  for (int i = 0; i < d.items(); ++i) {
    for (int a = 0; a < m; ++a) {
      const double* s1 = d.score(true, i, a);
      const double* s0 = d.score(false, i, a);
      double sum = 0;
      for (int k = 0; k < nodes; ++k) sum += (theta[k] - centre) * (s1[k] - s0[k]);
      slopes[static_cast<std::size_t>(i) * m + a] = sum / spread;
    }
  }
  return slopes;
}

// The information from the sums of all patterns: every entry computed on its own, rows
// shared out among the workers.
// forEachPiece over [0, count) in groups of kAssembleRows, the monitor hearing after each.
void forEachRowGroup(ThreadPool* pool, PassMonitor* monitor, int count,
                     const std::function<void(std::size_t, std::size_t, int)>& body) {
  for (int first = 0; first < count; first += kAssembleRows) {
    forEachPiece(pool, static_cast<std::size_t>(std::min(kAssembleRows, count - first)), 1,
                 [&](std::size_t from, std::size_t to, int worker) {
                   body(first + from, first + to, worker);
                 });
    if (monitor != nullptr) monitor->afterPass(first, 0);
  }
}

std::vector<double> assembleInformation(const ItemDerivatives& d, const SumLayout& layout,
                                        const std::vector<double>& total, const double* theta,
                                        PassMonitor* monitor, ThreadPool* pool) {
  const int n = layout.items, nodes = layout.nodes, m = d.paramSize(), p = n * m;
  const double* examinees = total.data() + layout.examinees;
  std::vector<double> node(static_cast<std::size_t>(nodes) * nodes);  // D
  for (int k = 0; k < nodes; ++k) {
    node[static_cast<std::size_t>(k) * nodes + k] = total[layout.spread + k];
    for (int j = k + 1; j < nodes; ++j) {
      const double pair = total[layout.pairs + static_cast<std::size_t>(k) * nodes + j];
      node[static_cast<std::size_t>(k) * nodes + j] = -pair;
      node[static_cast<std::size_t>(j) * nodes + k] = -pair;
    }
  }
  const std::vector<double> slopes = logOddsSlopes(d, theta);
  auto u = [&](int q) { return d.score(false, q / m, q % m); };
  auto centred = [&](int i) {
    return total.data() + layout.centred + static_cast<std::size_t>(i) * nodes;
  };
  // D u and u . A_j for every parameter.
  std::vector<double> spreadU(static_cast<std::size_t>(p) * nodes),
      uCentred(static_cast<std::size_t>(p) * n);
  forEachRowGroup(pool, monitor, p, [&](std::size_t from, std::size_t to, int) {
    for (std::size_t q = from; q < to; ++q) {
      const double* uq = u(static_cast<int>(q));
      for (int k = 0; k < nodes; ++k) {
        spreadU[q * nodes + k] =
            dotNodes(node.data() + static_cast<std::size_t>(k) * nodes, uq, nodes);
      }
      for (int j = 0; j < n; ++j) uCentred[q * n + j] = dotNodes(uq, centred(j), nodes);
    }
  });
  std::vector<double> information(static_cast<std::size_t>(p) * p);
  forEachRowGroup(pool, monitor, p, [&](std::size_t from, std::size_t to, int) {
    for (std::size_t q = from; q < to; ++q) {
      const int i = static_cast<int>(q) / m, a = static_cast<int>(q) % m;
      const double* uq = u(static_cast<int>(q));
      const double* right = total.data() + layout.right + static_cast<std::size_t>(i) * nodes;
      for (std::size_t r = q; r < static_cast<std::size_t>(p); ++r) {
        const int j = static_cast<int>(r) / m, b = static_cast<int>(r) % m;
        double covariance =
            dotNodes(uq, spreadU.data() + r * nodes, nodes) + slopes[r] * uCentred[q * n + j] +
            slopes[q] * uCentred[r * n + i] +
            slopes[q] * slopes[r] *
                total[layout.gram + static_cast<std::size_t>(i) * layout.stride + j];
        if (i == j) {
          const double* h1 = d.hessian(true, i, a, b);
          const double* h0 = d.hessian(false, i, a, b);
          for (int k = 0; k < nodes; ++k) {
            covariance += right[k] * h1[k] + (examinees[k] - right[k]) * h0[k];
          }
        }
        information[q * p + r] = -covariance;
      }
    }
  });
  for (int q = 0; q < p; ++q) {
    for (int r = 0; r < q; ++r) {
      information[static_cast<std::size_t>(q) * p + r] =
          information[static_cast<std::size_t>(r) * p + q];
    }
  }
  return information;
}

}  // namespace

bool sufficientInformationApplies(dataset& data, const ItemDerivatives& items) {
  return items.linearLogOdds() && !data.hasMissingResponses();
}

namespace {

// The sums of `patterns` patterns (or rows) in chunks, added in chunk order; false if a
// chunk of rows held anything but 0 and 1.
bool sumChunks(const SweepInput& in, int patterns, PassMonitor* monitor, ThreadPool* pool,
               std::vector<double>& total) {
  const SumLayout& layout = in.layout;
  const int chunks = std::min(kMaxChunks, (patterns + kMinChunkPatterns - 1) / kMinChunkPatterns);
  if (chunks == 0) return true;
  const std::size_t slotBytes =
      sizeof(double) * (layout.size + static_cast<std::size_t>(kGramPatterns) * layout.stride);
  const int slots = static_cast<int>(std::min<std::size_t>(
      {static_cast<std::size_t>(chunks), static_cast<std::size_t>(kChunksPerRound),
       std::max<std::size_t>(1, kRoundSumBytes / slotBytes)}));
  auto chunkStart = [&](int c) {
    return static_cast<int>(static_cast<long long>(patterns) * c / chunks);
  };
  // Each slot's work areas are made by the first worker to use them, in parallel.
  std::vector<std::unique_ptr<ChunkWork>> work(slots);
  std::vector<char> plain(slots, 1);
  const ChunkSum sumChunk = widestChunkSum();
  for (int round = 0; round < chunks; round += slots) {
    const int count = std::min(slots, chunks - round);
    forEachPiece(pool, count, 1, [&](std::size_t from, std::size_t to, int) {
      for (std::size_t s = from; s < to; ++s) {
        if (!work[s]) work[s] = std::make_unique<ChunkWork>(layout);
        const int c = round + static_cast<int>(s);
        plain[s] = sumChunk(in, *work[s], chunkStart(c), chunkStart(c + 1));
      }
    });
    if (std::find(plain.begin(), plain.end(), 0) != plain.end()) return false;
    forEachPiece(pool, layout.size, kAddGrain, [&](std::size_t from, std::size_t to, int) {
      for (int s = 0; s < count; ++s) {
        const double* sums = work[s]->sums.data();
        for (std::size_t e = from; e < to; ++e) total[e] += sums[e];
      }
    });
    if (monitor != nullptr) monitor->afterPass(chunkStart(round + count), 0);
  }
  return true;
}

}  // namespace

std::vector<double> sufficientInformation(dataset& data, const ItemDerivatives& items,
                                          const LatentDistribution& rule, PassMonitor* monitor,
                                          ThreadPool* pool) {
  const SumLayout layout(items.items(), rule.size());
  std::vector<double> total(layout.size, 0.0);
  if (data.countPatterns() > 0) {
    SweepInput in{items, rule.nodes(), rule.weights(), layout};
    in.patterns = data.getPatternMatrix();
    in.data = &data;
    sumChunks(in, data.countPatterns(), monitor, pool, total);
  }
  return assembleInformation(items, layout, total, rule.nodes(), monitor, pool);
}

std::vector<double> sufficientInformationOfRows(const ResponseMatrix& rows,
                                                const double* rowWeights,
                                                const ItemDerivatives& items,
                                                const LatentDistribution& rule,
                                                PassMonitor* monitor, ThreadPool* pool) {
  if (!items.linearLogOdds() || rows.ncol != static_cast<std::size_t>(items.items()) ||
      rows.nrow > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return {};
  }
  const SumLayout layout(items.items(), rule.size());
  std::vector<double> total(layout.size, 0.0);
  SweepInput in{items, rule.nodes(), rule.weights(), layout};
  in.rows = &rows;
  in.rowWeights = rowWeights;
  if (!sumChunks(in, static_cast<int>(rows.nrow), monitor, pool, total)) return {};
  return assembleInformation(items, layout, total, rule.nodes(), monitor, pool);
}

}  // namespace korvel
