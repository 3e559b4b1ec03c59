#include "em/emestimation.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

namespace korvel {

emestimation::emestimation(std::unique_ptr<model> m, dataset* d, double epsilon_,
                           PassMonitor* monitor_, ThreadPool* pool)
    : epsilon(epsilon_),
      itemModel(std::move(m)),
      data(d),
      items(d->itemCount),
      paramSize(itemModel->getParamSize()),
      latent(LatentDistribution::standard()),
      monitor(monitor_) {
  // The E-step and the M-step work on the standard rule; the model's table must match it.
  const Matrix<double>* probabilities = itemModel->probabilityMatrix.get();
  if (itemModel->quadNodeCount != latent.size() || probabilities == nullptr ||
      probabilities->rows != latent.size() || probabilities->cols < items) {
    throw std::invalid_argument("emestimation needs a model with 40 quadrature nodes and a 40 x " +
                                std::to_string(items) + " probability matrix");
  }
  const int nodes = itemModel->quadNodeCount;
  f = std::make_unique<Matrix<double>>(nodes, 1);
  r = std::make_unique<Matrix<double>>(nodes, items);
  itemF = std::make_unique<Matrix<double>>(items, nodes);
  itemParams = itemModel->getZ(items);
  prevItemParams = itemModel->getZ(items);
  itemParams->reset();
  gradientBuffer = std::make_unique<double[]>(static_cast<size_t>(paramSize));  // zeroed
  valueBuffer = std::make_unique<double[]>(1);
  nodeBuffer = std::make_unique<double[]>(static_cast<size_t>(nodes));
  itemBuffer = std::make_unique<int[]>(static_cast<size_t>(items > 0 ? items : 0));
  workspace = std::make_unique<EstepWorkspace>(items, latent, pool);
  estepArgs = {f.get(),
               r.get(),
               itemModel->probabilityMatrix.get(),
               data,
               nodeBuffer.get(),
               itemBuffer.get(),
               workspace.get(),
               itemF.get()};
  mstepArgs = {itemF.get(), r.get(), gradientBuffer.get(), valueBuffer.get(), items, paramSize,
               pool,        &latent};
}

void emestimation::fillProbabilities(Matrix<double>& p) const {
  const ProbabilityFunction probability = itemModel->getP_Function();
  const double* nodes = latent.nodes();
  for (int k = 0; k < p.rows; ++k) {
    for (int i = 0; i < items; ++i) p.data[k][i] = probability(nodes[k], itemParams->data[i]);
  }
}

double emestimation::finalMarginalLogLikelihood() {
  Matrix<double> finalProbabilities(itemModel->quadNodeCount, items);
  fillProbabilities(finalProbabilities);
  estep_parameter args = estepArgs;
  args.probabilityMatrix = &finalProbabilities;
  args.itemF = nullptr;
  return marginalLogLikelihood(args);
}

bool accelerate(Matrix<double>& current, const Matrix<double>& old, const Matrix<double>& older) {
  double s1 = 0, s2 = 0;
  for (int i = 0; i < current.rows; ++i) {
    for (int j = 0; j < current.cols; ++j) {
      const double d = current.data[i][j] - old.data[i][j];
      const double e = old.data[i][j] - older.data[i][j];
      s1 += d * d;
      s2 += (d - e) * (d - e);
    }
  }
  const double ratio = s1 / s2;
  if (std::isnan(ratio)) return false;
  double alpha = 1 - std::sqrt(ratio);
  if (alpha < kMinAcceleration) alpha = kMinAcceleration;
  for (int i = 0; i < current.rows; ++i) {
    for (int j = 0; j < current.cols; ++j) {
      current.data[i][j] = current.data[i][j] * (1 - alpha) + old.data[i][j] * alpha;
    }
  }
  return true;
}

EstimationResult emestimation::estimate() {
  // History of itemParams at the start of the current pass, the one before and the one
  // before that. All three start zeroed.
  auto older = itemModel->getZ(items);
  auto old = itemModel->getZ(items);
  older->reset();
  old->reset();

  itemModel->setInitialValues(itemParams.get(), data);
  itemModel->transform(itemParams.get());

  bool converged = false;
  int counter = iterations;
  iterations = counter + 1;
  if (counter < kMaxPasses) {
    for (;;) {
      auto current = itemModel->getZ(items);
      itemModel->savePrevValues(itemParams.get(), current.get(), items);
      itemModel->savePrevValues(itemParams.get(), prevItemParams.get(), items);

      fillProbabilities(*itemModel->probabilityMatrix);
      Estep(estepArgs);
      LL = Mstep(itemModel.get(), itemParams.get(), mstepArgs);
      // Convergence is judged by what this pass's M-step moved. The extrapolated point of
      // an acceleration pass lies |alpha| times the previous change from the start of the
      // pass, which is near zero whenever alpha is, however far the EM still has to go.
      itemModel->calculateError(maxChange, itemParams.get(), prevItemParams.get(), items);

      if (iterations >= kFirstAccelerationPass && iterations % kAccelerationPeriod == 0) {
        // An accelerated pass replaces the M-step's result with the extrapolated point.
        if (accelerate(*current, *old, *older)) {
          itemModel->savePrevValues(current.get(), itemParams.get(), items);
        }
      }

      converged = epsilon >= maxChange;
      if (monitor != nullptr) monitor->afterPass(iterations, maxChange);

      counter = iterations;
      iterations = counter + 1;
      if (counter >= kMaxPasses || converged) break;

      older = std::move(old);
      old = std::move(current);
    }
  }

  // The marginal likelihood is taken at the final estimates in the internal form; the
  // probability matrix handed back keeps the values with which the last pass began.
  marginalLL = finalMarginalLogLikelihood();
  itemModel->untransform(itemParams.get());
  return {iterations, converged, itemModel->probabilityMatrix.get(), f.get(), r.get(), itemF.get()};
}

}  // namespace korvel
