// Rasch mean-square fit (Wright and Masters): the sums behind the infit and outfit mean
// squares and their standardised forms, of every response pattern over its answered items
// and of every item over the examinees, at given trait values. Plain vectors, owned by the
// MeanSquareSums that holds them.
#pragma once

#include <vector>

#include "data/dataset.h"
#include "fit/itemcurves.h"
#include "threads/threadpool.h"

namespace korvel {

// For each unit (pattern or item), with residual y = x - P and variance W = P (1 - P) of
// each response it covers: the responses counted, sum y^2 / W, sum y^2, sum W, and the
// sums that give the variances of the mean squares, sum C / W^2 (outfit) and
// sum (C - W^2) (infit), where C = W (1 - 3 W) is the fourth central moment of a response.
struct MeanSquareSums {
  std::vector<double> count, standardized, squared, variance, outfitSpread, infitSpread;

  explicit MeanSquareSums(std::size_t units = 0)
      : count(units),
        standardized(units),
        squared(units),
        variance(units),
        outfitSpread(units),
        infitSpread(units) {}
};

// Per pattern (in pattern order, each response counted once) and per item (each pattern
// counted by its weight), theta[l] being the trait value of pattern l; patterns whose trait
// value is not finite (no estimate) are left out. With a pool the
// patterns, and then the items, are shared out among its threads; every item's sums are
// taken in pattern order, so the results are the same bits without one.
struct MeanSquareTables {
  MeanSquareSums patterns, items;
};
MeanSquareTables meanSquareSums(dataset& data, const ItemCurves& curves, const double* theta,
                                ThreadPool* pool = nullptr);

}  // namespace korvel
