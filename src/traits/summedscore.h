// The distribution of the number-correct (summed) score at each quadrature node, by the
// Lord-Wingersky recursion: items are added one at a time, and after item m the row for
// score s holds P(score = s | node k) over the items added so far. The caller owns every
// buffer; nothing here allocates. To leave an item out (item-fit statistics), pass the
// rows of the other items.
#pragma once

namespace korvel {

// correct[i] points to item i's `nodes` probabilities of a right answer, node by node.
// likelihoods receives (count + 1) rows of `nodes` values, row s (score s) at s * nodes:
// P(score = s | node k) for the `count` items given, in the order given. With count = 0
// the single row is 1 at every node.
void summedScoreLikelihoods(const double* const* correct, int count, int nodes,
                            double* likelihoods);

}  // namespace korvel
