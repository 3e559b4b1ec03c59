/*
 * Turns item parameters and responses held by R into core scoring calls and hands the results back
 * as R lists or a matrix. Each public function first checks shapes and ranges, throwing before any
 * pool is started, then builds item curves and fills plain C++ vectors through the core routine. R
 * objects for the result are allocated only at the end, inside builders run under unwind
 * protection that read those vectors through borrowed pointers. Where responses are read, they are
 * first grouped into patterns, and a row-to-pattern index links the rows to them. The store is
 * released and the pool destroyed before the result is built, in that order, because the release
 * itself takes the pool.
 */
#include "rboundary/scoring.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/dataset.h"
#include "threads/cores.h"
#include "threads/threadpool.h"
#include "traits/itemcurve.h"
#include "traits/likelihoodtraits.h"
#include "traits/plausiblevalues.h"
#include "traits/scoretable.h"

namespace {

constexpr int kItemColumns = 3;  // a, b, c

// Shape errors are C++ exceptions, so the guard reports them after this call's objects
// are gone.
std::vector<korvel::ItemCurve> itemCurves(Rcpp::NumericMatrix& items, int n) {
  if (items.nrow() != n || items.ncol() != kItemColumns) {
    throw std::invalid_argument("items must be a " + std::to_string(n) +
                                " x 3 matrix of (a, b, c)"
                                "; got " +
                                std::to_string(items.nrow()) + " x " +
                                std::to_string(items.ncol()));
  }
  // R stores the matrix by column, so for n = 4 the a values are at 0 to 3, b at 4 to 7 and c at 8
  // to 11.
  return korvel::curvesFromOutputForm(REAL(items), n);
}

// Named double vectors (and optionally one logical and one integer vector) as an R list,
// built with R's allocation functions only, under unwind protection: a failed allocation
// unwinds this call's C++ objects before R sees the error.
struct ListSource {
  // Paired with doubles by index: buildList reads names[e] for each e below doubles.size() without
  // checking, so names must be at least as long.
  std::vector<const char*> names;
  // Borrowed pointers; the vectors must live until toList returns.
  std::vector<const std::vector<double>*> doubles;
  const char* integerName = nullptr;
  // Null leaves the element out, and integerName is then not read; the logical pair works the same
  // way.
  const std::vector<int>* integers = nullptr;  // written 1-based
  const char* logicalName = nullptr;
  const std::vector<int>* logicals = nullptr;  // 0, 1 or NA_LOGICAL, written as they are
};

// A vector of R's type `type` named `name` at position `at` of list, from `values`.
void setIntegerElement(SEXP list, SEXP names, int at, SEXPTYPE type, const char* name,
                       const std::vector<int>& values, int offset) {
  SEXP column = Rf_allocVector(type, static_cast<R_xlen_t>(values.size()));
  // Attached to the protected list at once, because column has no protection of its own and the
  // Rf_mkChar below may allocate and trigger a collection.
  SET_VECTOR_ELT(list, at, column);
  int* out = type == LGLSXP ? LOGICAL(column) : INTEGER(column);
  // An offset of 1 turns position 0 into 1 for R. Logicals need offset 0, since NA_LOGICAL is
  // itself an integer value and adding to it would lose the NA.
  for (std::size_t j = 0; j < values.size(); ++j) out[j] = values[j] + offset;
  SET_STRING_ELT(names, at, Rf_mkChar(name));
}

SEXP buildList(void* arg) {
  const ListSource& source = *static_cast<const ListSource*>(arg);
  const int doubles = static_cast<int>(source.doubles.size());
  const int length =
      doubles + (source.logicals != nullptr ? 1 : 0) + (source.integers != nullptr ? 1 : 0);
  SEXP list = PROTECT(Rf_allocVector(VECSXP, length));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, length));
  for (int e = 0; e < doubles; ++e) {
    const std::vector<double>& values = *source.doubles[e];
    SEXP column = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(values.size()));
    SET_VECTOR_ELT(list, e, column);
    for (std::size_t j = 0; j < values.size(); ++j) REAL(column)[j] = values[j];
    SET_STRING_ELT(names, e, Rf_mkChar(source.names[e]));
  }
  // The logical element comes before the integer one. With two double vectors and both extras, the
  // doubles take 0 and 1, the logical 2 and the integer 3, which matches a length of 4.
  int at = doubles;
  if (source.logicals != nullptr) {
    setIntegerElement(list, names, at++, LGLSXP, source.logicalName, *source.logicals, 0);
  }
  if (source.integers != nullptr) {
    setIntegerElement(list, names, at, INTSXP, source.integerName, *source.integers, 1);
  }
  Rf_setAttrib(list, R_NamesSymbol, names);
  UNPROTECT(2);
  return list;
}

Rcpp::List toList(const ListSource& source) {
  // The cast only satisfies the void* parameter; buildList reads the source as const.
  return Rcpp::List(Rcpp::unwindProtect(&buildList, const_cast<ListSource*>(&source)));
}

// A rows x cols R matrix of column-major values, under the same protection.
struct MatrixSource {
  int rows, cols;
  const std::vector<double>* values;
};

SEXP buildMatrix(void* arg) {
  const MatrixSource& source = *static_cast<const MatrixSource*>(arg);
  // Needs no PROTECT because nothing allocates between here and the return. The values must number
  // exactly rows x cols, as the copy is bounded by the vector and not by the matrix.
  SEXP out = Rf_allocMatrix(REALSXP, source.rows, source.cols);
  std::copy(source.values->begin(), source.values->end(), REAL(out));
  return out;
}

struct Responses {
  std::unique_ptr<korvel::dataset> data;
  // One entry per row of dat; rows with equal responses share a position.
  std::vector<int> rowPattern;  // 0-based
};

// The R layer hands over 0, 1 and NA, NA only for a response not given (na = "missing"),
// so NA is kept as a missing response. The rows are read on the pool's threads, if any.
// Integer and logical matrices are read in place, as doubles are.
Responses readResponses(const RResponses& dat, korvel::ThreadPool* pool) {
  korvel::RowReading reading;
  reading.missing = korvel::MissingValues::asMissing;
  Responses responses;
  responses.data =
      korvel::buildWeightedDataset(dat.matrix(), nullptr, pool, reading, &responses.rowPattern);
  return responses;
}

}  // namespace

Rcpp::List likelihoodtraits(Rcpp::NumericMatrix items, const RResponses& dat, int method,
                            Rcpp::NumericVector bounds, int threads) {
  // The size test comes first, so the elements are read only when both exist; isfinite also
  // rejects NA and NaN.
  if (bounds.size() != 2 || !std::isfinite(bounds[0]) || !std::isfinite(bounds[1]) ||
      !(bounds[0] < bounds[1])) {
    throw std::invalid_argument("bounds must be two finite numbers, lower below upper");
  }
  const std::vector<korvel::ItemCurve> curves = itemCurves(items, dat.ncol());
  // The pool's threads read the responses and score patterns; they never touch R.
  std::unique_ptr<korvel::ThreadPool> pool =
      korvel::teamFor(threads, static_cast<double>(dat.nrow()) * dat.ncol());
  Responses responses = readResponses(dat, pool.get());
  const auto patterns = static_cast<std::size_t>(responses.data->countPatterns());
  // Sized by distinct patterns, not rows; R expands them to rows through the "row" element.
  std::vector<double> theta(patterns), se(patterns);
  std::vector<int> atBound(patterns);
  korvel::estimateLikelihoodTraits(
      curves, *responses.data,
      method == 0 ? korvel::LikelihoodMethod::ml : korvel::LikelihoodMethod::wle, bounds[0],
      bounds[1], theta.data(), se.data(), atBound.data(), pool.get());
  responses.data->releaseStore(pool.get());
  pool.reset();
  for (std::size_t p = 0; p < patterns; ++p) {
    // A NaN trait marks a pattern without an estimate, so its flag becomes NA instead of a
    // misleading TRUE or FALSE.
    if (std::isnan(theta[p])) atBound[p] = NA_LOGICAL;
  }
  return toList(ListSource{
      {"trait", "se"}, {&theta, &se}, "row", &responses.rowPattern, "at_bound", &atBound});
}

Rcpp::List posteriormodeerrors(Rcpp::NumericMatrix items, Rcpp::NumericVector patterns,
                               Rcpp::NumericVector theta, int threads) {
  const auto count = static_cast<std::size_t>(theta.size());
  const auto n = static_cast<std::size_t>(items.nrow());
  // With 3 trait values and 5 items, patterns must have 15 entries.
  if (static_cast<std::size_t>(patterns.size()) != count * n) {
    throw std::invalid_argument("patterns must hold one row of " + std::to_string(n) +
                                " responses per trait value");
  }
  // Passing the matrix's own row count makes the row check pass, so only the column count can fail
  // here.
  const std::vector<korvel::ItemCurve> curves = itemCurves(items, items.nrow());
  std::vector<double> se(count);
  std::unique_ptr<korvel::ThreadPool> pool =
      korvel::teamFor(threads, static_cast<double>(count) * static_cast<double>(n));
  korvel::posteriorModeErrors(curves, REAL(patterns), REAL(theta), count, se.data(), pool.get());
  pool.reset();
  return toList(ListSource{{"se"}, {&se}});
}

Rcpp::List scoretable(Rcpp::NumericMatrix items,
                      const std::vector<korvel::LatentDistribution>& rules, double tolerance) {
  const std::vector<korvel::ItemCurve> curves = itemCurves(items, items.nrow());
  bool settled = true;
  const std::vector<korvel::SummedScoreEntry> table =
      korvel::summedScoreTable(curves, rules, tolerance, &settled);
  std::vector<double> theta, se, probability;
  for (const korvel::SummedScoreEntry& entry : table) {
    theta.push_back(entry.eap);
    se.push_back(entry.sd);
    probability.push_back(entry.probability);
  }
  // The flag travels as a one-element vector and so becomes a logical of length one.
  const std::vector<int> settledFlag{settled ? 1 : 0};
  return toList(ListSource{{"theta", "se", "probability"},
                           {&theta, &se, &probability},
                           nullptr,
                           nullptr,
                           "settled",
                           &settledFlag});
}

Rcpp::NumericMatrix plausiblevalues(Rcpp::NumericMatrix items, const RResponses& dat,
                                    Rcpp::NumericMatrix uniforms, int threads,
                                    const korvel::LatentDistribution& locating, bool cubic) {
  if (uniforms.nrow() != dat.nrow()) {
    throw std::invalid_argument("uniforms must have one row per row of dat");
  }
  // A number outside [0, 1] would be mapped beyond the posterior's distribution function.
  const double* u = REAL(uniforms);
  const R_xlen_t count = Rf_xlength(uniforms);
  for (R_xlen_t k = 0; k < count; ++k) {
    // Written as a negated range test so that NaN, which fails both comparisons, is rejected too.
    // The reported position is 1-based and counts down the columns: with 4 rows, row 2 of column 3
    // is value 10.
    if (!(u[k] >= 0 && u[k] <= 1)) {
      throw std::invalid_argument("uniforms must be numbers in [0, 1]; value " +
                                  std::to_string(k + 1) + " is not");
    }
  }
  const std::vector<korvel::ItemCurve> curves = itemCurves(items, dat.ncol());
  // One factor is converted to double before multiplying, as the int product could overflow:
  // 100000 rows by 50000 items is 5e9.
  std::unique_ptr<korvel::ThreadPool> pool =
      korvel::teamFor(threads, static_cast<double>(dat.nrow()) * dat.ncol());
  Responses responses = readResponses(dat, pool.get());
  const auto rows = static_cast<std::size_t>(dat.nrow());
  const int draws = uniforms.ncol();
  // Column-major, as buildMatrix copies it: the value for 0-based row i and draw d sits at d *
  // rows + i.
  std::vector<double> values(rows * static_cast<std::size_t>(draws));
  korvel::drawPlausibleValues(curves, *responses.data, responses.rowPattern, REAL(uniforms), rows,
                              draws, values.data(), locating, cubic, pool.get());
  responses.data->releaseStore(pool.get());
  pool.reset();
  MatrixSource source{dat.nrow(), draws, &values};
  return Rcpp::NumericMatrix(Rcpp::unwindProtect(&buildMatrix, &source));
}
