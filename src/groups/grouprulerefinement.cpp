/*
 * Fits the groups on the standard rule, then gives refineRule callbacks that evaluate the current
 * estimates on another rule and refit on a finer one, starting from those estimates.
 */
#include "groups/grouprulerefinement.h"

#include <stdexcept>
#include <utility>

namespace korvel {

RefinedGroupCalibration calibrateGroupsRefined(model& m, const std::vector<dataset*>& data,
                                               const GroupDesign& design,
                                               const GroupSettings& settings,
                                               const GroupValues& start, PassMonitor* monitor,
                                               double tolerance) {
  if (design.histogram) {
    throw std::invalid_argument("rule refinement needs normal latent densities");
  }
  GroupSettings current = settings;
  current.rule = LatentDistribution::standard();
  RefinedGroupCalibration out{calibrateGroups(m, data, design, current, start, monitor),
                              current.rule};
  GroupSettings comparison = settings;
  // groupLogPosterior includes the log prior but marginalLL does not, so the second callback adds
  // it; otherwise the prior would pass for quadrature error.
  refineRule(
      out, tolerance,
      [&](const LatentDistribution& rule) {
        comparison.rule = rule;
        return groupLogPosterior(m, data, design, comparison, out.fit.estimates);
      },
      [](const GroupCalibrationResult& fit) { return fit.marginalLL + fit.logPrior; },
      [&](GroupCalibrationResult& fit, const LatentDistribution& finer) {
        current.rule = finer;
        // The assignment below replaces the whole result, so the count is saved first: 40 passes
        // followed by 12 report 52.
        const int passesSoFar = fit.passes;
        fit = calibrateGroups(m, data, design, current, fit.estimates, monitor);
        fit.passes += passesSoFar;
      });
  return out;
}

}  // namespace korvel
