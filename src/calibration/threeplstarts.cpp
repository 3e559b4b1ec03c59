#include "calibration/threeplstarts.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <vector>

#include "models/twopl.h"

namespace korvel {

namespace {

// The 2PL fit only gives a start: the 3PL search moves every parameter again, and takes as
// many passes from a 2PL fit to 1e-2 as from a few 2PL passes. So the 2PL stops after
// kStartPasses passes, or before once no parameter moves by more than kStartTolerance.
constexpr double kStartTolerance = 1e-2;
constexpr int kStartPasses = 3;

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

// Two searches whose estimates all lie within this distance of each other (a, b and c) are
// taken to be climbing the same mode. Distinct modes of the 3PL differ in some item by far
// more: a lower asymptote near 0 against one well above it, with the slope and difficulty
// moving with it (searches bound for distinct modes of small samples came no closer than
// 0.1 in any pass). The search coordinates would not do: where c is near 0 its logit wanders
// far along a flat ridge of the likelihood while the curves hardly change.
constexpr double kSameModeDistance = 3e-2;

bool standTogether(const SteppedCalibration& a, const SteppedCalibration& b) {
  std::vector<double> x, y;
  a.estimates(x);
  b.estimates(y);
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (!(std::fabs(x[i] - y[i]) <= kSameModeDistance)) return false;
  }
  return true;
}

}  // namespace

CalibrationResult calibrateThreepl(model& m, dataset& d, const CalibrationSettings& settings,
                                   PassMonitor* monitor) {
  // The 2PL that gives the start is the plain one, in its own (unbounded) box.
  CalibrationSettings twoplSettings = settings;
  twoplSettings.prior.guessing = ParameterPrior{};
  twoplSettings.bounds.reset();
  twoplSettings.epsilon = std::max(settings.epsilon, kStartTolerance);
  twoplSettings.maxPasses = std::min(settings.maxPasses, kStartPasses);
  twopl twoplModel;
  const CalibrationResult twoplFit = calibrateFrom(twoplModel, d, twoplSettings, nullptr, monitor);
  const auto start =
      startFromTwopl(twoplFit, settings.bounds ? *settings.bounds : defaultItemBounds(3));
  // The two searches take turns, pass by pass; once they stand together they climb the same
  // mode, and only the one ahead goes on.
  SteppedCalibration fromTwopl(m, d, settings, start.get(), monitor);
  SteppedCalibration fromModel(m, d, settings, nullptr, monitor);
  bool twoplRunning = true, modelRunning = true;
  while (twoplRunning || modelRunning) {
    if (twoplRunning) twoplRunning = fromTwopl.advance();
    if (modelRunning) modelRunning = fromModel.advance();
    if ((twoplRunning || modelRunning) && standTogether(fromTwopl, fromModel)) {
      // Ties go to the start from the 2PL fit, as when both run to the end.
      SteppedCalibration& ahead =
          fromModel.logPosterior() > fromTwopl.logPosterior() ? fromModel : fromTwopl;
      while (ahead.advance()) {
      }
      return ahead.finish();
    }
  }
  CalibrationResult best = fromTwopl.finish();
  CalibrationResult other = fromModel.finish();
  if (other.logPosterior() > best.logPosterior()) return other;
  return best;
}

}  // namespace korvel
