// ItemCurves: the item parameters of a calibration in the form the fit statistics read,
// (a, b, c) for every item whatever the model, with the item response function, its
// derivatives with respect to the model's free parameters, and the node tables. Plain
// values; whoever builds it owns it.
#pragma once

#include <vector>

#include "quadrature/latentdistribution.h"
#include "threads/threadpool.h"

namespace korvel {

// The most items of the statistics that build items x items tables (S-X2's score groups,
// LD X2, Q3): such a table of 2000 items takes 32 MB, and longer tests do not occur.
constexpr int kMaximumTableItems = 2000;

struct ItemCurves {
  int model = 2;  // 1, 2 or 3: which parameters are free (b; a, d; a, d, c)
  std::vector<double> a, b, c;

  int items() const { return static_cast<int>(b.size()); }
  int freePerItem() const { return freePerItemOf(model); }
  // The free parameters per item of model number `model`.
  static int freePerItemOf(int model) { return model == 1 ? 1 : (model == 2 ? 2 : 3); }

  // P = c + (1 - c) L(a theta - a b), with the models' clamped logistic.
  double probability(int item, double theta) const;

  // dP/d(free parameter u) of item `item` at theta, for u = 0 .. freePerItem() - 1: b for
  // the 1PL; the slope a and intercept d = -a b for the 2PL; a, d and c for the 3PL.
  void gradient(int item, double theta, double* out) const;

  // Item-major table of P, items x rule.size() (row i: item i at the rule's nodes).
  std::vector<double> nodeProbabilities(const LatentDistribution& rule) const;

  // Model-implied first- and second-order margins over the rule, items x items: element
  // (i, j) is P(items i and j both right), the diagonal P(item i right). With a pool the
  // rows are shared out among its threads; each margin is the same sum either way.
  std::vector<double> pairMargins(const LatentDistribution& rule, ThreadPool* pool = nullptr) const;

  // Rows [first, last) of those margins (each with its mirror image) into `margins`, items x
  // items, from nodeProbabilities(rule) in `p`: the pieces pairMargins shares out.
  void fillPairMarginRows(const std::vector<double>& p, const LatentDistribution& rule, int first,
                          int last, double* margins) const;
};

// True when no response of the pattern (n values) is missing.
bool isComplete(const char* pattern, int n);

}  // namespace korvel
