#include "threads/cores.h"

#include <algorithm>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace korvel {

int availableCores() {
#if defined(__linux__)
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof mask, &mask) == 0) {
    const int count = CPU_COUNT(&mask);
    if (count > 0) return count;
  }
#endif
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? static_cast<int>(hardware) : 1;
}

std::unique_ptr<ThreadPool> teamFor(int threads) {
  const int team = std::min(threads, availableCores());
  if (team <= 1) return nullptr;
  return std::make_unique<ThreadPool>(team);
}

}  // namespace korvel
