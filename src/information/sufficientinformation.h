// The observed information of complete responses to items whose log-odds are linear in the
// trait (1PL, 2PL), from sums over patterns that do not grow with the items squared times
// the nodes: per-node posterior counts, their node-by-node products and one item-pair Gram
// matrix. The caller owns the dataset, the tables and the rule; the result is a new matrix.
#pragma once

#include <vector>

#include "data/dataset.h"
#include "em/passmonitor.h"
#include "information/itemderivatives.h"
#include "quadrature/latentdistribution.h"
#include "threads/threadpool.h"

namespace korvel {

// Whether sufficientInformation() applies: no missing response and linear log-odds.
bool sufficientInformationApplies(dataset& data, const ItemDerivatives& items);

// The matrix observedInformation() returns, in its layout, for data and tables where
// sufficientInformationApplies(). The patterns are summed in chunks fixed by their number
// and added in chunk order, so the result is the same for any pool; the monitor, if any,
// hears after every round of chunks with the patterns done as `pass`.
std::vector<double> sufficientInformation(dataset& data, const ItemDerivatives& items,
                                          const LatentDistribution& rule, PassMonitor* monitor,
                                          ThreadPool* pool);

}  // namespace korvel
