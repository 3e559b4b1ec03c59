// The trait distribution handed in from R: the nodes and weights of a quadrature rule, as a
// fit keeps them, turned into the core's LatentDistribution (which copies them).
#pragma once

#include <Rcpp.h>

#include "quadrature/latentdistribution.h"

// Throws std::invalid_argument unless nodes and weights are numeric vectors of the same
// length (1 to kMaxNodes), finite, the weights non-negative and summing to 1.
korvel::LatentDistribution latentFromR(SEXP nodes, SEXP weights);
