/*
 * Turns R's arguments for multiple-group calibration into an internal problem, runs one of three
 * computations on it and copies the outcome back into R objects. Each exported function first
 * builds a PreparedGroups, which decodes the design, starts the threads and splits the rows into
 * one dataset per group. It then calls the library with borrowed dataset pointers and points a
 * small source struct at the C++ result. A build function reads that struct under
 * Rcpp::unwindProtect, so the prepared data and the result must stay alive until that call
 * returns.
 */
#include "rboundary/groups.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include "data/dataset.h"
#include "groups/groupcalibration.h"
#include "groups/grouprulerefinement.h"
#include "information/groupinformation.h"
#include "models/modelfactory.h"
#include "rboundary/calibrate.h"
#include "rboundary/conversion.h"
#include "rboundary/latent.h"
#include "rboundary/rmonitor.h"
#include "threads/cores.h"
#include "threads/threadpool.h"

namespace {

// One dataset per group from the rows of that group, in row order, with their weights.
std::vector<std::unique_ptr<korvel::dataset>> groupDatasets(const Rcpp::NumericMatrix& dat,
                                                            const Rcpp::IntegerVector& group,
                                                            int groups, bool missing,
                                                            const double* rowWeights,
                                                            korvel::ThreadPool* pool) {
  const R_xlen_t rows = dat.nrow(), cols = dat.ncol();
  // Checked before the loop below, which reads one group value for each row of the data.
  if (group.size() != rows) throw std::invalid_argument("group needs one value per row");
  std::vector<std::vector<R_xlen_t>> members(static_cast<std::size_t>(groups));
  for (R_xlen_t i = 0; i < rows; ++i) {
    const int g = group[i];
    // An NA in R's integer vector is the smallest int, so the test for negative values rejects it
    // too. The check must come before g is used as an index.
    if (g < 0 || g >= groups) throw std::invalid_argument("group values must be 0 to G - 1");
    members[g].push_back(i);
  }
  korvel::RowReading reading;
  if (missing) reading = {korvel::MissingValues::asMissing, false};
  std::vector<std::unique_ptr<korvel::dataset>> out;
  // Both buffers are reused from group to group and die with this function, so a dataset must not
  // keep pointers into them.
  std::vector<double> values, weights;
  for (const auto& rowsOf : members) {
    const auto n = static_cast<R_xlen_t>(rowsOf.size());
    // A group number that no row uses is an error: with three groups and only the values 0 and 2
    // in the data, group 1 stops the call here.
    if (n == 0) throw std::invalid_argument("every group needs at least one row");
    values.resize(static_cast<std::size_t>(n * cols));
    weights.resize(static_cast<std::size_t>(n));
    for (R_xlen_t j = 0; j < cols; ++j) {
      // Packs the group's rows column by column with a stride of n, the group's own row count.
      // With n = 2, the second row's value for the third item lands at 2 * 2 + 1 = 5.
      for (R_xlen_t i = 0; i < n; ++i) values[j * n + i] = dat(rowsOf[i], j);
    }
    // The weight is looked up by the original row number, so it stays with its row after the
    // split.
    for (R_xlen_t i = 0; i < n; ++i) weights[i] = rowWeights ? rowWeights[rowsOf[i]] : 1.0;
    out.push_back(korvel::buildWeightedDataset(
        values.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(cols),
        rowWeights ? weights.data() : nullptr, pool, reading));
  }
  return out;
}

// Reads a logical vector of a required length into one char per flag. Only TRUE sets a flag, so NA
// counts as not set: TRUE, NA, FALSE becomes 1, 0, 0. The name in `what` is used only for the
// error message.
std::vector<char> flags(SEXP x, std::size_t length, const char* what) {
  Rcpp::LogicalVector v(x);
  if (static_cast<std::size_t>(v.size()) != length) {
    throw std::invalid_argument(std::string("design: wrong length of ") + what);
  }
  std::vector<char> out(length);
  for (std::size_t i = 0; i < length; ++i) out[i] = v[i] == TRUE;
  return out;
}

// Everything a group calibration needs besides the data: the model, the design, the
// settings and the start values in the internal form.
struct GroupProblem {
  std::unique_ptr<korvel::model> model;
  korvel::GroupDesign design;
  // Decoding leaves two settings to later steps: PreparedGroups sets the pool, and calibrategroups
  // sets epsilon.
  korvel::GroupSettings settings;
  korvel::GroupValues start;
  std::vector<std::vector<double>> histograms;  // per group, for histogram traits
};

// Takes its sizes from the inputs themselves: the groups from the length of "mean", the slots from
// the rows of "start", the items from the caller. The model is created first because its parameter
// count k decides how many columns "start" must have.
GroupProblem decodeProblem(int modelType, int items, const Rcpp::NumericVector& prior,
                           const Rcpp::NumericVector& nodes, const Rcpp::NumericVector& nodeWeights,
                           const Rcpp::List& design) {
  GroupProblem p;
  p.model = korvel::createModel(modelType);
  const int k = p.model->getParamSize();
  p.settings.prior = itemPriorFromR(prior);
  p.settings.rule = latentFromR(nodes, nodeWeights);
  Rcpp::IntegerVector slot(design["slot"]);
  Rcpp::NumericMatrix start(design["start"]);
  Rcpp::NumericVector mean(design["mean"]), sd(design["sd"]);
  const int groups = static_cast<int>(mean.size());
  // The cast widens the product before it is compared, so it is not computed in int. Two groups
  // with ten items need exactly 20 slot entries.
  if (groups < 1 || items < 1 || slot.size() != static_cast<R_xlen_t>(groups) * items ||
      start.ncol() != k) {
    throw std::invalid_argument("design: slots do not match groups, items and model");
  }
  p.design.groups = groups;
  p.design.items = items;
  p.design.slots = start.nrow();
  // The entries keep their row-by-row layout: with ten items, item 3 of group 1 is at 1 * 10 + 3 =
  // 13.
  p.design.slotOf.assign(slot.begin(), slot.end());
  p.design.heldSlot = flags(design["held"], static_cast<std::size_t>(start.nrow()), "held");
  p.design.meanFree = flags(design["mean_free"], static_cast<std::size_t>(groups), "mean_free");
  p.design.sdFree = flags(design["sd_free"], static_cast<std::size_t>(groups), "sd_free");
  // An absent element means FALSE; the short circuit keeps it from being looked up.
  p.design.histogram = design.containsElementNamed("histogram") &&
                       Rcpp::as<bool>(design["histogram"]);
  // Weights are read only for histogram traits. If either element is lacking, the histograms stay
  // empty.
  if (p.design.histogram && design.containsElementNamed("weights")) {
    Rcpp::NumericVector histogram(design["weights"]);
    const R_xlen_t points = p.settings.rule.points();
    if (histogram.size() != points * groups) {
      throw std::invalid_argument("design: wrong length of weights");
    }
    for (int g = 0; g < groups; ++g) {
      // Each group takes one column of the matrix. With 21 points, group 1 gets the entries 21 to
      // 41.
      p.histograms.emplace_back(histogram.begin() + g * points,
                                histogram.begin() + (g + 1) * points);
    }
  }
  if (design.containsElementNamed("bounds")) {
    p.settings.bounds = itemBoundsFromR(Rcpp::NumericVector(design["bounds"]), k);
  }
  p.start.mean.assign(mean.begin(), mean.end());
  p.start.sd.assign(sd.begin(), sd.end());
  p.start.slots = std::make_unique<Matrix<double>>(start.nrow(), k);
  for (int s = 0; s < start.nrow(); ++s) {
    for (int j = 0; j < k; ++j) p.start.slots->data[s][j] = start(s, j);
    // Replaces the difficulty b of the output form by the intercept d = -a * b, so a = 1.5 and b =
    // 0.5 give d = -0.75. Both factors come from the R matrix, not from the cell being
    // overwritten. A model with one parameter keeps its value as given.
    if (k > 1) p.start.slots->data[s][1] = -start(s, 0) * start(s, 1);
  }
  // Comes last, when every row is filled and its second column already holds the intercept.
  p.model->transform(p.start.slots.get());
  return p;
}

// Lists the datasets in group order without handing over ownership. The pointers are valid only as
// long as the vector of owners keeps its datasets.
std::vector<korvel::dataset*> borrowed(const std::vector<std::unique_ptr<korvel::dataset>>& d) {
  std::vector<korvel::dataset*> out;
  for (const auto& one : d) out.push_back(one.get());
  return out;
}

// Limits the request to the available cores and then raises it to at least one: 16 threads on 8
// cores give 8, while 0 or a negative number gives 1.
int teamSize(int threads) { return std::max(1, std::min(threads, korvel::availableCores())); }

// The returned vector is not protected, so the caller must attach it to a protected object before
// anything else allocates. No protection is needed in here, as nothing allocates between creating
// the vector and filling it.
SEXP doubleVector(const std::vector<double>& values) {
  SEXP out = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(values.size()));
  std::copy(values.begin(), values.end(), REAL(out));
  return out;
}

// Carries the inputs of buildGroupList through its single void pointer. The struct owns nothing,
// so the fit and the rule must outlive the call.
struct GroupListSource {
  const korvel::GroupCalibrationResult* fit;
  const korvel::LatentDistribution* rule;  // the base rule of the estimates
  int groups;
  // The refinement of the rule; NA and 0 when the rule was given.
  const char* ruleType;  // null: not refined
  double quadratureError;
  int refinements;
  bool accurate;
};

// R allocation only, under unwind protection while the C++ objects are alive.
SEXP buildGroupList(void* arg) {
  // An R allocation error can jump out of this frame, so its locals are plain values, pointers and
  // references, with no destructors that would be skipped.
  const GroupListSource& source = *static_cast<const GroupListSource*>(arg);
  const korvel::GroupCalibrationResult& fit = *source.fit;
  const int points = source.rule->points();
  // Names and elements are matched by position: the name at index 15 belongs to the SET_VECTOR_ELT
  // call with 15. A new entry has to be added in both places.
  const char* names[] = {"z",           "mean",      "sd",        "loglik",     "loglik_group",
                         "log_prior",   "passes",    "converged", "max_change", "near_bound",
                         "f",           "histogram", "node_mean", "node_sd",    "on_bound",
                         "max_gradient", "theta",    "weights",   "rule_type",  "quadrature_error",
                         "refinements", "accurate"};
  const int count = sizeof(names) / sizeof(names[0]);
  // Only the list is protected. Each element is attached to it as soon as it is created and is
  // reachable from then on.
  SEXP list = PROTECT(Rf_allocVector(VECSXP, count));
  SET_VECTOR_ELT(list, 0, rowMajorVector(*fit.output));
  SET_VECTOR_ELT(list, 1, doubleVector(fit.mean));
  SET_VECTOR_ELT(list, 2, doubleVector(fit.sd));
  SET_VECTOR_ELT(list, 3, Rf_ScalarReal(fit.marginalLL));
  SET_VECTOR_ELT(list, 4, doubleVector(fit.groupLL));
  SET_VECTOR_ELT(list, 5, Rf_ScalarReal(fit.logPrior));
  SET_VECTOR_ELT(list, 6, Rf_ScalarInteger(fit.passes));
  SET_VECTOR_ELT(list, 7, Rf_ScalarLogical(fit.converged ? TRUE : FALSE));
  SET_VECTOR_ELT(list, 8, Rf_ScalarReal(fit.maxChange));
  SET_VECTOR_ELT(list, 9, flagVector(fit.nearBound));
  SEXP f = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(points) * source.groups);
  SET_VECTOR_ELT(list, 10, f);
  for (int g = 0; g < source.groups; ++g) {
    // Group g starts at g * points, so with 21 points group 2 starts at 42. The result is a flat
    // vector without dimensions.
    std::copy(fit.f[g].begin(), fit.f[g].end(), REAL(f) + static_cast<R_xlen_t>(g) * points);
  }
  SEXP histogram = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(points) * source.groups);
  SET_VECTOR_ELT(list, 11, histogram);
  for (int g = 0; g < source.groups; ++g) {
    std::copy(fit.weights[g].begin(), fit.weights[g].end(),
              REAL(histogram) + static_cast<R_xlen_t>(g) * points);
  }
  SET_VECTOR_ELT(list, 12, doubleVector(fit.estimates.mean));
  SET_VECTOR_ELT(list, 13, doubleVector(fit.estimates.sd));
  SET_VECTOR_ELT(list, 14, flagVector(fit.onBound));
  SET_VECTOR_ELT(list, 15, Rf_ScalarReal(fit.maxGradient));
  SET_VECTOR_ELT(list, 16, nodeVector(source.rule->nodes(), points));
  SET_VECTOR_ELT(list, 17, nodeVector(source.rule->weights(), points));
  SET_VECTOR_ELT(list, 18, source.ruleType ? Rf_mkString(source.ruleType) : Rf_ScalarString(NA_STRING));
  SET_VECTOR_ELT(list, 19, Rf_ScalarReal(source.quadratureError));
  SET_VECTOR_ELT(list, 20, Rf_ScalarInteger(source.refinements));
  SET_VECTOR_ELT(list, 21, Rf_ScalarLogical(source.accurate ? TRUE : FALSE));
  // The names are set while the list is still protected, since creating them allocates.
  setListNames(list, names, count);
  UNPROTECT(1);
  return list;
}

struct DerivativeSource {
  double value;
  const std::vector<double>* gradient;
};

SEXP buildDerivativeList(void* arg) {
  const DerivativeSource& source = *static_cast<const DerivativeSource*>(arg);
  const char* names[] = {"value", "gradient"};
  SEXP list = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(list, 0, Rf_ScalarReal(source.value));
  SET_VECTOR_ELT(list, 1, doubleVector(*source.gradient));
  setListNames(list, names, 2);
  UNPROTECT(1);
  return list;
}

// `values` must hold exactly size * size numbers, because the builder copies the whole vector into
// a matrix of that size.
struct MatrixSource {
  const std::vector<double>* values;  // p x p, symmetric
  int size;                           // p
};

// Symmetric, so row-major and column-major agree.
SEXP buildSymmetricMatrix(void* arg) {
  const MatrixSource& source = *static_cast<const MatrixSource*>(arg);
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, source.size, source.size));
  std::copy(source.values->begin(), source.values->end(), REAL(out));
  UNPROTECT(1);
  return out;
}

// A decoded problem with its threads and one dataset per group.
struct PreparedGroups {
  // Members are initialised in the order of their declaration, so the problem is decoded before
  // any thread starts. The datasets are built in the body because they need the decoded group
  // count and the running pool.
  PreparedGroups(const Rcpp::NumericMatrix& dat, const Rcpp::IntegerVector& group, int modelType,
                 bool missing, int threads, Rcpp::NumericVector weights,
                 const Rcpp::NumericVector& prior, const Rcpp::NumericVector& nodes,
                 const Rcpp::NumericVector& nodeWeights, const Rcpp::List& design)
      : problem(decodeProblem(modelType, dat.ncol(), prior, nodes, nodeWeights, design)),
        pool(teamSize(threads)) {
    // The settings point at this object's own pool, so the object must stay where it was
    // constructed.
    problem.settings.pool = &pool;
    data = groupDatasets(dat, group, problem.design.groups, missing,
                         checkedRowWeights(weights, dat.nrow()), &pool);
  }

  GroupProblem problem;
  korvel::ThreadPool pool;
  std::vector<std::unique_ptr<korvel::dataset>> data;
};

}  // namespace

Rcpp::List calibrategroups(Rcpp::NumericMatrix dat, Rcpp::IntegerVector group, int model_type,
                           double epsilon, bool missing, int threads, Rcpp::NumericVector weights,
                           Rcpp::NumericVector prior, Rcpp::NumericVector nodes,
                           Rcpp::NumericVector node_weights, Rcpp::List design, bool verbose) {
  PreparedGroups run(dat, group, model_type, missing, threads, weights, prior, nodes, node_weights,
                     design);
  GroupProblem& problem = run.problem;
  problem.settings.epsilon = epsilon;
  RPassMonitor monitor(verbose);
  if (design.containsElementNamed("refine") && Rcpp::as<bool>(design["refine"])) {
    const korvel::RefinedGroupCalibration refined =
        korvel::calibrateGroupsRefined(*problem.model, borrowed(run.data), problem.design,
                                       problem.settings, problem.start, &monitor);
    // Reports the refined rule rather than the one in the settings, since the estimates belong to
    // the refined nodes.
    GroupListSource source{&refined.fit,
                           &refined.rule,
                           problem.design.groups,
                           refined.isGrid ? "grid" : "Gauss-Hermite",
                           refined.quadratureError,
                           refined.refinements,
                           refined.accurate};
    // The list is built inside this block because `refined`, which the source points into, ends
    // with it.
    return Rcpp::List(Rcpp::unwindProtect(&buildGroupList, &source));
  }
  const korvel::GroupCalibrationResult fit =
      korvel::calibrateGroups(*problem.model, borrowed(run.data), problem.design, problem.settings,
                              problem.start, &monitor);
  // A null rule type becomes NA in the list, which together with the NA error marks a rule that
  // was given and not refined.
  GroupListSource source{&fit, &problem.settings.rule, problem.design.groups, nullptr,
                         NA_REAL,  0, true};
  return Rcpp::List(Rcpp::unwindProtect(&buildGroupList, &source));
}

Rcpp::List groupderivatives(Rcpp::NumericMatrix dat, Rcpp::IntegerVector group, int model_type,
                            bool missing, int threads, Rcpp::NumericVector weights,
                            Rcpp::NumericVector prior, Rcpp::NumericVector nodes,
                            Rcpp::NumericVector node_weights, Rcpp::List design) {
  PreparedGroups run(dat, group, model_type, missing, threads, weights, prior, nodes, node_weights,
                     design);
  const GroupProblem& problem = run.problem;
  std::vector<double> gradient;
  // One call gives both results: the value is returned and the gradient is written into the vector
  // passed by reference.
  const double value = korvel::groupDerivatives(*problem.model, borrowed(run.data), problem.design,
                                                problem.settings, problem.start, gradient);
  DerivativeSource source{value, &gradient};
  return Rcpp::List(Rcpp::unwindProtect(&buildDerivativeList, &source));
}

Rcpp::NumericMatrix groupinformation(Rcpp::NumericMatrix dat, Rcpp::IntegerVector group,
                                     int model_type, bool missing, int threads,
                                     Rcpp::NumericVector weights, Rcpp::NumericVector prior,
                                     Rcpp::NumericVector nodes, Rcpp::NumericVector node_weights,
                                     Rcpp::List design) {
  PreparedGroups run(dat, group, model_type, missing, threads, weights, prior, nodes, node_weights,
                     design);
  const GroupProblem& problem = run.problem;
  RPassMonitor monitor(false);
  const std::vector<double> information =
      korvel::groupInformation(borrowed(run.data), problem.design, problem.settings, problem.start,
                               problem.histograms, &monitor);
  // The matrix side is worked out from the same design and the model's parameter count, and must
  // agree with the length of `information`.
  MatrixSource source{&information,
                      korvel::groupInformationSize(problem.design, problem.model->getParamSize())};
  return Rcpp::NumericMatrix(Rcpp::unwindProtect(&buildSymmetricMatrix, &source));
}
