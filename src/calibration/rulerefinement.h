// Calibration on a quadrature rule refined until it is accurate at the estimates. The
// standard 40-point Gauss-Hermite rule is exact for smooth likelihoods but too coarse once
// items are steep or tests long (the posterior of a pattern becomes narrower than the gaps
// between its nodes). The fit starts on it; then the marginal log-likelihood at the
// estimates is recomputed on a finer rule, and while the two differ by more than the
// tolerance the calibration continues from the current estimates on the finer rule. For the
// 1PL and the 2PL the search itself moves on to the finer rule, keeping what it has learnt of
// the objective's curvature, and it moves as soon as the EM has slowed down when the first
// rule is clearly too coarse there.
// The finer rules are normal grids of 60, 120, 240, 480 and 960 equally spaced nodes on
// [-8, 8]: the trapezoidal rule converges far faster per node than Gauss-Hermite for such
// likelihoods, because Gauss-Hermite spends most of its nodes in the tails.
#pragma once

#include <cmath>
#include <utility>

#include "calibration/calibration.h"
#include "quadrature/latentdistribution.h"

namespace korvel {

// The log-likelihood change between successive rules below which a rule is accepted.
constexpr double kRuleTolerance = 0.01;
// An error of the first rule this many times the tolerance, measured once the EM has
// slowed down, moves the search to the finer rule before it converges: near the maximum
// the error changes by far less than this factor.
constexpr double kClearlyTooCoarse = 4.0;
// The grids reach this far from the mean on either side: the normal density there is
// below 2e-14 of its peak.
constexpr double kGridHalfWidth = 8.0;
// The first grid after the standard rule, and the largest.
constexpr int kFirstGridPoints = 60;
constexpr int kLargestGridPoints = 960;

struct RefinedCalibration {
  CalibrationResult fit;
  LatentDistribution rule;  // the rule of the final estimates
  bool isGrid = false;      // a normal grid (else Gauss-Hermite)
  // |log-likelihood on the next finer rule - on the rule used|, at the estimates (for the
  // largest grid, against a grid of one node less).
  double quadratureError = 0;
  int refinements = 0;   // finer rules moved to
  bool accurate = true;  // the error is within the tolerance
};

// The rule after `rule` in the refinement order; false when `rule` is the largest grid.
bool finerRule(const LatentDistribution& rule, bool isGrid, LatentDistribution& finer);

// The rule a fit on `rule` is checked against: the next finer one, or, for the largest
// grid, a grid of one node less, whose nodes fall between its own and whose error is of
// the same size.
LatentDistribution comparisonRule(const LatentDistribution& rule, bool isGrid);

// The refinement loop of a fit `out` (fields fit, rule, isGrid, quadratureError, refinements,
// accurate, as RefinedCalibration): while the log posterior of the estimates on the
// comparison rule, onRule(rule), differs from the fit's own, value(fit), by more than the
// tolerance, refit(fit, finer) continues the fit on the next finer rule.
template <typename Refined, typename OnRule, typename Value, typename Refit>
void refineRule(Refined& out, double tolerance, OnRule onRule, Value value, Refit refit) {
  for (;;) {
    const double onFiner = onRule(comparisonRule(out.rule, out.isGrid));
    out.quadratureError = std::fabs(onFiner - value(out.fit));
    // A non-finite fit has failed on any rule; refining it would only repeat the failure.
    if (!(out.quadratureError > tolerance) || !std::isfinite(onFiner)) break;
    LatentDistribution finer = out.rule;
    if (!finerRule(out.rule, out.isGrid, finer)) break;
    refit(out.fit, finer);
    out.rule = std::move(finer);
    out.isGrid = true;
    ++out.refinements;
  }
  out.accurate = out.quadratureError <= tolerance;
}

// Calibrates model type 1, 2 or 3 (calibrateModel: for the 3PL its start search runs on the
// first rule) and refines the rule as described above. settings.latent is ignored.
RefinedCalibration calibrateRefined(int modelType, dataset& d, const CalibrationSettings& settings,
                                    PassMonitor* monitor, double tolerance = kRuleTolerance);

// The marginal log-likelihood (plus log prior) of the internal-form estimates `params`
// (items x k) on the rule `latent`.
double logPosteriorOnRule(model& m, dataset& d, const ItemPrior& prior,
                          const Matrix<double>& params, const LatentDistribution& latent,
                          ThreadPool* pool);

}  // namespace korvel
