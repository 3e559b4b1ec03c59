#include "fit/leaveoneout.h"

#include <cstddef>
#include <vector>

#include "quadrature/quadrature.h"
#include "traits/summedscore.h"

namespace korvel {

namespace {

// out (rows 0 .. ma + mb) = a (rows 0 .. ma) convolved with b (rows 0 .. mb), node by node:
// the score distribution of two disjoint sets of items taken together.
void convolveScores(const double* a, int ma, const double* b, int mb, double* out) {
  const size_t rows = static_cast<size_t>(ma + mb + 1);
  for (size_t j = 0; j < rows * kQuadNodes; ++j) out[j] = 0;
  for (int t = 0; t <= ma; ++t) {
    const double* at = a + static_cast<size_t>(t) * kQuadNodes;
    for (int u = 0; u <= mb; ++u) {
      const double* bu = b + static_cast<size_t>(u) * kQuadNodes;
      double* o = out + static_cast<size_t>(t + u) * kQuadNodes;
      for (int k = 0; k < kQuadNodes; ++k) o[k] += at[k] * bu[k];
    }
  }
}

// `outside` holds the distribution (rows 0 .. outsideMax) of every item not in
// [lo, hi); each half gets it convolved with the other half's items.
void leaveOut(const double* const* rows, int lo, int hi, const std::vector<double>& outside,
              int outsideMax, const std::function<void(int, const double*)>& visit) {
  if (hi - lo == 1) {
    visit(lo, outside.data());
    return;
  }
  const int mid = lo + (hi - lo) / 2;
  const struct {
    int lo, hi, otherLo, otherHi;
  } halves[2] = {{lo, mid, mid, hi}, {mid, hi, lo, mid}};
  for (const auto& half : halves) {
    const int others = half.otherHi - half.otherLo;
    std::vector<double> part(static_cast<size_t>(others + 1) * kQuadNodes);
    summedScoreLikelihoods(rows + half.otherLo, others, part.data());
    std::vector<double> merged(static_cast<size_t>(outsideMax + others + 1) * kQuadNodes);
    convolveScores(outside.data(), outsideMax, part.data(), others, merged.data());
    leaveOut(rows, half.lo, half.hi, merged, outsideMax + others, visit);
  }
}

}  // namespace

void forEachItemLeftOut(const double* const* rows, int count,
                        const std::function<void(int, const double*)>& visit) {
  if (count <= 0) return;
  const std::vector<double> nothing(kQuadNodes, 1.0);  // no items: score 0 for certain
  leaveOut(rows, 0, count, nothing, 0, visit);
}

}  // namespace korvel
