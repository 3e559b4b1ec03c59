// The 3PL likelihood has several modes, and the start decides which one the EM climbs.
// calibrateThreepl tries a start built from the 2PL fit of the same data first, then the
// model's own start values, and keeps the fit with the highest log-posterior. The two
// searches run in turns, and once one comes to where the other stood (or stands), only the
// one ahead runs on.
#pragma once

#include "calibration/calibration.h"

namespace korvel {

CalibrationResult calibrateThreepl(model& m, dataset& d, const CalibrationSettings& settings,
                                   PassMonitor* monitor);

}  // namespace korvel
