// Calibration: the estimation behind calibrate(). It maximises the marginal log-likelihood
// over a quadrature rule of the trait (plus the log prior density when item priors are given)
// within the item region: EM passes with a bounded, penalised M-step and the usual extrapolation
// every third pass, then, once the EM has slowed down, quasi-Newton steps on the marginal objective
// itself, whose gradient comes from Fisher's identity (the gradient of the item objectives at
// E-step counts taken at the same parameters). It reports convergence only when the quasi-Newton
// model puts the maximum within reach of the last step. Data with many patterns may be searched
// on a systematic sample of them until the EM has slowed down, and over all of them from there.
// The caller owns the model and the dataset; a Calibration owns everything else it uses.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "calibration/itemregion.h"
#include "data/dataset.h"
#include "data/matrix.h"
#include "em/passmonitor.h"
#include "models/model.h"
#include "priors/itemprior.h"
#include "quadrature/latentdistribution.h"
#include "threads/threadpool.h"

namespace korvel {

struct CalibrationSettings {
  double epsilon = 1e-4;  // largest parameter change at which the iteration may stop
  int maxPasses = 501;    // EM passes and quasi-Newton steps together
  ItemPrior prior;        // flat unless given
  // The box of the slopes and guessing logits; the model's default box when empty.
  std::optional<ItemBounds> bounds;
  // The trait distribution the marginal likelihood integrates over.
  LatentDistribution latent = LatentDistribution::standard();
  // Borrowed, may be null: the E-steps share their patterns out among its threads (the
  // counts, and so every result, do not depend on the number of threads).
  ThreadPool* pool = nullptr;
  // Data with at least 3 times this many patterns are first searched on every
  // step-th of them, about this many (SteppedCalibration with sampleFirst); 0: never.
  int samplePatterns = 100000;
};

struct CalibrationResult {
  int passes = 0;
  bool converged = false;
  double maxChange = 0;  // largest parameter change of the last pass
  // Largest |gradient| of the marginal log-likelihood (plus log prior) in the search
  // coordinates (1PL b; 2PL a, d; 3PL a, b, g), over the coordinates not held on a bound.
  double maxGradient = 0;
  double marginalLL = 0;  // marginal log-likelihood at the estimates
  double logPrior = 0;    // log prior density at the estimates (0 without priors)
  // The negated expected complete-data log-likelihood at the estimates and their counts.
  double LL = 0;
  // items x k, internal parametrisation: estimates and the gradient of the marginal
  // log-likelihood plus log prior there.
  std::unique_ptr<Matrix<double>> params;
  // The estimates in the output form: (b), (a, b) or (a, b, c).
  std::unique_ptr<Matrix<double>> output;
  std::unique_ptr<Matrix<double>> gradient;
  // items * k flags, row by row: the search coordinate is on or next to a bound (for the
  // 3PL, the second flag belongs to b).
  std::vector<char> nearBound;
  // The same layout: the search coordinate is on its bound itself, held there by the search.
  std::vector<char> onBound;
  // E-step counts and probabilities at the estimates: f and r node-major, itemF items x
  // nodes (expected examinees among those who answered each item).
  std::unique_ptr<Matrix<double>> f;
  std::unique_ptr<Matrix<double>> r;
  std::unique_ptr<Matrix<double>> itemF;
  std::unique_ptr<Matrix<double>> probabilities;

  double logPosterior() const { return marginalLL + logPrior; }
};

class Search;

// One calibration run a step at a time, so that several searches can take turns: the
// passes, in the same order, of calibrateFrom (which runs one to the end). It borrows the
// model, the dataset and the settings, which must outlive it, and owns its search.
class SteppedCalibration {
 public:
  // With `sampleFirst` and no start given, data with many patterns are searched on a
  // systematic sample of their patterns (everyNthPattern) until the EM hands over, or the
  // search ends, and continueOn() moves the search onto all of them.
  SteppedCalibration(model& m, dataset& d, const CalibrationSettings& settings,
                     const Matrix<double>* start, PassMonitor* monitor, bool sampleFirst = false);
  SteppedCalibration(const SteppedCalibration&) = delete;
  SteppedCalibration& operator=(const SteppedCalibration&) = delete;
  ~SteppedCalibration();

  // One EM pass or one quasi-Newton step; false once the search has finished.
  bool advance();
  // The estimates where the search stands, in the output form, item after item.
  void estimates(std::vector<double>& out) const;
  // The same estimates in the internal form (items x k), as finish() gives them, without
  // the E-step and the log-likelihood finish() computes there.
  std::unique_ptr<Matrix<double>> internalEstimates() const;
  // The marginal log-likelihood plus log prior there.
  double logPosterior();
  int passes() const;
  // The search goes on from where it stands over the trait distribution `rule` instead,
  // and over all the patterns when it was on a sample, with quasi-Newton steps whose
  // memory carries over; passes() counts on.
  void continueOn(const LatentDistribution& rule);
  // Whether the search is on a sample of the patterns.
  bool onSample() const;
  // The EM has handed over to quasi-Newton steps, or the search has finished: the
  // estimates are near the maximum.
  bool nearMaximum() const;
  // The marginal log-likelihood plus log prior of the current estimates over `rule`, of
  // all the patterns.
  double logPosteriorOn(const LatentDistribution& rule);
  // The result at the current position; the object is spent afterwards.
  CalibrationResult finish();

 private:
  void startSearch(dataset& d, const Matrix<double>* start);

  model& model_;
  dataset& data_;
  CalibrationSettings settings_;
  PassMonitor* monitor_;
  std::unique_ptr<dataset> sample_;  // the patterns searched first, while it is in use
  std::unique_ptr<Search> search_;
};

// Calibrates model m (its kernels and start values; its probabilityMatrix is not used) on
// data d. `start`, if not null, holds internal-form start values (items x k); otherwise
// the model's own start values are used. monitor may be null.
CalibrationResult calibrateFrom(model& m, dataset& d, const CalibrationSettings& settings,
                                const Matrix<double>* start, PassMonitor* monitor);

// The full calibration of model type 1, 2 or 3: for the 3PL the best of the starts tried
// (a start from the 2PL fit of the same data first).
CalibrationResult calibrateModel(int modelType, dataset& d, const CalibrationSettings& settings,
                                 PassMonitor* monitor);

}  // namespace korvel
