// threepl: the three-parameter logistic model, P = c + (1 - c) L(a theta + d) with
// c = exp(g) / (1 + exp(g)); internal columns (a, d, g), output (a, b = -d / a, c).
// Adds no state to model; the static kernels work on internal parameters.
#pragma once

#include <memory>

#include "models/model.h"

namespace korvel {

// The region the boundary function keeps the parameters in: 0 <= a <= kThreeplMaxSlope,
// |b| = |-d / a| <= kThreeplMaxDifficulty, |g| <= kThreeplMaxGuessLogit.
constexpr double kThreeplMaxSlope = 5.0;
constexpr double kThreeplMaxDifficulty = 5.0;
constexpr double kThreeplMaxGuessLogit = 5.0;

class threepl : public model {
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
