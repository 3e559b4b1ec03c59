// ItemObjective: what calibrate()'s M-step minimises for one item, the negative expected
// complete-data log-posterior at the E-step's counts: the models' own item objective and
// gradient kernels (without their boundary reset; calibrate() keeps parameters inside the
// region by bounded search instead) minus the item's log prior density, as a function of
// the item's search coordinates (ItemRegion). The object owns the buffers the kernels write
// into and borrows the counts and the region; it is not copyable because its ll_parameter
// points into itself.
#pragma once

#include "calibration/itemregion.h"
#include "data/matrix.h"
#include "models/model.h"
#include "priors/itemprior.h"

namespace korvel {

class ItemObjective {
 public:
  // r: expected correct answers, nodes x items; itemF: expected examinees per item and node
  // (items x nodes: f_qj, those who answered item j); latent: the rule of the counts,
  // borrowed.
  ItemObjective(model& m, const ItemRegion& region, Matrix<double>* r, const Matrix<double>* itemF,
                const ItemPrior& prior, const LatentDistribution& latent);
  ItemObjective(const ItemObjective&) = delete;
  ItemObjective& operator=(const ItemObjective&) = delete;

  void setItem(int item) {
    args_.index = item;
    args_.itemF = itemF_->data[item];
  }

  // Value at x (search coordinates of the current item), gradient in the same coordinates
  // written into grad.
  double operator()(const double* x, double* grad);
  // The same with x and the gradient in the internal parametrisation.
  double internal(const double* x, double* grad);
  // The likelihood part alone, at internal parameters:
  // -sum_k [r_k ln P_k + (f_k - r_k) ln(1 - P_k)].
  double negativeExpectedLogLikelihood(const double* x);

 private:
  int size_;
  const ItemRegion& region_;
  const Matrix<double>* itemF_;
  GradientFunction gradient_;
  ItemPrior prior_;
  double value_ = 0;
  double modelGradient_[3] = {0, 0, 0};
  double priorGradient_[3] = {0, 0, 0};
  ll_parameter args_;
};

}  // namespace korvel
