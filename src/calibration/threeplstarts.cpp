#include "calibration/threeplstarts.h"

#include <cmath>
#include <memory>

#include "models/twopl.h"

namespace korvel {

namespace {

// The guessing probability a 3PL start from a 2PL fit begins with.
constexpr double kStartGuessing = 0.1;

// 3PL start values (internal form) from a 2PL fit: the 2PL slope and difficulty with a
// small guessing probability.
std::unique_ptr<Matrix<double>> startFromTwopl(const CalibrationResult& twoplFit) {
  const Matrix<double>& p = *twoplFit.params;
  auto start = std::make_unique<Matrix<double>>(p.rows, 3);
  for (int i = 0; i < p.rows; ++i) {
    start->data[i][0] = p.data[i][0];
    start->data[i][1] = p.data[i][1];
    start->data[i][2] = std::log(kStartGuessing / (1 - kStartGuessing));
  }
  return start;
}

}  // namespace

CalibrationResult calibrateThreepl(model& m, dataset& d, const CalibrationSettings& settings,
                                   PassMonitor* monitor) {
  CalibrationSettings twoplSettings = settings;
  twoplSettings.prior.guessing = ParameterPrior{};
  twopl twoplModel;
  const CalibrationResult twoplFit = calibrateFrom(twoplModel, d, twoplSettings, nullptr, monitor);
  const auto start = startFromTwopl(twoplFit);
  CalibrationResult best = calibrateFrom(m, d, settings, start.get(), monitor);
  CalibrationResult other = calibrateFrom(m, d, settings, nullptr, monitor);
  if (other.logPosterior() > best.logPosterior()) return other;
  return best;
}

}  // namespace korvel
