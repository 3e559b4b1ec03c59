#include "traits/summedscore.h"

#include <cstddef>

namespace korvel {

void summedScoreLikelihoods(const double* const* correct, int count, int nodes,
                            double* likelihoods) {
  const auto stride = static_cast<std::size_t>(nodes);
  for (int k = 0; k < nodes; ++k) likelihoods[k] = 1.0;
  for (int m = 0; m < count; ++m) {
    const double* p = correct[m];
    double* top = likelihoods + static_cast<std::size_t>(m + 1) * stride;
    const double* below = top - stride;
    // The new top score is reached only by answering every item so far right.
    for (int k = 0; k < nodes; ++k) top[k] = below[k] * p[k];
    // Scores m .. 1 from the highest down, so each row still holds its value before this
    // item when the row above reads it.
    for (int s = m; s >= 1; --s) {
      double* row = likelihoods + static_cast<std::size_t>(s) * stride;
      const double* lower = row - stride;
      for (int k = 0; k < nodes; ++k) row[k] = row[k] * (1 - p[k]) + lower[k] * p[k];
    }
    for (int k = 0; k < nodes; ++k) likelihoods[k] *= 1 - p[k];
  }
}

}  // namespace korvel
