// How many processor cores this process may run on: the CPUs of its affinity mask where
// the system reports one (Linux; containers and taskset narrow it), otherwise the hardware
// thread count, and at least 1.
#pragma once

namespace korvel {

int availableCores();

}  // namespace korvel
