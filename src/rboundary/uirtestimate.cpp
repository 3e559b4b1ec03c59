#include "rboundary/uirtestimate.h"

#include <cstddef>
#include <memory>
#include <vector>

#include "data/mat2dat.h"
#include "em/emestimation.h"
#include "models/modelfactory.h"
#include "quadrature/quadrature.h"
#include "rboundary/conversion.h"
#include "rboundary/rmonitor.h"

namespace {

// Parameters row by row, k per item, padded with zeros to three per item.
Rcpp::NumericVector parameterVector(const Matrix<double>& params, int items) {
  const auto n = static_cast<std::size_t>(items);
  const auto k = static_cast<std::size_t>(params.cols);
  std::vector<double> buffer(3 * n, 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t p = 0; p < k; ++p) buffer[j * k + p] = params.data[j][p];
  }
  return Rcpp::NumericVector(buffer.begin(), buffer.end());
}

Rcpp::NumericVector nodeVector(const double* values) {
  return Rcpp::NumericVector(values, values + korvel::kQuadNodes);
}

Rcpp::List runCalibration(Rcpp::NumericMatrix dat, int model_type, double epsilon, bool verbose,
                          bool extended) {
  std::unique_ptr<korvel::dataset> data = mat2dat(dat);
  const int n = data->itemCount;
  std::unique_ptr<korvel::model> itemModel = korvel::createModel(model_type);
  itemModel->quadNodeCount = korvel::kQuadNodes;
  itemModel->probabilityMatrix = std::make_unique<Matrix<double>>(korvel::kQuadNodes, n);

  RPassMonitor monitor(verbose);
  korvel::emestimation estimator(std::move(itemModel), data.get(), epsilon, &monitor);
  const korvel::EstimationResult result = estimator.estimate();

  Rcpp::NumericVector z = parameterVector(*estimator.itemParams, n);
  Rcpp::NumericVector r = getRVector(result.r);
  Rcpp::NumericVector f = getRVector(result.f);
  Rcpp::NumericVector probMat = getRVector(result.probabilityMatrix);
  Rcpp::NumericVector theta = nodeVector(getQuadPoints(korvel::kQuadNodes));
  Rcpp::NumericVector weights = nodeVector(getQuadWeights(korvel::kQuadNodes));
  Rcpp::IntegerVector iterations = Rcpp::IntegerVector::create(result.iterations);
  Rcpp::NumericVector LL = Rcpp::NumericVector::create(estimator.LL);

  if (!extended) {
    return Rcpp::List::create(Rcpp::Named("z") = z, Rcpp::Named("iterations") = iterations,
                              Rcpp::Named("LL") = LL, Rcpp::Named("r") = r,
                              Rcpp::Named("f") = f, Rcpp::Named("theta") = theta,
                              Rcpp::Named("weights") = weights,
                              Rcpp::Named("prob_mat") = probMat);
  }
  return Rcpp::List::create(
      Rcpp::Named("z") = z, Rcpp::Named("iterations") = iterations, Rcpp::Named("LL") = LL,
      Rcpp::Named("r") = r, Rcpp::Named("f") = f, Rcpp::Named("theta") = theta,
      Rcpp::Named("weights") = weights, Rcpp::Named("prob_mat") = probMat,
      Rcpp::Named("converged") = Rcpp::LogicalVector::create(result.converged),
      Rcpp::Named("loglik") = Rcpp::NumericVector::create(estimator.marginalLL));
}

}  // namespace

Rcpp::List uirtestimate(Rcpp::NumericMatrix dat, int model_type, double epsilon) {
  return runCalibration(dat, model_type, epsilon, false, false);
}

Rcpp::List calibrate(Rcpp::NumericMatrix dat, int model_type, double epsilon, bool verbose) {
  return runCalibration(dat, model_type, epsilon, verbose, true);
}
