// ppnd: the standard normal quantile by Algorithm AS 111 (Beasley and Springer, 1977),
// accurate to about seven significant digits; it turns proportions into start values.
#pragma once

namespace korvel {

// Quantile of p. fault becomes 0 on success; for p outside (0, 1) or NaN it becomes 1,
// "fault" is written to the process's standard output and 0 is returned.
double ppnd(double p, int& fault);

}  // namespace korvel
