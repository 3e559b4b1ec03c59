// The .Call entry points of ML/WLE scoring, the summed-score table and plausible values.
// Arguments are converted from the last to the first.
#include <Rcpp.h>

#include <vector>

#include "rboundary/guard.h"
#include "rboundary/latent.h"
#include "rboundary/scoring.h"

using korvel::convertArgument;

namespace {

// ML/WLE with the thread count already converted.
SEXP likelihoodTraitsCall(SEXP itemsSEXP, SEXP datSEXP, SEXP methodSEXP, SEXP boundsSEXP,
                          int threads) {
  Rcpp::RObject result;  // declared first, so it outlives the arguments
  Rcpp::NumericVector bounds = convertArgument<Rcpp::NumericVector>(boundsSEXP);
  const int method = convertArgument<int>(methodSEXP);
  const RResponses dat(datSEXP);
  Rcpp::NumericMatrix items = convertArgument<Rcpp::NumericMatrix>(itemsSEXP);
  result = likelihoodtraits(items, dat, method, bounds, threads);
  return result;
}

}  // namespace

// On the calling thread alone: the routine as it has always been called.
extern "C" SEXP Korvel_likelihoodtraits(SEXP itemsSEXP, SEXP datSEXP, SEXP methodSEXP,
                                        SEXP boundsSEXP) {
  return korvel::guardedCall([&]() -> SEXP {
    return likelihoodTraitsCall(itemsSEXP, datSEXP, methodSEXP, boundsSEXP, 1);
  });
}

// The same on up to `threads` threads, with the same results.
extern "C" SEXP Korvel_likelihoodtraitsthreaded(SEXP itemsSEXP, SEXP datSEXP, SEXP methodSEXP,
                                                SEXP boundsSEXP, SEXP threadsSEXP) {
  return korvel::guardedCall([&]() -> SEXP {
    const int threads = convertArgument<int>(threadsSEXP);
    return likelihoodTraitsCall(itemsSEXP, datSEXP, methodSEXP, boundsSEXP, threads);
  });
}

extern "C" SEXP Korvel_posteriormodeerrors(SEXP itemsSEXP, SEXP patternsSEXP, SEXP thetaSEXP,
                                           SEXP threadsSEXP) {
  return korvel::guardedCall([&]() -> SEXP {
    Rcpp::RObject result;
    const int threads = convertArgument<int>(threadsSEXP);
    Rcpp::NumericVector theta = convertArgument<Rcpp::NumericVector>(thetaSEXP);
    Rcpp::NumericVector patterns = convertArgument<Rcpp::NumericVector>(patternsSEXP);
    Rcpp::NumericMatrix items = convertArgument<Rcpp::NumericMatrix>(itemsSEXP);
    result = posteriormodeerrors(items, patterns, theta, threads);
    return result;
  });
}

// nodes and weights: lists of the rules the table is refined over (see scoretable).
extern "C" SEXP Korvel_scoretable(SEXP itemsSEXP, SEXP nodesSEXP, SEXP weightsSEXP,
                                  SEXP toleranceSEXP) {
  return korvel::guardedCall([&]() -> SEXP {
    Rcpp::RObject result;
    const double tolerance = convertArgument<double>(toleranceSEXP);
    const std::vector<korvel::LatentDistribution> rules = rulesFromR(nodesSEXP, weightsSEXP);
    Rcpp::NumericMatrix items = convertArgument<Rcpp::NumericMatrix>(itemsSEXP);
    result = scoretable(items, rules, tolerance);
    return result;
  });
}

// nodes and weights: the rule that locates each posterior on the drawing grid; cubic: TRUE
// to read the density between grid points as a cubic.
extern "C" SEXP Korvel_plausiblevalues(SEXP itemsSEXP, SEXP datSEXP, SEXP uniformsSEXP,
                                       SEXP threadsSEXP, SEXP nodesSEXP, SEXP weightsSEXP,
                                       SEXP cubicSEXP) {
  return korvel::guardedCall([&]() -> SEXP {
    Rcpp::RObject result;
    const bool cubic = convertArgument<bool>(cubicSEXP);
    const Rcpp::NumericVector weights = convertArgument<Rcpp::NumericVector>(weightsSEXP);
    const Rcpp::NumericVector nodes = convertArgument<Rcpp::NumericVector>(nodesSEXP);
    const korvel::LatentDistribution locating = latentFromR(nodes, weights);
    const int threads = convertArgument<int>(threadsSEXP);
    Rcpp::NumericMatrix uniforms = convertArgument<Rcpp::NumericMatrix>(uniformsSEXP);
    const RResponses dat(datSEXP);
    Rcpp::NumericMatrix items = convertArgument<Rcpp::NumericMatrix>(itemsSEXP);
    result = plausiblevalues(items, dat, uniforms, threads, locating, cubic);
    return result;
  });
}
