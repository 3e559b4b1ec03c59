#include "rboundary/rmonitor.h"

#include <Rcpp.h>

namespace {

void checkInterruptInR(void*) { R_CheckUserInterrupt(); }

}  // namespace

// R_ToplevelExec catches the long jump that R_CheckUserInterrupt takes on an interrupt.
bool interruptPending() { return R_ToplevelExec(checkInterruptInR, nullptr) == FALSE; }

void throwIfInterrupted() {
  if (interruptPending()) throw Rcpp::internal::InterruptedException();
}

void RPassMonitor::afterPass(int pass, double maxChange) {
  if (verbose_) Rprintf("pass %4d   largest parameter change %.6g\n", pass, maxChange);
  throwIfInterrupted();
}
