// The .Call entry points of multiple-group calibration. Arguments are converted from the
// last to the first, as in the other entry points.
#include <Rcpp.h>

#include "rboundary/groups.h"
#include "rboundary/guard.h"

using korvel::convertArgument;

extern "C" SEXP Korvel_calibrategroups(SEXP datSEXP, SEXP groupSEXP, SEXP model_typeSEXP,
                                       SEXP epsilonSEXP, SEXP missingSEXP, SEXP threadsSEXP,
                                       SEXP weightsSEXP, SEXP priorSEXP, SEXP nodesSEXP,
                                       SEXP node_weightsSEXP, SEXP designSEXP,
                                       SEXP verboseSEXP) {
  return korvel::guardedCall([&]() -> SEXP {
    Rcpp::RObject result;
    Rcpp::RNGScope rngScope;
    const bool verbose = convertArgument<bool>(verboseSEXP);
    Rcpp::List design = convertArgument<Rcpp::List>(designSEXP);
    Rcpp::NumericVector node_weights = convertArgument<Rcpp::NumericVector>(node_weightsSEXP);
    Rcpp::NumericVector nodes = convertArgument<Rcpp::NumericVector>(nodesSEXP);
    Rcpp::NumericVector prior = convertArgument<Rcpp::NumericVector>(priorSEXP);
    Rcpp::NumericVector weights = convertArgument<Rcpp::NumericVector>(weightsSEXP);
    const int threads = convertArgument<int>(threadsSEXP);
    const bool missing = convertArgument<bool>(missingSEXP);
    const double epsilon = convertArgument<double>(epsilonSEXP);
    const int model_type = convertArgument<int>(model_typeSEXP);
    Rcpp::IntegerVector group = convertArgument<Rcpp::IntegerVector>(groupSEXP);
    Rcpp::NumericMatrix dat = convertArgument<Rcpp::NumericMatrix>(datSEXP);
    result = calibrategroups(dat, group, model_type, epsilon, missing, threads, weights, prior,
                             nodes, node_weights, design, verbose);
    return result;
  });
}

extern "C" SEXP Korvel_groupderivatives(SEXP datSEXP, SEXP groupSEXP, SEXP model_typeSEXP,
                                        SEXP missingSEXP, SEXP threadsSEXP, SEXP weightsSEXP,
                                        SEXP priorSEXP, SEXP nodesSEXP, SEXP node_weightsSEXP,
                                        SEXP designSEXP, SEXP hessianSEXP) {
  return korvel::guardedCall([&]() -> SEXP {
    Rcpp::RObject result;
    Rcpp::RNGScope rngScope;
    const bool hessian = convertArgument<bool>(hessianSEXP);
    Rcpp::List design = convertArgument<Rcpp::List>(designSEXP);
    Rcpp::NumericVector node_weights = convertArgument<Rcpp::NumericVector>(node_weightsSEXP);
    Rcpp::NumericVector nodes = convertArgument<Rcpp::NumericVector>(nodesSEXP);
    Rcpp::NumericVector prior = convertArgument<Rcpp::NumericVector>(priorSEXP);
    Rcpp::NumericVector weights = convertArgument<Rcpp::NumericVector>(weightsSEXP);
    const int threads = convertArgument<int>(threadsSEXP);
    const bool missing = convertArgument<bool>(missingSEXP);
    const int model_type = convertArgument<int>(model_typeSEXP);
    Rcpp::IntegerVector group = convertArgument<Rcpp::IntegerVector>(groupSEXP);
    Rcpp::NumericMatrix dat = convertArgument<Rcpp::NumericMatrix>(datSEXP);
    result = groupderivatives(dat, group, model_type, missing, threads, weights, prior, nodes,
                              node_weights, design, hessian);
    return result;
  });
}
