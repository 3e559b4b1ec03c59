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

namespace {

// A search and where it stands, in the fields refineRule() reads.
struct RefinedSearch {
  SteppedCalibration* fit;
  LatentDistribution rule;
  bool isGrid = false;
  double quadratureError = 0;
  int refinements = 0;
  bool accurate = true;
};

void runToEnd(SteppedCalibration& search) {
  while (search.advance()) {
  }
}

// One search refined in place: the rule changes under it and it goes on from where it
// stands. Once the EM hands over, the error of the first rule is measured at the estimates
// there; when it is clearly too large, the search moves to the finer rule at once instead
// of first converging on a rule it would leave anyway.
RefinedCalibration calibrateRefinedInPlace(model& m, dataset& d,
                                           const CalibrationSettings& settings,
                                           PassMonitor* monitor, double tolerance) {
  SteppedCalibration search(m, d, settings, nullptr, monitor, true);
  RefinedSearch state{&search, settings.latent};
  bool running = true;
  while (!search.nearMaximum() && running) running = search.advance();
  const bool sampled = search.onSample();
  LatentDistribution finer = state.rule;
  if ((running || sampled) && finerRule(state.rule, state.isGrid, finer)) {
    const double onFiner = search.logPosteriorOn(comparisonRule(state.rule, state.isGrid));
    const double onFirst = sampled ? search.logPosteriorOn(state.rule) : search.logPosterior();
    if (std::isfinite(onFiner) && std::fabs(onFiner - onFirst) > kClearlyTooCoarse * tolerance) {
      search.continueOn(finer);
      state.rule = std::move(finer);
      state.isGrid = true;
      ++state.refinements;
    }
  }
  // Off the sample, onto all the patterns.
  if (search.onSample()) search.continueOn(state.rule);
  runToEnd(search);
  refineRule(
      state, tolerance, [&](const LatentDistribution& rule) { return search.logPosteriorOn(rule); },
      [](SteppedCalibration* fit) { return fit->logPosterior(); },
      [](SteppedCalibration* fit, const LatentDistribution& rule) {
        fit->continueOn(rule);
        runToEnd(*fit);
      });
  RefinedCalibration out{search.finish(), state.rule};
  out.isGrid = state.isGrid;
  out.quadratureError = state.quadratureError;
  out.refinements = state.refinements;
  out.accurate = state.accurate;
  return out;
}

}  // namespace

RefinedCalibration calibrateRefined(int modelType, dataset& d, const CalibrationSettings& settings,
                                    PassMonitor* monitor, double tolerance) {
  CalibrationSettings current = settings;
  current.latent = LatentDistribution::standard();
  std::unique_ptr<model> m = createModel(modelType);
  // The 3PL's first fit is the best of its starts; it is refined by fits from its estimates.
  if (m->getParamSize() != 3) return calibrateRefinedInPlace(*m, d, current, monitor, tolerance);
  RefinedCalibration out{calibrateModel(modelType, d, current, monitor), current.latent};
  refineRule(
      out, tolerance,
      [&](const LatentDistribution& rule) {
        return logPosteriorOnRule(*m, d, settings.prior, *out.fit.params, rule, settings.pool);
      },
      [](const CalibrationResult& fit) { return fit.logPosterior(); },
      [&](CalibrationResult& fit, const LatentDistribution& finer) {
        current.latent = finer;
        const int passesSoFar = fit.passes;
        fit = calibrateFrom(*m, d, current, fit.params.get(), monitor);
        fit.passes += passesSoFar;
      });
  return out;
}

}  // namespace korvel
