#include "traits/traitentry.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "data/mat2dat.h"
#include "fit/itemcurves.h"
#include "fit/personfit.h"
#include "models/modelfactory.h"
#include "quadrature/latentdistribution.h"
#include "threads/cores.h"
#include "threads/threadpool.h"
#include "traits/itemcurve.h"
#include "traits/latenttraits.h"
#include "traits/likelihoodtraits.h"

namespace {

using korvel::kStandardPoints;

// Method number that selects EAP; every other number selects MAP.
constexpr int kEapMethod = 0;
constexpr int kMapMethod = 1;

// Shape errors are thrown as C++ exceptions, never raised as R errors here: an R error
// would jump over the destructors of the objects this call owns.
void checkItemParamsShape(Rcpp::NumericMatrix& itemParams, int n, int paramSize) {
  const int rows = itemParams.nrow();
  const int cols = itemParams.ncol();
  if (rows == n && cols == paramSize) return;
  throw std::invalid_argument(
      "itemParams must have " + std::to_string(n) + (n == 1 ? " row" : " rows") +
      " (one per item) and " + std::to_string(paramSize) +
      (paramSize == 1 ? " column" : " columns") + " for the " + std::to_string(paramSize) +
      "PL model; got " + std::to_string(rows) + " x " + std::to_string(cols));
}

void checkProbMatrixLength(Rcpp::NumericVector& probMatrix, int n) {
  const std::int64_t needed = static_cast<std::int64_t>(kStandardPoints) * n;
  const std::int64_t given = probMatrix.size();
  if (given >= needed) return;
  throw std::invalid_argument("prob_matrix must hold at least " + std::to_string(needed) +
                              " values (" + std::to_string(kStandardPoints) +
                              " quadrature nodes x " + std::to_string(n) +
                              " items) when matrix_flag is TRUE; got " + std::to_string(given));
}

// The model's n x getParamSize() parameter matrix filled from R's column-major storage.
// The shape has been checked, so every element is set.
std::unique_ptr<Matrix<double>> copyItemParams(Rcpp::NumericMatrix& itemParams,
                                               korvel::model& itemModel, int n) {
  std::unique_ptr<Matrix<double>> z = itemModel.getZ(n);
  const auto rows = static_cast<std::size_t>(itemParams.nrow());
  const auto cols = static_cast<std::size_t>(itemParams.ncol());
  const double* values = REAL(itemParams);
  for (std::size_t u = 0; u < cols; ++u) {
    for (std::size_t i = 0; i < rows; ++i) z->data[i][u] = values[i + rows * u];
  }
  return z;
}

// kStandardPoints x n probabilities from the node-major vector (element k * n + i is node k, item
// i).
std::unique_ptr<Matrix<double>> probabilityMatrixFrom(Rcpp::NumericVector& probMatrix, int n) {
  auto matrix = std::make_unique<Matrix<double>>(kStandardPoints, n);
  const double* values = REAL(probMatrix);
  const auto items = static_cast<std::size_t>(n);
  for (std::size_t k = 0; k < static_cast<std::size_t>(kStandardPoints); ++k) {
    for (std::size_t i = 0; i < items; ++i) matrix->data[k][i] = values[k * items + i];
  }
  return matrix;
}

// What the result list is built from; all of it is owned by the calling function.
struct TraitListSource {
  Matrix<char>* patterns;
  std::size_t patternCount;
  std::size_t itemCount;
  const Matrix<double>* traits;
  const Matrix<double>* sd;  // null: the third element is "path" instead of "sd"
  bool keepsMissing;         // kMissingResponse entries are written as NA
  korvel::ThreadPool* pool;  // null, or the threads that fill the pattern matrix
  // null, or a fourth element "row": every row's pattern position, 1-based
  const std::vector<int>* rows = nullptr;
  // negative, or a fifth element "unsettled" (with "row"): the patterns whose EAP or SD
  // was still moving at the finest rule
  int unsettled = -1;
};

// Builds the list with R's allocation functions only. It runs under unwind protection: should
// an allocation fail, R's error is turned into a C++ exception at the protection boundary, so
// the objects of the call are destroyed before R sees the error. Nothing here has a destructor.
SEXP buildTraitList(void* arg) {
  const TraitListSource& source = *static_cast<const TraitListSource*>(arg);
  const std::size_t P = source.patternCount;
  const std::size_t n = source.itemCount;

  const int count = source.rows == nullptr ? 3 : source.unsettled < 0 ? 4 : 5;
  SEXP list = PROTECT(Rf_allocVector(VECSXP, count));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, count));

  SEXP patterns = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(P * n));
  SET_VECTOR_ELT(list, 0, patterns);
  // The values are filled in by fillPatternValues once the list is protected: the pool
  // must not run in here, where an exception would cross R's frames.

  SEXP trait = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(P));
  SET_VECTOR_ELT(list, 1, trait);
  double* traitValues = REAL(trait);
  for (std::size_t p = 0; p < P; ++p) traitValues[p] = source.traits->data[p][0];

  SET_STRING_ELT(names, 0, Rf_mkChar("patterns"));
  SET_STRING_ELT(names, 1, Rf_mkChar("trait"));
  if (source.sd == nullptr) {
    SET_VECTOR_ELT(list, 2, Rf_mkString("No path"));
    SET_STRING_ELT(names, 2, Rf_mkChar("path"));
  } else {
    SEXP sd = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(P));
    SET_VECTOR_ELT(list, 2, sd);
    double* sdValues = REAL(sd);
    for (std::size_t p = 0; p < P; ++p) sdValues[p] = source.sd->data[p][0];
    SET_STRING_ELT(names, 2, Rf_mkChar("sd"));
  }
  if (source.rows != nullptr) {
    const std::size_t rowCount = source.rows->size();
    SEXP row = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(rowCount));
    SET_VECTOR_ELT(list, 3, row);
    int* rowValues = INTEGER(row);
    for (std::size_t i = 0; i < rowCount; ++i) rowValues[i] = (*source.rows)[i] + 1;
    SET_STRING_ELT(names, 3, Rf_mkChar("row"));
    if (source.unsettled >= 0) {
      SET_VECTOR_ELT(list, 4, Rf_ScalarInteger(source.unsettled));
      SET_STRING_ELT(names, 4, Rf_mkChar("unsettled"));
    }
  }
  Rf_setAttrib(list, R_NamesSymbol, names);
  UNPROTECT(2);
  return list;
}

// The pattern matrix of the list, 0 and 1 (NA for a missing response), rows on the pool.
void fillPatternValues(const TraitListSource& source, double* values) {
  const std::size_t n = source.itemCount;
  // The threads only write into the vector's memory; they never call R.
  const double na = NA_REAL;
  korvel::forEachPiece(source.pool, source.patternCount, korvel::kRowBlock,
                       [&](std::size_t begin, std::size_t end, int) {
                         for (std::size_t p = begin; p < end; ++p) {
                           const char* row = source.patterns->data[p];
                           for (std::size_t i = 0; i < n; ++i) {
                             const bool missing =
                                 source.keepsMissing &&
                                 static_cast<signed char>(row[i]) == korvel::kMissingResponse;
                             values[p * n + i] = missing ? na : (row[i] != 0 ? 1.0 : 0.0);
                           }
                         }
                       });
}

Rcpp::List traitList(korvel::dataset& data, const Matrix<double>* traits, const Matrix<double>* sd,
                     const std::vector<int>* rows = nullptr, korvel::ThreadPool* pool = nullptr,
                     int unsettled = -1) {
  TraitListSource source{data.getPatternMatrix(),
                         static_cast<std::size_t>(data.countPatterns()),
                         static_cast<std::size_t>(data.itemCount),
                         traits,
                         sd,
                         data.keepsMissing,
                         pool,
                         rows,
                         unsettled};
  Rcpp::List list(Rcpp::unwindProtect(&buildTraitList, &source));
  fillPatternValues(source, REAL(VECTOR_ELT(list, 0)));
  return list;
}

// An estimator whose LatentTraits holds an unfilled patterns x 1 traits matrix.
void prepareEstimator(korvel::LatentTraitEstimation& estimation, korvel::dataset* data,
                      korvel::model* itemModel) {
  estimation.latentTraits = std::make_unique<korvel::LatentTraits>(
      1, data, std::make_unique<Matrix<double>>(data->countPatterns(), 1));
  estimation.itemModel = itemModel;
}

}  // namespace

Rcpp::List abilityinterface(Rcpp::NumericMatrix itemParams, Rcpp::NumericMatrix dat, int model_type,
                            int method, bool matrix_flag, Rcpp::NumericVector prob_matrix) {
  std::unique_ptr<korvel::dataset> data = mat2dat(dat);
  const int n = data->itemCount;
  std::unique_ptr<korvel::model> itemModel = korvel::createModel(model_type);
  checkItemParamsShape(itemParams, n, itemModel->getParamSize());
  if (matrix_flag) checkProbMatrixLength(prob_matrix, n);

  korvel::LatentTraitEstimation estimation;
  std::unique_ptr<Matrix<double>> z = copyItemParams(itemParams, *itemModel, n);
  itemModel->quadNodeCount = kStandardPoints;
  prepareEstimator(estimation, data.get(), itemModel.get());

  if (matrix_flag) itemModel->probabilityMatrix = probabilityMatrixFrom(prob_matrix, n);
  if (method != kEapMethod) {
    // MAP reads the parameters as internal columns, whichever way matrix_flag is set.
    estimation.estimateLatentTraitsMAP(z.get());
  } else if (matrix_flag) {
    estimation.estimateLatentTraitsEAP();
  } else {
    estimation.estimateLatentTraitsEAP(z.get());
  }
  return traitList(*data, estimation.latentTraits->traits.get(), nullptr);
}

Rcpp::List eapinterface(Rcpp::NumericMatrix itemParams, Rcpp::NumericMatrix dat, int model_type,
                        bool matrix_flag, Rcpp::NumericVector prob_matrix) {
  return abilityinterface(itemParams, dat, model_type, kEapMethod, matrix_flag, prob_matrix);
}

Rcpp::List mapinterface(Rcpp::NumericMatrix itemParams, Rcpp::NumericMatrix dat, int model_type,
                        bool matrix_flag, Rcpp::NumericVector prob_matrix) {
  return abilityinterface(itemParams, dat, model_type, kMapMethod, matrix_flag, prob_matrix);
}

namespace {

// scorepatterns, with or without the elements "row" and "unsettled". EAP runs over `rules`
// (see LatentTraitEstimation::estimateLatentTraitsEAP); MAP ignores them.
Rcpp::List scoreDistinctPatterns(Rcpp::NumericMatrix& itemParams, Rcpp::NumericMatrix& dat,
                                 int model_type, int method, bool missing, int threads,
                                 bool withRows,
                                 const std::vector<korvel::LatentDistribution>& rules,
                                 double tolerance) {
  // The pool's threads read the responses and score patterns; they never touch R.
  const std::unique_ptr<korvel::ThreadPool> pool =
      korvel::teamFor(threads, static_cast<double>(dat.nrow()) * dat.ncol());
  korvel::RowReading reading;
  if (missing) reading.missing = korvel::MissingValues::asMissing;
  std::vector<int> rows;
  std::unique_ptr<korvel::dataset> data = korvel::buildWeightedDataset(
      REAL(dat), static_cast<std::size_t>(dat.nrow()), static_cast<std::size_t>(dat.ncol()),
      nullptr, pool.get(), reading, withRows ? &rows : nullptr);
  const int n = data->itemCount;
  std::unique_ptr<korvel::model> itemModel = korvel::createModel(model_type);
  checkItemParamsShape(itemParams, n, itemModel->getParamSize());

  korvel::LatentTraitEstimation estimation;
  std::unique_ptr<Matrix<double>> z = copyItemParams(itemParams, *itemModel, n);
  itemModel->quadNodeCount = kStandardPoints;
  prepareEstimator(estimation, data.get(), itemModel.get());
  estimation.pool = pool.get();

  std::unique_ptr<Matrix<double>> sd;
  int unsettled = 0;
  if (method != kEapMethod) {
    estimation.estimateLatentTraitsMAP(z.get());
  } else {
    sd = std::make_unique<Matrix<double>>(data->countPatterns(), 1);
    unsettled = estimation.estimateLatentTraitsEAP(z.get(), sd.get(), rules, tolerance);
  }
  return traitList(*data, estimation.latentTraits->traits.get(), sd.get(),
                   withRows ? &rows : nullptr, pool.get(), withRows ? unsettled : -1);
}

}  // namespace

Rcpp::List eapposterior(Rcpp::NumericMatrix itemParams, Rcpp::NumericMatrix dat, int model_type) {
  return scoreDistinctPatterns(itemParams, dat, model_type, kEapMethod, false, 1, false,
                               {korvel::LatentDistribution::standard()}, 0.0);
}

Rcpp::List scorepatterns(Rcpp::NumericMatrix itemParams, Rcpp::NumericMatrix dat, int model_type,
                         int method, bool missing, int threads,
                         const std::vector<korvel::LatentDistribution>& rules, double tolerance) {
  return scoreDistinctPatterns(itemParams, dat, model_type, method, missing, threads, true, rules,
                               tolerance);
}

namespace {

constexpr int kItemColumns = 3;  // a, b, c

// What the pattern posterior list is built from; all of it is owned by the calling function.
struct PosteriorListSource {
  const std::vector<double>* trait;
  const std::vector<double>* spread;  // posterior SD (EAP) or standard error (MAP)
  const char* spreadName;
  const std::vector<int>* rows;  // 0-based pattern positions
  int unsettled;
  double emptyRows;
  const std::vector<double>* lz;  // null, or a sixth element "lz" per pattern
};

// Built with R's allocation functions only, under unwind protection (see buildTraitList).
SEXP buildPosteriorList(void* arg) {
  const PosteriorListSource& source = *static_cast<const PosteriorListSource*>(arg);
  const char* names[] = {"trait", source.spreadName, "row", "unsettled", "empty_rows", "lz"};
  const int elements = source.lz == nullptr ? 5 : 6;
  SEXP list = PROTECT(Rf_allocVector(VECSXP, elements));
  SEXP listNames = PROTECT(Rf_allocVector(STRSXP, elements));
  // Elements 0, 1 and (when asked for) 5 are per-pattern doubles.
  const std::pair<int, const std::vector<double>*> doubles[] = {
      {0, source.trait}, {1, source.spread}, {5, source.lz}};
  for (const auto& element : doubles) {
    if (element.second == nullptr) continue;
    const std::vector<double>& values = *element.second;
    SEXP column = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(values.size()));
    SET_VECTOR_ELT(list, element.first, column);
    std::copy(values.begin(), values.end(), REAL(column));
  }
  SEXP row = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(source.rows->size()));
  SET_VECTOR_ELT(list, 2, row);
  int* rowValues = INTEGER(row);
  for (std::size_t i = 0; i < source.rows->size(); ++i) rowValues[i] = (*source.rows)[i] + 1;
  SET_VECTOR_ELT(list, 3, Rf_ScalarInteger(source.unsettled));
  SET_VECTOR_ELT(list, 4, Rf_ScalarReal(source.emptyRows));
  for (int e = 0; e < elements; ++e) SET_STRING_ELT(listNames, e, Rf_mkChar(names[e]));
  Rf_setAttrib(list, R_NamesSymbol, listNames);
  UNPROTECT(2);
  return list;
}

// The rows whose every response is missing: they all share the pattern without any answer,
// which sorts first.
double unansweredRows(korvel::dataset& data) {
  if (!data.keepsMissing || data.countPatterns() == 0) return 0;
  const char* first = data.getPatternMatrix()->data[0];
  for (int i = 0; i < data.itemCount; ++i) {
    if (static_cast<signed char>(first[i]) != korvel::kMissingResponse) return 0;
  }
  return data.getFrequencyMatrix()->data[0][0];
}

// Rows are scored in place, without a pattern store, when they are all but surely
// distinct: nrow rows make fewer than nrow^2 pairs, and uniform 0/1 patterns of ncol items
// would coincide in any of them with a chance below 2^-kDistinctMargin. Real responses
// repeat more often than uniform ones; a repeated row is then merely scored twice, to the
// same bits, so the choice changes the time and nothing else.
constexpr double kDistinctMargin = 20;

bool allButSurelyDistinct(std::size_t nrow, std::size_t ncol) {
  if (nrow == 0) return false;
  return static_cast<double>(ncol) >= 2 * std::log2(static_cast<double>(nrow)) + kDistinctMargin;
}

// The list of rows scored in place, made with R's allocation functions only (under unwind
// protection, see buildTraitList) before they are scored: "trait" and "sd" (one per row,
// left for the scoring to fill), "row" NULL, "unsettled" 0 and "empty_rows" (set after).
SEXP allocateRowPosteriorList(void* arg) {
  const auto rows = static_cast<R_xlen_t>(*static_cast<const std::size_t*>(arg));
  const char* names[] = {"trait", "sd", "row", "unsettled", "empty_rows"};
  const int elements = 5;
  SEXP list = PROTECT(Rf_allocVector(VECSXP, elements));
  SEXP listNames = PROTECT(Rf_allocVector(STRSXP, elements));
  SET_VECTOR_ELT(list, 0, Rf_allocVector(REALSXP, rows));
  SET_VECTOR_ELT(list, 1, Rf_allocVector(REALSXP, rows));
  SET_VECTOR_ELT(list, 3, Rf_ScalarInteger(0));
  SET_VECTOR_ELT(list, 4, Rf_ScalarReal(0));
  for (int e = 0; e < elements; ++e) SET_STRING_ELT(listNames, e, Rf_mkChar(names[e]));
  Rf_setAttrib(list, R_NamesSymbol, listNames);
  UNPROTECT(2);
  return list;
}

// patternposterior's EAP over one rule with every row scored in place, straight into the
// vectors of the list (the pool's threads only write their memory): one "pattern" per row,
// so the list has no "row".
Rcpp::List rowPosterior(korvel::model* itemModel, Matrix<double>* z,
                        const korvel::ResponseMatrix& dat, bool missing, int threads,
                        const korvel::LatentDistribution& rule) {
  std::size_t rows = dat.nrow;
  Rcpp::List list(Rcpp::unwindProtect(&allocateRowPosteriorList, &rows));
  std::unique_ptr<korvel::ThreadPool> pool =
      korvel::teamFor(threads, static_cast<double>(dat.nrow) * static_cast<double>(dat.ncol));
  const korvel::MissingValues reading =
      missing ? korvel::MissingValues::asMissing : korvel::MissingValues::asZero;
  const std::size_t unanswered =
      korvel::rowPosteriorMoments(itemModel, z, dat, reading, rule, REAL(VECTOR_ELT(list, 0)),
                                  REAL(VECTOR_ELT(list, 1)), pool.get());
  REAL(VECTOR_ELT(list, 4))[0] = missing ? static_cast<double>(unanswered) : 0.0;
  return list;
}

}  // namespace

Rcpp::List patternposterior(Rcpp::NumericMatrix itemParams, Rcpp::NumericMatrix items,
                            const korvel::ResponseMatrix& dat, int model_type, int method,
                            bool missing, int threads,
                            const std::vector<korvel::LatentDistribution>& rules, double tolerance,
                            bool withLz, bool rowsInPlace) {
  const auto n = static_cast<int>(dat.ncol);
  std::unique_ptr<korvel::model> itemModel = korvel::createModel(model_type);
  checkItemParamsShape(itemParams, n, itemModel->getParamSize());
  if (items.nrow() != n || items.ncol() != kItemColumns) {
    throw std::invalid_argument("items must be a " + std::to_string(n) +
                                " x 3 matrix of (a, b, c); got " + std::to_string(items.nrow()) +
                                " x " + std::to_string(items.ncol()));
  }
  std::unique_ptr<Matrix<double>> z = copyItemParams(itemParams, *itemModel, n);
  if (rowsInPlace && method == kEapMethod && !withLz && rules.size() == 1 &&
      allButSurelyDistinct(dat.nrow, dat.ncol)) {
    return rowPosterior(itemModel.get(), z.get(), dat, missing, threads, rules.front());
  }
  // The pool's threads read the responses and score patterns; they never touch R.
  std::unique_ptr<korvel::ThreadPool> pool =
      korvel::teamFor(threads, static_cast<double>(dat.nrow) * static_cast<double>(dat.ncol));
  korvel::RowReading reading;
  if (missing) reading.missing = korvel::MissingValues::asMissing;
  std::vector<int> rows;
  std::unique_ptr<korvel::dataset> data =
      korvel::buildWeightedDataset(dat, nullptr, pool.get(), reading, &rows);
  const auto patterns = static_cast<std::size_t>(data->countPatterns());
  std::vector<double> trait(patterns), spread(patterns);
  int unsettled = 0;
  if (method == kEapMethod) {
    unsettled = korvel::posteriorMoments(itemModel.get(), z.get(), data.get(), rules, tolerance,
                                         trait.data(), spread.data(), pool.get());
  } else {
    korvel::posteriorModes(itemModel.get(), z.get(), data.get(), trait.data(), pool.get());
    korvel::posteriorModeErrors(korvel::curvesFromOutputForm(REAL(items), n), *data, trait.data(),
                                spread.data(), pool.get());
  }
  std::vector<double> lz;
  if (withLz) {
    korvel::ItemCurves curves;
    curves.model = model_type;
    const double* abc = REAL(items);
    curves.a.assign(abc, abc + n);
    curves.b.assign(abc + n, abc + 2 * n);
    curves.c.assign(abc + 2 * n, abc + 3 * n);
    lz = korvel::standardizedLogLikelihood(*data, curves, trait.data(), pool.get());
  }
  const double emptyRows = unansweredRows(*data);
  data->releaseStore(pool.get());
  pool.reset();
  data.reset();
  const char* spreadName = method == kEapMethod ? "sd" : "se";
  PosteriorListSource source{
      &trait, &spread, spreadName, &rows, unsettled, emptyRows, withLz ? &lz : nullptr};
  return Rcpp::List(Rcpp::unwindProtect(&buildPosteriorList, &source));
}
