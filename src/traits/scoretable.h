// The summed-score table: for every number-correct score 0 .. n, the posterior mean (EAP)
// and standard deviation of the trait given that score alone, and the score's marginal
// probability, over a quadrature rule of the trait distribution. Returns its table by
// value; nothing else is allocated or kept.
#pragma once

#include <vector>

#include "quadrature/latentdistribution.h"
#include "traits/itemcurve.h"

namespace korvel {

struct SummedScoreEntry {
  double eap;          // E(theta | score)
  double sd;           // SD(theta | score)
  double probability;  // P(score) in the population
};

// n + 1 entries, entry s for summed score s, over `rule`.
std::vector<SummedScoreEntry> summedScoreTable(const std::vector<ItemCurve>& items,
                                               const LatentDistribution& rule);

// The table over rules[0], rules[1], ... in turn, until the largest change of an EAP or SD
// from one rule to the next is at most `tolerance`; that last table is returned. *settled
// (when not null) tells whether the change fell that low before the rules ran out.
std::vector<SummedScoreEntry> summedScoreTable(const std::vector<ItemCurve>& items,
                                               const std::vector<LatentDistribution>& rules,
                                               double tolerance, bool* settled);

}  // namespace korvel
