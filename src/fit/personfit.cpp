/*
 * Scores each response pattern in one pass over its items, summing observed, expected and variance
 * together; threads share only read-only inputs and write separate slots of lz.
 */
#include "fit/personfit.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace korvel {

namespace {

// Patterns handed to a thread at a time.
constexpr std::size_t kPatternGrain = 256;

}  // namespace

std::vector<double> standardizedLogLikelihood(dataset& data, const ItemCurves& curves,
                                              const double* theta, ThreadPool* pool) {
  const int n = curves.items();
  const int patterns = data.countPatterns();
  std::vector<double> lz(static_cast<size_t>(patterns));
  if (patterns == 0) return lz;
  Matrix<char>* x = data.getPatternMatrix();
  forEachPiece(pool, lz.size(), kPatternGrain, [&](std::size_t begin, std::size_t end, int) {
    for (std::size_t l = begin; l < end; ++l) {
      const char* pattern = x->data[l];
      double observed = 0, expected = 0, variance = 0;
      for (int i = 0; i < n; ++i) {
        // Plain char may be unsigned on some platforms, so the cast keeps this comparison the same
        // everywhere.
        if (static_cast<signed char>(pattern[i]) == kMissingResponse) continue;
        const double p = curves.probability(i, theta[l]);
        const double logP = std::log(p), logQ = std::log(1 - p);
        observed += pattern[i] != 0 ? logP : logQ;
        expected += p * logP + (1 - p) * logQ;
        variance += p * (1 - p) * (logP - logQ) * (logP - logQ);
      }
      // One item with p = 0.8 answered right gives (-0.223 + 0.500) / sqrt(0.307), about 0.5. No
      // answers, or p = 0.5 throughout, leaves variance 0; p of exactly 0 or 1 makes it NaN, which
      // also fails the test.
      lz[l] = variance > 0 ? (observed - expected) / std::sqrt(variance)
                           : std::numeric_limits<double>::quiet_NaN();
    }
  });
  return lz;
}

}  // namespace korvel
