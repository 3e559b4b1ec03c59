#include "models/model.h"

#include <cmath>

namespace korvel {

void model::calculateError(double& error, Matrix<double>* a, Matrix<double>* b, int n) {
  const int m = getParamSize();
  error = -1;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < m; ++j) {
      // A NaN difference fails the comparison, so it never becomes the error.
      const double x = std::fabs(b->data[i][j] - a->data[i][j]);
      if (x > error) error = x;
    }
  }
}

void model::savePrevValues(Matrix<double>* from, Matrix<double>* to, int n) {
  const int m = getParamSize();
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < m; ++j) to->data[i][j] = from->data[i][j];
  }
}

}  // namespace korvel
