// Maydeu-Olivares and Joe's M2: the limited-information goodness-of-fit statistic built on
// the first- and second-order margins (every item's proportion right and every pair's
// proportion both right), with its asymptotic weight matrix computed over the quadrature
// and factored by LAPACK. M2Result owns its vectors.
#pragma once

#include <functional>
#include <vector>

#include "fit/itemcurves.h"
#include "fit/paircounts.h"
#include "threads/threadpool.h"

namespace korvel {

// The most items M2 is computed for: at 200 the weight matrix already takes 3.2 GB.
constexpr int kMaximumM2Items = 200;

struct M2Result {
  double statistic = 0;  // NaN when the margins' covariance matrix could not be factored
  int margins = 0;       // items + items (items - 1) / 2
  int parameters = 0;    // free item parameters
  int rank = 0;          // numerical rank of the margins' derivatives
  double examinees = 0;
  // Margins in order: items 0 .. n - 1, then the pairs (0,1), (0,2), ..., (n-2, n-1).
  std::vector<double> observed, expected;
};

// The model's margins, their covariance and derivatives are integrated over `rule`. Xi2 is
// margins x margins; at 100 items it takes 204 MB and its Cholesky factorisation most of
// the time (margins^3 / 3 operations), which the pool (may be null) shares out. Throws
// std::invalid_argument for more than kMaximumM2Items items. `checkpoint` runs now and
// then on the calling thread (the R boundary checks for interrupts there).
M2Result m2Statistic(const PairCounts& counts, const ItemCurves& curves,
                     const LatentDistribution& rule, ThreadPool* pool = nullptr,
                     const std::function<void()>& checkpoint = {});

}  // namespace korvel
