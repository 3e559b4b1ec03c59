// The .Call entry point that tells the R layer about the machine: the cores this process
// may run on, from which calibrate() and score() take their default number of threads.
#include <Rcpp.h>

#include "rboundary/guard.h"
#include "threads/cores.h"

extern "C" SEXP Korvel_availablecores() {
  return korvel::guardedCall([&]() -> SEXP { return Rf_ScalarInteger(korvel::availableCores()); });
}
