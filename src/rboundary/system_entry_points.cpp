// The .Call entry points that tell the R layer about the machine: the cores this process
// may run on, from which calibrate() and score() take their default number of threads, and
// the physical memory, from which the R layer's memory ceiling is set.
#include <Rcpp.h>

#include "memory/physicalmemory.h"
#include "rboundary/guard.h"
#include "threads/cores.h"

extern "C" SEXP Korvel_availablecores() {
  return korvel::guardedCall([&]() -> SEXP { return Rf_ScalarInteger(korvel::availableCores()); });
}

// The threads a computation over `entries` response entries would run on when asked for
// `threads`, with kEntriesPerThread or the given number of entries per thread.
extern "C" SEXP Korvel_teamsize(SEXP threadsSEXP, SEXP entriesSEXP, SEXP perThreadSEXP) {
  return korvel::guardedCall([&]() -> SEXP {
    const double perThread = korvel::convertArgument<double>(perThreadSEXP);
    const double entries = korvel::convertArgument<double>(entriesSEXP);
    const int threads = korvel::convertArgument<int>(threadsSEXP);
    return Rf_ScalarInteger(korvel::teamSize(threads, entries, perThread));
  });
}

extern "C" SEXP Korvel_physicalmemory() {
  return korvel::guardedCall(
      [&]() -> SEXP { return Rf_ScalarReal(korvel::physicalMemoryBytes()); });
}
