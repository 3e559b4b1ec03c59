// The 3PL likelihood has several modes, and the start decides which one the EM climbs.
// calibrateThreepl tries a start built from the 2PL fit of the same data first, then the
// model's own start values, and keeps the fit with the highest log-posterior. The two
// searches run in turns, and once one comes to where the other stood (or stands, or next to
// a step it took), only the one ahead runs on. The 2PL passes and the first passes from the
// model's start run on a coarse rule; the fit kept is always one of the full rule.
#pragma once

#include "calibration/calibration.h"

namespace korvel {

CalibrationResult calibrateThreepl(model& m, dataset& d, const CalibrationSettings& settings,
                                   PassMonitor* monitor);

}  // namespace korvel
