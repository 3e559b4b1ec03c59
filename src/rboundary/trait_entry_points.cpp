// The .Call entry points of latent trait estimation. Arguments are converted from the last
// to the first (so with several bad arguments R hears about the one nearest the end).
#include <Rcpp.h>

#include "rboundary/guard.h"
#include "rboundary/latent.h"
#include "rboundary/rresponses.h"
#include "traits/traitentry.h"

using korvel::convertArgument;

// The method is picked at run time by an integer that goes to abilityinterface untouched; no range
// check on method or model_type happens here. R reaches this function through .Call, which passes
// arguments by position, so reordering the parameters silently changes what each one means to
// existing callers.
extern "C" SEXP Korvel_abilityinterface(SEXP itemParamsSEXP, SEXP datSEXP, SEXP model_typeSEXP,
                                        SEXP methodSEXP, SEXP matrix_flagSEXP,
                                        SEXP prob_matrixSEXP) {
  return korvel::guardedCall([&]() -> SEXP {
    Rcpp::RObject result;  // declared first, so it outlives the RNG scope and the arguments
    // Loads R's random number state now and writes it back on destruction. Writing back can
    // allocate and so trigger garbage collection, which is why result has to be still alive, and
    // protecting the list, at that moment.
    Rcpp::RNGScope rngScope;
    // Converted whatever matrix_flag says, so a caller passing FALSE must still supply something
    // that converts to a numeric vector. It arrives as a flat vector, and its length is not
    // compared with the items here.
    Rcpp::NumericVector prob_matrix = convertArgument<Rcpp::NumericVector>(prob_matrixSEXP);
    const bool matrix_flag = convertArgument<bool>(matrix_flagSEXP);
    const int method = convertArgument<int>(methodSEXP);
    const int model_type = convertArgument<int>(model_typeSEXP);
    Rcpp::NumericMatrix dat = convertArgument<Rcpp::NumericMatrix>(datSEXP);
    Rcpp::NumericMatrix itemParams = convertArgument<Rcpp::NumericMatrix>(itemParamsSEXP);
    result = abilityinterface(itemParams, dat, model_type, method, matrix_flag, prob_matrix);
    // The SEXP is taken from result before the locals are destroyed; they then go in reverse
    // order: matrices, prob_matrix, RNG scope, and result last.
    return result;
  });
}

// EAP and MAP entries: the same arguments without `method`.
template <typename Estimate>
SEXP fixedMethodCall(SEXP itemParamsSEXP, SEXP datSEXP, SEXP model_typeSEXP, SEXP matrix_flagSEXP,
                     SEXP prob_matrixSEXP, Estimate estimate) {
  // Capturing by reference, estimate included, is enough because the lambda runs before this
  // function returns.
  return korvel::guardedCall([&]() -> SEXP {
    Rcpp::RObject result;
    Rcpp::RNGScope rngScope;
    Rcpp::NumericVector prob_matrix = convertArgument<Rcpp::NumericVector>(prob_matrixSEXP);
    const bool matrix_flag = convertArgument<bool>(matrix_flagSEXP);
    const int model_type = convertArgument<int>(model_typeSEXP);
    Rcpp::NumericMatrix dat = convertArgument<Rcpp::NumericMatrix>(datSEXP);
    Rcpp::NumericMatrix itemParams = convertArgument<Rcpp::NumericMatrix>(itemParamsSEXP);
    // Estimate is deduced as a function pointer, so an estimator fits only if it accepts these
    // five arguments in this order.
    result = estimate(itemParams, dat, model_type, matrix_flag, prob_matrix);
    return result;
  });
}

extern "C" SEXP Korvel_eapinterface(SEXP itemParamsSEXP, SEXP datSEXP, SEXP model_typeSEXP,
                                    SEXP matrix_flagSEXP, SEXP prob_matrixSEXP) {
  return fixedMethodCall(itemParamsSEXP, datSEXP, model_typeSEXP, matrix_flagSEXP, prob_matrixSEXP,
                         eapinterface);
}

extern "C" SEXP Korvel_mapinterface(SEXP itemParamsSEXP, SEXP datSEXP, SEXP model_typeSEXP,
                                    SEXP matrix_flagSEXP, SEXP prob_matrixSEXP) {
  return fixedMethodCall(itemParamsSEXP, datSEXP, model_typeSEXP, matrix_flagSEXP, prob_matrixSEXP,
                         mapinterface);
}

// Takes neither matrix_flag nor prob_matrix, so it cannot go through fixedMethodCall and repeats
// the same sequence with three arguments.
extern "C" SEXP Korvel_eapposterior(SEXP itemParamsSEXP, SEXP datSEXP, SEXP model_typeSEXP) {
  return korvel::guardedCall([&]() -> SEXP {
    Rcpp::RObject result;
    Rcpp::RNGScope rngScope;
    const int model_type = convertArgument<int>(model_typeSEXP);
    Rcpp::NumericMatrix dat = convertArgument<Rcpp::NumericMatrix>(datSEXP);
    Rcpp::NumericMatrix itemParams = convertArgument<Rcpp::NumericMatrix>(itemParamsSEXP);
    result = eapposterior(itemParams, dat, model_type);
    return result;
  });
}

namespace {

// The settings the pattern scoring entries share, converted from the last to the first.
struct PatternScoring {
  double tolerance;
  std::vector<korvel::LatentDistribution> rules;
  int threads;
  bool missing;
  int method;
  int model_type;
};

PatternScoring patternScoringFrom(SEXP model_typeSEXP, SEXP methodSEXP, SEXP missingSEXP,
                                  SEXP threadsSEXP, SEXP nodesSEXP, SEXP weightsSEXP,
                                  SEXP toleranceSEXP) {
  PatternScoring s;
  s.tolerance = convertArgument<double>(toleranceSEXP);
  s.rules = rulesFromR(nodesSEXP, weightsSEXP);
  s.threads = convertArgument<int>(threadsSEXP);
  s.missing = convertArgument<bool>(missingSEXP);
  s.method = convertArgument<int>(methodSEXP);
  s.model_type = convertArgument<int>(model_typeSEXP);
  return s;
}

}  // namespace

// nodes and weights: lists of the rules EAP refines over (see scorepatterns).
extern "C" SEXP Korvel_scorepatterns(SEXP itemParamsSEXP, SEXP datSEXP, SEXP model_typeSEXP,
                                     SEXP methodSEXP, SEXP missingSEXP, SEXP threadsSEXP,
                                     SEXP nodesSEXP, SEXP weightsSEXP, SEXP toleranceSEXP) {
  return korvel::guardedCall([&]() -> SEXP {
    Rcpp::RObject result;
    Rcpp::RNGScope rngScope;
    const PatternScoring s = patternScoringFrom(model_typeSEXP, methodSEXP, missingSEXP,
                                                threadsSEXP, nodesSEXP, weightsSEXP, toleranceSEXP);
    Rcpp::NumericMatrix dat = convertArgument<Rcpp::NumericMatrix>(datSEXP);
    Rcpp::NumericMatrix itemParams = convertArgument<Rcpp::NumericMatrix>(itemParamsSEXP);
    result = scorepatterns(itemParams, dat, s.model_type, s.method, s.missing, s.threads, s.rules,
                           s.tolerance);
    return result;
  });
}

// params: as scorepatterns takes them; items: the n x 3 matrix of a, b, c (see
// patternposterior). dat may be a numeric, integer or logical matrix. lz: TRUE to add each
// pattern's person-fit lz at its trait value. in_place: TRUE to let EAP score the rows
// in place where they are all but surely distinct (see patternposterior).
extern "C" SEXP Korvel_patternposterior(SEXP paramsSEXP, SEXP itemsSEXP, SEXP datSEXP,
                                        SEXP model_typeSEXP, SEXP methodSEXP, SEXP missingSEXP,
                                        SEXP threadsSEXP, SEXP nodesSEXP, SEXP weightsSEXP,
                                        SEXP toleranceSEXP, SEXP lzSEXP, SEXP in_placeSEXP) {
  return korvel::guardedCall([&]() -> SEXP {
    Rcpp::RObject result;
    const bool inPlace = convertArgument<bool>(in_placeSEXP);
    const bool lz = convertArgument<bool>(lzSEXP);
    const PatternScoring s = patternScoringFrom(model_typeSEXP, methodSEXP, missingSEXP,
                                                threadsSEXP, nodesSEXP, weightsSEXP, toleranceSEXP);
    const RResponses dat(datSEXP);
    Rcpp::NumericMatrix items = convertArgument<Rcpp::NumericMatrix>(itemsSEXP);
    Rcpp::NumericMatrix params = convertArgument<Rcpp::NumericMatrix>(paramsSEXP);
    result = patternposterior(params, items, dat.matrix(), s.model_type, s.method, s.missing,
                              s.threads, s.rules, s.tolerance, lz, inPlace);
    return result;
  });
}
