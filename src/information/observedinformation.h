// The observed information of the item parameters: minus the Hessian of the marginal
// log-likelihood sum_l F_l log sum_k w_k L_l(theta_k) over the distinct patterns of a
// dataset, on a given quadrature rule (theta_k, w_k), with respect to the estimation
// parameters of every item. The caller owns the dataset, the parameters and the rule; the
// result is a new matrix it owns.
#pragma once

#include <cstddef>
#include <vector>

#include "data/dataset.h"
#include "data/matrix.h"
#include "em/passmonitor.h"
#include "information/itemderivatives.h"
#include "priors/itemprior.h"
#include "quadrature/latentdistribution.h"
#include "threads/threadpool.h"

namespace korvel {

// Pattern scores are held back and added in groups of this many.
constexpr int kInformationPatternBlock = 64;

// The distinct patterns are cut into blocks of this many consecutive patterns, each summed
// on its own and the blocks added in block order, so that blocks can run on different
// threads with the same result for any number of them. The monitor, if any, hears on the
// calling thread after every round of blocks (with the count of patterns done, over all
// sweeps, as `pass`), so that a long run can be interrupted.
constexpr int kInformationBlockPatterns = 1024;

// The pair counts of many items do not fit in memory at once (n^2 / 2 node rows of 8 bytes
// per node), so they are gathered for a block of items at a time within this budget, one
// sweep over the patterns per block. The result does not depend on the budget.
constexpr std::size_t kPairTableBytes = std::size_t{64} << 20;

// params: one row per item in the estimation form, (b), (a, d) or (a, d, g); its column
// count selects the model. rule: the trait distribution the marginal likelihood integrates
// over (the rule the estimates were made on). Returns the p x p matrix, p = items x columns, row-major, with
// the parameters item by item (item 0's columns first). Responses equal to
// kMissingResponse contribute nothing. Each pattern weighs its frequency, or its summed case
// weight when the dataset carries weights. With a pool, the blocks of patterns run on its
// threads; the result is the same without one.
std::vector<double> observedInformation(dataset& data, const Matrix<double>& params,
                                        const LatentDistribution& rule,
                                        PassMonitor* monitor = nullptr,
                                        std::size_t pairTableBytes = kPairTableBytes,
                                        ThreadPool* pool = nullptr);

// The same for derivative tables built already (on `rule`'s nodes), with their parameters
// in the tables' layout: paramSize() per item, item by item.
std::vector<double> observedInformation(dataset& data, const ItemDerivatives& items,
                                        const LatentDistribution& rule, PassMonitor* monitor,
                                        std::size_t pairTableBytes, ThreadPool* pool);

// The same by the general sweeps, for any model and missing responses: the pattern scores'
// outer products and the item pairs' posterior-weighted response counts per node.
// observedInformation() takes sufficientInformation() (information/sufficientinformation.h)
// instead where that applies.
std::vector<double> pairCountInformation(dataset& data, const ItemDerivatives& items,
                                         const LatentDistribution& rule, PassMonitor* monitor,
                                         std::size_t pairTableBytes, ThreadPool* pool);

// Adds minus the Hessian of the item prior's log density, item by item, to an information
// matrix of the same parameters in observedInformation's layout: the result is the
// information of the log posterior that a calibration with this prior maximises.
void addPriorInformation(std::vector<double>& information, const Matrix<double>& params,
                         const ItemPrior& prior);

}  // namespace korvel
