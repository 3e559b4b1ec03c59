// The .Call entry points of the fit statistics. Each takes the item parameters as an
// items x 3 matrix (a, b, c), the model number (1, 2, 3: which parameters were free) and
// the response matrix, builds the pattern store (or, where no distinct patterns are needed,
// reads the matrix straight), computes in the core and copies the results into a named
// list. Arguments are converted from the last to the first. The statistics that integrate
// over the trait take the fit's quadrature rule after the model, as its nodes and their
// weights (`nodes`, `probabilities`: the weights sum to 1). Entries with a `weights`
// argument take numeric(0), or one case weight per row, which each row then counts by in
// place of 1. `threads` (the last argument, where given) is how many threads compute; 1 or
// less (NA included) means the calling thread alone. The results do not depend on it.
#include <Rcpp.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/dataset.h"
#include "fit/itemcurves.h"
#include "fit/itemfit.h"
#include "fit/limitedinformation.h"
#include "fit/localdependence.h"
#include "fit/meansquares.h"
#include "fit/paircounts.h"
#include "fit/personfit.h"
#include "fit/residualcorrelation.h"
#include "fit/responsetally.h"
#include "rboundary/conversion.h"
#include "rboundary/guard.h"
#include "rboundary/latent.h"
#include "rboundary/rmonitor.h"
#include "rboundary/rresponses.h"
#include "threads/cores.h"
#include "threads/threadpool.h"

using korvel::convertArgument;

namespace {

// Entries without an items x items table take any number of items.
constexpr int kAnyItemCount = std::numeric_limits<int>::max();

korvel::ItemCurves curvesFrom(Rcpp::NumericMatrix& params, int model, int items, int maximumItems) {
  if (params.nrow() != items || params.ncol() != 3) {
    throw std::invalid_argument("item parameters must be a " + std::to_string(items) +
                                " x 3 matrix of a, b, c");
  }
  if (items > maximumItems) {
    throw std::invalid_argument("this statistic is computed for at most " +
                                std::to_string(maximumItems) + " items");
  }
  korvel::ItemCurves curves;
  curves.model = model == 1 ? 1 : (model == 2 ? 2 : 3);
  const double* values = REAL(params);
  curves.a.assign(values, values + items);
  curves.b.assign(values + items, values + 2 * items);
  curves.c.assign(values + 2 * items, values + 3 * items);
  return curves;
}

// A fit's data hold 0, 1 and NA for a response not given (NA only when it was calibrated
// with na = "missing"), so NA is kept as a missing response. Rows of weight 0 are left out.
// The rows are read on the pool's threads, if any.
std::unique_ptr<korvel::dataset> patternStore(const RResponses& dat, Rcpp::NumericVector& weights,
                                              korvel::ThreadPool* pool) {
  korvel::RowReading reading;
  reading.missing = korvel::MissingValues::asMissing;
  return korvel::buildWeightedDataset(dat.matrix(), checkedRowWeights(weights, dat.nrow()), pool,
                                      reading);
}

// The pairs of right answers: straight from the rows without case weights, from the
// pattern store (read on the pool's threads) with them.
korvel::PairCounts pairCounts(const RResponses& dat, Rcpp::NumericVector& weights,
                              korvel::ThreadPool* pool) {
  if (weights.size() == 0) return korvel::countPairs(dat.matrix(), pool);
  return korvel::countPairs(*patternStore(dat, weights, pool), pool);
}

// One element of a result list: a copy of `values`, with dim c(rows, cols) when rows > 0.
struct Field {
  const char* name;
  std::vector<double> values;
  int rows = 0, cols = 0;
};

struct Fields {
  const std::vector<Field>* fields;
};

// R's allocation functions only, run under unwind protection: a failed allocation unwinds
// the C++ objects of the call before R sees the error.
SEXP fieldsToR(void* arg) {
  const std::vector<Field>& fields = *static_cast<const Fields*>(arg)->fields;
  const auto count = static_cast<R_xlen_t>(fields.size());
  SEXP list = PROTECT(Rf_allocVector(VECSXP, count));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, count));
  for (R_xlen_t f = 0; f < count; ++f) {
    const Field& field = fields[static_cast<size_t>(f)];
    SEXP values = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(field.values.size()));
    SET_VECTOR_ELT(list, f, values);
    for (size_t i = 0; i < field.values.size(); ++i) REAL(values)[i] = field.values[i];
    if (field.rows > 0) {
      SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
      INTEGER(dim)[0] = field.rows;
      INTEGER(dim)[1] = field.cols;
      Rf_setAttrib(values, R_DimSymbol, dim);
      UNPROTECT(1);
    }
    SET_STRING_ELT(names, f, Rf_mkChar(field.name));
  }
  Rf_setAttrib(list, R_NamesSymbol, names);
  UNPROTECT(2);
  return list;
}

SEXP resultList(const std::vector<Field>& fields) {
  Fields source{&fields};
  return Rcpp::unwindProtect(&fieldsToR, &source);
}

Field scalar(const char* name, double value) { return {name, {value}}; }

void checkTheta(Rcpp::NumericVector& theta, const korvel::dataset& data) {
  if (theta.size() != data.countPatterns()) {
    throw std::invalid_argument("theta must hold one value per distinct response pattern");
  }
}

// Every row's trait position, 0-based, from R's 1-based positions in `values` trait values.
std::vector<int> checkedRowPositions(Rcpp::IntegerVector& rows, int nrow, R_xlen_t values) {
  if (rows.size() != nrow) {
    throw std::invalid_argument("rows must hold one pattern position per row of the data");
  }
  std::vector<int> positions(static_cast<size_t>(nrow));
  for (int r = 0; r < nrow; ++r) {
    if (rows[r] < 1 || rows[r] > values) {
      throw std::invalid_argument("rows must be positions in theta (1 to its length)");
    }
    positions[static_cast<size_t>(r)] = rows[r] - 1;
  }
  return positions;
}

// Nothing to convert beyond the common arguments.
struct NoFurtherArguments {
  void operator()() const {}
};

// The arguments of the entries of the form f(params, dat, model, nodes, probabilities,
// weights, threads[, further arguments]), converted from the last to the first (in the
// order of the members) once the further ones are.
struct FitArguments {
  FitArguments(SEXP paramsSEXP, SEXP datSEXP, SEXP modelSEXP, SEXP nodesSEXP,
               SEXP probabilitiesSEXP, SEXP weightsSEXP, SEXP threadsSEXP, int maximumItems)
      : threads(convertArgument<int>(threadsSEXP)),
        weights(convertArgument<Rcpp::NumericVector>(weightsSEXP)),
        probabilities(convertArgument<Rcpp::NumericVector>(probabilitiesSEXP)),
        nodes(convertArgument<Rcpp::NumericVector>(nodesSEXP)),
        model(convertArgument<int>(modelSEXP)),
        dat(datSEXP),
        params(convertArgument<Rcpp::NumericMatrix>(paramsSEXP)),
        rule(latentFromR(nodes, probabilities)),
        curves(curvesFrom(params, model, dat.ncol(), maximumItems)) {}

  // The team for the response matrix, of at most `most` threads: null for one thread. Its
  // threads never touch R.
  std::unique_ptr<korvel::ThreadPool> team(int most = kAnyItemCount) const {
    return korvel::teamFor(std::min(threads, most), static_cast<double>(dat.nrow()) * dat.ncol());
  }

  // The case weights, one per row, or null without them.
  const double* rowWeights() { return checkedRowWeights(weights, dat.nrow()); }

  const int threads;
  Rcpp::NumericVector weights;
  Rcpp::NumericVector probabilities;
  Rcpp::NumericVector nodes;
  const int model;
  const RResponses dat;
  Rcpp::NumericMatrix params;
  const korvel::LatentDistribution rule;
  const korvel::ItemCurves curves;
};

// Entries of that form: compute(arguments, pool), the pool (null for one thread) sized for
// the response matrix. The further arguments are converted first, by `convertFurther`, as
// the last ones.
template <typename Compute, typename Further = NoFurtherArguments>
SEXP fitCall(SEXP paramsSEXP, SEXP datSEXP, SEXP modelSEXP, SEXP nodesSEXP, SEXP probabilitiesSEXP,
             SEXP weightsSEXP, SEXP threadsSEXP, int maximumItems, Compute compute,
             Further convertFurther = {}) {
  return korvel::guardedCall([&]() -> SEXP {
    Rcpp::RObject result;
    Rcpp::RNGScope rngScope;
    convertFurther();
    FitArguments args(paramsSEXP, datSEXP, modelSEXP, nodesSEXP, probabilitiesSEXP, weightsSEXP,
                      threadsSEXP, maximumItems);
    std::unique_ptr<korvel::ThreadPool> pool = args.team();
    result = compute(args, pool.get());
    return result;
  });
}

// Entries of the form f(params, dat, model, theta per pattern, [weights,] threads);
// weightsSEXP is a null pointer (not an R value) for the entries without weights.
template <typename Compute>
SEXP traitFitCall(SEXP paramsSEXP, SEXP datSEXP, SEXP modelSEXP, SEXP thetaSEXP, SEXP weightsSEXP,
                  SEXP threadsSEXP, int maximumItems, Compute compute) {
  return korvel::guardedCall([&]() -> SEXP {
    Rcpp::RObject result;
    Rcpp::RNGScope rngScope;
    const int threads = convertArgument<int>(threadsSEXP);
    Rcpp::NumericVector weights = weightsSEXP == nullptr
                                      ? Rcpp::NumericVector(0)
                                      : convertArgument<Rcpp::NumericVector>(weightsSEXP);
    Rcpp::NumericVector theta = convertArgument<Rcpp::NumericVector>(thetaSEXP);
    const int model = convertArgument<int>(modelSEXP);
    const RResponses dat(datSEXP);
    Rcpp::NumericMatrix params = convertArgument<Rcpp::NumericMatrix>(paramsSEXP);
    const korvel::ItemCurves curves = curvesFrom(params, model, dat.ncol(), maximumItems);
    std::unique_ptr<korvel::ThreadPool> pool =
        korvel::teamFor(threads, static_cast<double>(dat.nrow()) * dat.ncol());
    std::unique_ptr<korvel::dataset> data = patternStore(dat, weights, pool.get());
    const korvel::StoreRelease release(data.get(), pool.get());
    checkTheta(theta, *data);
    result = compute(*data, curves, REAL(theta), pool.get());
    return result;
  });
}

// Entries of the fitCall form without case weights (`weights` must be numeric(0)): the
// result list of the data checks' counts, as Korvel_responsecounts gives them ("invalid",
// "missing", "correct", "empty_rows"), followed by the fields of compute(arguments, tally,
// pool), which fills the tally on a pool (null for one thread) of at most `most` threads.
template <typename Compute>
SEXP tallyCall(SEXP paramsSEXP, SEXP datSEXP, SEXP modelSEXP, SEXP nodesSEXP,
               SEXP probabilitiesSEXP, SEXP weightsSEXP, SEXP threadsSEXP, int (*most)(int),
               Compute compute) {
  return korvel::guardedCall([&]() -> SEXP {
    Rcpp::RObject result;
    Rcpp::RNGScope rngScope;
    FitArguments args(paramsSEXP, datSEXP, modelSEXP, nodesSEXP, probabilitiesSEXP, weightsSEXP,
                      threadsSEXP, korvel::kMaximumTableItems);
    if (args.weights.size() != 0) {
      throw std::invalid_argument("the tallying statistics take no case weights");
    }
    std::unique_ptr<korvel::ThreadPool> pool = args.team(most(args.curves.items()));
    korvel::ResponseTally tally;
    std::vector<Field> computed = compute(args, tally, pool.get());
    pool.reset();
    auto values = [](const std::vector<std::size_t>& counts) {
      return std::vector<double>(counts.begin(), counts.end());
    };
    std::vector<Field> fields{{"invalid", values(tally.invalid)},
                              {"missing", values(tally.missing)},
                              {"correct", values(tally.correct)},
                              scalar("empty_rows", static_cast<double>(tally.emptyRows))};
    for (Field& field : computed) fields.push_back(std::move(field));
    result = resultList(fields);
    return result;
  });
}

// "S_X2", "df" and "groups" of every item from its score-group table.
std::vector<Field> itemFitFields(const korvel::ScoreGroups& groups, int freePerItem,
                                 double mincell) {
  const int n = groups.items;
  std::vector<double> statistic(static_cast<size_t>(n)), df(statistic.size()),
      count(statistic.size());
  for (int i = 0; i < n; ++i) {
    const korvel::ItemFitStatistic s = korvel::orlandoThissen(groups, i, freePerItem, mincell);
    statistic[i] = s.statistic;
    df[i] = s.df;
    count[i] = s.groups;
  }
  return {{"S_X2", statistic}, {"df", df}, {"groups", count}};
}

}  // namespace

// S-X2 of every item with its score-group table: "S_X2", "df", "groups", "used",
// "examinees" (per score 0 .. n), "observed" and "expected" ((n + 1) x n, column i: item i).
// `mincell` is the expected count of right and of wrong answers below which score groups
// are merged.
extern "C" SEXP Korvel_itemfit(SEXP paramsSEXP, SEXP datSEXP, SEXP modelSEXP, SEXP nodesSEXP,
                               SEXP probabilitiesSEXP, SEXP weightsSEXP, SEXP threadsSEXP,
                               SEXP mincellSEXP) {
  double mincell = 0;
  return fitCall(
      paramsSEXP, datSEXP, modelSEXP, nodesSEXP, probabilitiesSEXP, weightsSEXP, threadsSEXP,
      korvel::kMaximumTableItems,
      [&mincell](FitArguments& args, korvel::ThreadPool* pool) {
        const korvel::ItemCurves& curves = args.curves;
        const korvel::ScoreGroups groups =
            korvel::scoreGroups(args.dat.matrix(), args.rowWeights(), curves, args.rule, pool);
        const int n = curves.items();
        std::vector<Field> fields = itemFitFields(groups, curves.freePerItem(), mincell);
        fields.push_back(scalar("used", groups.used));
        fields.push_back({"examinees", groups.examinees});
        fields.push_back({"observed", groups.observedCorrect, n + 1, n});
        fields.push_back({"expected", groups.expected, n + 1, n});
        return resultList(fields);
      },
      [&]() { mincell = convertArgument<double>(mincellSEXP); });
}

// Korvel_itemfit's score-group table of a matrix without case weights ("used", "examinees",
// "observed", "expected"), taken in one pass over the matrix that also gives the data checks'
// counts ("invalid", "missing", "correct", "empty_rows", as Korvel_responsecounts).
extern "C" SEXP Korvel_itemfittally(SEXP paramsSEXP, SEXP datSEXP, SEXP modelSEXP, SEXP nodesSEXP,
                                    SEXP probabilitiesSEXP, SEXP weightsSEXP, SEXP threadsSEXP) {
  return tallyCall(
      paramsSEXP, datSEXP, modelSEXP, nodesSEXP, probabilitiesSEXP, weightsSEXP, threadsSEXP,
      &korvel::scoreGroupTallyThreads,
      [](FitArguments& args, korvel::ResponseTally& tally, korvel::ThreadPool* pool) {
        const int n = args.curves.items();
        korvel::ScoreGroups groups =
            korvel::tallyScoreGroups(args.dat.matrix(), args.curves, args.rule, tally, pool);
        return std::vector<Field>{scalar("used", groups.used),
                                  {"examinees", std::move(groups.examinees)},
                                  {"observed", std::move(groups.observedCorrect), n + 1, n},
                                  {"expected", std::move(groups.expected), n + 1, n}};
      });
}

// S-X2 from a score-group table as Korvel_itemfit gives it (`observed` and `expected`
// (n + 1) x n, `examinees` per score 0 .. n) for the model number `model`: "S_X2", "df",
// "groups".
extern "C" SEXP Korvel_scoregroupfit(SEXP observedSEXP, SEXP expectedSEXP, SEXP examineesSEXP,
                                     SEXP modelSEXP, SEXP mincellSEXP) {
  return korvel::guardedCall([&]() -> SEXP {
    Rcpp::RObject result;
    Rcpp::RNGScope rngScope;
    const double mincell = convertArgument<double>(mincellSEXP);
    const int model = convertArgument<int>(modelSEXP);
    Rcpp::NumericVector examinees = convertArgument<Rcpp::NumericVector>(examineesSEXP);
    Rcpp::NumericMatrix expected = convertArgument<Rcpp::NumericMatrix>(expectedSEXP);
    Rcpp::NumericMatrix observed = convertArgument<Rcpp::NumericMatrix>(observedSEXP);
    const int n = observed.ncol();
    if (observed.nrow() != n + 1 || expected.nrow() != n + 1 || expected.ncol() != n ||
        examinees.size() != n + 1) {
      throw std::invalid_argument(
          "observed and expected must be (n + 1) x n and examinees of length n + 1");
    }
    korvel::ScoreGroups groups;
    groups.items = n;
    groups.examinees.assign(examinees.begin(), examinees.end());
    groups.observedCorrect.assign(observed.begin(), observed.end());
    groups.expected.assign(expected.begin(), expected.end());
    result = resultList(itemFitFields(groups, korvel::ItemCurves::freePerItemOf(model), mincell));
    return result;
  });
}

// Korvel_localdependence of a matrix without case weights ("LD", "used"), its pair counts
// taken in one pass over the matrix that also gives the data checks' counts ("invalid",
// "missing", "correct", "empty_rows", as Korvel_responsecounts).
extern "C" SEXP Korvel_localdependencetally(SEXP paramsSEXP, SEXP datSEXP, SEXP modelSEXP,
                                            SEXP nodesSEXP, SEXP probabilitiesSEXP,
                                            SEXP weightsSEXP, SEXP threadsSEXP) {
  return tallyCall(paramsSEXP, datSEXP, modelSEXP, nodesSEXP, probabilitiesSEXP, weightsSEXP,
                   threadsSEXP, &korvel::pairTallyThreads,
                   [](FitArguments& args, korvel::ResponseTally& tally, korvel::ThreadPool* pool) {
                     const int n = args.curves.items();
                     double used = 0;
                     std::vector<double> ld = korvel::tallyLocalDependence(
                         args.dat.matrix(), args.curves, args.rule, tally, used, pool);
                     return std::vector<Field>{{"LD", std::move(ld), n, n}, scalar("used", used)};
                   });
}

// Signed local-dependence X2, n x n: "LD", "used".
extern "C" SEXP Korvel_localdependence(SEXP paramsSEXP, SEXP datSEXP, SEXP modelSEXP,
                                       SEXP nodesSEXP, SEXP probabilitiesSEXP, SEXP weightsSEXP,
                                       SEXP threadsSEXP) {
  return fitCall(paramsSEXP, datSEXP, modelSEXP, nodesSEXP, probabilitiesSEXP, weightsSEXP,
                 threadsSEXP, korvel::kMaximumTableItems,
                 [](FitArguments& args, korvel::ThreadPool* pool) {
                   const korvel::PairCounts counts = pairCounts(args.dat, args.weights, pool);
                   const int n = args.curves.items();
                   return resultList(
                       {{"LD", korvel::localDependence(counts, args.curves, args.rule, pool), n, n},
                        scalar("used", counts.total)});
                 });
}

// M2: "M2", "margins", "parameters", "rank", "used", "observed", "expected". Its
// factorisation runs on `threads` threads.
extern "C" SEXP Korvel_modelfit(SEXP paramsSEXP, SEXP datSEXP, SEXP modelSEXP, SEXP nodesSEXP,
                                SEXP probabilitiesSEXP, SEXP threadsSEXP, SEXP weightsSEXP) {
  return korvel::guardedCall([&]() -> SEXP {
    Rcpp::RObject result;
    Rcpp::RNGScope rngScope;
    Rcpp::NumericVector weights = convertArgument<Rcpp::NumericVector>(weightsSEXP);
    const int threads = convertArgument<int>(threadsSEXP);
    Rcpp::NumericVector probabilities = convertArgument<Rcpp::NumericVector>(probabilitiesSEXP);
    Rcpp::NumericVector nodes = convertArgument<Rcpp::NumericVector>(nodesSEXP);
    const int model = convertArgument<int>(modelSEXP);
    const RResponses dat(datSEXP);
    Rcpp::NumericMatrix params = convertArgument<Rcpp::NumericMatrix>(paramsSEXP);
    const korvel::LatentDistribution rule = latentFromR(nodes, probabilities);
    const korvel::ItemCurves curves =
        curvesFrom(params, model, dat.ncol(), korvel::kMaximumM2Items);
    std::unique_ptr<korvel::ThreadPool> pool =
        korvel::teamFor(threads, static_cast<double>(dat.nrow()) * dat.ncol());
    const korvel::PairCounts counts = pairCounts(dat, weights, pool.get());
    korvel::M2Result m2 = korvel::m2Statistic(counts, curves, rule, pool.get(), throwIfInterrupted);
    pool.reset();
    result = resultList({scalar("M2", m2.statistic),
                         scalar("margins", m2.margins),
                         scalar("parameters", m2.parameters),
                         scalar("rank", m2.rank),
                         scalar("used", m2.examinees),
                         {"observed", std::move(m2.observed)},
                         {"expected", std::move(m2.expected)}});
    return result;
  });
}

// lz of every distinct pattern at its trait value: "lz".
extern "C" SEXP Korvel_personfit(SEXP paramsSEXP, SEXP datSEXP, SEXP modelSEXP, SEXP thetaSEXP,
                                 SEXP threadsSEXP) {
  return traitFitCall(
      paramsSEXP, datSEXP, modelSEXP, thetaSEXP, nullptr, threadsSEXP, kAnyItemCount,
      [](korvel::dataset& data, const korvel::ItemCurves& curves, const double* theta,
         korvel::ThreadPool* pool) {
        return resultList({{"lz", korvel::standardizedLogLikelihood(data, curves, theta, pool)}});
      });
}

// Yen's Q3 at the trait values of the patterns: "Q3" (n x n), "used".
extern "C" SEXP Korvel_residualcorrelation(SEXP paramsSEXP, SEXP datSEXP, SEXP modelSEXP,
                                           SEXP thetaSEXP, SEXP weightsSEXP, SEXP threadsSEXP) {
  return traitFitCall(paramsSEXP, datSEXP, modelSEXP, thetaSEXP, weightsSEXP, threadsSEXP,
                      korvel::kMaximumTableItems,
                      [](korvel::dataset& data, const korvel::ItemCurves& curves,
                         const double* theta, korvel::ThreadPool* pool) {
                        double used = 0;
                        std::vector<double> q3 =
                            korvel::residualCorrelations(data, curves, theta, used, pool);
                        const int n = curves.items();
                        return resultList({{"Q3", std::move(q3), n, n}, scalar("used", used)});
                      });
}

// Yen's Q3 straight from the rows of the data, with no pattern store: theta holds a trait
// value per distinct pattern and `rows` every row's 1-based position in it (as score()'s
// pattern scoring gives them). "Q3" (n x n), "used".
extern "C" SEXP Korvel_rowresidualcorrelation(SEXP paramsSEXP, SEXP datSEXP, SEXP modelSEXP,
                                              SEXP thetaSEXP, SEXP rowsSEXP, SEXP weightsSEXP,
                                              SEXP threadsSEXP) {
  return korvel::guardedCall([&]() -> SEXP {
    Rcpp::RObject result;
    Rcpp::RNGScope rngScope;
    const int threads = convertArgument<int>(threadsSEXP);
    Rcpp::NumericVector weights = convertArgument<Rcpp::NumericVector>(weightsSEXP);
    Rcpp::IntegerVector rows = convertArgument<Rcpp::IntegerVector>(rowsSEXP);
    Rcpp::NumericVector theta = convertArgument<Rcpp::NumericVector>(thetaSEXP);
    const int model = convertArgument<int>(modelSEXP);
    const RResponses dat(datSEXP);
    Rcpp::NumericMatrix params = convertArgument<Rcpp::NumericMatrix>(paramsSEXP);
    const korvel::ItemCurves curves =
        curvesFrom(params, model, dat.ncol(), korvel::kMaximumTableItems);
    const double* rowWeights = checkedRowWeights(weights, dat.nrow());
    const std::vector<int> positions = checkedRowPositions(rows, dat.nrow(), theta.size());
    std::unique_ptr<korvel::ThreadPool> pool =
        korvel::teamFor(threads, static_cast<double>(dat.nrow()) * dat.ncol());
    double used = 0;
    std::vector<double> q3 = korvel::residualCorrelations(
        dat.matrix(), rowWeights, curves, REAL(theta), positions.data(), used, pool.get());
    pool.reset();
    const int n = curves.items();
    result = resultList({{"Q3", std::move(q3), n, n}, scalar("used", used)});
    return result;
  });
}

// The sums behind the infit and outfit mean squares at the trait values of the patterns:
// for the patterns ("pattern_*", one value per pattern) and the items ("item_*"), each of
// "count", "standardized", "squared", "variance", "outfit_spread", "infit_spread".
extern "C" SEXP Korvel_meansquares(SEXP paramsSEXP, SEXP datSEXP, SEXP modelSEXP, SEXP thetaSEXP,
                                   SEXP weightsSEXP, SEXP threadsSEXP) {
  return traitFitCall(
      paramsSEXP, datSEXP, modelSEXP, thetaSEXP, weightsSEXP, threadsSEXP, kAnyItemCount,
      [](korvel::dataset& data, const korvel::ItemCurves& curves, const double* theta,
         korvel::ThreadPool* pool) {
        korvel::MeanSquareTables t = korvel::meanSquareSums(data, curves, theta, pool);
        return resultList({{"pattern_count", std::move(t.patterns.count)},
                           {"pattern_standardized", std::move(t.patterns.standardized)},
                           {"pattern_squared", std::move(t.patterns.squared)},
                           {"pattern_variance", std::move(t.patterns.variance)},
                           {"pattern_outfit_spread", std::move(t.patterns.outfitSpread)},
                           {"pattern_infit_spread", std::move(t.patterns.infitSpread)},
                           {"item_count", std::move(t.items.count)},
                           {"item_standardized", std::move(t.items.standardized)},
                           {"item_squared", std::move(t.items.squared)},
                           {"item_variance", std::move(t.items.variance)},
                           {"item_outfit_spread", std::move(t.items.outfitSpread)},
                           {"item_infit_spread", std::move(t.items.infitSpread)}});
      });
}
