#include "fit/personfit.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "fit/lapack.h"

namespace korvel {

namespace {

// Patterns whose residuals are multiplied together in one dsyrk call.
constexpr int kResidualBlock = 512;

}  // namespace

std::vector<double> standardizedLogLikelihood(dataset& data, const ItemCurves& curves,
                                              const double* theta) {
  const int n = curves.items();
  const int patterns = data.countPatterns();
  std::vector<double> lz(static_cast<size_t>(patterns));
  if (patterns == 0) return lz;
  Matrix<char>* x = data.getPatternMatrix();
  for (int l = 0; l < patterns; ++l) {
    const char* pattern = x->data[l];
    double observed = 0, expected = 0, variance = 0;
    for (int i = 0; i < n; ++i) {
      if (static_cast<signed char>(pattern[i]) == kMissingResponse) continue;
      const double p = curves.probability(i, theta[l]);
      const double logP = std::log(p), logQ = std::log(1 - p);
      observed += pattern[i] != 0 ? logP : logQ;
      expected += p * logP + (1 - p) * logQ;
      variance += p * (1 - p) * (logP - logQ) * (logP - logQ);
    }
    lz[l] = variance > 0 ? (observed - expected) / std::sqrt(variance)
                         : std::numeric_limits<double>::quiet_NaN();
  }
  return lz;
}

// Weighted moments of the residuals: sum f r_i and the cross products sum f r_i r_j, the
// latter accumulated block by block as R' R with R the block's residuals times sqrt(f).
std::vector<double> residualCorrelations(dataset& data, const ItemCurves& curves,
                                         const double* theta, double& used) {
  const int n = curves.items();
  const int patterns = data.countPatterns();
  std::vector<double> cross(static_cast<size_t>(n) * static_cast<size_t>(n), 0.0);
  std::vector<double> sums(static_cast<size_t>(n), 0.0);
  used = 0;
  if (patterns > 0 && n > 0) {
    Matrix<char>* x = data.getPatternMatrix();
    std::vector<double> block(static_cast<size_t>(kResidualBlock) * n);  // rows x n, column-major
    int rows = 0;
    auto flush = [&]() {
      if (rows == 0) return;
      const double one = 1.0;
      const int ld = kResidualBlock;
      dsyrk_("U", "T", &n, &rows, &one, block.data(), &ld, &one, cross.data(), &n, 1, 1);
      rows = 0;
    };
    for (int l = 0; l < patterns; ++l) {
      const char* pattern = x->data[l];
      if (!isComplete(pattern, n)) continue;
      const double f = data.patternWeight(l);
      const double root = std::sqrt(f);
      used += f;
      for (int i = 0; i < n; ++i) {
        const double residual = (pattern[i] != 0 ? 1.0 : 0.0) - curves.probability(i, theta[l]);
        sums[i] += f * residual;
        block[static_cast<size_t>(i) * kResidualBlock + rows] = root * residual;
      }
      if (++rows == kResidualBlock) flush();
    }
    flush();
  }
  std::vector<double> q3(cross.size(), std::numeric_limits<double>::quiet_NaN());
  auto covariance = [&](int i, int j) {
    const double c = cross[static_cast<size_t>(std::max(i, j)) * n + std::min(i, j)];
    return c / used - (sums[i] / used) * (sums[j] / used);
  };
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      const double value = covariance(i, j) / std::sqrt(covariance(i, i) * covariance(j, j));
      q3[static_cast<size_t>(i) * n + j] = i == j && std::isfinite(value) ? 1.0 : value;
    }
  }
  return q3;
}

}  // namespace korvel
