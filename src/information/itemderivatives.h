// Per-item derivative tables for the information matrix: at each node of a quadrature rule,
// P and 1 - P of every item and the gradients and Hessians of log P and log(1 - P) in the
// estimation parameters ((b), (a, d) or (a, d, g)), optionally followed by the location and
// scale of the node map theta = location + scale x. The tables own their storage; they are
// built once from a parameter matrix and a rule and only read afterwards.
#pragma once

#include <cstddef>
#include <vector>

#include "data/matrix.h"
#include "quadrature/latentdistribution.h"

namespace korvel {

// The logistic and its derivatives are evaluated without the clamp of the estimation
// kernel, in forms that never round 1 - P to 0 (1 - L(t) is computed as L(-t)), so the
// tables are those of the marginal log-likelihood proper at every node, however steep the
// item. Factors underflow to 0 only beyond |linear term| ~ 745, where the node's
// posterior weight is 0 and its derivatives (finite there) contribute nothing.
class ItemDerivatives {
 public:
  // params: one row per item in the estimation form; its column count (1, 2 or 3) selects
  // the 1PL, 2PL or 3PL. The tables hold rule.size() values per row (the padding nodes
  // included, which repeat the last node and so carry ordinary finite values).
  //
  // With `standardNodes` (rule.size() values x), the rule's nodes are the map
  // location + scale x of them, and every item gets two more parameters after its own: the
  // location and the scale, as if each item had a map of its own. Tying the maps of all
  // items sums their rows and columns of an information matrix, which gives the information
  // of the trait's mean and SD.
  ItemDerivatives(const Matrix<double>& params, const LatentDistribution& rule,
                  const double* standardNodes = nullptr);

  int items() const { return items_; }
  int nodes() const { return nodes_; }
  int paramSize() const { return paramSize_; }
  int hessianSize() const { return paramSize_ * (paramSize_ + 1) / 2; }
  // Whether the log-odds of every item are linear in its parameters and the trait (the 1PL
  // and 2PL, with or without the node map): then d log P - d log(1 - P) = d t / d param is
  // the same for both responses and affine in theta.
  bool linearLogOdds() const { return linearLogOdds_; }

  // Position of element (a, b), a <= b, of a packed upper-triangular per-item Hessian.
  int hessianIndex(int a, int b) const { return a * paramSize_ - a * (a - 1) / 2 + (b - a); }

  // Node values of P (correct) or 1 - P (incorrect) for one item.
  const double* probability(bool correct, int item) const {
    return (correct ? correct_ : incorrect_).data() + nodeRow(item);
  }
  // Node values of d log P / d param (correct) or d log(1 - P) / d param (incorrect).
  const double* score(bool correct, int item, int param) const {
    return (correct ? scoreCorrect_ : scoreIncorrect_).data() +
           nodeRow(static_cast<std::size_t>(item) * paramSize_ + param);
  }
  // Node values of the (a, b) second derivative, a <= b, of log P or log(1 - P).
  const double* hessian(bool correct, int item, int a, int b) const {
    return (correct ? hessianCorrect_ : hessianIncorrect_).data() +
           nodeRow(static_cast<std::size_t>(item) * hessianSize() + hessianIndex(a, b));
  }

 private:
  std::size_t nodeRow(std::size_t row) const { return row * nodes_; }

  int nodes_;
  int items_;
  int paramSize_;
  bool linearLogOdds_;
  std::vector<double> correct_, incorrect_;
  std::vector<double> scoreCorrect_, scoreIncorrect_;
  std::vector<double> hessianCorrect_, hessianIncorrect_;
};

}  // namespace korvel
