// The summed-score distribution at the quadrature nodes over every item but one, for each
// item in turn, as S-X2 needs it. Instead of one Lord-Wingersky recursion per item
// (count^3 / 2 node operations in all) it divides the items in halves: the distribution of
// the items outside a half is formed once and handed down, so the cost is about
// count^2 log2(count) node operations. Every value is a sum of products of probabilities,
// with no subtraction, so nothing cancels. Buffers are the function's own.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "threads/threadpool.h"

namespace korvel {

// rows[i] points to item i's probabilities of a right answer at `nodes` nodes. visit(i,
// without) is called once for every i = 0 .. count - 1, `without` holding count rows of
// `nodes` values: row s is P(score = s | node k) over the other count - 1 items. Without a pool the
// calls come in item order on the calling thread. With a pool, the halves are shared out among its
// threads and visit runs on them, for different items at the same time and in no fixed
// order; each item's values are computed by the same operations either way, so they are
// the same bits.
void forEachItemLeftOut(const double* const* rows, int count, int nodes,
                        const std::function<void(int, const double*)>& visit,
                        ThreadPool* pool = nullptr);

// The same work cut into parts that can run at the same time as each other and as other
// work (in one task of a pool, say): part p leaves out the items of its own range, and
// computes the distributions above that range itself, so parts share nothing. A part's
// items get their values by the same operations as in forEachItemLeftOut, so they are the
// same bits whatever the number of parts; more parts repeat more of the upper levels.
class ItemLeftOutParts {
 public:
  // At least `wanted` parts where the items allow (each part holds one item or more).
  ItemLeftOutParts(const double* const* rows, int count, int nodes, std::size_t wanted);

  std::size_t size() const { return ranges_.size(); }

  // visit(i, without) as above for every item of part `part`, in item order, on the
  // calling thread.
  void run(std::size_t part, const std::function<void(int, const double*)>& visit) const;

 private:
  const double* const* rows_;
  int count_, nodes_;
  std::vector<std::pair<int, int>> ranges_;  // the parts' items [first, last)
};

}  // namespace korvel
