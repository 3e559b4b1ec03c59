// The .Call entry points of item calibration, and of the response summaries the R layer
// uses. Arguments are converted from the last to the first (so with several bad arguments R
// hears about the one nearest the end).
#include <Rcpp.h>

#include "rboundary/calibrate.h"
#include "rboundary/guard.h"
#include "rboundary/responses.h"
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

extern "C" SEXP Korvel_calibrate(SEXP datSEXP, SEXP model_typeSEXP, SEXP epsilonSEXP,
                                 SEXP verboseSEXP, SEXP priorSEXP) {
  return korvel::guardedCall([&]() -> SEXP {
    Rcpp::RObject result;
    Rcpp::RNGScope rngScope;
    Rcpp::NumericVector prior = convertArgument<Rcpp::NumericVector>(priorSEXP);
    const bool verbose = convertArgument<bool>(verboseSEXP);
    const double epsilon = convertArgument<double>(epsilonSEXP);
    const int model_type = convertArgument<int>(model_typeSEXP);
    Rcpp::NumericMatrix dat = convertArgument<Rcpp::NumericMatrix>(datSEXP);
    result = calibrate(dat, model_type, epsilon, verbose, prior);
    return result;
  });
}

// calibrate() from given start values, for comparing starts.
extern "C" SEXP Korvel_calibratefrom(SEXP datSEXP, SEXP model_typeSEXP, SEXP epsilonSEXP,
                                     SEXP priorSEXP, SEXP startSEXP) {
  return korvel::guardedCall([&]() -> SEXP {
    Rcpp::RObject result;
    Rcpp::RNGScope rngScope;
    Rcpp::NumericMatrix start = convertArgument<Rcpp::NumericMatrix>(startSEXP);
    Rcpp::NumericVector prior = convertArgument<Rcpp::NumericVector>(priorSEXP);
    const double epsilon = convertArgument<double>(epsilonSEXP);
    const int model_type = convertArgument<int>(model_typeSEXP);
    Rcpp::NumericMatrix dat = convertArgument<Rcpp::NumericMatrix>(datSEXP);
    result = calibratefrom(dat, model_type, epsilon, prior, start);
    return result;
  });
}

// Entries that take one response matrix: the row-to-pattern map and the column counts.
template <typename Summary>
SEXP responseSummaryCall(SEXP datSEXP, Summary summary) {
  return korvel::guardedCall([&]() -> SEXP {
    Rcpp::RObject result;
    Rcpp::RNGScope rngScope;
    Rcpp::NumericMatrix dat = convertArgument<Rcpp::NumericMatrix>(datSEXP);
    result = summary(dat);
    return result;
  });
}

// Maps per-pattern results back to examinees: the 1-based pattern position of every row.
extern "C" SEXP Korvel_patternrows(SEXP datSEXP) {
  return responseSummaryCall(datSEXP, patternrows);
}

// Per-column counts of invalid, missing and correct responses, for the R layer's checks.
extern "C" SEXP Korvel_responsecounts(SEXP datSEXP) {
  return responseSummaryCall(datSEXP, responsecounts);
}
