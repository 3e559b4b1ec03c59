// Multiple-group calibration on a quadrature rule refined until it is accurate at the
// estimates, as calibrateRefined() refines a single-group fit: the groups are calibrated on
// the standard rule, the multiple-group log-likelihood at the estimates is recomputed on the
// next finer rule, and while the two differ by more than the tolerance the calibration goes
// on from the estimates on the finer rule. Each group's distribution is the rule mapped to
// its N(mean, sd), so one base rule serves every group. Normal latent densities only.
#pragma once

#include <vector>

#include "calibration/rulerefinement.h"
#include "groups/groupcalibration.h"
#include "quadrature/latentdistribution.h"

namespace korvel {

struct RefinedGroupCalibration {
  GroupCalibrationResult fit;
  LatentDistribution rule;  // the base rule of the final estimates
  bool isGrid = false;      // a normal grid (else Gauss-Hermite)
  // |log-likelihood on the comparison rule - on the rule used|, at the estimates.
  double quadratureError = 0;
  int refinements = 0;   // finer rules moved to
  bool accurate = true;  // the error is within the tolerance
};

// settings.rule is ignored: the fit starts on the standard rule. The caller owns the model
// and the datasets, as for calibrateGroups().
RefinedGroupCalibration calibrateGroupsRefined(model& m, const std::vector<dataset*>& data,
                                               const GroupDesign& design,
                                               const GroupSettings& settings,
                                               const GroupValues& start, PassMonitor* monitor,
                                               double tolerance = kRuleTolerance);

}  // namespace korvel
