#include "fit/limitedinformation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "fit/borderedcholesky.h"
#include "fit/lapack.h"

namespace korvel {

namespace {

// Columns of the margins' derivatives whose pivots fall below this fraction of the largest
// count as dependent (a parameter the margins do not identify).
constexpr double kRankTolerance = 1e-10;

// The items of one margin: (i, -1) for item i's proportion right, (i, j) for a pair.
struct Margin {
  int first, second;
};

std::vector<Margin> marginList(int n) {
  std::vector<Margin> list;
  list.reserve(static_cast<size_t>(n) + static_cast<size_t>(n) * (n - 1) / 2);
  for (int i = 0; i < n; ++i) list.push_back({i, -1});
  for (int i = 0; i < n; ++i) {
    for (int j = i + 1; j < n; ++j) list.push_back({i, j});
  }
  return list;
}

// The work of one statistic: node tables and the margins' node values, over the nodes of
// the rule (which the caller keeps alive).
struct MarginTables {
  int n, s, nodes;
  const double* theta;
  const double* w;
  std::vector<double> p;       // items x nodes
  std::vector<double> values;  // s x nodes, margin-major: P_i or P_i P_j at each node
  std::vector<double> model;   // s: the margins over the quadrature

  const double* node(int r) const { return values.data() + static_cast<size_t>(r) * nodes; }
  const double* item(int i) const { return p.data() + static_cast<size_t>(i) * nodes; }
};

MarginTables marginTables(const ItemCurves& curves, const LatentDistribution& rule,
                          const std::vector<Margin>& margins) {
  MarginTables t;
  t.n = curves.items();
  t.s = static_cast<int>(margins.size());
  t.nodes = rule.size();
  t.theta = rule.nodes();
  t.w = rule.weights();
  t.p = curves.nodeProbabilities(rule);
  t.values.resize(static_cast<size_t>(t.s) * t.nodes);
  t.model.resize(static_cast<size_t>(t.s));
  for (int r = 0; r < t.s; ++r) {
    double* v = t.values.data() + static_cast<size_t>(r) * t.nodes;
    const double* pi = t.item(margins[r].first);
    double sum = 0;
    for (int k = 0; k < t.nodes; ++k) {
      v[k] = margins[r].second < 0 ? pi[k] : pi[k] * t.item(margins[r].second)[k];
      sum += t.w[k] * v[k];
    }
    t.model[r] = sum;
  }
  return t;
}

// The upper triangle of Xi2 (column-major, s x s), the covariance matrix of sqrt(N) times
// the observed margins. Element (r, t) is pi(union of the items of r and t) - pi_r pi_t.
// Where r and t share no item the union's product is m_r m_t at each node, so those
// elements are sum_k w_k (m_rk - pi_r)(m_tk - pi_t): one product of rank `nodes` (dsyrk). The
// elements of margins that share an item then get sum_k w_k (prod over the union - m_r m_t).
void fillCovariance(const MarginTables& t, const std::vector<Margin>& margins, double* xi) {
  const int s = t.s;
  const int nodes = t.nodes;
  std::vector<double> centred(static_cast<size_t>(s) * nodes);  // s x nodes, column-major
  for (int k = 0; k < nodes; ++k) {
    const double root = std::sqrt(t.w[k]);
    for (int r = 0; r < s; ++r)
      centred[static_cast<size_t>(k) * s + r] = root * (t.node(r)[k] - t.model[r]);
  }
  const double one = 1.0, zero = 0.0;
  dsyrk_("U", "N", &s, &nodes, &one, centred.data(), &s, &zero, xi, &s, 1, 1);

  // For each item i, every pair of margins containing i whose smallest shared item is i.
  const int n = t.n;
  std::vector<int> containing;
  for (int i = 0; i < n; ++i) {
    containing.clear();
    for (int r = 0; r < s; ++r) {
      if (margins[r].first == i || margins[r].second == i) containing.push_back(r);
    }
    for (size_t a = 0; a < containing.size(); ++a) {
      for (size_t b = 0; b <= a; ++b) {
        const int r = containing[a], c = containing[b];
        const Margin& x = margins[r];
        const Margin& y = margins[c];
        int items[4] = {x.first, x.second, y.first, y.second};
        std::sort(items, items + 4);
        // Smallest shared item: the first value that appears twice among the four.
        int shared = -1;
        for (int u = 0; u + 1 < 4; ++u) {
          if (items[u] >= 0 && items[u] == items[u + 1]) {
            shared = items[u];
            break;
          }
        }
        if (shared != i) continue;
        const int* end = std::unique(items, items + 4);
        const double* mr = t.node(r);
        const double* mc = t.node(c);
        double sum = 0;
        for (int k = 0; k < nodes; ++k) {
          double product = 1;
          for (const int* u = items; u != end; ++u) {
            if (*u >= 0) product *= t.item(*u)[k];
          }
          sum += t.w[k] * (product - mr[k] * mc[k]);
        }
        xi[static_cast<size_t>(r) * s + c] += sum;
      }
    }
  }
}

// Derivatives of the margins with respect to the free parameters, s x q column-major,
// starting at column `offset` of `out` (leading dimension s).
void fillDerivatives(const ItemCurves& curves, const MarginTables& t,
                     const std::vector<Margin>& margins, double* out) {
  const int s = t.s;
  const int m = curves.freePerItem();
  const int nodes = t.nodes;
  // dP of item i, parameter u, at node k: element (i * m + u) * nodes + k.
  std::vector<double> dp(static_cast<size_t>(t.n) * m * nodes);
  double g[3];
  for (int i = 0; i < t.n; ++i) {
    for (int k = 0; k < nodes; ++k) {
      curves.gradient(i, t.theta[k], g);
      for (int u = 0; u < m; ++u) dp[(static_cast<size_t>(i) * m + u) * nodes + k] = g[u];
    }
  }
  for (int r = 0; r < s; ++r) {
    const Margin& x = margins[r];
    const int members[2] = {x.first, x.second};
    for (int side = 0; side < 2; ++side) {
      const int i = members[side];
      if (i < 0) continue;
      const int other = members[1 - side];
      for (int u = 0; u < m; ++u) {
        const double* d = dp.data() + (static_cast<size_t>(i) * m + u) * nodes;
        double sum = 0;
        for (int k = 0; k < nodes; ++k) {
          sum += t.w[k] * d[k] * (other < 0 ? 1.0 : t.item(other)[k]);
        }
        out[static_cast<size_t>(i * m + u) * s + r] = sum;
      }
    }
  }
}

// ||z0 - Z beta||^2 for the least-squares beta, Z of s x q (column-major), s > q.
double residualSumOfSquares(int s, int q, const double* z, const double* z0, int& rank) {
  std::vector<double> copy(z, z + static_cast<size_t>(s) * q);
  std::vector<double> rhs(z0, z0 + s);
  std::vector<int> pivots(static_cast<size_t>(q), 0);
  const int nrhs = 1;
  int info = 0, lwork = -1;
  double query = 0;
  dgelsy_(&s, &q, &nrhs, copy.data(), &s, rhs.data(), &s, pivots.data(), &kRankTolerance, &rank,
          &query, &lwork, &info);
  lwork = static_cast<int>(query);
  std::vector<double> work(static_cast<size_t>(std::max(lwork, 1)));
  dgelsy_(&s, &q, &nrhs, copy.data(), &s, rhs.data(), &s, pivots.data(), &kRankTolerance, &rank,
          work.data(), &lwork, &info);
  if (info != 0) return std::numeric_limits<double>::quiet_NaN();
  double rss = 0;
  for (int r = 0; r < s; ++r) {
    double fitted = 0;
    for (int u = 0; u < q; ++u) fitted += z[static_cast<size_t>(u) * s + r] * rhs[u];
    rss += (z0[r] - fitted) * (z0[r] - fitted);
  }
  return rss;
}

}  // namespace

// M2 = N e' C2 e with e the observed minus the model margins, W = Xi2^-1 and
// C2 = W - W Delta (Delta' W Delta)^-1 Delta' W. With Xi2 = U'U and z0 = U^-T e,
// Z = U^-T Delta, this is N times the residual sum of squares of z0 regressed on Z, which
// a pivoted QR gives stably even when Delta is nearly rank deficient.
M2Result m2Statistic(const PairCounts& counts, const ItemCurves& curves,
                     const LatentDistribution& rule, ThreadPool* pool,
                     const std::function<void()>& checkpoint) {
  M2Result result;
  const int n = curves.items();
  if (n > kMaximumM2Items) {
    throw std::invalid_argument("M2 is computed for at most " + std::to_string(kMaximumM2Items) +
                                " items");
  }
  const std::vector<Margin> margins = marginList(n);
  const MarginTables t = marginTables(curves, rule, margins);
  const int s = t.s;
  const int q = n * curves.freePerItem();
  result.margins = s;
  result.parameters = q;
  result.examinees = counts.total;
  result.expected = t.model;
  result.observed.resize(static_cast<size_t>(s));
  for (int r = 0; r < s; ++r) {
    const Margin& x = margins[r];
    const double count = counts.at(x.first, x.second < 0 ? x.first : x.second);
    result.observed[r] = counts.total > 0 ? count / counts.total : 0;
  }
  // Without more margins than parameters M2 has no degrees of freedom (and the least-squares
  // step would be underdetermined).
  if (q >= s) {
    result.statistic = std::numeric_limits<double>::quiet_NaN();
    return result;
  }

  // [Xi2 | e | Delta], s rows: the factorisation turns e and Delta into z0 and Z.
  const int q1 = q + 1;
  std::unique_ptr<double[]> work(
      new double[static_cast<size_t>(s) * (static_cast<size_t>(s) + static_cast<size_t>(q1))]);
  double* xi = work.get();
  double* rhs = xi + static_cast<size_t>(s) * s;
  fillCovariance(t, margins, xi);
  for (int r = 0; r < s; ++r) rhs[r] = result.observed[r] - t.model[r];
  std::fill(rhs + s, rhs + static_cast<size_t>(s) * q1, 0.0);
  fillDerivatives(curves, t, margins, rhs + s);
  if (!factorBordered(xi, s, q1, pool, checkpoint)) {
    result.statistic = std::numeric_limits<double>::quiet_NaN();
    return result;
  }

  const double rss = residualSumOfSquares(s, q, rhs + s, rhs, result.rank);
  result.statistic = counts.total * rss;
  return result;
}

}  // namespace korvel
