// LatentTraits: the per-pattern trait estimates of one dataset (owns its traits matrix,
// borrows the dataset). LatentTraitEstimation: EAP and MAP scoring of every distinct response
// pattern, EAP over a quadrature rule of the trait distribution (the standard 40-point rule
// unless rules are given) and MAP under a standard normal prior; it owns its LatentTraits
// and borrows the model.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "data/dataset.h"
#include "data/matrix.h"
#include "data/responsematrix.h"
#include "models/model.h"
#include "quadrature/latentdistribution.h"
#include "tarn/any.h"
#include "threads/threadpool.h"

namespace korvel {

class LatentTraits {
 public:
  int dim;                                 // latent dimensions; traits go to column dim - 1
  dataset* data;                           // the patterns being scored; not owned
  std::unique_ptr<Matrix<double>> traits;  // one row per distinct pattern of data

  LatentTraits(int dim, dataset* data, std::unique_ptr<Matrix<double>> traits);
  LatentTraits(const LatentTraits&) = delete;
  LatentTraits& operator=(const LatentTraits&) = delete;
  virtual ~LatentTraits() = default;
};

class LatentTraitEstimation {
 public:
  // What the MAP objective needs to know about one pattern. Borrows everything it points to.
  struct Parameter_logLP {
    bool* pattern;               // n flags, true where the item is answered correctly
    int index;                   // position of the pattern in the dataset's pattern order
    model* itemModel;            // supplies the probability function
    Matrix<double>* itemParams;  // one row per item, internal parametrisation
    // n flags, false where the response is missing (its item drops out of the
    // likelihood); null when every item is answered
    const bool* answered = nullptr;
  };

  model* itemModel = nullptr;  // not owned
  std::unique_ptr<LatentTraits> latentTraits;
  // Optional, borrowed: patterns are scored on its threads. Each pattern's result is
  // computed alone, so it does not depend on the number of threads.
  ThreadPool* pool = nullptr;

  LatentTraitEstimation() = default;
  LatentTraitEstimation(const LatentTraitEstimation&) = delete;
  LatentTraitEstimation& operator=(const LatentTraitEstimation&) = delete;
  virtual ~LatentTraitEstimation() = default;

  // Posterior means from the model's probabilityMatrix (nodes x items).
  void estimateLatentTraitsEAP();

  // Posterior means from item parameters given as (b), (a, b) or (a, b, c). The rows are
  // converted in place to the internal form the model's probability function reads.
  void estimateLatentTraitsEAP(Matrix<double>* itemParams);

  // As the previous operation, and also writes each pattern's posterior standard deviation
  // to row p, column 0 of posteriorSd (one row per pattern).
  void estimateLatentTraitsEAP(Matrix<double>* itemParams, Matrix<double>* posteriorSd);

  // As the previous operation, over the rules given instead of the model's quadrature:
  // every pattern is scored on rules[0], and each pattern whose mean or SD the next rule
  // still moves by more than `tolerance` is scored again on it, and so on down the list.
  // Returns the number of patterns still moving that much at the last rule (0 with a
  // single rule). posteriorSd may be null.
  int estimateLatentTraitsEAP(Matrix<double>* itemParams, Matrix<double>* posteriorSd,
                              const std::vector<LatentDistribution>& rules, double tolerance);

  // Posterior modes on [-5, 5] from item parameters in the internal form (b), (a, d),
  // (a, d, g); itemParams is only read.
  void estimateLatentTraitsMAP(Matrix<double>* itemParams);

  // Negative log posterior at theta, up to a constant; arg is a
  // tarn::Generic<Parameter_logLP>. Allocates nothing.
  static double logLP(double theta, Any* arg);
};

// The moments estimateLatentTraitsEAP(itemParams, posteriorSd, rules, tolerance) computes,
// into mean[p] and sd[p] for every pattern p of data (both one per pattern), without the
// result matrices; returns the patterns still moving at the last rule. itemParams is
// converted in place as there; the pool (null: the calling thread) shares out the patterns.
int posteriorMoments(model* itemModel, Matrix<double>* itemParams, dataset* data,
                     const std::vector<LatentDistribution>& rules, double tolerance, double* mean,
                     double* sd, ThreadPool* pool);

// The moments posteriorMoments computes over the single rule `rule` for every row of
// `responses`, each row read in place and scored as a pattern of its own (its values as the
// dataset builders store them under `missing`): mean[i] and sd[i] (one per row) are, to the
// bit, what the row's pattern gets from a dataset of the same responses. For rows that are
// all but surely distinct, where a pattern store would cost more than it saves. itemParams
// is converted in place as there. Returns the number of rows without an answered response.
std::size_t rowPosteriorMoments(model* itemModel, Matrix<double>* itemParams,
                                const ResponseMatrix& responses, MissingValues missing,
                                const LatentDistribution& rule, double* mean, double* sd,
                                ThreadPool* pool);

// The modes estimateLatentTraitsMAP computes, into mode[p] for every pattern p of data.
void posteriorModes(model* itemModel, Matrix<double>* itemParams, dataset* data, double* mode,
                    ThreadPool* pool);

// Converts n rows of output-form item parameters, in place, to the internal form:
// c -> ln(c / (1 - c)) when there are 3 columns, then b -> -b * a when there are 2 or more.
void outputToInternalParameters(Matrix<double>* itemParams, int n, int paramSize);

}  // namespace korvel
