// The .Call entry points of ML/WLE scoring, the summed-score table and plausible values.
// Arguments are converted from the last to the first.
#include <Rcpp.h>

#include "rboundary/guard.h"
#include "rboundary/scoring.h"

using korvel::convertArgument;

extern "C" SEXP Korvel_likelihoodtraits(SEXP itemsSEXP, SEXP datSEXP, SEXP methodSEXP,
                                        SEXP boundsSEXP) {
  return korvel::guardedCall([&]() -> SEXP {
    Rcpp::RObject result;  // declared first, so it outlives the arguments
    Rcpp::NumericVector bounds = convertArgument<Rcpp::NumericVector>(boundsSEXP);
    const int method = convertArgument<int>(methodSEXP);
    Rcpp::NumericMatrix dat = convertArgument<Rcpp::NumericMatrix>(datSEXP);
    Rcpp::NumericMatrix items = convertArgument<Rcpp::NumericMatrix>(itemsSEXP);
    result = likelihoodtraits(items, dat, method, bounds);
    return result;
  });
}

extern "C" SEXP Korvel_scoretable(SEXP itemsSEXP) {
  return korvel::guardedCall([&]() -> SEXP {
    Rcpp::RObject result;
    Rcpp::NumericMatrix items = convertArgument<Rcpp::NumericMatrix>(itemsSEXP);
    result = scoretable(items);
    return result;
  });
}

extern "C" SEXP Korvel_plausiblevalues(SEXP itemsSEXP, SEXP datSEXP, SEXP uniformsSEXP) {
  return korvel::guardedCall([&]() -> SEXP {
    Rcpp::RObject result;
    Rcpp::NumericMatrix uniforms = convertArgument<Rcpp::NumericMatrix>(uniformsSEXP);
    Rcpp::NumericMatrix dat = convertArgument<Rcpp::NumericMatrix>(datSEXP);
    Rcpp::NumericMatrix items = convertArgument<Rcpp::NumericMatrix>(itemsSEXP);
    result = plausiblevalues(items, dat, uniforms);
    return result;
  });
}
