// Chen and Thissen's local-dependence X2 for every item pair: the Pearson X2 of the pair's
// observed 2 x 2 table against the model-implied one, signed positive where the pair is
// answered right together more often than the model expects.
#pragma once

#include <vector>

#include "fit/itemcurves.h"
#include "fit/paircounts.h"
#include "fit/responsetally.h"

namespace korvel {

// items x items, symmetric, NaN on the diagonal; the model's tables integrated over `rule`
// (on the pool's threads, if any: the same values either way).
std::vector<double> localDependence(const PairCounts& counts, const ItemCurves& curves,
                                    const LatentDistribution& rule, ThreadPool* pool = nullptr);

// The same straight from the rows of a response matrix without case weights (every row
// once), its pair counts taken in one pass that also takes the data checks' counts into
// `tally`, the model's tables computed beside it in the same task of the pool. `used`
// receives the number of complete rows. The same bits as localDependence(countPairs(
// responses), ...) on any pool; pairTallyThreads(items) is the most threads it uses.
std::vector<double> tallyLocalDependence(const ResponseMatrix& responses, const ItemCurves& curves,
                                         const LatentDistribution& rule, ResponseTally& tally,
                                         double& used, ThreadPool* pool = nullptr);

}  // namespace korvel
