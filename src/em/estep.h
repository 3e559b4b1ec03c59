// The E-step: distributes every distinct response pattern, weighted by its frequency, over
// the 40 quadrature nodes in proportion to its posterior, accumulating the expected counts
// f (examinees per node) and r (correct answers per node and item). Every pointer in
// estep_parameter is borrowed from the estimator, which allocates the work areas once.
#pragma once

#include <vector>

#include "data/dataset.h"
#include "data/matrix.h"
#include "quadrature/quadrature.h"

namespace korvel {

// Item-major work tables for one pass: 40 contiguous node values per item, so the
// per-pattern products and the r accumulation vectorise across the nodes.
struct EstepWorkspace {
  explicit EstepWorkspace(int items);

  std::vector<double> correct;          // items x 40: P at each node
  std::vector<double> incorrect;        // items x 40: 1 - P, computed once per pass
  std::vector<double> expectedCorrect;  // items x 40: r accumulated item by item
  std::vector<const double*> factors;   // per item of the current pattern: P or 1 - P row
};

struct estep_parameter {
  Matrix<double>* f;                  // out: 40 x 1
  Matrix<double>* r;                  // out: 40 x items
  Matrix<double>* probabilityMatrix;  // in: 40 x items
  dataset* data;                      // in: patterns and frequencies
  double* nodeBuffer;                 // work: 40 posterior-weighted counts of a pattern
  int* itemBuffer;                    // work: the items the current pattern answers correctly
  EstepWorkspace* workspace;          // work: item-major tables
};

// Which compiled version of the pattern loop runs: the widest the processor supports, or
// the x86-64 baseline. Both give bit-identical counts; the choice exists for testing that.
enum class EstepKernel { automatic, baseline };

// Overwrites f and r with the expected counts for the current probabilities.
void Estep(estep_parameter args, EstepKernel kernel = EstepKernel::automatic);

// Marginal log-likelihood of the data, sum over patterns of F * ln(sum_k w_k L(theta_k)),
// for the probabilities in args.probabilityMatrix; f and r are left untouched.
double marginalLogLikelihood(estep_parameter args);

}  // namespace korvel
