// The .Call entry points of item calibration, and of the response summaries the R layer
// uses. Arguments are converted from the last to the first (so with several bad arguments R
// hears about the one nearest the end).
#include <Rcpp.h>

#include "rboundary/calibrate.h"
#include "rboundary/guard.h"
#include "rboundary/responses.h"
#include "rboundary/rresponses.h"
#include "rboundary/uirtestimate.h"

using korvel::convertArgument;

extern "C" SEXP Korvel_uirtestimate(SEXP datSEXP, SEXP model_typeSEXP, SEXP epsilonSEXP) {
  return korvel::guardedCall([&]() -> SEXP {
    Rcpp::RObject result;  // declared first, so it outlives the RNG scope and the arguments
    Rcpp::RNGScope rngScope;
    const double epsilon = convertArgument<double>(epsilonSEXP);
    const int model_type = convertArgument<int>(model_typeSEXP);
    Rcpp::NumericMatrix dat = convertArgument<Rcpp::NumericMatrix>(datSEXP);
    result = uirtestimate(dat, model_type, epsilon);
    return result;
  });
}

// `weights` is numeric(0) for unweighted data, `bounds` numeric(0) for the default box.
extern "C" SEXP Korvel_calibrate(SEXP datSEXP, SEXP model_typeSEXP, SEXP epsilonSEXP,
                                 SEXP verboseSEXP, SEXP missingSEXP, SEXP threadsSEXP,
                                 SEXP weightsSEXP, SEXP priorSEXP, SEXP quadratureSEXP,
                                 SEXP startSEXP, SEXP boundsSEXP) {
  return korvel::guardedCall([&]() -> SEXP {
    Rcpp::RObject result;
    Rcpp::RNGScope rngScope;
    Rcpp::NumericVector bounds = convertArgument<Rcpp::NumericVector>(boundsSEXP);
    Rcpp::NumericMatrix start = convertArgument<Rcpp::NumericMatrix>(startSEXP);
    const int quadrature = convertArgument<int>(quadratureSEXP);
    Rcpp::NumericVector prior = convertArgument<Rcpp::NumericVector>(priorSEXP);
    Rcpp::NumericVector weights = convertArgument<Rcpp::NumericVector>(weightsSEXP);
    const int threads = convertArgument<int>(threadsSEXP);
    const bool missing = convertArgument<bool>(missingSEXP);
    const bool verbose = convertArgument<bool>(verboseSEXP);
    const double epsilon = convertArgument<double>(epsilonSEXP);
    const int model_type = convertArgument<int>(model_typeSEXP);
    const RResponses dat(datSEXP);
    result = calibrate(dat, model_type, epsilon, verbose, missing, threads, weights, prior,
                       quadrature, start, bounds);
    return result;
  });
}

// calibrate() from given start values, for comparing starts.
extern "C" SEXP Korvel_calibratefrom(SEXP datSEXP, SEXP model_typeSEXP, SEXP epsilonSEXP,
                                     SEXP missingSEXP, SEXP priorSEXP, SEXP startSEXP) {
  return korvel::guardedCall([&]() -> SEXP {
    Rcpp::RObject result;
    Rcpp::RNGScope rngScope;
    Rcpp::NumericMatrix start = convertArgument<Rcpp::NumericMatrix>(startSEXP);
    Rcpp::NumericVector prior = convertArgument<Rcpp::NumericVector>(priorSEXP);
    const bool missing = convertArgument<bool>(missingSEXP);
    const double epsilon = convertArgument<double>(epsilonSEXP);
    const int model_type = convertArgument<int>(model_typeSEXP);
    Rcpp::NumericMatrix dat = convertArgument<Rcpp::NumericMatrix>(datSEXP);
    result = calibratefrom(dat, model_type, epsilon, missing, prior, start);
    return result;
  });
}

// Maps per-pattern results back to examinees: the 1-based pattern position of every row,
// with NA as a missing response when `missing` is TRUE and as 0 otherwise.
extern "C" SEXP Korvel_patternrows(SEXP datSEXP, SEXP missingSEXP, SEXP threadsSEXP) {
  return korvel::guardedCall([&]() -> SEXP {
    Rcpp::RObject result;
    Rcpp::RNGScope rngScope;
    const int threads = convertArgument<int>(threadsSEXP);
    const bool missing = convertArgument<bool>(missingSEXP);
    const RResponses dat(datSEXP);
    result = patternrows(dat, missing, threads);
    return result;
  });
}

// The same matrix with attributes of its own: a wrapper that shares the values of an
// integer, logical or numeric matrix, so that the R layer can name its rows and columns
// without copying the values (R copies them only if either object is changed later). Any
// other object is returned as it is.
extern "C" SEXP Korvel_sharedvalues(SEXP datSEXP) {
  return korvel::guardedCall([&]() -> SEXP {
    switch (TYPEOF(datSEXP)) {
      case INTSXP:
      case LGLSXP:
      case REALSXP:
        return R_tryWrap(datSEXP);
      default:
        return datSEXP;
    }
  });
}

// Per-column counts of invalid, missing and correct responses, and the number of rows
// without any answered response, for the R layer's checks, on `threads` threads.
extern "C" SEXP Korvel_responsecounts(SEXP datSEXP, SEXP threadsSEXP) {
  return korvel::guardedCall([&]() -> SEXP {
    Rcpp::RObject result;
    Rcpp::RNGScope rngScope;
    const RResponses dat(datSEXP);
    const int threads = convertArgument<int>(threadsSEXP);
    result = responsecounts(dat, threads);
    return result;
  });
}
