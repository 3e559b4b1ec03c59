#include "calibration/threeplstarts.h"

#include <cmath>
#include <memory>

#include "models/twopl.h"

namespace korvel {

namespace {

// The guessing probability a 3PL start from a 2PL fit begins with.
constexpr double kStartGuessing = 0.1;

// The guessing logit a start from a 2PL fit begins with: that of kStartGuessing, or the
// middle of the box when the box leaves that out, so the start lies inside the box.
double startGuessLogit(const ItemBounds& bounds) {
  const double g = std::log(kStartGuessing / (1 - kStartGuessing));
  if (g > bounds.guessLogitLower && g < bounds.guessLogitUpper) return g;
  return 0.5 * (bounds.guessLogitLower + bounds.guessLogitUpper);
}

// 3PL start values (internal form) from a 2PL fit: the 2PL slope and difficulty with a
// small guessing probability. A slope outside the box is brought onto its bound by the
// search, which keeps the 2PL's difficulty.
std::unique_ptr<Matrix<double>> startFromTwopl(const CalibrationResult& twoplFit,
                                               const ItemBounds& bounds) {
  const Matrix<double>& p = *twoplFit.params;
  auto start = std::make_unique<Matrix<double>>(p.rows, 3);
  const double g = startGuessLogit(bounds);
  for (int i = 0; i < p.rows; ++i) {
    start->data[i][0] = p.data[i][0];
    start->data[i][1] = p.data[i][1];
    start->data[i][2] = g;
  }
  return start;
}

}  // namespace

CalibrationResult calibrateThreepl(model& m, dataset& d, const CalibrationSettings& settings,
                                   PassMonitor* monitor) {
  // The 2PL that gives the start is the plain one, in its own (unbounded) box.
  CalibrationSettings twoplSettings = settings;
  twoplSettings.prior.guessing = ParameterPrior{};
  twoplSettings.bounds.reset();
  twopl twoplModel;
  const CalibrationResult twoplFit = calibrateFrom(twoplModel, d, twoplSettings, nullptr, monitor);
  const auto start =
      startFromTwopl(twoplFit, settings.bounds ? *settings.bounds : defaultItemBounds(3));
  CalibrationResult best = calibrateFrom(m, d, settings, start.get(), monitor);
  CalibrationResult other = calibrateFrom(m, d, settings, nullptr, monitor);
  if (other.logPosterior() > best.logPosterior()) return other;
  return best;
}

}  // namespace korvel
