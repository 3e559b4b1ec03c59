#include "information/itemderivatives.h"

#include <cmath>

namespace korvel {

namespace {

// The logistic without clamp; exp overflowing to infinity gives exactly 0.
double logistic(double t) { return 1 / (1 + std::exp(-t)); }

constexpr int kMaxItemParams = 3;
// The node map's location and scale follow an item's own parameters.
constexpr int kMapParams = 2;
constexpr int kMaxParams = kMaxItemParams + kMapParams;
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

int packedIndex(int size, int a, int b) { return a * size - a * (a - 1) / 2 + (b - a); }

// The derivatives of one log probability along the trait, from those in the item
// parameters: the trait enters through t = a theta + d (t = theta - b in the 1PL), so
// d/dtheta = a d/dt, and the mixed derivatives follow from d/dd = d/dt (d/db = -d/dt).
struct TraitDerivatives {
  double first;                  // d log / d theta
  double second;                 // d2 log / d theta2
  double mixed[kMaxItemParams];  // d2 log / d theta d param
};

TraitDerivatives traitDerivatives(int k, double theta, const double* params, const double* s,
                                  const double* h) {
  TraitDerivatives out{};
  if (k == 1) {
    const double dt = -s[0], dtt = h[0];
    out.first = dt;
    out.second = dtt;
    out.mixed[0] = -dtt;
    return out;
  }
  const double a = params[0];
  const double dt = s[1], dtt = h[packedIndex(k, 1, 1)];
  out.first = a * dt;
  out.second = a * a * dtt;
  out.mixed[0] = dt + a * theta * dtt;
  out.mixed[1] = a * dtt;
  if (k == 3) out.mixed[2] = a * h[packedIndex(k, 1, 2)];
  return out;
}

// Appends the map's location u and scale v (theta = u + v x) to the k item parameters of
// one log probability's gradient s and packed Hessian h (built for k + 2 parameters).
void appendMap(int k, double theta, double x, const double* params, double* s, double* h) {
  const int size = k + kMapParams;
  double itemH[kMaxHessian];
  for (int a = 0; a < k; ++a) {
    for (int b = a; b < k; ++b) itemH[packedIndex(k, a, b)] = h[packedIndex(k, a, b)];
  }
  const TraitDerivatives t = traitDerivatives(k, theta, params, s, itemH);
  for (int a = 0; a < k; ++a) {
    for (int b = a; b < k; ++b) h[packedIndex(size, a, b)] = itemH[packedIndex(k, a, b)];
    h[packedIndex(size, a, k)] = t.mixed[a];
    h[packedIndex(size, a, k + 1)] = x * t.mixed[a];
  }
  s[k] = t.first;
  s[k + 1] = x * t.first;
  h[packedIndex(size, k, k)] = t.second;
  h[packedIndex(size, k, k + 1)] = x * t.second;
  h[packedIndex(size, k + 1, k + 1)] = x * x * t.second;
}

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

ItemDerivatives::ItemDerivatives(const Matrix<double>& params, const LatentDistribution& rule,
                                 const double* standardNodes)
    : nodes_(rule.size()),
      items_(params.rows > 0 ? params.rows : 0),
      paramSize_(
          (params.cols < 1 ? 1 : (params.cols > kMaxItemParams ? kMaxItemParams : params.cols)) +
          (standardNodes != nullptr ? kMapParams : 0)),
      linearLogOdds_(paramSize_ - (standardNodes != nullptr ? kMapParams : 0) < kMaxItemParams),
      correct_(nodeRow(items_)),
      incorrect_(correct_.size()),
      scoreCorrect_(nodeRow(static_cast<std::size_t>(items_) * paramSize_)),
      scoreIncorrect_(scoreCorrect_.size()),
      hessianCorrect_(nodeRow(static_cast<std::size_t>(items_) * hessianSize())),
      hessianIncorrect_(hessianCorrect_.size()) {
  const int itemParams = paramSize_ - (standardNodes != nullptr ? kMapParams : 0);
  const NodeFunction node = nodeFunction(itemParams);
  const double* theta = rule.nodes();
  const int m = paramSize_, h = hessianSize();
  NodeDerivatives d;
  for (int i = 0; i < items_; ++i) {
    for (int k = 0; k < nodes_; ++k) {
      node(theta[k], params.data[i], d);
      if (standardNodes != nullptr) {
        appendMap(itemParams, theta[k], standardNodes[k], params.data[i], d.s1, d.h1);
        appendMap(itemParams, theta[k], standardNodes[k], params.data[i], d.s0, d.h0);
      }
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
