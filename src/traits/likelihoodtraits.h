// Maximum likelihood (ML) and Warm's weighted likelihood (WLE) trait estimates of every
// distinct response pattern of a dataset, searched on a bounded interval, with standard
// errors 1 / sqrt(test information at the estimate). Only answered items count: a
// response equal to kMissingResponse adds nothing. The caller owns every argument and
// result buffer; each call allocates its own work tables and frees them on return.
#pragma once

#include <cstddef>
#include <vector>

#include "data/dataset.h"
#include "threads/threadpool.h"
#include "traits/itemcurve.h"

namespace korvel {

enum class LikelihoodMethod {
  ml,   // root of the likelihood equation
  wle,  // root of Warm's equation: likelihood score + J / (2 I)
};

// theta, se and atBound receive one value per pattern, in the dataset's pattern order.
// ML of a pattern with every answered item right (wrong) is +infinity (-infinity) with a
// NaN standard error, and so is the ML of a pattern whose likelihood keeps rising toward
// -infinity beyond the lower bound (guessing items); a pattern with no answered item gets
// NaN for both. An estimate whose maximum lies beyond the interval [lower, upper] is the
// nearer bound, with atBound 1 (0 for every other pattern). Where the
// equation has several roots in the interval (possible for items with guessing), the one
// with the largest (weighted) likelihood is taken. A root the root finder cannot pin down
// within its evaluation budget (on intervals many orders of magnitude wider than a trait
// scale) gives NaN for both. With a pool the patterns are shared out among its threads;
// every pattern is estimated alone, so the results are the same without one.
void estimateLikelihoodTraits(const std::vector<ItemCurve>& items, dataset& data,
                              LikelihoodMethod method, double lower, double upper, double* theta,
                              double* se, int* atBound, ThreadPool* pool = nullptr);

// The standard errors of posterior modes under a standard normal prior, in the usual
// Fisher-information approximation: 1 / sqrt(1 + the information of the answered items at
// the mode), the prior adding its 1. responses: `patterns` rows of items.size() values,
// row after row; NaN (R's NA) is an item not answered. theta: one mode per row. The
// information is added item by item in item order for every row, on the pool's threads if
// any, so the results are the same without one.
void posteriorModeErrors(const std::vector<ItemCurve>& items, const double* responses,
                         const double* theta, std::size_t patterns, double* se,
                         ThreadPool* pool = nullptr);

// The same errors for the patterns of a dataset, read where it stores them: theta and se
// hold one value per pattern, and a kMissingResponse entry of a dataset that keeps missing
// responses is an item not answered. Each sum runs as the one above does.
void posteriorModeErrors(const std::vector<ItemCurve>& items, dataset& data, const double* theta,
                         double* se, ThreadPool* pool = nullptr);

}  // namespace korvel
