#include "information/itemderivatives.h"

#include <cmath>

namespace korvel {

namespace {

// The logistic without clamp; exp overflowing to infinity gives exactly 0.
double logistic(double t) { return 1 / (1 + std::exp(-t)); }

constexpr int kMaxParams = 3;
constexpr int kMaxHessian = kMaxParams * (kMaxParams + 1) / 2;

// One item at one node: P, 1 - P, and the gradients and packed Hessians of log P
// (suffix 1) and log(1 - P) (suffix 0) in the estimation parameters.
struct NodeDerivatives {
  double p, q;
  double s1[kMaxParams], s0[kMaxParams];
  double h1[kMaxHessian], h0[kMaxHessian];
};

// 1PL, t = theta - b: d log P / dt = 1 - P, d log(1 - P) / dt = -P, both second
// derivatives -P (1 - P); dt / db = -1.
void onePlNode(double theta, const double* params, NodeDerivatives& out) {
  const double t = theta - params[0];
  const double up = logistic(t), down = logistic(-t);
  out.p = up;
  out.q = down;
  out.s1[0] = -down;
  out.s0[0] = up;
  out.h1[0] = -up * down;
  out.h0[0] = -up * down;
}

// 2PL, t = a theta + d, gradient of t = (theta, 1): the 1PL derivatives in t times
// (theta, 1) and its outer product.
void twoPlNode(double theta, const double* params, NodeDerivatives& out) {
  const double t = params[0] * theta + params[1];
  const double up = logistic(t), down = logistic(-t);
  const double curvature = -up * down;
  out.p = up;
  out.q = down;
  out.s1[0] = theta * down;
  out.s1[1] = down;
  out.s0[0] = -theta * up;
  out.s0[1] = -up;
  const double h[3] = {theta * theta * curvature, theta * curvature, curvature};
  for (int j = 0; j < 3; ++j) out.h1[j] = out.h0[j] = h[j];
}

// 3PL, P = c + (1 - c) L(t) with t = a theta + d and c = L(g). log(1 - P) splits into
// log L(-g) + log L(-t), whose derivatives are those of two logistics. log P is handled
// through dP and d2P in (t, g): grad log P = dP / P, Hessian d2P / P - dP dP' / P^2.
void threePlNode(double theta, const double* params, NodeDerivatives& out) {
  const double t = params[0] * theta + params[1];
  const double up = logistic(t), down = logistic(-t);
  const double c = logistic(params[2]), notC = logistic(-params[2]);
  const double p = c + notC * up;
  out.p = p;
  out.q = notC * down;

  const double slope = up * down;  // dL/dt
  const double pt = notC * slope;
  const double pg = c * notC * down;
  const double ptt = notC * slope * (down - up);
  const double ptg = -c * notC * slope;
  const double pgg = c * notC * (notC - c) * down;
  const double at = pt / p, ag = pg / p;
  const double btt = ptt / p - at * at;
  const double btg = ptg / p - at * ag;
  const double bgg = pgg / p - ag * ag;
  out.s1[0] = theta * at;
  out.s1[1] = at;
  out.s1[2] = ag;
  const double h1[6] = {theta * theta * btt, theta * btt, theta * btg, btt, btg, bgg};

  out.s0[0] = -theta * up;
  out.s0[1] = -up;
  out.s0[2] = -c;
  const double h0[6] = {-theta * theta * slope, -theta * slope, 0, -slope, 0, -c * notC};
  for (int j = 0; j < 6; ++j) {
    out.h1[j] = h1[j];
    out.h0[j] = h0[j];
  }
}

using NodeFunction = void (*)(double, const double*, NodeDerivatives&);

NodeFunction nodeFunction(int paramSize) {
  switch (paramSize) {
    case 1:
      return onePlNode;
    case 2:
      return twoPlNode;
    default:
      return threePlNode;
  }
}

}  // namespace

ItemDerivatives::ItemDerivatives(const Matrix<double>& params, const LatentDistribution& rule)
    : nodes_(rule.size()),
      items_(params.rows > 0 ? params.rows : 0),
      paramSize_(params.cols < 1 ? 1 : (params.cols > kMaxParams ? kMaxParams : params.cols)),
      correct_(nodeRow(items_)),
      incorrect_(correct_.size()),
      scoreCorrect_(nodeRow(static_cast<std::size_t>(items_) * paramSize_)),
      scoreIncorrect_(scoreCorrect_.size()),
      hessianCorrect_(nodeRow(static_cast<std::size_t>(items_) * hessianSize())),
      hessianIncorrect_(hessianCorrect_.size()) {
  const NodeFunction node = nodeFunction(paramSize_);
  const double* theta = rule.nodes();
  const int m = paramSize_, h = hessianSize();
  NodeDerivatives d;
  for (int i = 0; i < items_; ++i) {
    for (int k = 0; k < nodes_; ++k) {
      node(theta[k], params.data[i], d);
      correct_[nodeRow(i) + k] = d.p;
      incorrect_[nodeRow(i) + k] = d.q;
      for (int a = 0; a < m; ++a) {
        scoreCorrect_[nodeRow(static_cast<std::size_t>(i) * m + a) + k] = d.s1[a];
        scoreIncorrect_[nodeRow(static_cast<std::size_t>(i) * m + a) + k] = d.s0[a];
      }
      for (int j = 0; j < h; ++j) {
        hessianCorrect_[nodeRow(static_cast<std::size_t>(i) * h + j) + k] = d.h1[j];
        hessianIncorrect_[nodeRow(static_cast<std::size_t>(i) * h + j) + k] = d.h0[j];
      }
    }
  }
}

}  // namespace korvel
