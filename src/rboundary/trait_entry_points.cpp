// The .Call entry points of latent trait estimation. Arguments are converted from the last
// to the first (so with several bad arguments R hears about the one nearest the end).
#include <Rcpp.h>

#include "rboundary/guard.h"
#include "rboundary/latent.h"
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

// nodes and weights: lists of the rules EAP refines over (see scorepatterns).
extern "C" SEXP Korvel_scorepatterns(SEXP itemParamsSEXP, SEXP datSEXP, SEXP model_typeSEXP,
                                     SEXP methodSEXP, SEXP missingSEXP, SEXP threadsSEXP,
                                     SEXP nodesSEXP, SEXP weightsSEXP, SEXP toleranceSEXP) {
  return korvel::guardedCall([&]() -> SEXP {
    Rcpp::RObject result;
    Rcpp::RNGScope rngScope;
    const double tolerance = convertArgument<double>(toleranceSEXP);
    // Both lists are consumed in one step, between tolerance and threads, which keeps the
    // last-to-first order: a bad tolerance is reported before a bad rule, and a bad rule before a
    // bad thread count.
    const std::vector<korvel::LatentDistribution> rules = rulesFromR(nodesSEXP, weightsSEXP);
    const int threads = convertArgument<int>(threadsSEXP);
    const bool missing = convertArgument<bool>(missingSEXP);
    const int method = convertArgument<int>(methodSEXP);
    const int model_type = convertArgument<int>(model_typeSEXP);
    Rcpp::NumericMatrix dat = convertArgument<Rcpp::NumericMatrix>(datSEXP);
    Rcpp::NumericMatrix itemParams = convertArgument<Rcpp::NumericMatrix>(itemParamsSEXP);
    result = scorepatterns(itemParams, dat, model_type, method, missing, threads, rules, tolerance);
    return result;
  });
}
