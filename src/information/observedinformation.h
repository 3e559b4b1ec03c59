// The observed information of the item parameters: minus the Hessian of the marginal
// log-likelihood sum_l F_l log sum_k w_k L_l(theta_k) over the distinct patterns of a
// dataset, on the 40-point rule, with respect to the estimation parameters of every item.
// The caller owns the dataset and the parameters; the result is a new matrix it owns.
#pragma once

#include <vector>

#include "data/dataset.h"
#include "data/matrix.h"
#include "em/passmonitor.h"

namespace korvel {

// Patterns are processed in blocks of this many; the monitor, if any, hears after each
// block (with the number of patterns done as `pass`), so a long run can be interrupted.
constexpr int kInformationPatternBlock = 64;

// params: one row per item in the estimation form, (b), (a, d) or (a, d, g); its column
// count selects the model. Returns the p x p matrix, p = items x columns, row-major, with
// the parameters item by item (item 0's columns first). Responses equal to
// kMissingResponse contribute nothing.
std::vector<double> observedInformation(dataset& data, const Matrix<double>& params,
                                        PassMonitor* monitor = nullptr);

}  // namespace korvel
