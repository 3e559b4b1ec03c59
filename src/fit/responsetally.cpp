/*
 * Merges tallies by addition and turns a table size into a thread cap.
 */
#include "fit/responsetally.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace korvel {

void ResponseTally::add(const ResponseTally& other) {
  // The other tally must have at least this many columns.
  for (std::size_t j = 0; j < invalid.size(); ++j) {
    invalid[j] += other.invalid[j];
    missing[j] += other.missing[j];
    correct[j] += other.correct[j];
  }
  emptyRows += other.emptyRows;
}

int tallyThreads(double tableBytes) {
  // A table of 100e6 bytes gives floor(0.64) = 0, which the clamp raises to 1.
  const double affordable = std::floor(kTallyTableBytes / std::max(1.0, tableBytes));
  return static_cast<int>(std::clamp(affordable, 1.0, 1.0 * std::numeric_limits<int>::max()));
}

}  // namespace korvel
