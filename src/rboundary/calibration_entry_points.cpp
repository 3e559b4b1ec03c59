// The .Call entry points of item calibration. Arguments are converted from the last to
// the first (so with several bad arguments R hears about the one nearest the end), and
// every exception becomes an R condition in Rcpp's guard, after all C++ objects of the
// call have been destroyed.
#include <Rcpp.h>

#include "rboundary/uirtestimate.h"

extern "C" SEXP Korvel_uirtestimate(SEXP datSEXP, SEXP model_typeSEXP, SEXP epsilonSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::traits::input_parameter<double>::type epsilon(epsilonSEXP);
  Rcpp::traits::input_parameter<int>::type model_type(model_typeSEXP);
  Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type dat(datSEXP);
  rcpp_result_gen = Rcpp::wrap(uirtestimate(dat, model_type, epsilon));
  return rcpp_result_gen;
  END_RCPP
}

extern "C" SEXP Korvel_calibrate(SEXP datSEXP, SEXP model_typeSEXP, SEXP epsilonSEXP,
                                 SEXP verboseSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::traits::input_parameter<bool>::type verbose(verboseSEXP);
  Rcpp::traits::input_parameter<double>::type epsilon(epsilonSEXP);
  Rcpp::traits::input_parameter<int>::type model_type(model_typeSEXP);
  Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type dat(datSEXP);
  rcpp_result_gen = Rcpp::wrap(calibrate(dat, model_type, epsilon, verbose));
  return rcpp_result_gen;
  END_RCPP
}
