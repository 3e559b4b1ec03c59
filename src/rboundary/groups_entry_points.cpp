// The .Call entry points of multiple-group calibration. Arguments are converted from the
// last to the first, as in the other entry points.
#include <Rcpp.h>

#include "rboundary/groups.h"
#include "rboundary/guard.h"

using korvel::convertArgument;

// R passes the arguments of .Call by position, so the parameter order here is the order the R
// caller must use.
extern "C" SEXP Korvel_calibrategroups(SEXP datSEXP, SEXP groupSEXP, SEXP model_typeSEXP,
                                       SEXP epsilonSEXP, SEXP missingSEXP, SEXP threadsSEXP,
                                       SEXP weightsSEXP, SEXP priorSEXP, SEXP nodesSEXP,
                                       SEXP node_weightsSEXP, SEXP designSEXP, SEXP verboseSEXP) {
  // The conversions run inside the guarded lambda, so an exception from a bad argument passes
  // through guardedCall just like one from the calibration itself.
  return korvel::guardedCall([&]() -> SEXP {
    // Declared before the RNG scope and therefore destroyed after it. The result stays protected
    // while the scope's destructor writes R's random number state back, which can allocate.
    Rcpp::RObject result;
    Rcpp::RNGScope rngScope;
    // Separate statements fix the order of conversion, which C++ would leave open for the
    // arguments of one call. If both `design` and `dat` are unusable, the error is the one for
    // `design`.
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

namespace {

// The arguments shared by the group derivatives and the group information, converted from
// the last to the first, and the result of `compute` on them.
template <typename Compute>
SEXP groupEvaluation(SEXP datSEXP, SEXP groupSEXP, SEXP model_typeSEXP, SEXP missingSEXP,
                     SEXP threadsSEXP, SEXP weightsSEXP, SEXP priorSEXP, SEXP nodesSEXP,
                     SEXP node_weightsSEXP, SEXP designSEXP, Compute compute) {
  // Both callers share this body because their functions take the same ten arguments in the same
  // order. Neither epsilon nor verbose is among them, unlike in the calibration.
  return korvel::guardedCall([&]() -> SEXP {
    Rcpp::RObject result;
    Rcpp::RNGScope rngScope;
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
    // `compute` may return a list or a matrix, as either can be assigned to the RObject. That
    // object then protects it until the scope ends.
    result = compute(dat, group, model_type, missing, threads, weights, prior, nodes, node_weights,
                     design);
    return result;
  });
}

}  // namespace

extern "C" SEXP Korvel_groupderivatives(SEXP datSEXP, SEXP groupSEXP, SEXP model_typeSEXP,
                                        SEXP missingSEXP, SEXP threadsSEXP, SEXP weightsSEXP,
                                        SEXP priorSEXP, SEXP nodesSEXP, SEXP node_weightsSEXP,
                                        SEXP designSEXP) {
  // The function is passed by name and called only after all arguments are converted. Its named
  // list goes back to R.
  return groupEvaluation(datSEXP, groupSEXP, model_typeSEXP, missingSEXP, threadsSEXP, weightsSEXP,
                         priorSEXP, nodesSEXP, node_weightsSEXP, designSEXP, groupderivatives);
}

extern "C" SEXP Korvel_groupinformation(SEXP datSEXP, SEXP groupSEXP, SEXP model_typeSEXP,
                                        SEXP missingSEXP, SEXP threadsSEXP, SEXP weightsSEXP,
                                        SEXP priorSEXP, SEXP nodesSEXP, SEXP node_weightsSEXP,
                                        SEXP designSEXP) {
  // Takes the same path as the derivatives, but the value returned to R is a numeric matrix.
  return groupEvaluation(datSEXP, groupSEXP, model_typeSEXP, missingSEXP, threadsSEXP, weightsSEXP,
                         priorSEXP, nodesSEXP, node_weightsSEXP, designSEXP, groupinformation);
}
