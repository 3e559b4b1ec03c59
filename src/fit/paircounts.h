// Observed first- and second-order counts of a response pattern store: how many examinees
// answered item i right, and how many answered both i and j right (or their summed case
// weights, for a store built with weights), over the patterns with
// complete responses. PairCounts owns its table.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "data/dataset.h"
#include "data/responsematrix.h"
#include "fit/responsetally.h"
#include "threads/threadpool.h"

namespace korvel {

struct PairCounts {
  int items = 0;
  double total = 0;          // examinees with complete responses
  std::vector<double> both;  // items x items, symmetric; the diagonal holds item i's rights

  double at(int i, int j) const {
    return both[static_cast<size_t>(i) * static_cast<size_t>(items) + static_cast<size_t>(j)];
  }
};

// How bits are counted: with the CPU's popcount instruction where it has one (fastest), or
// with portable code only. Both give the same counts.
enum class BitCounting { fastest, portable };

// With a pool the items' rows of the table are shared out among its threads; each count is
// added in the same order either way, so the table is the same.
PairCounts countPairs(dataset& data, ThreadPool* pool = nullptr,
                      BitCounting counting = BitCounting::fastest);

// The same counts straight from the rows of a column-major response matrix, with no
// pattern store: every row counts once, rows with a missing response are left out. The
// counts are whole numbers, the same on any pool and the same as the pattern store's.
PairCounts countPairs(const ResponseMatrix& responses, ThreadPool* pool = nullptr,
                      BitCounting counting = BitCounting::fastest);

// The same counts in one pass over the rows that also takes the data checks' counts into
// `tally`. The pass runs `besidePieces` pieces of other work, beside(piece) for piece =
// 0 .. besidePieces - 1, in the same task of the pool, handed out before the rows (each
// piece must write only what belongs to it). Its threads keep a table each:
// pairTallyThreads(items) is the most it uses.
PairCounts tallyPairs(const ResponseMatrix& responses, ResponseTally& tally, ThreadPool* pool,
                      std::size_t besidePieces, const std::function<void(std::size_t)>& beside,
                      BitCounting counting = BitCounting::fastest);

int pairTallyThreads(int items);

}  // namespace korvel
