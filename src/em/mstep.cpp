#include "em/mstep.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "tarn/bfgs.h"

namespace korvel {

namespace {

using ItemObjective = double* (*)(double*, ll_parameter);
using ItemMinimiser = tarn::BFGS<ItemObjective, double*, ll_parameter>;

// Doubles per cache line: each thread's buffers start on a line of their own.
constexpr std::size_t kLineDoubles = 8;

// The items of one M-step on the pool's threads. Each thread has its own gradient and value
// buffers and optimises a copy of the item's row on its own cache lines (the rows of the
// parameter matrix are small neighbouring allocations, which would otherwise bounce between
// the cores); the copy holds the same values, so the search is the same. The items' values
// are kept and added in item order afterwards.
double parallelMstep(Matrix<double>* itemParams, const mstep_parameter& args,
                     const std::vector<ItemObjective>& functions, ll_parameter item) {
  const auto size = static_cast<std::size_t>(args.paramSize);
  // Per thread: gradient, value, row; rounded up to whole lines.
  const std::size_t slot = (2 * size + 1 + kLineDoubles - 1) / kLineDoubles * kLineDoubles;
  std::vector<double> buffers(slot * (static_cast<std::size_t>(args.pool->size()) + 1));
  std::vector<double> values(static_cast<std::size_t>(args.items));
  forEachPiece(args.pool, values.size(), 1, [&](std::size_t begin, std::size_t end, int worker) {
    ll_parameter own = item;
    own.gradientBuffer = &buffers[slot * static_cast<std::size_t>(worker)];
    own.valueBuffer = own.gradientBuffer + size;
    double* row = own.valueBuffer + 1;
    for (std::size_t i = begin; i < end; ++i) {
      own.index = static_cast<int>(i);
      own.itemF = args.itemF->data[i];
      std::copy(itemParams->data[i], itemParams->data[i] + size, row);
      ItemMinimiser minimiser(args.paramSize);
      minimiser.run(functions, row, own);
      values[i] = *loglikelihood(row, own);
      std::copy(row, row + size, itemParams->data[i]);
    }
  });
  double total = 0;
  for (double v : values) total += v;
  // As after the one-thread loop, the caller's value buffer holds the last item's value.
  args.valueBuffer[0] = values.back();
  return total;
}

}  // namespace

double* loglikelihood(double* params, ll_parameter p) {
  p.valueBuffer[0] = 0;
  p.boundaryFunction(params);
  const double* nodes = p.latent->nodes();
  const int i = p.index;
  for (int k = 0; k < p.latent->size(); ++k) {
    const double q = p.probabilityFunction(nodes[k], params);
    double prob, complement;
    if (q < kProbabilityFloor) {
      prob = kProbabilityFloor;
      complement = 0.99999999;
    } else {
      prob = q;
      complement = 1 - q < kProbabilityFloor ? kProbabilityFloor : 1 - q;
    }
    const double rki = p.r->data[k][i];
    p.valueBuffer[0] =
        rki * std::log(prob) + std::log(complement) * (p.itemF[k] - rki) + p.valueBuffer[0];
  }
  p.valueBuffer[0] = -p.valueBuffer[0];
  return p.valueBuffer;
}

double Mstep(model* m, Matrix<double>* itemParams, mstep_parameter args) {
  const std::vector<ItemObjective> functions{loglikelihood, m->getGrad_Function()};
  ll_parameter item{args.r,
                    nullptr,
                    args.gradientBuffer,
                    args.valueBuffer,
                    m->getP_Function(),
                    m->getBoundary_Function(),
                    0,
                    args.latent};
  if (workerCount(args.pool) > 1 && args.items > 1)
    return parallelMstep(itemParams, args, functions, item);
  double total = 0;
  for (int i = 0; i < args.items; ++i) {
    item.index = i;
    item.itemF = args.itemF->data[i];
    ItemMinimiser minimiser(args.paramSize);
    double* row = itemParams->data[i];
    minimiser.run(functions, row, item);
    // Evaluated once more at the final row; this applies the boundary function again.
    total += *loglikelihood(row, item);
  }
  return total;
}

}  // namespace korvel
