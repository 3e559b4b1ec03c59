// RPassMonitor: the R side of the estimator's per-pass callback. It prints progress to
// the R console when asked, and turns a pending user interrupt into a C++ exception, so
// that the stack unwinds through its owners before the entry point hands R the interrupt.
#pragma once

#include "em/passmonitor.h"

class RPassMonitor : public korvel::PassMonitor {
 public:
  explicit RPassMonitor(bool verbose) : verbose_(verbose) {}
  void afterPass(int pass, double maxChange) override;

 private:
  bool verbose_;
};

// True when the user has asked R to interrupt. Checks without R's long jump, which would
// skip C++ destructors.
bool interruptPending();

// Throws Rcpp::internal::InterruptedException when an interrupt is pending; the entry
// point's guard turns it back into R's interrupt after the stack has unwound.
void throwIfInterrupted();
