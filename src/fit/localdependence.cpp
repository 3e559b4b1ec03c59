/*
 * Turns each item pair's count of joint right answers into a signed X2 against the model's
 * margins. Both entry points end in signedPairX2 and differ only in where counts and margins come
 * from: one takes finished counts and asks the curves for the margins, the other fills both in a
 * single pass over the responses.
 */
#include "fit/localdependence.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace korvel {

namespace {

// Rows of the model's margins computed by one piece of the tallying pass.
constexpr int kMarginRows = 4;

// The signed X2 of every pair from the observed counts and the model's margins `model`.
std::vector<double> signedPairX2(const PairCounts& counts, const std::vector<double>& model) {
  const int n = counts.items;
  const double N = counts.total;
  std::vector<double> ld(static_cast<size_t>(n) * static_cast<size_t>(n),
                         std::numeric_limits<double>::quiet_NaN());
  auto cell = [](double observed, double expected) {
    return (observed - expected) * (observed - expected) / expected;
  };
  for (int i = 0; i < n; ++i) {
    for (int j = i + 1; j < n; ++j) {
      const double pi = model[static_cast<size_t>(i) * n + i];
      const double pj = model[static_cast<size_t>(j) * n + j];
      const double pij = model[static_cast<size_t>(i) * n + j];
      // The diagonal holds each item's own right count, so the other cells follow by subtraction.
      // With N = 100, right counts 62 and 50, and 45 both right, the cells are 45, 17, 5 and 33;
      // margins 0.6, 0.5 and 0.4 expect 40, 20, 10 and 30, giving X2 = 3.875.
      const double o11 = counts.at(i, j);
      const double o10 = counts.at(i, i) - o11;
      const double o01 = counts.at(j, j) - o11;
      const double o00 = N - o11 - o10 - o01;
      const double x2 = cell(o11, N * pij) + cell(o10, N * (pi - pij)) + cell(o01, N * (pj - pij)) +
                        cell(o00, N * (1 - pi - pj + pij));
      // A tie counts as positive. With no complete rows every cell is 0 / 0, so the pair stays
      // NaN.
      const double signedX2 = o11 >= N * pij ? x2 : -x2;
      ld[static_cast<size_t>(i) * n + j] = signedX2;
      ld[static_cast<size_t>(j) * n + i] = signedX2;
    }
  }
  return ld;
}

}  // namespace

std::vector<double> localDependence(const PairCounts& counts, const ItemCurves& curves,
                                    const LatentDistribution& rule, ThreadPool* pool) {
  return signedPairX2(counts, curves.pairMargins(rule, pool));
}

std::vector<double> tallyLocalDependence(const ResponseMatrix& responses, const ItemCurves& curves,
                                         const LatentDistribution& rule, ResponseTally& tally,
                                         double& used, ThreadPool* pool) {
  const int n = curves.items();
  const std::vector<double> p = curves.nodeProbabilities(rule);
  std::vector<double> model(static_cast<size_t>(n) * static_cast<size_t>(n));
  // Rounded up so a short last piece is kept: 10 items make 3 pieces, rows 0-3, 4-7 and 8-9.
  const auto marginPieces = static_cast<std::size_t>((n + kMarginRows - 1) / kMarginRows);
  const PairCounts counts =
      tallyPairs(responses, tally, pool, marginPieces, [&](std::size_t piece) {
        const int first = static_cast<int>(piece) * kMarginRows;
        curves.fillPairMarginRows(p, rule, first, std::min(n, first + kMarginRows), model.data());
      });
  used = counts.total;
  // The margins are complete only once tallyPairs has returned.
  return signedPairX2(counts, model);
}

}  // namespace korvel
