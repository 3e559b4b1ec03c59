#include "rboundary/uirtestimate.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <stdexcept>

#include "data/mat2dat.h"
#include "em/emestimation.h"
#include "models/modelfactory.h"
#include "quadrature/quadrature.h"
#include "rboundary/conversion.h"
#include "rboundary/rmonitor.h"
#include "threads/cores.h"
#include "threads/threadpool.h"

namespace {

// What the result list is built from; the matrices belong to the estimator and its model.
struct CalibrationListSource {
  const Matrix<double>* params;  // items x k, output form
  std::size_t items;
  const korvel::EstimationResult* result;
  double LL;
  const double* theta;    // kQuadNodes nodes
  const double* weights;  // kQuadNodes weights
  bool extended;          // with "converged", "loglik" and "f_item"
  double marginalLL;
};

// Parameters row by row, k per item, padded with zeros to three per item.
SEXP parameterVector(const Matrix<double>& params, std::size_t n) {
  const auto k = static_cast<std::size_t>(params.cols);
  SEXP out = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(3 * n));
  double* target = REAL(out);
  for (std::size_t i = 0; i < 3 * n; ++i) target[i] = 0;
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t p = 0; p < k; ++p) target[j * k + p] = params.data[j][p];
  }
  return out;
}

SEXP nodeVector(const double* values) {
  SEXP out = Rf_allocVector(REALSXP, korvel::kQuadNodes);
  for (int k = 0; k < korvel::kQuadNodes; ++k) REAL(out)[k] = values[k];
  return out;
}

// An items x nodes matrix as the node-major vector of its transpose (element k * items + i
// is node k, item i), the layout of "r".
SEXP nodeMajorVector(const Matrix<double>& itemMajor) {
  const auto items = static_cast<std::size_t>(itemMajor.rows);
  SEXP out = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(items * korvel::kQuadNodes));
  double* target = REAL(out);
  for (std::size_t i = 0; i < items; ++i) {
    for (std::size_t k = 0; k < static_cast<std::size_t>(korvel::kQuadNodes); ++k) {
      target[k * items + i] = itemMajor.data[i][k];
    }
  }
  return out;
}

// Builds the list with R's allocation functions only. It runs under unwind protection while
// the estimator is alive: should an allocation fail, R's error is turned into a C++ exception
// at the protection boundary, so the estimator, the model and the dataset are destroyed
// before R sees the error. Nothing here has a destructor.
SEXP buildCalibrationList(void* arg) {
  const CalibrationListSource& source = *static_cast<const CalibrationListSource*>(arg);
  const korvel::EstimationResult& result = *source.result;
  const char* names[] = {"z",       "iterations", "LL",        "r",      "f",     "theta",
                         "weights", "prob_mat",   "converged", "loglik", "f_item"};
  const int count = source.extended ? 11 : 8;

  SEXP list = PROTECT(Rf_allocVector(VECSXP, count));
  SET_VECTOR_ELT(list, 0, parameterVector(*source.params, source.items));
  SET_VECTOR_ELT(list, 1, Rf_ScalarInteger(result.iterations));
  SET_VECTOR_ELT(list, 2, Rf_ScalarReal(source.LL));
  SET_VECTOR_ELT(list, 3, rowMajorVector(*result.r));
  SET_VECTOR_ELT(list, 4, rowMajorVector(*result.f));
  SET_VECTOR_ELT(list, 5, nodeVector(source.theta));
  SET_VECTOR_ELT(list, 6, nodeVector(source.weights));
  SET_VECTOR_ELT(list, 7, rowMajorVector(*result.probabilityMatrix));
  if (source.extended) {
    SET_VECTOR_ELT(list, 8, Rf_ScalarLogical(result.converged ? TRUE : FALSE));
    SET_VECTOR_ELT(list, 9, Rf_ScalarReal(source.marginalLL));
    SET_VECTOR_ELT(list, 10, nodeMajorVector(*result.itemF));
  }
  SEXP listNames = PROTECT(Rf_allocVector(STRSXP, count));
  for (int i = 0; i < count; ++i) SET_STRING_ELT(listNames, i, Rf_mkChar(names[i]));
  Rf_setAttrib(list, R_NamesSymbol, listNames);
  UNPROTECT(2);
  return list;
}

// How a calibration runs beyond its model and tolerance.
struct CalibrationSettings {
  bool verbose;
  bool extended;  // the calibrate() list rather than uirtestimate()'s
  // 0: no pool, the E-step's one running sum over the patterns (uirtestimate's results);
  // 1 or more: pattern blocks on a pool of that many threads (1: R's thread alone).
  int threads;
  const double* rowWeights;  // null, or one case weight per row
  // NA and NaN are responses not given, and rows without any answered response are left
  // out; otherwise NA counts as 0.
  bool missing;
};

Rcpp::List runCalibration(Rcpp::NumericMatrix dat, int model_type, double epsilon,
                          const CalibrationSettings& settings) {
  // The pool outlives the dataset and the estimator that borrow it. Its threads run only
  // core code; the monitor checks for interrupts on R's thread between passes, while they
  // wait.
  std::unique_ptr<korvel::ThreadPool> pool;
  if (settings.threads > 0) pool = std::make_unique<korvel::ThreadPool>(settings.threads);
  korvel::RowReading reading;
  if (settings.missing) reading = {korvel::MissingValues::asMissing, false};
  std::unique_ptr<korvel::dataset> data =
      pool == nullptr && !settings.missing
          ? mat2dat(dat)
          : korvel::buildWeightedDataset(REAL(dat), static_cast<std::size_t>(dat.nrow()),
                                         static_cast<std::size_t>(dat.ncol()), settings.rowWeights,
                                         pool.get(), reading);
  const int n = data->itemCount;
  std::unique_ptr<korvel::model> itemModel = korvel::createModel(model_type);
  itemModel->quadNodeCount = korvel::kQuadNodes;
  itemModel->probabilityMatrix = std::make_unique<Matrix<double>>(korvel::kQuadNodes, n);

  RPassMonitor monitor(settings.verbose);
  korvel::emestimation estimator(std::move(itemModel), data.get(), epsilon, &monitor, pool.get());
  const korvel::EstimationResult result = estimator.estimate();

  CalibrationListSource source{estimator.itemParams.get(),
                               static_cast<std::size_t>(n),
                               &result,
                               estimator.LL,
                               getQuadPoints(korvel::kQuadNodes),
                               getQuadWeights(korvel::kQuadNodes),
                               settings.extended,
                               estimator.marginalLL};
  return Rcpp::List(Rcpp::unwindProtect(&buildCalibrationList, &source));
}

}  // namespace

Rcpp::List uirtestimate(Rcpp::NumericMatrix dat, int model_type, double epsilon) {
  return runCalibration(dat, model_type, epsilon, {false, false, 0, nullptr, false});
}

Rcpp::List calibrate(Rcpp::NumericMatrix dat, int model_type, double epsilon, bool verbose,
                     bool missing, int threads, Rcpp::NumericVector weights) {
  if (weights.size() != 0 && weights.size() != dat.nrow()) {
    throw std::invalid_argument("weights must have one entry per row of the data");
  }
  for (R_xlen_t i = 0; i < weights.size(); ++i) {
    if (!std::isfinite(weights[i]) || weights[i] < 0) {
      throw std::invalid_argument("weights must be finite and non-negative");
    }
  }
  const double* rowWeights = weights.size() == 0 ? nullptr : REAL(weights);
  // More threads than cores would only queue; NA and values below 1 mean R's thread alone.
  const int team = std::max(1, std::min(threads, korvel::availableCores()));
  return runCalibration(dat, model_type, epsilon, {verbose, true, team, rowWeights, missing});
}
