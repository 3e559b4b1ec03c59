// The machine's physical memory in bytes, as the operating system reports it, from which
// the R layer sets its default ceiling on the memory one call may ask for. Returns 0 when
// the system does not say.
#pragma once

namespace korvel {

double physicalMemoryBytes();

}  // namespace korvel
