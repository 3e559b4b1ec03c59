// Chen and Thissen's local-dependence X2 for every item pair: the Pearson X2 of the pair's
// observed 2 x 2 table against the model-implied one, signed positive where the pair is
// answered right together more often than the model expects.
#pragma once

#include <vector>

#include "fit/itemcurves.h"
#include "fit/paircounts.h"

namespace korvel {

// items x items, symmetric, NaN on the diagonal; the model's tables integrated over `rule`
// (on the pool's threads, if any: the same values either way).
std::vector<double> localDependence(const PairCounts& counts, const ItemCurves& curves,
                                    const LatentDistribution& rule, ThreadPool* pool = nullptr);

}  // namespace korvel
