// twopl: the two-parameter logistic model, P = L(a theta + d); internal columns (a, d),
// output (a, b = -d / a).
// Adds no state to model; the static kernels work on internal parameters.
#pragma once

#include <memory>

#include "models/model.h"

namespace korvel {

class twopl : public model {
 public:
  static double probability(double theta, double* params);
  // Gradient of the item's negative log-likelihood over the nodes of p.latent.
  static double* gradient(double* params, ll_parameter p);
  // Moves parameters that left their region back to fixed values, in place.
  static void boundary(double* params);

  ProbabilityFunction getP_Function() override { return &probability; }
  GradientFunction getGrad_Function() override { return &gradient; }
  BoundaryFunction getBoundary_Function() override { return &boundary; }
  std::unique_ptr<Matrix<double>> getZ(int n) override;
  int getParamSize() override;
  void transform(Matrix<double>* z) override;
  void untransform(Matrix<double>* z) override;
  void setInitialValues(Matrix<double>* z, dataset* d) override;
};

}  // namespace korvel
