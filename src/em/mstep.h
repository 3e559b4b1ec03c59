// The M-step: with the E-step's expected counts fixed, the expected complete-data
// log-likelihood separates by item, so each item's parameters are re-estimated by their
// own BFGS run, in place. All pointers in mstep_parameter are borrowed from the estimator.
#pragma once

#include "data/matrix.h"
#include "models/model.h"
#include "threads/threadpool.h"

namespace korvel {

struct mstep_parameter {
  Matrix<double>* itemF;   // expected examinees per item and node, items x nodes (row j: f_qj)
  Matrix<double>* r;       // expected correct answers per node and item, nodes x items
  double* gradientBuffer;  // paramSize doubles for the model's gradient
  double* valueBuffer;     // one double for the objective
  int items;               // rows of the parameter matrix to optimise
  int paramSize;           // parameters per item: the dimension of each minimisation
  ThreadPool* pool;        // optional: items are optimised on its threads; borrowed
  const LatentDistribution* latent;  // the rule of the counts; borrowed
};

// Probabilities are floored at this value, and so are their complements, before taking
// logarithms in the item objective.
constexpr double kProbabilityFloor = 1e-8;

// The item objective: -sum_k [r_ki ln P_ik + (f_ki - r_ki) ln(1 - P_ik)] over the nodes of
// p.latent,
// f_ki being p.itemF[k],
// after applying the model's boundary function to `params` in place. Writes the value into
// p.valueBuffer and returns that pointer.
double* loglikelihood(double* params, ll_parameter p);

// Optimises rows 0 .. items - 1 of itemParams (internal parametrisation) and returns the
// sum of the items' objective values at the new parameters; 0 when there are no items.
// With a pool the items run on its threads, each with its own buffers; the values are
// added in item order, so the result does not depend on the number of threads.
double Mstep(model* m, Matrix<double>* itemParams, mstep_parameter args);

}  // namespace korvel
