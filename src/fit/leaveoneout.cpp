#include "fit/leaveoneout.h"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "traits/summedscore.h"

namespace korvel {

namespace {

// The items' node probabilities: rows[i] holds item i's `nodes` values.
struct NodeRows {
  const double* const* rows;
  int nodes;
};

// out (rows 0 .. ma + mb) = a (rows 0 .. ma) convolved with b (rows 0 .. mb), node by node:
// the score distribution of two disjoint sets of items taken together.
void convolveScores(const double* a, int ma, const double* b, int mb, int nodes, double* out) {
  const size_t rows = static_cast<size_t>(ma + mb + 1);
  for (size_t j = 0; j < rows * nodes; ++j) out[j] = 0;
  for (int t = 0; t <= ma; ++t) {
    const double* at = a + static_cast<size_t>(t) * nodes;
    for (int u = 0; u <= mb; ++u) {
      const double* bu = b + static_cast<size_t>(u) * nodes;
      double* o = out + static_cast<size_t>(t + u) * nodes;
      for (int k = 0; k < nodes; ++k) o[k] += at[k] * bu[k];
    }
  }
}

// The items [lo, hi) still to be left out one by one, with the distribution (rows
// 0 .. outsideMax) of every item outside them.
struct Subproblem {
  int lo = 0, hi = 0;
  std::vector<double> outside;
  int outsideMax = 0;
};

// The subproblem of the items [lo, hi), one half of `whole`, whose other half is
// [otherLo, otherHi): the other half's items join the outside.
Subproblem half(const NodeRows& items, const Subproblem& whole, int lo, int hi, int otherLo,
                int otherHi) {
  const int others = otherHi - otherLo;
  std::vector<double> part(static_cast<size_t>(others + 1) * items.nodes);
  summedScoreLikelihoods(items.rows + otherLo, others, items.nodes, part.data());
  Subproblem out;
  out.lo = lo;
  out.hi = hi;
  out.outsideMax = whole.outsideMax + others;
  out.outside.resize(static_cast<size_t>(out.outsideMax + 1) * items.nodes);
  convolveScores(whole.outside.data(), whole.outsideMax, part.data(), others, items.nodes,
                 out.outside.data());
  return out;
}

int middle(const Subproblem& s) { return s.lo + (s.hi - s.lo) / 2; }

// Depth first: each half gets the outside convolved with the other half's items.
void leaveOut(const NodeRows& items, const Subproblem& s,
              const std::function<void(int, const double*)>& visit) {
  if (s.hi - s.lo == 1) {
    visit(s.lo, s.outside.data());
    return;
  }
  const int mid = middle(s);
  leaveOut(items, half(items, s, s.lo, mid, mid, s.hi), visit);
  leaveOut(items, half(items, s, mid, s.hi, s.lo, mid), visit);
}

// With a pool the first levels are halved breadth first, every half of a level at once,
// until there are this many subproblems per worker to share out depth first (each holds a
// distribution of up to count + 1 rows, so their number is bounded).
constexpr std::size_t kSubproblemsPerWorker = 4;
constexpr std::size_t kMaxSubproblems = 64;

// One level down: every subproblem of more than one item is replaced by its two halves.
// false when every subproblem has a single item left.
bool halveAll(const NodeRows& items, std::vector<Subproblem>& frontier, ThreadPool* pool) {
  struct Task {
    std::size_t from, to;
    bool second;
  };
  const bool divisible = std::any_of(frontier.begin(), frontier.end(),
                                     [](const Subproblem& s) { return s.hi - s.lo > 1; });
  if (!divisible) return false;
  std::vector<Task> tasks;
  std::vector<Subproblem> next;
  for (std::size_t f = 0; f < frontier.size(); ++f) {
    if (frontier[f].hi - frontier[f].lo == 1) {
      next.push_back(std::move(frontier[f]));
      continue;
    }
    tasks.push_back({f, next.size(), false});
    tasks.push_back({f, next.size() + 1, true});
    next.resize(next.size() + 2);
  }
  forEachPiece(pool, tasks.size(), 1, [&](std::size_t begin, std::size_t end, int) {
    for (std::size_t t = begin; t < end; ++t) {
      const Subproblem& s = frontier[tasks[t].from];
      const int mid = middle(s);
      next[tasks[t].to] = tasks[t].second ? half(items, s, mid, s.hi, s.lo, mid)
                                          : half(items, s, s.lo, mid, mid, s.hi);
    }
  });
  frontier = std::move(next);
  return true;
}

// The subproblems `levels` halvings below [lo, hi), in item order (ranges of one item are
// not halved further).
void splitRanges(int lo, int hi, int levels, std::vector<std::pair<int, int>>& out) {
  if (levels == 0 || hi - lo == 1) {
    out.emplace_back(lo, hi);
    return;
  }
  const int mid = lo + (hi - lo) / 2;
  splitRanges(lo, mid, levels - 1, out);
  splitRanges(mid, hi, levels - 1, out);
}

Subproblem wholeProblem(int count, int nodes) {
  Subproblem all;
  all.hi = count;
  all.outside.assign(static_cast<size_t>(nodes), 1.0);  // no items outside: score 0 for certain
  return all;
}

}  // namespace

ItemLeftOutParts::ItemLeftOutParts(const double* const* rows, int count, int nodes,
                                   std::size_t wanted)
    : rows_(rows), count_(count), nodes_(nodes) {
  if (count <= 0) return;
  int levels = 0;
  while ((std::size_t{1} << levels) < wanted && (1 << levels) < count) ++levels;
  splitRanges(0, count, levels, ranges_);
}

void ItemLeftOutParts::run(std::size_t part,
                           const std::function<void(int, const double*)>& visit) const {
  const NodeRows items{rows_, nodes_};
  const std::pair<int, int> target = ranges_[part];
  Subproblem s = wholeProblem(count_, nodes_);
  // Down the halvings that lead to the part's range, as leaveOut takes them.
  while (s.lo != target.first || s.hi != target.second) {
    const int mid = middle(s);
    s = target.first < mid ? half(items, s, s.lo, mid, mid, s.hi)
                           : half(items, s, mid, s.hi, s.lo, mid);
  }
  leaveOut(items, s, visit);
}

void forEachItemLeftOut(const double* const* rows, int count, int nodes,
                        const std::function<void(int, const double*)>& visit, ThreadPool* pool) {
  if (count <= 0) return;
  const NodeRows items{rows, nodes};
  Subproblem all = wholeProblem(count, nodes);
  if (workerCount(pool) == 1) {
    leaveOut(items, all, visit);
    return;
  }
  std::vector<Subproblem> frontier;
  frontier.push_back(std::move(all));
  const std::size_t wanted =
      std::min(kMaxSubproblems, kSubproblemsPerWorker * static_cast<std::size_t>(pool->size()));
  while (frontier.size() < wanted && halveAll(items, frontier, pool)) {
  }
  forEachPiece(pool, frontier.size(), 1, [&](std::size_t begin, std::size_t end, int) {
    for (std::size_t f = begin; f < end; ++f) leaveOut(items, frontier[f], visit);
  });
}

}  // namespace korvel
