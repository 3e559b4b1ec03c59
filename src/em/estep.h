// The E-step: distributes every distinct response pattern, weighted by its frequency, over
// the nodes of the trait distribution's quadrature rule in proportion to its posterior,
// accumulating the expected counts f (examinees per node), r (correct answers per node and item)
// and itemF (examinees per node among those who answered each item). Every pointer in
// estep_parameter is borrowed from the estimator, which allocates the work areas once.
//
// A complete dataset runs the pattern loop that existed before missing responses, bit for
// bit, and itemF repeats f for every item. A dataset with missing responses runs its own
// loop: a missing item drops out of the pattern's likelihood (factor 1 at every node) and
// out of that item's counts. Both loops treat patterns independently, in pattern order.
#pragma once

#include <cstdint>
#include <vector>

#include "data/dataset.h"
#include "data/matrix.h"
#include "em/nodevector.h"
#include "quadrature/latentdistribution.h"
#include "threads/threadpool.h"
#include "threads/workerpages.h"

namespace korvel {

// Item-major work tables for one pass: the rule's nodes contiguous for each item, so the
// per-pattern products and the r accumulation vectorise across the nodes. With a pool
// (borrowed, of any size, 1 included) the E-step works in pattern blocks, and the
// workspace also holds each worker's scratch and the blocks' counts. The workspace keeps
// its own copy of the trait distribution; every count it makes is over that rule's
// latent.size() nodes (its padded size).
struct EstepWorkspace {
  EstepWorkspace(int items, const LatentDistribution& latent, ThreadPool* pool = nullptr);

  LatentDistribution latent;
  // The node tables start on cache lines (see NodeTable).
  NodeTable correct;          // items x nodes: P at each node
  NodeTable incorrect;        // items x nodes: 1 - P, computed once per pass
  NodeTable expectedCorrect;  // items x nodes: r accumulated item by item
  // items x nodes: expected wrong answers, accumulated only when responses are missing
  NodeTable expectedIncorrect;
  NodeTable examinees;                 // nodes: f of the pass in hand
  std::vector<const double*> factors;  // per item of the current pattern: P or 1 - P row
  std::vector<int> incorrectItems;     // the items the current pattern answers wrongly
  // Without a pool: node products part-way through a pattern, for the next pattern that
  // shares its leading items (values and exponents, then flags; see estep.cpp).
  NodeTable checkpointValues;
  std::vector<unsigned char> checkpointFlags;
  // Without a pool: the counts of patterns on their way to r, and which items they answered
  // right (see estep.cpp).
  NodeTable pendingCounts;
  std::vector<std::uint32_t> rightAnswers;

  ThreadPool* pool;
  // Per worker: factors, correct items, wrong items, and the counts of the block in hand
  // (see countBlocks in estep.cpp for their order).
  std::vector<WorkerPages> workers;
  std::vector<double> blockCounts;  // per block: f (nodes), r (items x nodes), wrong answers
};

struct estep_parameter {
  Matrix<double>* f;                  // out: nodes x 1 (the workspace's rule)
  Matrix<double>* r;                  // out: nodes x items
  Matrix<double>* probabilityMatrix;  // in: nodes x items
  dataset* data;                      // in: patterns and frequencies
  double* nodeBuffer;                 // work: unused, kept for callers that pass one
  int* itemBuffer;                    // work: the items the current pattern answers correctly
  EstepWorkspace* workspace;          // work: item-major tables
  // out, may be null: items x nodes, row j = expected examinees at each node among those who
  // answered item j (f_qj); the M-step of item j reads its row
  Matrix<double>* itemF = nullptr;
};

// Which compiled version of the pattern loop runs: the widest the processor supports, or
// the x86-64 baseline. Both give bit-identical counts; the choice exists for testing that.
enum class EstepKernel { automatic, baseline };

// Overwrites f, r and itemF with the expected counts for the current probabilities.
// Without a pool in the workspace, one running sum over the patterns in pattern order.
// With one, the patterns are cut into blocks fixed by the data alone, the blocks shared out
// among the pool's threads, and the blocks' counts added in block order: bit-identical for
// any number of threads.
void Estep(estep_parameter args, EstepKernel kernel = EstepKernel::automatic);

// Marginal log-likelihood of the data, sum over patterns of F * ln(sum_k w_k L(theta_k)),
// for the probabilities in args.probabilityMatrix, summed as the E-step sums (in pattern
// order, or block by block with a pool); f and r are left untouched.
double marginalLogLikelihood(estep_parameter args);

}  // namespace korvel
