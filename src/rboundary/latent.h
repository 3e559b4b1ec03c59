// The trait distribution handed in from R: the nodes and weights of a quadrature rule, as a
// fit keeps them, turned into the core's LatentDistribution (which copies them).
#pragma once

#include <Rcpp.h>

#include <vector>

#include "quadrature/latentdistribution.h"

// Throws std::invalid_argument unless nodes and weights are numeric vectors of the same
// length (1 to kMaxNodes), finite, the weights non-negative and summing to 1.
korvel::LatentDistribution latentFromR(SEXP nodes, SEXP weights);

// A sequence of rules from two lists of the same length, element r of each giving rule r's
// nodes and weights (each pair checked as latentFromR checks it). Throws
// std::invalid_argument unless both are lists of the same nonzero length.
std::vector<korvel::LatentDistribution> rulesFromR(SEXP nodes, SEXP weights);
