// Yen's Q3: the correlations between items of the residuals x - P(theta) at given trait
// values, over the examinees with complete responses, taken from the pattern store or
// straight from the rows of a response matrix. Plain functions; the results are the
// caller's.
#pragma once

#include <vector>

#include "data/dataset.h"
#include "data/responsematrix.h"
#include "fit/itemcurves.h"
#include "threads/threadpool.h"

namespace korvel {

// Q3 over the complete patterns, theta[l] being the trait value of pattern l: items x items,
// 1 on the diagonal, NaN for a pair whose residuals do not vary. `used` receives the number
// of examinees counted. With a pool the work is shared out among its threads; every sum is
// taken in an order fixed by the data, so the result is the same bits without one.
std::vector<double> residualCorrelations(dataset& data, const ItemCurves& curves,
                                         const double* theta, double& used,
                                         ThreadPool* pool = nullptr);

// The same over the complete rows of a column-major response matrix, with no pattern store:
// row r has the trait value theta[rowTheta[r]] and counts by rowWeights[r] (or 1 when null).
// Every sum is taken in row order, blocks of rows fixed by the matrix, so the result is the
// same bits on any pool.
std::vector<double> residualCorrelations(const ResponseMatrix& responses, const double* rowWeights,
                                         const ItemCurves& curves, const double* theta,
                                         const int* rowTheta, double& used,
                                         ThreadPool* pool = nullptr);

}  // namespace korvel
