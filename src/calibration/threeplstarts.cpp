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

// 3PL start values (internal form) from the internal 2PL estimates `p`: the 2PL slope and
// difficulty with a small guessing probability. A slope outside the box is brought onto
// its bound by the search, which keeps the 2PL's difficulty.
std::unique_ptr<Matrix<double>> startFromTwopl(const Matrix<double>& p, const ItemBounds& bounds) {
  auto start = std::make_unique<Matrix<double>>(p.rows, 3);
  const double g = startGuessLogit(bounds);
  for (int i = 0; i < p.rows; ++i) {
    start->data[i][0] = p.data[i][0];
    start->data[i][1] = p.data[i][1];
    start->data[i][2] = g;
  }
  return start;
}

// Two positions whose estimates all lie within this distance of each other (a, b and c) are
// taken to lie on the way to the same mode. Distinct modes of the 3PL differ in some item by
// far more: a lower asymptote near 0 against one well above it, with the slope and
// difficulty moving with it (searches bound for distinct modes of small samples came no
// closer than 0.09 at any pass to any pass or step of the other, but for one that ran to the
// pass limit along a flat ridge to a log-likelihood within 0.002 of the other's). The search
// coordinates would not do: where c is near 0 its logit wanders far along a flat ridge of the
// likelihood while the curves hardly change.
constexpr double kSameModeDistance = 3e-2;

bool near(const std::vector<double>& x, const std::vector<double>& y) {
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (!(std::fabs(x[i] - y[i]) <= kSameModeDistance)) return false;
  }
  return true;
}

// Whether some point of the straight step from `from` to `to` lies within kSameModeDistance
// of `point` in every estimate. A pass moves the estimates by more than that distance early
// on, so a search passing through a step of the other's path would otherwise be seen only
// passes later, once both move in short steps. Each estimate allows an interval of the
// fraction t of the step; the step comes near where their intersection with [0, 1] is not
// empty.
bool nearStep(const std::vector<double>& point, const std::vector<double>& from,
              const std::vector<double>& to) {
  double lower = 0, upper = 1;
  for (std::size_t i = 0; i < point.size(); ++i) {
    const double offset = point[i] - from[i], step = to[i] - from[i];
    if (step == 0) {
      if (!(std::fabs(offset) <= kSameModeDistance)) return false;
      continue;
    }
    const double t1 = (offset - kSameModeDistance) / step;
    const double t2 = (offset + kSameModeDistance) / step;
    lower = std::max(lower, std::min(t1, t2));
    upper = std::min(upper, std::max(t1, t2));
    // Also false for values that are not numbers.
    if (!(lower <= upper)) return false;
  }
  return true;
}

// The model's own start is first followed on a rule of this many Gauss-Hermite nodes (one
// block of the node kernels, a little over half the cost of a pass on the standard rule), for
// at most kProbePasses passes. Where the two starts climb the same mode it comes to where the
// start from the 2PL fit stood or stepped within them (after 5 to 8 passes on 10,000 x 40)
// and stops without a pass on the full rule. Otherwise it starts again on the
// full rule and runs as it would have from the first, so that where the starts climb
// distinct modes both fits are those of the full rule.
constexpr int kProbePoints = kNodeBlock;
constexpr std::size_t kProbePasses = 12;

// One of the two searches with the positions it has stood at after each of its passes.
// An EM pass is a map of the position (the extrapolation and the quasi-Newton memory aside),
// so a search that comes to where the other stood some passes before follows it from there:
// it climbs the same mode and trails the other by those passes. The same holds for a
// position next to the other's last, once the other has finished.
struct Track {
  std::unique_ptr<SteppedCalibration> search;
  bool probe = false;  // on the coarse rule: it never gives the result
  std::vector<std::vector<double>> path;
  bool running = true;
  bool moved = false;  // took a pass in the latest turn

  Track(std::unique_ptr<SteppedCalibration> s, bool onProbeRule)
      : search(std::move(s)), probe(onProbeRule) {}

  // The search again from its start, on the full rule.
  void restart(std::unique_ptr<SteppedCalibration> s) {
    search = std::move(s);
    probe = false;
    path.clear();
    running = true;
    moved = false;
  }
  // One pass if the search still runs, and the position it leads to.
  void advance() {
    moved = running;
    if (!running) return;
    running = search->advance();
    path.emplace_back();
    search->estimates(path.back());
  }
  // The probe has run its passes (or finished) without coming to the other's path.
  bool probeSpent() const { return probe && (!running || path.size() >= kProbePasses); }
  // How many passes ago this search stood next to `point` (0: where it stands now), or -1
  // when it never did. The latest such pass counts; a point next to the step into a
  // position counts as that position.
  int passesSince(const std::vector<double>& point) const {
    for (std::size_t at = path.size(); at-- > 0;) {
      if (near(path[at], point) || (at > 0 && nearStep(point, path[at - 1], path[at]))) {
        return static_cast<int>(path.size() - 1 - at);
      }
    }
    return -1;
  }
  // How many passes this search leads `other` by, when the position `other` has just
  // reached is one this search stood at; -1 otherwise.
  int leadOver(const Track& other) const {
    return other.moved ? passesSince(other.path.back()) : -1;
  }
};

// Which of the two climbs on once they turn out to climb the same mode: the one the other
// trails (it finishes first), else the one ahead in log-posterior, ties going to the start
// from the 2PL fit as when both run to the end; the start from the 2PL fit when the other
// is still the probe. Null while they have not met. Only the positions of the latest turn
// are new: every earlier pair was compared before.
SteppedCalibration* leaderOnceMet(const Track& twopl, const Track& model) {
  const int twoplLead = twopl.leadOver(model);
  const int modelLead = model.leadOver(twopl);
  if (twoplLead < 0 && modelLead < 0) return nullptr;
  if (model.probe) return twopl.search.get();
  if (twoplLead != modelLead)
    return twoplLead > modelLead ? twopl.search.get() : model.search.get();
  return model.search->logPosterior() > twopl.search->logPosterior() ? model.search.get()
                                                                     : twopl.search.get();
}

}  // namespace

CalibrationResult calibrateThreepl(model& m, dataset& d, const CalibrationSettings& settings,
                                   PassMonitor* monitor) {
  // The coarse rule of the probe, where the standard rule has more nodes.
  CalibrationSettings probeSettings = settings;
  const bool probing = settings.latent.size() > kProbePoints;
  if (probing) probeSettings.latent = LatentDistribution::gaussHermite(kProbePoints);
  // The 2PL that gives the start is the plain one, in its own (unbounded) box, on the coarse
  // rule: its few passes only give a start, which the 3PL search moves anyway.
  CalibrationSettings twoplSettings = probeSettings;
  twoplSettings.prior.guessing = ParameterPrior{};
  twoplSettings.bounds.reset();
  twoplSettings.epsilon = std::max(settings.epsilon, kStartTolerance);
  twoplSettings.maxPasses = std::min(settings.maxPasses, kStartPasses);
  // Only its estimates are wanted: the E-step and log-likelihood at them that finishing
  // the fit computes would cost most of another pass.
  twopl twoplModel;
  SteppedCalibration twoplSearch(twoplModel, d, twoplSettings, nullptr, monitor);
  while (twoplSearch.advance()) {
  }
  const auto start = startFromTwopl(*twoplSearch.internalEstimates(),
                                    settings.bounds ? *settings.bounds : defaultItemBounds(3));
  // The two searches take turns, pass by pass; once one comes to where the other stood,
  // they climb the same mode, and only the one to climb on goes on.
  Track twopl(std::make_unique<SteppedCalibration>(m, d, settings, start.get(), monitor), false);
  Track model(std::make_unique<SteppedCalibration>(m, d, probeSettings, nullptr, monitor), probing);
  for (;;) {
    twopl.advance();
    model.advance();
    const bool bothFinished = !twopl.running && !model.running;
    if (!bothFinished || model.probe) {
      if (SteppedCalibration* leader = leaderOnceMet(twopl, model)) {
        while (leader->advance()) {
        }
        return leader->finish();
      }
    }
    if (model.probeSpent()) {
      model.restart(std::make_unique<SteppedCalibration>(m, d, settings, nullptr, monitor));
    } else if (bothFinished) {
      break;
    }
  }
  CalibrationResult best = twopl.search->finish();
  CalibrationResult other = model.search->finish();
  if (other.logPosterior() > best.logPosterior()) return other;
  return best;
}

}  // namespace korvel
