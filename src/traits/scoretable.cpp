/*
 * Integrates item curves over a quadrature rule to get posterior moments for each summed score.
 * Item probabilities at the nodes feed the score recursion, whose likelihoods are then summed
 * against the rule's weights. The second overload repeats this whole computation rule by rule and
 * compares neighbouring tables.
 */
#include "traits/scoretable.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>

#include "traits/summedscore.h"

namespace korvel {

std::vector<SummedScoreEntry> summedScoreTable(const std::vector<ItemCurve>& items,
                                               const LatentDistribution& rule) {
  const int n = static_cast<int>(items.size());
  const int nodes = rule.size();
  const double* theta = rule.nodes();
  const double* weight = rule.weights();

  std::vector<double> correct(static_cast<std::size_t>(n) * nodes);
  std::vector<const double*> rows(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    // Points into the shared block, so `correct` must not be resized while `rows` is in use.
    double* row = correct.data() + static_cast<std::size_t>(i) * nodes;
    for (int k = 0; k < nodes; ++k) row[k] = probability(items[i], theta[k]);
    rows[i] = row;
  }
  std::vector<double> likelihoods(static_cast<std::size_t>(n + 1) * nodes);
  summedScoreLikelihoods(rows.data(), n, nodes, likelihoods.data());

  std::vector<SummedScoreEntry> table(static_cast<std::size_t>(n + 1));
  for (int s = 0; s <= n; ++s) {
    const double* like = likelihoods.data() + static_cast<std::size_t>(s) * nodes;
    double mass = 0, first = 0;
    for (int k = 0; k < nodes; ++k) {
      mass += weight[k] * like[k];
      first += theta[k] * weight[k] * like[k];
    }
    // Dividing by mass cancels the scale of the weights here and in the SD, but not in the stored
    // probability. With nodes -1 and 1, weights 0.5 and one item at 0.25 and 0.75, score 1 has
    // mass 0.5, mean 0.25 / 0.5 = 0.5 and variance 0.375 / 0.5 = 0.75.
    const double mean = first / mass;
    double spread = 0;
    for (int k = 0; k < nodes; ++k) {
      const double deviation = theta[k] - mean;
      spread += deviation * deviation * weight[k] * like[k];
    }
    table[s] = SummedScoreEntry{mean, std::sqrt(spread / mass), mass};
  }
  return table;
}

std::vector<SummedScoreEntry> summedScoreTable(const std::vector<ItemCurve>& items,
                                               const std::vector<LatentDistribution>& rules,
                                               double tolerance, bool* settled) {
  if (rules.empty()) throw std::invalid_argument("the score table needs a quadrature rule");
  std::vector<SummedScoreEntry> table = summedScoreTable(items, rules.front());
  // A single rule leaves nothing to compare, so its table is reported as settled.
  bool still = rules.size() > 1;
  for (std::size_t r = 1; r < rules.size() && still; ++r) {
    std::vector<SummedScoreEntry> finer = summedScoreTable(items, rules[r]);
    double change = 0;
    for (std::size_t s = 0; s < table.size(); ++s) {
      // std::max passes over a NaN difference here because comparisons with NaN are false, hence
      // the separate test below.
      change = std::max(
          {change, std::fabs(finer[s].eap - table[s].eap), std::fabs(finer[s].sd - table[s].sd)});
      // A NaN moment never counts as settled.
      if (std::isnan(finer[s].eap) || std::isnan(finer[s].sd)) change = INFINITY;
    }
    // Swapping before the test makes the finer table the result even when the rules run out.
    table.swap(finer);
    still = !(change <= tolerance);
  }
  if (settled != nullptr) *settled = !still;
  return table;
}

}  // namespace korvel
