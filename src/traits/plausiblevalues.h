// Plausible values: random draws from each examinee's posterior distribution of the trait
// under the standard normal prior. The posterior density of a pattern is evaluated on a
// fixed fine grid of [-8, 8] (over the stretch where its mass lies, found from its
// posterior over a quadrature rule), read as piecewise
// linear between grid points, and every uniform number is mapped through the inverse of
// that distribution function exactly. The random numbers come from the caller, so results
// follow the caller's generator. The caller owns all buffers; work tables live in the call.
#pragma once

#include <cstddef>
#include <vector>

#include "data/dataset.h"
#include "quadrature/latentdistribution.h"
#include "threads/threadpool.h"
#include "traits/itemcurve.h"

namespace korvel {

// rowPattern[r]: the position of row r's pattern in data's pattern order. uniforms and
// values are rows x draws, column-major (row r, draw j at r + rows * j); uniforms lie in
// (0, 1). Answers equal to kMissingResponse add nothing to a pattern's likelihood. With a
// pool the patterns are shared out among its threads; each value depends only on its
// pattern and its uniform number, so the values are the same without one. Each pattern's
// stretch of the grid is first located from its posterior mean and SD over `locating`.
// With `cubic`, the density between grid points is read as the cubic through the four
// nearest points instead of a straight line, which takes the draws from an error of order
// (spacing / SD)^2 to one of order (spacing / SD)^4.
void drawPlausibleValues(const std::vector<ItemCurve>& items, dataset& data,
                         const std::vector<int>& rowPattern, const double* uniforms,
                         std::size_t rows, int draws, double* values,
                         const LatentDistribution& locating, bool cubic,
                         ThreadPool* pool = nullptr);

}  // namespace korvel
