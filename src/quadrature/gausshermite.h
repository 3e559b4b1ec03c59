// The n-point Gauss-Hermite rule of the standard normal density, computed: nodes ascending
// and weights summing to 1, for any n from 1 to a few thousand. The stored tables hold only
// even rules up to 50 points; this serves every other count.
#pragma once

#include <vector>

namespace korvel {

// Fills x and w (resized to n) with the nodes and weights of the n-point rule.
void computeGaussHermite(int n, std::vector<double>& x, std::vector<double>& w);

}  // namespace korvel
