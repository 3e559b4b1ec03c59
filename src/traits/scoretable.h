// The summed-score table: for every number-correct score 0 .. n, the posterior mean (EAP)
// and standard deviation of the trait given that score alone, and the score's marginal
// probability, over the 40-point quadrature of the standard normal trait. Returns its
// table by value; nothing else is allocated or kept.
#pragma once

#include <vector>

#include "traits/itemcurve.h"

namespace korvel {

struct SummedScoreEntry {
  double eap;          // E(theta | score)
  double sd;           // SD(theta | score)
  double probability;  // P(score) in the population
};

// n + 1 entries, entry s for summed score s.
std::vector<SummedScoreEntry> summedScoreTable(const std::vector<ItemCurve>& items);

}  // namespace korvel
