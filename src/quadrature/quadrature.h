// Gauss-Hermite rules for a standard normal trait: constant node and weight tables for
// 2, 4, ..., 50 points (nodes ascending, weights summing to 1). The lookups return
// pointers into the static tables; nothing is allocated and nothing is ever freed.
#pragma once

// First of the n nodes of the n-point rule. Throws std::invalid_argument for n above 51
// ("Use maximum 50 Quad pts.") or odd n ("Quadrature points can only be pairs").
const double* getQuadPoints(int n);

// First of the n weights of the n-point rule; same checks as getQuadPoints.
const double* getQuadWeights(int n);
