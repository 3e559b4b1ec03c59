// Item calibration from R: turns a response matrix into patterns, runs the EM estimation
// of the chosen model over the 40-point quadrature, and returns the estimates with the
// quantities of the last pass as a named list. Everything it creates is released on
// every path, the exception path included.
#pragma once

#include <Rcpp.h>

// The eight-element list "z", "iterations", "LL", "r", "f", "theta", "weights",
// "prob_mat". model_type 1 is the 1PL, 2 the 2PL, every other value the 3PL.
Rcpp::List uirtestimate(Rcpp::NumericMatrix dat, int model_type, double epsilon);
