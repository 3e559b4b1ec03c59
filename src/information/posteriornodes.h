// The nodes of one pattern whose posterior weight matters, and the sum of node rows over
// them: shared by the sweeps of the information matrices. Header only; it owns nothing.
#pragma once

#include "em/nodevector.h"

namespace korvel {

// The vector width of the node ranges; ranges start and end on multiples of it.
constexpr int kPosteriorLanes = 2;

// [begin, end), both multiples of kPosteriorLanes.
struct NodeRange {
  int begin, end;
};

// Posterior weights below this fraction of a pattern's largest are left out of its counts.
// Each pattern's weights fall off like a normal density around its mode, so on long tests
// only a few of the nodes remain; what is left out changes an entry of the information
// by less than about 1e-15 of its size (weight 2^-80 times scores below 10^4 squared).
constexpr double kNegligibleWeight = 0x1p-80;

inline NodeRange significantNodes(const double* posterior, int nodes) {
  double top = 0;
  for (int k = 0; k < nodes; ++k) top = posterior[k] > top ? posterior[k] : top;
  const double floor = top * kNegligibleWeight;
  int begin = 0, end = nodes;
  while (begin < end && !(posterior[begin] > floor)) ++begin;
  while (end > begin && !(posterior[end - 1] > floor)) --end;
  if (begin == end) return {0, nodes};  // no weight above the floor (NaN or zeros)
  return {begin - begin % kPosteriorLanes,
          end + (kPosteriorLanes - end % kPosteriorLanes) % kPosteriorLanes};
}

// target[k] += v[k] at the nodes of the range.
KORVEL_ALWAYS_INLINE void addNodes(double* target, const double* v, NodeRange nodes) {
  using Lanes = NodeLanes<kPosteriorLanes>::Values;
  for (int k = nodes.begin; k < nodes.end; k += kPosteriorLanes) {
    Lanes a, b;
    loadLanes(a, target + k);
    loadLanes(b, v + k);
    storeLanes(target + k, a + b);
  }
}

}  // namespace korvel
