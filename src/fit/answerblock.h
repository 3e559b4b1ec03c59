// AnswerBlock: consecutive rows of a response matrix read as the fit statistics take them,
// each response right (1) or not (0) and each row complete or not, so that statistics that
// need no distinct patterns read the matrix straight through, without a pattern store. The
// block owns its buffers and is refilled from block to block by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "data/dataset.h"
#include "data/responsematrix.h"
#include "fit/responsetally.h"

namespace korvel {

// Rows read at a time: 512 rows of 100 items are 50 KB, which stay in the cache while they
// are written column by column and read row by row.
constexpr std::size_t kAnswerBlockRows = 512;

// A block reads each column of the matrix for only a few KB before it jumps to the next,
// too short a run for the hardware prefetcher to get going, so readers ask for the lines of
// the column this many columns ahead while they read the current one (about 7% of a
// 15-thread S-X2 pass, 10% of an LD pass).
constexpr std::size_t kPrefetchColumnsAhead = 2;

// Asks the cache for the lines holding entries [0, count) of `entries`.
template <typename T>
inline void prefetchEntries(const T* entries, std::size_t count) {
  constexpr std::size_t kEntriesPerLine = 64 / sizeof(T);
  for (std::size_t r = 0; r < count; r += kEntriesPerLine) __builtin_prefetch(entries + r);
}

// Whether an entry is a response not given: NA or NaN of a double, NA of an integer.
inline bool isMissingEntry(double x) { return x != x; }
inline bool isMissingEntry(int x) { return x == kMissingInteger; }

// Whether an entry that is not missing is a right answer, as the pattern store reads it:
// its stored value (responseValue) is nonzero.
inline char isRightAnswer(double x) { return static_cast<char>(responseValue(x) != 0); }
inline char isRightAnswer(int x) {
  return static_cast<char>((static_cast<uint32_t>(x) & 0xFFu) != 0);
}

// Whether an entry is neither missing nor 0 nor 1, so that isRightAnswer must decide it.
inline bool isOtherValue(double x) { return (x == x) & (x != 0) & (x != 1); }
inline bool isOtherValue(int x) { return (x != kMissingInteger) & (x != 0) & (x != 1); }

struct AnswerBlock {
  std::size_t rows = 0, items = 0;
  std::vector<char> answers;  // rows x items, row by row: 1 right, 0 wrong or missing
  std::vector<int> missing;   // per row: responses not given
  std::vector<int> right;     // per row: right answers

  const char* row(std::size_t r) const { return answers.data() + r * items; }
  bool complete(std::size_t r) const { return missing[r] == 0; }
};

// Rows [begin, end) of `responses` into `block`, read column by column (the matrix is
// column-major, so every read streams through memory).
void readAnswers(const ResponseMatrix& responses, std::size_t begin, std::size_t end,
                 AnswerBlock& block);

// The same, adding the rows' counts to `tally` (whose columns are the matrix's) on the way.
void readAnswers(const ResponseMatrix& responses, std::size_t begin, std::size_t end,
                 AnswerBlock& block, ResponseTally& tally);

}  // namespace korvel
