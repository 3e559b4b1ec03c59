#include "rboundary/uirtestimate.h"

#include <cstddef>
#include <memory>

#include "data/mat2dat.h"
#include "em/emestimation.h"
#include "models/modelfactory.h"
#include "quadrature/latentdistribution.h"
#include "rboundary/conversion.h"
#include "rboundary/rmonitor.h"

namespace {

// What the result list is built from; the matrices belong to the estimator and its model.
struct CalibrationListSource {
  const Matrix<double>* params;  // items x k, output form
  std::size_t items;
  const korvel::EstimationResult* result;
  double LL;
  const double* theta;    // the standard rule's nodes
  const double* weights;  // and weights
};

// Builds the list with R's allocation functions only. It runs under unwind protection while
// the estimator is alive: should an allocation fail, R's error is turned into a C++ exception
// at the protection boundary, so the estimator, the model and the dataset are destroyed
// before R sees the error. Nothing here has a destructor.
SEXP buildCalibrationList(void* arg) {
  const CalibrationListSource& source = *static_cast<const CalibrationListSource*>(arg);
  const korvel::EstimationResult& result = *source.result;
  const char* names[] = {"z", "iterations", "LL", "r", "f", "theta", "weights", "prob_mat"};
  const int count = 8;

  SEXP list = PROTECT(Rf_allocVector(VECSXP, count));
  SET_VECTOR_ELT(list, 0, paddedParameterVector(*source.params, source.items));
  SET_VECTOR_ELT(list, 1, Rf_ScalarInteger(result.iterations));
  SET_VECTOR_ELT(list, 2, Rf_ScalarReal(source.LL));
  SET_VECTOR_ELT(list, 3, rowMajorVector(*result.r));
  SET_VECTOR_ELT(list, 4, rowMajorVector(*result.f));
  SET_VECTOR_ELT(list, 5, nodeVector(source.theta, korvel::kStandardPoints));
  SET_VECTOR_ELT(list, 6, nodeVector(source.weights, korvel::kStandardPoints));
  SET_VECTOR_ELT(list, 7, rowMajorVector(*result.probabilityMatrix));
  setListNames(list, names, count);
  UNPROTECT(1);
  return list;
}

}  // namespace

Rcpp::List uirtestimate(Rcpp::NumericMatrix dat, int model_type, double epsilon) {
  std::unique_ptr<korvel::dataset> data = mat2dat(dat);
  const int n = data->itemCount;
  std::unique_ptr<korvel::model> itemModel = korvel::createModel(model_type);
  // The specified estimation runs on the standard 40-point rule.
  const korvel::LatentDistribution standard = korvel::LatentDistribution::standard();
  itemModel->quadNodeCount = standard.size();
  itemModel->probabilityMatrix = std::make_unique<Matrix<double>>(standard.size(), n);

  RPassMonitor monitor(false);
  korvel::emestimation estimator(std::move(itemModel), data.get(), epsilon, &monitor);
  const korvel::EstimationResult result = estimator.estimate();

  CalibrationListSource source{
      estimator.itemParams.get(), static_cast<std::size_t>(n), &result, estimator.LL,
      standard.nodes(),           standard.weights()};
  return Rcpp::List(Rcpp::unwindProtect(&buildCalibrationList, &source));
}
