// model: the abstract dichotomous item response model seen by the estimators, and
// ll_parameter, the by-value record carrying one item's data to the gradient and objective.
// A model owns its probabilityMatrix; the ll_parameter only borrows the matrices it points to.
#pragma once

#include <memory>

#include "data/dataset.h"
#include "data/matrix.h"
#include "quadrature/latentdistribution.h"

namespace korvel {

struct ll_parameter;

// The model's kernels are plain functions so a minimiser can call them without an object.
using ProbabilityFunction = double (*)(double theta, double* params);
using GradientFunction = double* (*)(double* params, ll_parameter p);
using BoundaryFunction = void (*)(double* params);

struct ll_parameter {
  Matrix<double>* r;  // expected correct responses, nodes x items (the nodes of `latent`)
  // The item's expected examinees at each of the nodes, in node order: f_q, or f_qj (those
  // who answered the item) when responses are missing. Points into the estimator's itemF.
  const double* itemF;
  double* gradientBuffer;  // getParamSize() doubles; the gradient writes here
  double* valueBuffer;     // one double; the objective writes here
  ProbabilityFunction probabilityFunction;
  BoundaryFunction boundaryFunction;
  int index;  // item being optimised: the column of r
  // The rule the counts were taken over: the objective and the gradient sum over its
  // latent->size() nodes. Borrowed.
  const LatentDistribution* latent;
};

class model {
 public:
  // Probabilities at the quadrature nodes, quadNodeCount x items; null until installed.
  // Only the specified estimation reads it, always on the standard rule.
  std::unique_ptr<Matrix<double>> probabilityMatrix;
  int quadNodeCount = 0;

  model() = default;
  model(const model&) = delete;
  model& operator=(const model&) = delete;

  virtual ProbabilityFunction getP_Function() = 0;
  virtual GradientFunction getGrad_Function() = 0;
  virtual BoundaryFunction getBoundary_Function() = 0;
  // An n x getParamSize() parameter matrix, elements uninitialised.
  virtual std::unique_ptr<Matrix<double>> getZ(int n) = 0;
  virtual int getParamSize() = 0;
  // Output to internal parametrisation, every row of z.
  virtual void transform(Matrix<double>* z) = 0;
  // Internal to output parametrisation, every row of z.
  virtual void untransform(Matrix<double>* z) = 0;
  // Start values for rows 0 .. itemCount - 1; transform() must run right after.
  virtual void setInitialValues(Matrix<double>* z, dataset* d) = 0;
  // Largest |b - a| over rows 0 .. n - 1 and the model's columns; -1 when n is 0.
  virtual void calculateError(double& error, Matrix<double>* a, Matrix<double>* b, int n);
  // Copies rows 0 .. n - 1, the model's columns, of `from` into `to`.
  virtual void savePrevValues(Matrix<double>* from, Matrix<double>* to, int n);
  virtual ~model() = default;
};

}  // namespace korvel
