/*
 * Builds quadrature rules in three ways: Gauss-Hermite from the tables or by computation, an
 * equally spaced normal grid, and nodes supplied by the caller. Each factory checks the point
 * count, forms vectors of exactly that length and hands them to the private constructor, which
 * records the count and then pads both vectors.
 */
#include "quadrature/latentdistribution.h"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "quadrature/gausshermite.h"
#include "quadrature/quadrature.h"

namespace korvel {

namespace {

void checkPointCount(int points) {
  if (points < 1 || points > kMaxNodes) {
    throw std::invalid_argument("a quadrature rule needs between 1 and " +
                                std::to_string(kMaxNodes) + " points");
  }
}

}  // namespace

LatentDistribution::LatentDistribution(std::vector<double> nodes, std::vector<double> weights)
    : nodes_(std::move(nodes)), weights_(std::move(weights)) {
  // Must be read before the resize below, since points() reports the unpadded length. The integer
  // division on the next line rounds up to whole blocks: 41 nodes give 60 / 20 * 20 = 60, while 40
  // stay 40.
  points_ = static_cast<int>(nodes_.size());
  const int padded = (points_ + kNodeBlock - 1) / kNodeBlock * kNodeBlock;
  if (padded > kMaxNodes) {
    throw std::invalid_argument("a quadrature rule needs between 1 and " +
                                std::to_string(kMaxNodes) + " points");
  }
  // Padding nodes repeat the last node, so every probability computed there is an ordinary
  // one; with weight 0 they take no posterior mass and add zero to every count.
  const double last = nodes_.empty() ? 0.0 : nodes_.back();
  nodes_.resize(static_cast<size_t>(padded), last);
  weights_.resize(static_cast<size_t>(padded), 0.0);
}

LatentDistribution LatentDistribution::gaussHermite(int points) {
  checkPointCount(points);
  // Only these counts have a table row; for any other, getQuadPoints() would throw or have no row
  // to return.
  if (points % 2 == 0 && points <= 50) {
    const double* x = getQuadPoints(points);
    const double* w = getQuadWeights(points);
    return LatentDistribution(std::vector<double>(x, x + points),
                              std::vector<double>(w, w + points));
  }
  std::vector<double> x, w;
  computeGaussHermite(points, x, w);
  return LatentDistribution(std::move(x), std::move(w));
}

LatentDistribution LatentDistribution::grid(int points, double lower, double upper) {
  checkPointCount(points);
  if (!(std::isfinite(lower) && std::isfinite(upper) && lower < upper) && points > 1) {
    throw std::invalid_argument("a grid needs finite limits with lower < upper");
  }
  std::vector<double> x(static_cast<size_t>(points)), w(static_cast<size_t>(points));
  // One point has no spacing: a step of 0 puts the single node at upper.
  const double step = points > 1 ? (upper - lower) / (points - 1) : 0.0;
  double total = 0;
  for (int k = 0; k < points; ++k) {
    // Nodes from both ends, so a grid symmetric about 0 has exactly symmetric nodes.
    x[k] = k < points / 2 ? lower + k * step : upper - (points - 1 - k) * step;
    // With equal spacing, the step and the constant of the normal density are common to all
    // weights and cancel in the division by total, so the bare exponential is enough.
    w[k] = std::exp(-0.5 * x[k] * x[k]);
    total += w[k];
  }
  for (double& weight : w) weight /= total;
  return LatentDistribution(std::move(x), std::move(w));
}

LatentDistribution LatentDistribution::fromNodes(const double* nodes, const double* weights,
                                                 int points) {
  checkPointCount(points);
  double total = 0;
  for (int k = 0; k < points; ++k) {
    if (!std::isfinite(nodes[k]) || !std::isfinite(weights[k]) || weights[k] < 0) {
      throw std::invalid_argument("quadrature nodes and weights must be finite, weights >= 0");
    }
    total += weights[k];
  }
  // The total is only checked, not divided out, so the caller's weights are kept exactly as given.
  if (std::fabs(total - 1) > 1e-10) {
    throw std::invalid_argument("quadrature weights must sum to 1");
  }
  return LatentDistribution(std::vector<double>(nodes, nodes + points),
                            std::vector<double>(weights, weights + points));
}

}  // namespace korvel
