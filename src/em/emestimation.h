// emestimation: marginal maximum likelihood estimation of one model's item parameters by
// EM over the standard 40-point quadrature, with an extrapolation step every third pass from the
// sixth. The estimator owns the model, the expected counts and the parameter matrices;
// it borrows the dataset and the optional pass monitor.
#pragma once

#include <memory>

#include "data/dataset.h"
#include "data/matrix.h"
#include "em/estep.h"
#include "em/mstep.h"
#include "em/passmonitor.h"
#include "models/model.h"
#include "threads/threadpool.h"

namespace korvel {

// At most this many EM passes run.
constexpr int kMaxPasses = 501;
// Acceleration runs in passes 6, 9, 12, ...: from this pass on, every kAccelerationPeriod.
constexpr int kFirstAccelerationPass = 6;
constexpr int kAccelerationPeriod = 3;
// The extrapolation factor is bounded below by this value (five times the last change).
constexpr double kMinAcceleration = -5.0;

// What estimate() hands back. The matrices stay owned by the model and the estimator.
struct EstimationResult {
  int iterations;                     // passes + 1
  bool converged;                     // the last pass met the convergence test
  Matrix<double>* probabilityMatrix;  // probabilities with which the last pass began
  Matrix<double>* f;                  // expected counts of the last E-step
  Matrix<double>* r;
  Matrix<double>* itemF;  // items x nodes: f per item (those who answered it), last E-step
};

// Extrapolates along the last parameter change: current becomes
// (1 - alpha) * current + alpha * old with alpha = max(-5, 1 - sqrt(S1 / S2)), where
// S1 = sum (current - old)^2 and S2 = sum ((current - old) - (old - older))^2.
// Returns false and leaves current alone when S1 / S2 is not a number: the two previous
// passes then left every parameter exactly where it was, and there is no direction.
bool accelerate(Matrix<double>& current, const Matrix<double>& old, const Matrix<double>& older);

class emestimation {
 public:
  int iterations = 0;
  double LL = 0;  // value returned by the last M-step
  double epsilon;
  std::unique_ptr<Matrix<double>> f;
  std::unique_ptr<Matrix<double>> r;
  // items x nodes: row j holds the expected examinees at each node among those who answered
  // item j; every row equals f when no response is missing.
  std::unique_ptr<Matrix<double>> itemF;
  std::unique_ptr<Matrix<double>> itemParams;
  std::unique_ptr<Matrix<double>> prevItemParams;
  estep_parameter estepArgs;
  mstep_parameter mstepArgs;
  std::unique_ptr<model> itemModel;
  dataset* data;
  int items;
  int paramSize;
  double maxChange = 0;
  // Marginal log-likelihood of the data at the final estimates, on the standard rule.
  double marginalLL = 0;

  // The model must have quadNodeCount 40 and a 40 x items probabilityMatrix installed (the
  // standard rule's size).
  // With a pool (borrowed; it must outlive the estimator) the E-step and the M-step share
  // their work among its threads, with results bit-identical to those without.
  emestimation(std::unique_ptr<model> m, dataset* d, double epsilon, PassMonitor* monitor = nullptr,
               ThreadPool* pool = nullptr);
  emestimation(const emestimation&) = delete;
  emestimation& operator=(const emestimation&) = delete;

  // Runs the estimation once; afterwards itemParams holds the output parametrisation.
  EstimationResult estimate();

 private:
  void fillProbabilities(Matrix<double>& p) const;
  double finalMarginalLogLikelihood();

  LatentDistribution latent;  // the standard rule, which the E-step's workspace copies
  std::unique_ptr<double[]> gradientBuffer;
  std::unique_ptr<double[]> valueBuffer;
  std::unique_ptr<double[]> nodeBuffer;
  std::unique_ptr<int[]> itemBuffer;
  std::unique_ptr<EstepWorkspace> workspace;
  PassMonitor* monitor;
};

}  // namespace korvel
