#include "traits/scoretable.h"

#include <cmath>
#include <cstddef>

#include "quadrature/quadrature.h"
#include "traits/summedscore.h"

namespace korvel {

std::vector<SummedScoreEntry> summedScoreTable(const std::vector<ItemCurve>& items) {
  const int n = static_cast<int>(items.size());
  const double* theta = getQuadPoints(kQuadNodes);
  const double* weight = getQuadWeights(kQuadNodes);

  std::vector<double> correct(static_cast<std::size_t>(n) * kQuadNodes);
  std::vector<const double*> rows(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    double* row = correct.data() + static_cast<std::size_t>(i) * kQuadNodes;
    for (int k = 0; k < kQuadNodes; ++k) row[k] = probability(items[i], theta[k]);
    rows[i] = row;
  }
  std::vector<double> likelihoods(static_cast<std::size_t>(n + 1) * kQuadNodes);
  summedScoreLikelihoods(rows.data(), n, likelihoods.data());

  std::vector<SummedScoreEntry> table(static_cast<std::size_t>(n + 1));
  for (int s = 0; s <= n; ++s) {
    const double* like = likelihoods.data() + static_cast<std::size_t>(s) * kQuadNodes;
    double mass = 0, first = 0;
    for (int k = 0; k < kQuadNodes; ++k) {
      mass += weight[k] * like[k];
      first += theta[k] * weight[k] * like[k];
    }
    const double mean = first / mass;
    double spread = 0;
    for (int k = 0; k < kQuadNodes; ++k) {
      const double deviation = theta[k] - mean;
      spread += deviation * deviation * weight[k] * like[k];
    }
    table[s] = SummedScoreEntry{mean, std::sqrt(spread / mass), mass};
  }
  return table;
}

}  // namespace korvel
