// The likelihood of one response pattern at each node of a quadrature rule, as a plain
// product of per-item factors kept in range by exact powers of two. Long tests drive the
// plain product below the smallest double; scaling by 2^k changes no bit of a product that
// stays normal, so every quotient built from these values (posterior weights, EAP means)
// is bit-identical to the plain computation wherever that one does not underflow.
// Callers own every buffer; nothing here allocates.
#pragma once

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "data/matrix.h"
#include "em/nodevector.h"
#include "quadrature/latentdistribution.h"

namespace korvel {

// A product that falls below 2^-256 is multiplied by 2^512 and its exponent lowered by 512.
// Checked after every block of 8 factors: a factor of the clamped logistic is at least
// about 2^-51 (and 1 - P of a 3PL item with its guessing logit inside the M-step's bound
// of 5 at least about 2^-58), so such a product cannot leave the normal range within one
// block. Only factors below about 2^-96 (a guessing probability within 1e-13 of 1, or
// near-zero probabilities handed in by a caller) can take it into subnormal numbers
// before the next check, which costs precision at those nodes (at worst a node's product
// underflows to 0 and that node drops out of the posterior).
constexpr double kRescaleBelow = 0x1p-256;
constexpr double kRescaleBy = 0x1p512;
constexpr double kRescaleExponent = 512.0;
constexpr int kRescaleBlock = 8;

// Item-major node tables from a node-major probability matrix (element [k][i]: item i at
// node k, for `nodes` nodes): correct and incorrect receive, for items 0 .. items - 1,
// `nodes` contiguous values of P and of 1 - P, so that a pattern's likelihood is a product
// of whole rows.
inline void loadItemNodeTables(const Matrix<double>& probabilities, int items, int nodes,
                               double* correct, double* incorrect) {
  for (int k = 0; k < nodes; ++k) {
    const double* row = probabilities.data[k];
    for (int i = 0; i < items; ++i) {
      correct[static_cast<size_t>(i) * nodes + k] = row[i];
      incorrect[static_cast<size_t>(i) * nodes + k] = 1 - row[i];
    }
  }
}

// Node values of one pattern: value[k] * 2^exponent[k] is the plain product at node k, for
// the first `nodes` nodes (a rule's padded size). The arrays hold the largest rule, so a
// pattern loop never allocates; only the nodes in use are touched.
// Exponents are held as doubles (exact integers) so the rescaling stays in one vector type.
struct NodeLikelihood {
  explicit NodeLikelihood(int nodeCount = kStandardPoints) : nodes(nodeCount) {}
  int nodes;
  alignas(64) double value[kMaxNodes];
  alignas(64) double exponent[kMaxNodes];
};

// Nodes are multiplied in blocks of kNodeBlock (20, or 40 with AVX2), each block running
// through all the items with its running products held in registers as independent chains.
// The product at each node still takes the items in ascending order, so its value is that of
// the plain item-by-item product. Rules are padded to whole blocks.
static_assert(kStandardPoints % kNodeBlock == 0, "node blocks must tile the standard rule");
static_assert(kMaxNodes % kNodeBlock == 0, "node blocks must tile the largest rule");

// Rescales the products whose magnitude has fallen below kRescaleBelow, without selects:
// the scale is 1 + (2^512 or 0), which rounds to exactly 2^512 or 1. Zeros may be
// "rescaled" too, harmlessly: they stay zero and toCommonScale ignores them.
template <int Width>
KORVEL_ALWAYS_INLINE void rescaleSmallNodes(typename NodeLanes<Width>::Values& value,
                                            typename NodeLanes<Width>::Values& exponent) {
  using Values = typename NodeLanes<Width>::Values;
  using Mask = typename NodeLanes<Width>::Mask;
  const Mask noSign = Mask{} + 0x7fffffffffffffffLL;
  const Values magnitude = reinterpret_cast<Values>(reinterpret_cast<Mask>(value) & noSign);
  const Mask small = magnitude < kRescaleBelow;
  value *= 1.0 + reinterpret_cast<Values>(small & reinterpret_cast<Mask>(Values{} + kRescaleBy));
  exponent -= reinterpret_cast<Values>(small & reinterpret_cast<Mask>(Values{} + kRescaleExponent));
}

// Whether any lane of a comparison mask is set.
template <int Width>
KORVEL_ALWAYS_INLINE bool anyLane(const typename NodeLanes<Width>::Mask& mask) {
  long long any = 0;
#pragma GCC unroll 4
  for (int lane = 0; lane < Width; ++lane) any |= mask[lane];
  return any != 0;
}

// Whether any of the `count` vectors of products may have fallen below kRescaleBelow in
// magnitude: those needing rescaleSmallNodes, which is skipped (it would multiply by
// exactly 1) when none does. One minimum per vector: the least lane is below the threshold
// whenever some lane's magnitude is. A negative product also counts as possibly small,
// which only sends it to the exact per-lane test; a NaN is never taken as the minimum
// (`v < least` is false), so it cannot hide a small lane.
template <int Width, int Count>
KORVEL_ALWAYS_INLINE bool anySmallNodes(const typename NodeLanes<Width>::Values* value) {
  using Values = typename NodeLanes<Width>::Values;
  Values least = Values{} + HUGE_VAL;
#pragma GCC unroll 16
  for (int v = 0; v < Count; ++v) least = value[v] < least ? value[v] : least;
  return anyLane<Width>(least < kRescaleBelow);
}

// The running products `value` times one item's row of factors, from the block's first node.
template <int Width, int Vectors>
KORVEL_ALWAYS_INLINE void multiplyByRow(const double* factor,
                                        typename NodeLanes<Width>::Values* value) {
  using Values = typename NodeLanes<Width>::Values;
#pragma GCC unroll 16
  for (int v = 0; v < Vectors; ++v) {
    Values f;
    loadLanes(f, factor + v * Width);
    value[v] *= f;
  }
}

// The running products `value` of the nodes from `block` on, times the factors of items
// [first, last), item by item.
template <int Width, int Vectors, typename Rows>
KORVEL_ALWAYS_INLINE void multiplyItems(const Rows& factors, int first, int last, int block,
                                        typename NodeLanes<Width>::Values* value) {
  for (int i = first; i < last; ++i) multiplyByRow<Width, Vectors>(factors[i] + block, value);
}

// multiplyItems over one whole segment, items [first, first + kRescaleBlock), unrolled.
template <int Width, int Vectors, typename Rows>
KORVEL_ALWAYS_INLINE void multiplySegment(const Rows& factors, int first, int block,
                                          typename NodeLanes<Width>::Values* value) {
#pragma GCC unroll 8
  for (int j = 0; j < kRescaleBlock; ++j) {
    multiplyByRow<Width, Vectors>(factors[first + j] + block, value);
  }
}

// The rescaling check after a segment of items: rescales the products that have become
// small, their exponents (in memory at `exponent`) lowered to match. Returns whether the
// rescaling ran (false: no exponent changed).
template <int Width, int Vectors>
KORVEL_ALWAYS_INLINE bool rescaleIfSmall(typename NodeLanes<Width>::Values* value,
                                         double* exponent) {
  using Values = typename NodeLanes<Width>::Values;
  if (!anySmallNodes<Width, Vectors>(value)) return false;
#pragma GCC unroll 16
  for (int v = 0; v < Vectors; ++v) {
    Values e;
    loadLanes(e, exponent + v * Width);
    rescaleSmallNodes<Width>(value[v], e);
    storeLanes(exponent + v * Width, e);
  }
  return true;
}

// Copies Vectors vectors of node values.
template <int Width, int Vectors>
KORVEL_ALWAYS_INLINE void copyLanes(const double* from, double* to) {
  using Values = typename NodeLanes<Width>::Values;
#pragma GCC unroll 16
  for (int v = 0; v < Vectors; ++v) {
    Values x;
    loadLanes(x, from + v * Width);
    storeLanes(to + v * Width, x);
  }
}

// The running products of the BlockNodes nodes from `block` on, from `start` (1 where null),
// in registers; their exponents (0) in `like`.
template <int Width, int BlockNodes>
KORVEL_ALWAYS_INLINE void startNodeBlock(const double* start, NodeLikelihood& like, int block,
                                         typename NodeLanes<Width>::Values* value) {
  using Values = typename NodeLanes<Width>::Values;
  constexpr int kVectors = BlockNodes / Width;
#pragma GCC unroll 16
  for (int v = 0; v < kVectors; ++v) {
    if (start != nullptr) {
      loadLanes(value[v], start + block + v * Width);
    } else {
      value[v] = Values{} + 1.0;
    }
    storeLanes(like.exponent + block + v * Width, Values{});
  }
}

// The products of the BlockNodes nodes from `block` on, through the items from segment
// `level` on, the running products `value` held in registers as independent chains and
// checked for rescaling after every segment. The exponents stay in `like`: they change only
// where a product is rescaled, which the check of anySmallNodes finds rare. Returns whether
// any rescaling ran.
template <int Width, int BlockNodes, typename Rows>
KORVEL_ALWAYS_INLINE bool finishNodeBlock(const Rows& factors, int n, int level,
                                          NodeLikelihood& like, int block,
                                          typename NodeLanes<Width>::Values* value) {
  constexpr int kVectors = BlockNodes / Width;
  int i = level * kRescaleBlock;
  bool rescaled = false;
  for (; i + kRescaleBlock <= n; i += kRescaleBlock) {
    multiplySegment<Width, kVectors>(factors, i, block, value);
    rescaled |= rescaleIfSmall<Width, kVectors>(value, like.exponent + block);
  }
  if (i < n) {
    multiplyItems<Width, kVectors>(factors, i, n, block, value);
    rescaled |= rescaleIfSmall<Width, kVectors>(value, like.exponent + block);
  }
#pragma GCC unroll 16
  for (int v = 0; v < kVectors; ++v) storeLanes(like.value + block + v * Width, value[v]);
  return rescaled;
}

// The products of the BlockNodes nodes from `block` on, through all the items.
template <int Width, int BlockNodes, typename Rows>
KORVEL_ALWAYS_INLINE void multiplyNodeBlock(const Rows& factors, int n, const double* start,
                                            NodeLikelihood& like, int block) {
  typename NodeLanes<Width>::Values value[BlockNodes / Width];
  startNodeBlock<Width, BlockNodes>(start, like, block, value);
  finishNodeBlock<Width, BlockNodes>(factors, n, 0, like, block, value);
}

// The node products of a pattern part-way through its items, kept so that the next
// pattern, if it answers the same leading items alike, starts from them: level j holds the
// products after items 0 .. j * kRescaleBlock - 1 and that segment's rescaling check (the
// state the full product passes through, so resuming changes no bit). Level 0 is the
// start. The exponents of a level are kept only where some product of its node block was
// rescaled on the way (its flag); otherwise they are all 0. The caller owns the memory:
// (levels(n) x nodes) values and as many exponents, levels(n) x (nodes / kNodeBlock) flags.
struct ProductCheckpoints {
  double* value;
  double* exponent;
  unsigned char* rescaled;
  int nodes;  // the rule's padded node count

  static int levels(int items) { return (items > 0 ? items : 0) / kRescaleBlock + 1; }
};

// multiplyNodeBlock, starting from the products saved at level `resume` (0: from the start)
// and saving those of every level in (resume, keep] on the way (keep at most
// n / kRescaleBlock). The saved levels up to `resume` must be those of a pattern that
// answers items 0 .. resume * kRescaleBlock - 1 as this one does. Returns whether some
// exponent of the block may be nonzero (false: all are 0).
template <int Width, int BlockNodes, typename Rows>
KORVEL_ALWAYS_INLINE bool multiplyNodeBlockFrom(const Rows& factors, int n, const double* start,
                                                NodeLikelihood& like, int block,
                                                const ProductCheckpoints& saved, int resume,
                                                int keep) {
  using Values = typename NodeLanes<Width>::Values;
  constexpr int kVectors = BlockNodes / Width;
  const std::size_t stride = static_cast<std::size_t>(saved.nodes);
  const std::size_t blocks = stride / kNodeBlock;
  unsigned char* rescaled = saved.rescaled + block / kNodeBlock;
  double* exponent = like.exponent + block;
  Values value[kVectors];
  bool scaled = false;
  if (resume == 0) {
    startNodeBlock<Width, BlockNodes>(start, like, block, value);
  } else {
    const std::size_t at = static_cast<std::size_t>(resume) * stride + block;
#pragma GCC unroll 16
    for (int v = 0; v < kVectors; ++v) loadLanes(value[v], saved.value + at + v * Width);
    scaled = rescaled[static_cast<std::size_t>(resume) * blocks] != 0;
    if (scaled) {
      copyLanes<Width, kVectors>(saved.exponent + at, exponent);
    } else {
#pragma GCC unroll 16
      for (int v = 0; v < kVectors; ++v) storeLanes(exponent + v * Width, Values{});
    }
  }
  int level = resume;
  for (; level < keep; ++level) {
    multiplySegment<Width, kVectors>(factors, level * kRescaleBlock, block, value);
    scaled |= rescaleIfSmall<Width, kVectors>(value, exponent);
    const std::size_t at = static_cast<std::size_t>(level + 1) * stride + block;
#pragma GCC unroll 16
    for (int v = 0; v < kVectors; ++v) storeLanes(saved.value + at + v * Width, value[v]);
    rescaled[static_cast<std::size_t>(level + 1) * blocks] = scaled;
    if (scaled) copyLanes<Width, kVectors>(exponent, saved.exponent + at);
  }
  return finishNodeBlock<Width, BlockNodes>(factors, n, level, like, block, value) || scaled;
}

// like = start[k] * factors[0][k] * factors[1][k] * ... in this order, for the like.nodes
// nodes, where factors[i] points to item i's node values (P or 1 - P, as the pattern answers
// the item): an array of row pointers, or any Rows whose [i] gives them. A null start means
// 1 at every node. Four-lane vectors take the nodes two blocks at a time (ten of the sixteen
// AVX2 registers), so that twice as many chains overlap.
template <int Width, typename Rows>
KORVEL_ALWAYS_INLINE void multiplyNodeFactors(const Rows& factors, int n, const double* start,
                                              NodeLikelihood& like) {
  constexpr int kWideBlock = Width == 4 ? 2 * kNodeBlock : kNodeBlock;
  int block = 0;
  for (; block + kWideBlock <= like.nodes; block += kWideBlock) {
    multiplyNodeBlock<Width, kWideBlock, Rows>(factors, n, start, like, block);
  }
  for (; block < like.nodes; block += kNodeBlock) {
    multiplyNodeBlock<Width, kNodeBlock, Rows>(factors, n, start, like, block);
  }
}

// multiplyNodeFactors from the saved products of level `resume`, saving those of levels
// (resume, keep] (see multiplyNodeBlockFrom), node block by node block. Returns whether
// some exponent may be nonzero: false means like is at its common scale, exponent 0.
template <int Width, typename Rows>
KORVEL_ALWAYS_INLINE bool multiplyNodeFactorsFrom(const Rows& factors, int n, const double* start,
                                                  NodeLikelihood& like,
                                                  const ProductCheckpoints& saved, int resume,
                                                  int keep) {
  constexpr int kWideBlock = Width == 4 ? 2 * kNodeBlock : kNodeBlock;
  bool scaled = false;
  int block = 0;
  for (; block + kWideBlock <= like.nodes; block += kWideBlock) {
    scaled |= multiplyNodeBlockFrom<Width, kWideBlock, Rows>(factors, n, start, like, block, saved,
                                                             resume, keep);
  }
  for (; block < like.nodes; block += kNodeBlock) {
    scaled |= multiplyNodeBlockFrom<Width, kNodeBlock, Rows>(factors, n, start, like, block, saved,
                                                             resume, keep);
  }
  return scaled;
}

// The baseline-width product, for callers outside the dispatched loops.
inline void multiplyNodeFactors(const double* const* factors, int n, const double* start,
                                NodeLikelihood& like) {
  multiplyNodeFactors<2>(factors, n, start, like);
}

// 2^d for a whole number d in [DBL_MIN_EXP - 1, 0], built from its bits.
KORVEL_ALWAYS_INLINE double powerOfTwo(double d) {
  const auto bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(d) + 1023) << 52;
  double p;
  std::memcpy(&p, &bits, sizeof p);
  return p;
}

// Brings every node to the largest exponent among nodes with a nonzero value and returns
// that exponent; the node values are then exact multiples 2^-E of the plain products
// wherever those are normal numbers. Multiplying by a normal power of two rounds the exact
// product once, as ldexp does, so the two give the same bits; ldexp remains for shifts
// beyond the normal range, which only nodes with no weight at all reach (and for the
// zero or NaN nodes that may carry a larger exponent than the top).
inline int toCommonScale(NodeLikelihood& like) {
  // Where no product was rescaled, every node is at exponent 0 already: the common case,
  // found without the per-node search below.
  // An exponent is +0 or a negative whole number, so the bits of all of them together are
  // zero exactly when none was rescaled.
  using Mask = NodeLanes<2>::Mask;
  Mask bits{};
  for (int k = 0; k < like.nodes; k += 2) {
    Mask b;
    std::memcpy(&b, &like.exponent[k], sizeof b);
    bits |= b;
  }
  if ((bits[0] | bits[1]) == 0) return 0;
  double top = -DBL_MAX;
  for (int k = 0; k < like.nodes; ++k) {
    if (std::fabs(like.value[k]) > 0 && like.exponent[k] > top) top = like.exponent[k];
  }
  if (top == -DBL_MAX) return 0;  // every node is zero or NaN: nothing to align
  for (int k = 0; k < like.nodes; ++k) {
    const double shift = like.exponent[k] - top;
    if (shift == 0) continue;
    like.value[k] = shift >= DBL_MIN_EXP - 1 && shift < 0
                        ? like.value[k] * powerOfTwo(shift)
                        : std::ldexp(like.value[k], static_cast<int>(shift));
  }
  return static_cast<int>(top);
}

// Running product of scalar factors with the same rescaling, for one trait value.
class ScaledProduct {
 public:
  void multiply(double factor) {
    value_ *= factor;
    if (value_ < kRescaleBelow && value_ > 0) {
      value_ *= kRescaleBy;
      exponent_ -= static_cast<int>(kRescaleExponent);
    }
  }

  // ln of the product. Where the plain product is a normal number this is exactly
  // log(plain product); only where it would underflow is the exponent added as e * ln 2.
  double log() const {
    if (exponent_ == 0) return std::log(value_);
    const double plain = std::ldexp(value_, exponent_);
    if (plain >= DBL_MIN) return std::log(plain);
    return std::log(value_) + exponent_ * 0.69314718055994530942;
  }

 private:
  double value_ = 1.0;
  int exponent_ = 0;
};

}  // namespace korvel
