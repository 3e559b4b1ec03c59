// The observed information of complete responses to items whose log-odds are linear in the
// trait (1PL, 2PL), from sums over patterns that do not grow with the items squared times
// the nodes: per-node posterior counts, their node-by-node products and one item-pair Gram
// matrix. The caller owns the dataset, the tables and the rule; the result is a new matrix.
#pragma once

#include <vector>

#include "data/dataset.h"
#include "data/responsematrix.h"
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

// The same straight from the rows of a response matrix, without a pattern store: each row
// a pattern of weight 1, or of its case weight (rowWeights, one per row, null for none). For
// 1PL and 2PL tables of the matrix's columns and rows holding only 0 and 1; otherwise an
// empty vector, and the caller takes the pattern store's way. The rows are cut into chunks
// fixed by their number, so the result is the same for any pool; it differs from that of
// the pattern store by the order of the sums alone.
std::vector<double> sufficientInformationOfRows(const ResponseMatrix& rows,
                                                const double* rowWeights,
                                                const ItemDerivatives& items,
                                                const LatentDistribution& rule,
                                                PassMonitor* monitor, ThreadPool* pool);

}  // namespace korvel
