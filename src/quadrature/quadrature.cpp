#include "quadrature/quadrature.h"

#include <stdexcept>

#include "quadrature/tables.inc"

namespace {

// Offset of the n-point row: rows of 2, 4, ..., n-2 points come before it.
int rowStart(int n) {
  // The bound is tested against 51 before parity, so 51 reports the parity error.
  if (n > 51) throw std::invalid_argument("Use maximum 50 Quad pts.");
  if (n % 2 != 0) throw std::invalid_argument("Quadrature points can only be pairs");
  // The tables have no row below 2 points; no caller asks for one.
  if (n < 2) throw std::invalid_argument("Use at least 2 Quad pts.");
  const int half = n / 2;
  return half * (half - 1);
}

}  // namespace

const double* getQuadPoints(int n) { return kNodeTable + rowStart(n); }

const double* getQuadWeights(int n) { return kWeightTable + rowStart(n); }
