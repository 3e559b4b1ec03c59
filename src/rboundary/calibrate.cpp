/*
 * Carries a calibration request from R to the core and the fit back to R. Priors, bounds, case
 * weights and start values are checked and decoded into the core's settings, the responses become
 * a dataset, and one of the core's calibration routines runs on them. Its result is then copied
 * into a named R list under unwind protection. Bad arguments throw std::invalid_argument. Start
 * values arrive in output form and are converted to the model's internal parameters before the fit
 * sees them.
 */
#include "rboundary/calibrate.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "calibration/calibration.h"
#include "calibration/rulerefinement.h"
#include "data/mat2dat.h"
#include "models/modelfactory.h"
#include "rboundary/conversion.h"
#include "rboundary/rmonitor.h"
#include "threads/cores.h"
#include "threads/threadpool.h"

namespace {

// Three triples of family code, first and second number, in the order slope, difficulty, guessing.
constexpr int kPriorEntries = 9;

// Reads three consecutive numbers. The family code must already be known to be 0, 1, 2 or 3, as
// itemPriorFromR ensures, because the cast checks nothing. For example (1, 0, 2) becomes a normal
// prior with mean 0 and sd 2, while (3, 0, 2) throws, since the first shape of a beta must be
// positive.
korvel::ParameterPrior decodePrior(const double* triple) {
  korvel::ParameterPrior p;
  p.family = static_cast<korvel::PriorFamily>(static_cast<int>(triple[0]));
  p.first = triple[1];
  p.second = triple[2];
  // A flat prior ignores its numbers; the others need a finite location (or positive first
  // shape) and a positive finite scale or second shape.
  const bool firstOk = p.family == korvel::PriorFamily::beta ? p.first > 0 && std::isfinite(p.first)
                                                             : std::isfinite(p.first);
  // A NaN scale fails the > 0 comparison and is refused with the rest. given() is tested first, so
  // a flat prior may carry NA in its unused places.
  if (p.given() && !(firstOk && p.second > 0 && std::isfinite(p.second))) {
    throw std::invalid_argument("invalid prior parameters");
  }
  return p;
}

}  // namespace

korvel::ItemPrior itemPriorFromR(const Rcpp::NumericVector& prior) {
  if (prior.size() != kPriorEntries) {
    throw std::invalid_argument("the prior must be given as 9 numbers");
  }
  // Visits entries 0, 3 and 6, the family codes, and settles them before any triple is decoded.
  for (int i = 0; i < kPriorEntries; i += 3) {
    const double family = prior[i];
    // Comparing the double itself refuses NaN, and also a code such as 1.5, which the later cast
    // to int would turn into 1.
    if (!(family == 0 || family == 1 || family == 2 || family == 3)) {
      throw std::invalid_argument("unknown prior family");
    }
  }
  korvel::ItemPrior p;
  p.slope = decodePrior(&prior[0]);
  p.difficulty = decodePrior(&prior[3]);
  p.guessing = decodePrior(&prior[6]);
  return p;
}

namespace {

// Lower and upper slope bound, then lower and upper bound of c.
constexpr int kBoundEntries = 4;

}  // namespace

// An empty vector means no bounds were requested and gives nullopt. Otherwise the model's defaults
// are loaded first and each entry that is not NA replaces one of them: (NA, 3, NA, NA) changes the
// upper slope bound alone. The bounds of c are given as probabilities but stored as logits.
std::optional<korvel::ItemBounds> itemBoundsFromR(const Rcpp::NumericVector& box, int paramSize) {
  if (box.size() == 0) return std::nullopt;
  if (box.size() != kBoundEntries) {
    throw std::invalid_argument("the bounds must be given as 4 numbers");
  }
  korvel::ItemBounds bounds = korvel::defaultItemBounds(paramSize);
  if (!ISNA(box[0])) bounds.slopeLower = box[0];
  if (!ISNA(box[1])) bounds.slopeUpper = box[1];
  // Tested after merging with the defaults, so a single given bound must also agree with the
  // default on the other side. ISNA is false for an ordinary NaN, which therefore gets this far
  // and fails the comparison.
  if (!(bounds.slopeLower < bounds.slopeUpper)) {
    throw std::invalid_argument("the slope bounds need lower < upper");
  }
  const bool lowerGiven = !ISNA(box[2]), upperGiven = !ISNA(box[3]);
  if ((lowerGiven && !(box[2] > 0 && box[2] < 1)) || (upperGiven && !(box[3] > 0 && box[3] < 1))) {
    throw std::invalid_argument("the bounds of c must lie strictly between 0 and 1");
  }
  // The logit is finite only strictly inside (0, 1), which is why the range was checked first.
  if (lowerGiven) bounds.guessLogitLower = korvel::guessingLogit(box[2]);
  if (upperGiven) bounds.guessLogitUpper = korvel::guessingLogit(box[3]);
  if (!(bounds.guessLogitLower < bounds.guessLogitUpper)) {
    throw std::invalid_argument("the bounds of c need lower < upper");
  }
  return bounds;
}

namespace {

// Bundles what buildFitList needs, because unwindProtect hands its callback a single pointer. The
// pointers are borrowed and must stay valid until the list is built.
struct FitListSource {
  const korvel::CalibrationResult* result;
  const Matrix<double>* output;  // items x k, output form
  std::size_t items;
  const korvel::LatentDistribution* rule;
  bool isGrid;
  double quadratureError;
  int refinements;
  bool accurate;
};

// R allocation only, under unwind protection while the C++ objects are alive.
SEXP buildFitList(void* arg) {
  const FitListSource& source = *static_cast<const FitListSource*>(arg);
  const korvel::CalibrationResult& fit = *source.result;
  // Names are matched by position: entry i labels the element stored at index i below, so a new
  // result needs a name and a SET_VECTOR_ELT at the same place.
  const char* names[] = {"z",
                         "passes",
                         "LL",
                         "r",
                         "f",
                         "theta",
                         "weights",
                         "prob_mat",
                         "converged",
                         "loglik",
                         "log_prior",
                         "max_change",
                         "max_gradient",
                         "gradient",
                         "near_bound",
                         "f_item",
                         "rule_type",
                         "quadrature_error",
                         "refinements",
                         "accurate",
                         "on_bound"};
  const int count = sizeof(names) / sizeof(names[0]);
  // Protecting the list is enough for its elements too: each is stored in it as soon as it is
  // made, before the next allocation could trigger a garbage collection.
  SEXP list = PROTECT(Rf_allocVector(VECSXP, count));
  SET_VECTOR_ELT(list, 0, paddedParameterVector(*source.output, source.items));
  SET_VECTOR_ELT(list, 1, Rf_ScalarInteger(fit.passes));
  SET_VECTOR_ELT(list, 2, Rf_ScalarReal(fit.LL));
  // The node tables lose the rule's zero-weight padding: those nodes hold no counts.
  const int points = source.rule->points();
  // A 30-point rule, for instance, is held as 40 nodes in blocks of 20, but points is 30 and the
  // tables stop there.
  SET_VECTOR_ELT(list, 3, rowMajorVector(*fit.r, points));
  SET_VECTOR_ELT(list, 4, rowMajorVector(*fit.f, points));
  SET_VECTOR_ELT(list, 5, nodeVector(source.rule->nodes(), points));
  SET_VECTOR_ELT(list, 6, nodeVector(source.rule->weights(), points));
  SET_VECTOR_ELT(list, 7, rowMajorVector(*fit.probabilities, points));
  SET_VECTOR_ELT(list, 8, Rf_ScalarLogical(fit.converged ? TRUE : FALSE));
  SET_VECTOR_ELT(list, 9, Rf_ScalarReal(fit.marginalLL));
  SET_VECTOR_ELT(list, 10, Rf_ScalarReal(fit.logPrior));
  SET_VECTOR_ELT(list, 11, Rf_ScalarReal(fit.maxChange));
  SET_VECTOR_ELT(list, 12, Rf_ScalarReal(fit.maxGradient));
  SET_VECTOR_ELT(list, 13, rowMajorVector(*fit.gradient));
  SET_VECTOR_ELT(list, 14, flagVector(fit.nearBound));
  SET_VECTOR_ELT(list, 15, nodeMajorVector(*fit.itemF, points));
  SET_VECTOR_ELT(list, 16, Rf_mkString(source.isGrid ? "grid" : "Gauss-Hermite"));
  SET_VECTOR_ELT(list, 17, Rf_ScalarReal(source.quadratureError));
  SET_VECTOR_ELT(list, 18, Rf_ScalarInteger(source.refinements));
  SET_VECTOR_ELT(list, 19, Rf_ScalarLogical(source.accurate ? TRUE : FALSE));
  SET_VECTOR_ELT(list, 20, flagVector(fit.onBound));
  setListNames(list, names, count);
  UNPROTECT(1);
  return list;
}

// The result list of a fit; `data` is the dataset it was made from.
Rcpp::List fitList(const korvel::RefinedCalibration& refined, korvel::dataset& data) {
  const korvel::CalibrationResult& fit = refined.fit;
  FitListSource source{&fit,
                       fit.output.get(),
                       static_cast<std::size_t>(data.itemCount),
                       &refined.rule,
                       refined.isGrid,
                       refined.quadratureError,
                       refined.refinements,
                       refined.accurate};
  // An R error is a long jump that would skip C++ destructors. unwindProtect turns it into a C++
  // exception, so the fit, and the dataset and threads held by the callers, are still released.
  return Rcpp::List(Rcpp::unwindProtect(&buildFitList, &source));
}

// A fit on one given rule, with nothing to refine.
Rcpp::List fitList(korvel::CalibrationResult fit, const korvel::LatentDistribution& rule,
                   korvel::dataset& data) {
  // Only the fit and the rule are supplied; the grid flag, quadrature error, refinement count and
  // accuracy flag reported to R are those a RefinedCalibration starts with.
  korvel::RefinedCalibration refined{std::move(fit), rule};
  return fitList(refined, data);
}

// Output form (b), (a, b) or (a, b, c) to the internal (b), (a, d) or (a, d, g) of model m.
std::unique_ptr<Matrix<double>> internalStart(korvel::model& m, const Rcpp::NumericMatrix& start,
                                              int items) {
  const int k = m.getParamSize();
  if (start.nrow() != items || start.ncol() != k) {
    throw std::invalid_argument("start must have one row per item and " + std::to_string(k) +
                                " columns");
  }
  auto internal = std::make_unique<Matrix<double>>(items, k);
  for (int i = 0; i < items; ++i) {
    for (int j = 0; j < k; ++j) internal->data[i][j] = start(i, j);
    // The intercept is d = -a * b, so a = 1.5 and b = 0.4 give -0.6. It is computed from `start`
    // and replaces the b just copied. With one column, b stays as it is.
    if (k > 1) internal->data[i][1] = -start(i, 0) * start(i, 1);
  }
  // Runs once, after the rows are filled, because it converts every row of the matrix.
  m.transform(internal.get());
  return internal;
}

// With `missing`, NA and NaN are responses not given and rows without any answered response
// are left out; otherwise NA counts as 0. rowWeights: null, or one case weight per row.
std::unique_ptr<korvel::dataset> responsesToDataset(const korvel::ResponseMatrix& dat, bool missing,
                                                    const double* rowWeights,
                                                    korvel::ThreadPool* pool) {
  korvel::RowReading reading;
  if (missing) reading = {korvel::MissingValues::asMissing, false};
  return korvel::buildWeightedDataset(dat, rowWeights, pool, reading);
}

// The variant without case weights or a thread pool, used by calibratefrom.
std::unique_ptr<korvel::dataset> responsesToDataset(Rcpp::NumericMatrix dat, bool missing) {
  if (!missing) return mat2dat(dat);
  return responsesToDataset(
      korvel::ResponseMatrix::ofDoubles(REAL(dat), static_cast<std::size_t>(dat.nrow()),
                                        static_cast<std::size_t>(dat.ncol())),
      missing, nullptr, nullptr);
}

// Settings shared by both entry points; the remaining fields keep their defaults unless the caller
// sets them.
korvel::CalibrationSettings settingsFor(double epsilon, const Rcpp::NumericVector& prior) {
  korvel::CalibrationSettings settings;
  settings.epsilon = epsilon;
  settings.prior = itemPriorFromR(prior);
  return settings;
}

}  // namespace

// The arguments choose among three routes. With quadrature 0 and no start rows, the rule is
// refined as needed. With a point count and no start, the fit runs on that fixed Gauss-Hermite
// rule. With start rows, it begins from them, on the requested rule or, for quadrature 0, on the
// one the settings already hold.
Rcpp::List calibrate(const RResponses& dat, int model_type, double epsilon, bool verbose,
                     bool missing, int threads, Rcpp::NumericVector weights,
                     Rcpp::NumericVector prior, int quadrature, Rcpp::NumericMatrix start,
                     Rcpp::NumericVector bounds) {
  korvel::CalibrationSettings settings = settingsFor(epsilon, prior);
  const double* rowWeights = checkedRowWeights(weights, dat.nrow());
  // An NA integer from R is the smallest int, so it is refused here as negative.
  if (quadrature < 0 || quadrature > korvel::kMaxNodes) {
    throw std::invalid_argument("quadrature must be 0 (refined as needed) or 1 to " +
                                std::to_string(korvel::kMaxNodes) + " points");
  }
  // This model is created only to learn its parameter count, on which the default bounds depend.
  settings.bounds = itemBoundsFromR(bounds, korvel::createModel(model_type)->getParamSize());
  // More threads than cores would only queue, and small data do not keep many busy; NA and
  // values below 1 mean R's thread alone. The pool outlives the dataset and the calibration
  // that borrow it; its threads run only core code, and the monitor checks for interrupts on
  // R's thread between passes.
  const int team = korvel::teamSize(threads, static_cast<double>(dat.nrow()) * dat.ncol(),
                                    korvel::entriesPerThread());
  korvel::ThreadPool pool(team);
  settings.pool = &pool;
  std::unique_ptr<korvel::dataset> data =
      responsesToDataset(dat.matrix(), missing, rowWeights, &pool);
  // Declared after the pool and the dataset it points to, so it is destroyed before either of
  // them.
  const korvel::StoreRelease release(data.get(), &pool);
  RPassMonitor monitor(verbose);
  if (quadrature == 0 && start.nrow() == 0) {
    return fitList(korvel::calibrateRefined(model_type, *data, settings, &monitor), *data);
  }
  if (quadrature > 0) settings.latent = korvel::LatentDistribution::gaussHermite(quadrature);
  if (start.nrow() == 0) {
    return fitList(korvel::calibrateModel(model_type, *data, settings, &monitor), settings.latent,
                   *data);
  }
  // Start values given by the user need a model object here, since the conversion to internal form
  // is the model's own.
  std::unique_ptr<korvel::model> m = korvel::createModel(model_type);
  const auto internal = internalStart(*m, start, data->itemCount);
  return fitList(korvel::calibrateFrom(*m, *data, settings, internal.get(), &monitor),
                 settings.latent, *data);
}

// Always goes through calibrateFrom, on the rule the settings hold by default and without case
// weights, bounds, a pool or progress output. A `start` with no rows selects the model's own start
// values.
Rcpp::List calibratefrom(Rcpp::NumericMatrix dat, int model_type, double epsilon, bool missing,
                         Rcpp::NumericVector prior, Rcpp::NumericMatrix start) {
  const korvel::CalibrationSettings settings = settingsFor(epsilon, prior);
  std::unique_ptr<korvel::dataset> data = responsesToDataset(dat, missing);
  std::unique_ptr<korvel::model> m = korvel::createModel(model_type);
  RPassMonitor monitor(false);
  if (start.nrow() == 0) {  // the model's own start values
    return fitList(korvel::calibrateFrom(*m, *data, settings, nullptr, &monitor), settings.latent,
                   *data);
  }
  const auto internal = internalStart(*m, start, data->itemCount);
  return fitList(korvel::calibrateFrom(*m, *data, settings, internal.get(), &monitor),
                 settings.latent, *data);
}
