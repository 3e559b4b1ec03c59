// Simulated response data for the core tests: nrow examinees with standard normal traits
// answer n items, item j correctly with probability p(theta, j), drawn trait first and then
// item by item from one generator, so that a seed always gives the same data. The caller
// owns the dataset.
#pragma once

#include <memory>
#include <random>
#include <vector>

#include "data/dataset.h"

template <typename Probability>
std::unique_ptr<korvel::dataset> simulatedData(int nrow, int n, unsigned seed, Probability p) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> trait(0, 1);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<double> values(static_cast<size_t>(nrow) * n);  // column-major, as R stores it
  for (int i = 0; i < nrow; ++i) {
    const double theta = trait(gen);
    for (int j = 0; j < n; ++j) values[static_cast<size_t>(j) * nrow + i] = u(gen) < p(theta, j);
  }
  return korvel::buildDataset(values.data(), nrow, n);
}
