// LatentDistribution: the trait distribution as the estimators and the scoring see it, a
// quadrature rule of nodes with weights that sum to 1. Every E-step, M-step, information,
// fit statistic and posterior summary takes one; none assumes a particular rule. The object
// owns its values; it is padded with zero-weight nodes to a whole number of node blocks, so
// the vectorised kernels tile it, and a zero weight adds exactly nothing to any sum.
#pragma once

#include <string>
#include <vector>

namespace korvel {

// The node-likelihood kernel multiplies nodes in blocks of this many, held in registers.
constexpr int kNodeBlock = 20;
// The largest rule (padding included) the kernels take; their per-pattern buffers hold this
// many nodes, so no rule needs allocation inside a pattern loop.
constexpr int kMaxNodes = 1000;
// The standard rule of the specified module and of calibrate()'s first passes.
constexpr int kStandardPoints = 40;

class LatentDistribution {
 public:
  // The n-point Gauss-Hermite rule of the standard normal: the stored table row for even n
  // up to 50 (bit for bit), computed by Newton's method on the Hermite recurrence otherwise.
  // n from 1 to kMaxNodes.
  static LatentDistribution gaussHermite(int points);
  // `points` equally spaced nodes from lower to upper with weights proportional to the
  // standard normal density (the trapezoidal rule of a normal trait): far more accurate
  // than Gauss-Hermite per node when the likelihood is steep, because Gauss-Hermite spends
  // its nodes in the tails.
  static LatentDistribution grid(int points, double lower, double upper);
  // Given nodes and weights (the weights non-negative, finite, summing to 1 within 1e-10),
  // padded as every rule is. Throws std::invalid_argument otherwise.
  static LatentDistribution fromNodes(const double* nodes, const double* weights, int points);

  // The standard rule: Gauss-Hermite with kStandardPoints nodes.
  static LatentDistribution standard() { return gaussHermite(kStandardPoints); }

  // Nodes the kernels run over, padding included (a multiple of kNodeBlock).
  int size() const { return static_cast<int>(nodes_.size()); }
  // Nodes of the rule itself, without the padding.
  int points() const { return points_; }
  const double* nodes() const { return nodes_.data(); }
  const double* weights() const { return weights_.data(); }

 private:
  LatentDistribution(std::vector<double> nodes, std::vector<double> weights);

  std::vector<double> nodes_;
  std::vector<double> weights_;
  int points_ = 0;
};

}  // namespace korvel
