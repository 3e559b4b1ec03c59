#include "fit/itemcurves.h"

#include <cstddef>

#include "data/dataset.h"
#include "models/logistic.h"

namespace korvel {

double ItemCurves::probability(int item, double theta) const {
  const double slope = a[item];
  // The same linear term the models compute, a theta + d with d = -(b a).
  const double logistic = clampedLogistic(slope * theta + -(b[item] * slope));
  return c[item] + (1 - c[item]) * logistic;
}

void ItemCurves::gradient(int item, double theta, double* out) const {
  const double slope = a[item];
  const double logistic = clampedLogistic(slope * theta + -(b[item] * slope));
  const double density = logistic * (1 - logistic);
  if (model == 1) {
    // This is the derivative for a slope of 1 and no guessing; a and c do not enter it.
    out[0] = -density;
    return;
  }
  const double scale = 1 - c[item];
  // With a = 1, b = 0, c = 0.2 and theta = 0, logistic is 0.5 and density 0.25, so out becomes 0,
  // 0.2, 0.5.
  out[0] = scale * density * theta;
  out[1] = scale * density;
  if (model == 3) out[2] = 1 - logistic;
}

std::vector<double> ItemCurves::nodeProbabilities(const LatentDistribution& rule) const {
  const double* theta = rule.nodes();
  const int nodes = rule.size();
  std::vector<double> table(static_cast<size_t>(items()) * nodes);
  for (int i = 0; i < items(); ++i) {
    double* row = table.data() + static_cast<size_t>(i) * nodes;
    for (int k = 0; k < nodes; ++k) row[k] = probability(i, theta[k]);
  }
  return table;
}

namespace {

// Rows of the pair margins handed to a thread at a time; later rows hold fewer pairs.
constexpr std::size_t kMarginRowGrain = 4;

// The margins (i, j) and (j, i) for j >= i, from the items' node probabilities p (items x
// nodes) and the rule's weights w.
void fillMarginRow(const double* p, const double* w, int n, int nodes, int i, double* margins) {
  const double* pi = p + static_cast<size_t>(i) * nodes;
  for (int j = i; j < n; ++j) {
    const double* pj = p + static_cast<size_t>(j) * nodes;
    double sum = 0;
    if (i == j) {
      for (int k = 0; k < nodes; ++k) sum += w[k] * pi[k];
    } else {
      for (int k = 0; k < nodes; ++k) sum += w[k] * pi[k] * pj[k];
    }
    margins[static_cast<size_t>(i) * n + j] = sum;
    margins[static_cast<size_t>(j) * n + i] = sum;
  }
}

}  // namespace

std::vector<double> ItemCurves::pairMargins(const LatentDistribution& rule,
                                            ThreadPool* pool) const {
  const int n = items();
  const std::vector<double> p = nodeProbabilities(rule);
  std::vector<double> margins(static_cast<size_t>(n) * static_cast<size_t>(n));
  // Each row writes margins that no other row writes.
  forEachPiece(pool, static_cast<size_t>(n), kMarginRowGrain,
               [&](std::size_t first, std::size_t last, int) {
                 fillPairMarginRows(p, rule, static_cast<int>(first), static_cast<int>(last),
                                    margins.data());
               });
  return margins;
}

void ItemCurves::fillPairMarginRows(const std::vector<double>& p, const LatentDistribution& rule,
                                    int first, int last, double* margins) const {
  for (int i = first; i < last; ++i) {
    fillMarginRow(p.data(), rule.weights(), items(), rule.size(), i, margins);
  }
}

bool isComplete(const char* pattern, int n) {
  for (int i = 0; i < n; ++i) {
    // The cast keeps the comparison the same on platforms where plain char is unsigned.
    if (static_cast<signed char>(pattern[i]) == kMissingResponse) return false;
  }
  return true;
}

}  // namespace korvel
