// ResponseTally: the counts the data checks take of a response matrix (per column the
// invalid, missing and right entries; the rows without any answer), gathered by a fit
// statistic's own pass over the matrix so that the checks need no pass of their own. The
// counts are whole numbers, so tallies of parts of the matrix add up to the same values in
// any order. Plain values; whoever builds it owns it.
#pragma once

#include <cstddef>
#include <vector>

namespace korvel {

struct ResponseTally {
  std::vector<std::size_t> invalid;  // per column: neither 0 nor 1 nor missing
  std::vector<std::size_t> missing;  // per column: NA or NaN
  std::vector<std::size_t> correct;  // per column: exactly 1
  std::size_t emptyRows = 0;         // rows whose every entry is missing

  explicit ResponseTally(std::size_t columns = 0)
      : invalid(columns, 0), missing(columns, 0), correct(columns, 0) {}

  // Adds another tally of the same columns.
  void add(const ResponseTally& other);
};

// A tallying pass keeps a table of counts per thread; those tables together stay within
// this many bytes (a 2000-item table of S-X2 takes 32 MB, so long tests get few threads).
constexpr double kTallyTableBytes = 64e6;

// The most threads, at least 1, whose tables of `tableBytes` each stay within
// kTallyTableBytes.
int tallyThreads(double tableBytes);

}  // namespace korvel
