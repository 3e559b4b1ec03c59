#include "em/mstep.h"

#include <cmath>
#include <vector>

#include "quadrature/quadrature.h"
#include "tarn/bfgs.h"

namespace korvel {

namespace {

using ItemObjective = double* (*)(double*, ll_parameter);
using ItemMinimiser = tarn::BFGS<ItemObjective, double*, ll_parameter>;

}  // namespace

double* loglikelihood(double* params, ll_parameter p) {
  p.valueBuffer[0] = 0;
  p.boundaryFunction(params);
  const double* nodes = getQuadPoints(kQuadNodes);
  const int i = p.index;
  for (int k = 0; k < kQuadNodes; ++k) {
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
                    0};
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
