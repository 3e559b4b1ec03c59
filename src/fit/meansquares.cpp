/*
 * Accumulates residual and variance sums in two passes over the same responses, the first by
 * pattern and the second by item. Both passes skip non-finite trait values and missing responses
 * and hand the rest to one helper. No mean is taken here, so a unit with nothing counted keeps
 * zeros.
 */
#include "fit/meansquares.h"

#include <cmath>
#include <cstddef>

namespace korvel {

namespace {

// Patterns and items handed to a thread at a time.
constexpr std::size_t kPatternGrain = 256;
constexpr std::size_t kItemGrain = 8;

// Adds one response's terms to unit u of `sums`, counted `weight` times.
void addResponse(MeanSquareSums& sums, std::size_t u, double x, double p, double weight) {
  // For a right answer at p = 0.8 and weight 1, w is 0.16 and fourth 0.0832, adding 0.25 to
  // standardized, 3.25 to outfitSpread and 0.0576 to infitSpread. p must lie strictly between 0
  // and 1, as w is a divisor.
  const double w = p * (1 - p);
  const double y = x - p;
  const double fourth = w * (1 - 3 * w);
  sums.count[u] += weight;
  sums.standardized[u] += weight * y * y / w;
  sums.squared[u] += weight * y * y;
  sums.variance[u] += weight * w;
  sums.outfitSpread[u] += weight * fourth / (w * w);
  sums.infitSpread[u] += weight * (fourth - w * w);
}

// Whether plain char is signed depends on the platform; the cast makes the comparison the same on
// each.
bool answered(char response) { return static_cast<signed char>(response) != kMissingResponse; }

}  // namespace

MeanSquareTables meanSquareSums(dataset& data, const ItemCurves& curves, const double* theta,
                                ThreadPool* pool) {
  const int n = curves.items();
  const auto patterns = static_cast<std::size_t>(data.countPatterns());
  MeanSquareTables tables{MeanSquareSums(patterns), MeanSquareSums(static_cast<std::size_t>(n))};
  if (patterns == 0) return tables;
  Matrix<char>* x = data.getPatternMatrix();
  data.getFrequencyMatrix();  // built now, before threads read it
  std::vector<double> weight(patterns);
  for (std::size_t l = 0; l < patterns; ++l) weight[l] = data.patternWeight(static_cast<int>(l));

  forEachPiece(pool, patterns, kPatternGrain, [&](std::size_t begin, std::size_t end, int) {
    for (std::size_t l = begin; l < end; ++l) {
      if (!std::isfinite(theta[l])) continue;
      const char* pattern = x->data[l];
      for (int i = 0; i < n; ++i) {
        if (!answered(pattern[i])) continue;
        addResponse(tables.patterns, l, pattern[i] != 0, curves.probability(i, theta[l]), 1.0);
      }
    }
  });
  // Splitting by item gives each item's sums a single writing thread; splitting by pattern, as
  // above, would have threads adding to the same item.
  forEachPiece(pool, static_cast<std::size_t>(n), kItemGrain,
               [&](std::size_t first, std::size_t last, int) {
                 for (std::size_t l = 0; l < patterns; ++l) {
                   if (!std::isfinite(theta[l])) continue;
                   const char* pattern = x->data[l];
                   for (std::size_t i = first; i < last; ++i) {
                     if (!answered(pattern[i])) continue;
                     addResponse(tables.items, i, pattern[i] != 0,
                                 curves.probability(static_cast<int>(i), theta[l]), weight[l]);
                   }
                 }
               });
  return tables;
}

}  // namespace korvel
