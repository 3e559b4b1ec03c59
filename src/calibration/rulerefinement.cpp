/*
 * Fits a model on the standard rule, then lets refineRule drive the checking and refitting through
 * three callbacks. One callback rescores the current estimates on a comparison rule, one reads the
 * fit's own log posterior, and one replaces the fit by a continuation on the finer rule. The fit
 * and its rule live in one result object that the callbacks update in place.
 */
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
  // Doubling from 60 gives 120, 240, 480 and 960; at 960 the check above ends the sequence.
  finer = LatentDistribution::grid(2 * rule.points(), -kGridHalfWidth, kGridHalfWidth);
  return true;
}

LatentDistribution comparisonRule(const LatentDistribution& rule, bool isGrid) {
  LatentDistribution finer = rule;
  if (finerRule(rule, isGrid, finer)) return finer;
  // Reached only from the largest grid: 960 points are compared with 959.
  return LatentDistribution::grid(rule.points() - 1, -kGridHalfWidth, kGridHalfWidth);
}

double logPosteriorOnRule(model& m, dataset& d, const ItemPrior& prior,
                          const Matrix<double>& params, const LatentDistribution& latent,
                          ThreadPool* pool) {
  const int k = m.getParamSize();
  const ItemRegion region(k);
  MarginalObjective objective(m, region, d, prior, latent, pool);
  std::vector<double> x(static_cast<size_t>(d.itemCount) * k);
  for (int i = 0; i < d.itemCount; ++i) {
    // Item i fills the k entries from i * k, so with k = 3 item 2 starts at x[6].
    region.toSearch(params.data[i], &x[static_cast<size_t>(i) * k]);
  }
  // The objective is a quantity to minimise, so its sign is flipped back here.
  return -objective.value(x.data());
}

RefinedCalibration calibrateRefined(int modelType, dataset& d, const CalibrationSettings& settings,
                                    PassMonitor* monitor, double tolerance) {
  CalibrationSettings current = settings;
  current.latent = LatentDistribution::standard();
  RefinedCalibration out{calibrateModel(modelType, d, current, monitor), current.latent};
  std::unique_ptr<model> m = createModel(modelType);
  refineRule(
      out, tolerance,
      [&](const LatentDistribution& rule) {
        return logPosteriorOnRule(*m, d, settings.prior, *out.fit.params, rule, settings.pool);
      },
      [](const CalibrationResult& fit) { return fit.logPosterior(); },
      [&](CalibrationResult& fit, const LatentDistribution& finer) {
        current.latent = finer;
        // Saved first because the assignment below overwrites the whole fit, including its pass
        // count.
        const int passesSoFar = fit.passes;
        fit = calibrateFrom(*m, d, current, fit.params.get(), monitor);
        fit.passes += passesSoFar;
      });
  return out;
}

}  // namespace korvel
