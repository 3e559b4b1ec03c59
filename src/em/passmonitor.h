// PassMonitor: the estimator's only way out to its caller while it runs. The estimator
// calls it once after every EM pass; the R boundary implements it to honour user
// interrupts (by throwing, which unwinds through RAII) and to report progress.
#pragma once

namespace korvel {

class PassMonitor {
 public:
  virtual ~PassMonitor() = default;
  // `pass` counts from 1; `maxChange` is the pass's largest absolute parameter change.
  virtual void afterPass(int pass, double maxChange) = 0;
};

}  // namespace korvel
