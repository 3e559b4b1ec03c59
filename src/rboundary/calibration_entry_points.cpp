// The .Call entry points of item calibration. Arguments are converted from the last to
// the first (so with several bad arguments R hears about the one nearest the end).
#include <Rcpp.h>

#include "rboundary/guard.h"
#include "rboundary/uirtestimate.h"

extern "C" SEXP Korvel_uirtestimate(SEXP datSEXP, SEXP model_typeSEXP, SEXP epsilonSEXP) {
  return korvel::guardedCall([&]() -> SEXP {
    Rcpp::RObject result;  // declared first, so it outlives the RNG scope and the arguments
    Rcpp::RNGScope rngScope;
    Rcpp::traits::input_parameter<double>::type epsilon(epsilonSEXP);
    Rcpp::traits::input_parameter<int>::type model_type(model_typeSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type dat(datSEXP);
    result = uirtestimate(dat, model_type, epsilon);
    return result;
  });
}

extern "C" SEXP Korvel_calibrate(SEXP datSEXP, SEXP model_typeSEXP, SEXP epsilonSEXP,
                                 SEXP verboseSEXP) {
  return korvel::guardedCall([&]() -> SEXP {
    Rcpp::RObject result;
    Rcpp::RNGScope rngScope;
    Rcpp::traits::input_parameter<bool>::type verbose(verboseSEXP);
    Rcpp::traits::input_parameter<double>::type epsilon(epsilonSEXP);
    Rcpp::traits::input_parameter<int>::type model_type(model_typeSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type dat(datSEXP);
    result = calibrate(dat, model_type, epsilon, verbose);
    return result;
  });
}
