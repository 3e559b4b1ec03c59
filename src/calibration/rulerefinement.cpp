#include "calibration/rulerefinement.h"

#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "calibration/itemregion.h"
#include "calibration/marginalobjective.h"
#include "models/modelfactory.h"

namespace korvel {

bool finerRule(const LatentDistribution& rule, bool isGrid, LatentDistribution& finer) {
  if (!isGrid) {
    finer = LatentDistribution::grid(kFirstGridPoints, -kGridHalfWidth, kGridHalfWidth);
    return true;
  }
  if (rule.points() >= kLargestGridPoints) return false;
  finer = LatentDistribution::grid(2 * rule.points(), -kGridHalfWidth, kGridHalfWidth);
  return true;
}

namespace {

// The rule a fit on `rule` is checked against: the next finer one, or, for the largest
// grid, a grid of one node less, whose nodes fall between its own and whose error is of
// the same size.
LatentDistribution comparisonRule(const LatentDistribution& rule, bool isGrid) {
  LatentDistribution finer = rule;
  if (finerRule(rule, isGrid, finer)) return finer;
  return LatentDistribution::grid(rule.points() - 1, -kGridHalfWidth, kGridHalfWidth);
}

}  // namespace

double logPosteriorOnRule(model& m, dataset& d, const ItemPrior& prior,
                          const Matrix<double>& params, const LatentDistribution& latent,
                          ThreadPool* pool) {
  const int k = m.getParamSize();
  const ItemRegion region(k);
  MarginalObjective objective(m, region, d, prior, latent, pool);
  std::vector<double> x(static_cast<size_t>(d.itemCount) * k);
  for (int i = 0; i < d.itemCount; ++i) {
    region.toSearch(params.data[i], &x[static_cast<size_t>(i) * k]);
  }
  return -objective.value(x.data());
}

RefinedCalibration calibrateRefined(int modelType, dataset& d, const CalibrationSettings& settings,
                                    PassMonitor* monitor, double tolerance) {
  CalibrationSettings current = settings;
  current.latent = LatentDistribution::standard();
  RefinedCalibration out{calibrateModel(modelType, d, current, monitor), current.latent};
  std::unique_ptr<model> m = createModel(modelType);
  for (;;) {
    const double onFiner = logPosteriorOnRule(*m, d, settings.prior, *out.fit.params,
                                              comparisonRule(out.rule, out.isGrid), settings.pool);
    out.quadratureError = std::fabs(onFiner - out.fit.logPosterior());
    // A non-finite fit has failed on any rule; refining it would only repeat the failure.
    if (!(out.quadratureError > tolerance) || !std::isfinite(onFiner)) break;
    LatentDistribution finer = out.rule;
    if (!finerRule(out.rule, out.isGrid, finer)) break;
    current.latent = finer;
    const int passesSoFar = out.fit.passes;
    out.fit = calibrateFrom(*m, d, current, out.fit.params.get(), monitor);
    out.fit.passes += passesSoFar;
    out.rule = std::move(finer);
    out.isGrid = true;
    ++out.refinements;
  }
  out.accurate = out.quadratureError <= tolerance;
  return out;
}

}  // namespace korvel
