/*
 * A thread request with an entry count is cut to the usable cores and to the work, and a pool is
 * built only if two or more threads remain; affinity and environment are read afresh each time.
 */
#include "threads/cores.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace korvel {

int availableCores() {
#if defined(__linux__)
  cpu_set_t mask;
  CPU_ZERO(&mask);
  // Fails when the kernel's CPU mask is larger than cpu_set_t; the hardware count below then
  // stands in.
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

int teamSize(int threads, double entries, double perThread) {
  int team = std::min(threads, availableCores());
  if (perThread > 0 && entries >= 0) {
    // Compared as doubles: entries of a large matrix exceed an int.
    const double byWork = std::max(1.0, std::floor(entries / perThread));
    // 250,000 entries at 100,000 per thread give 2; the cast cannot overflow, as byWork is below
    // team here.
    if (byWork < team) team = static_cast<int>(byWork);
  }
  return std::max(team, 1);
}

double entriesPerThread() {
  const char* setting = std::getenv("KORVEL_ENTRIES_PER_THREAD");
  if (setting == nullptr || *setting == '\0') return kEntriesPerThread;
  char* end = nullptr;
  const double value = std::strtod(setting, &end);
  // Trailing text, as in 5x, rejects the whole setting, while a negative number passes and lifts
  // the work cap in teamSize.
  return (*end == '\0' && std::isfinite(value)) ? value : kEntriesPerThread;
}

std::unique_ptr<ThreadPool> teamFor(int threads, double entries) {
  return teamFor(teamSize(threads, entries, entriesPerThread()));
}

}  // namespace korvel
