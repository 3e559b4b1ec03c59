#include "fit/paircounts.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "em/nodevector.h"  // KORVEL_ALWAYS_INLINE
#include "fit/answerblock.h"
#include "fit/itemcurves.h"

namespace korvel {

namespace {

constexpr int kWordBits = 64;
constexpr int kFrequencyBits = 31;  // frequencies are non-negative 32-bit integers

// One bit column per item over a set of patterns, 64 patterns per word.
struct BitColumns {
  int words = 0;
  std::vector<uint64_t> bits;  // items x words

  uint64_t* column(int item) { return bits.data() + static_cast<size_t>(item) * words; }
};

// Adds weight times the number of patterns with items i and j both right to both(i, j),
// j >= i, for the rows i in [first, last). Inlined whole into each variant below, so that
// each is compiled for its own instruction set.
KORVEL_ALWAYS_INLINE void accumulatePairCounts(BitColumns& columns, int n, int first, int last,
                                               double weight, std::vector<double>& both) {
  const int words = columns.words;
  for (int i = first; i < last; ++i) {
    const uint64_t* a = columns.column(i);
    for (int j = i; j < n; ++j) {
      const uint64_t* b = columns.column(j);
      uint64_t count = 0;
      for (int w = 0; w < words; ++w)
        count += static_cast<uint64_t>(__builtin_popcountll(a[w] & b[w]));
      both[static_cast<size_t>(i) * n + j] += weight * static_cast<double>(count);
    }
  }
}

void addPairCountsPortable(BitColumns& columns, int n, int first, int last, double weight,
                           std::vector<double>& both) {
  accumulatePairCounts(columns, n, first, last, weight, both);
}

// x86-64 CPUs before 2008 lack the POPCNT instruction, so the variant that uses it is
// compiled apart and taken only when the CPU reports it; elsewhere the compiler's own
// popcount code (a few shifts and masks, or the native instruction) is used. The counts
// are integers, so both variants give the same results.
#if defined(__GNUC__) && defined(__x86_64__)
__attribute__((target("popcnt"))) void addPairCountsPopcnt(BitColumns& columns, int n, int first,
                                                           int last, double weight,
                                                           std::vector<double>& both) {
  accumulatePairCounts(columns, n, first, last, weight, both);
}

bool cpuHasPopcnt() {
  static const bool has = __builtin_cpu_supports("popcnt") != 0;
  return has;
}
#endif

void addPairCountsRows(BitColumns& columns, int n, int first, int last, double weight,
                       std::vector<double>& both, BitCounting counting) {
#if defined(__GNUC__) && defined(__x86_64__)
  if (counting == BitCounting::fastest && cpuHasPopcnt()) {
    addPairCountsPopcnt(columns, n, first, last, weight, both);
    return;
  }
#else
  (void)counting;
#endif
  addPairCountsPortable(columns, n, first, last, weight, both);
}

// Rows of the table handed to a thread at a time; later rows hold fewer pairs.
constexpr std::size_t kRowGrain = 4;
// Patterns checked, and words of bit columns filled, by a thread at a time.
constexpr std::size_t kPatternGrain = 4096;
constexpr std::size_t kWordGrain = 64;
// Words of rows (64 rows each) the tallying pass reads at a time: 16 words of 100 items are
// 13 KB of bit columns, which stay in the cache while every pair of them is counted.
constexpr std::size_t kTallyBlockWords = 16;

void addPairCounts(BitColumns& columns, int n, double weight, std::vector<double>& both,
                   BitCounting counting, ThreadPool* pool) {
  forEachPiece(pool, static_cast<std::size_t>(n), kRowGrain,
               [&](std::size_t first, std::size_t last, int) {
                 addPairCountsRows(columns, n, static_cast<int>(first), static_cast<int>(last),
                                   weight, both, counting);
               });
}

// With case weights a pattern adds its weight, which has no binary digits to split: each
// complete pattern adds it to every pair of its right answers, in pattern order. The right
// answers are listed first; then the rows of the table are shared out among the pool's
// threads, each thread going through every pattern for its own rows.
void addWeightedPairCounts(dataset& data, PairCounts& counts, ThreadPool* pool) {
  const int n = counts.items;
  Matrix<char>* x = data.getPatternMatrix();
  const int patterns = data.countPatterns();
  std::vector<double> weight;
  std::vector<std::size_t> start{0};  // pattern m's right answers: right[start[m] .. start[m + 1])
  std::vector<int> right;
  for (int l = 0; l < patterns; ++l) {
    const char* pattern = x->data[l];
    if (!isComplete(pattern, n)) continue;
    weight.push_back(data.patternWeight(l));
    counts.total += weight.back();
    for (int i = 0; i < n; ++i) {
      if (pattern[i] != 0) right.push_back(i);
    }
    start.push_back(right.size());
  }
  forEachPiece(pool, static_cast<std::size_t>(n), kRowGrain,
               [&](std::size_t first, std::size_t last, int) {
                 for (std::size_t m = 0; m < weight.size(); ++m) {
                   const int* begin = right.data() + start[m];
                   const int* end = right.data() + start[m + 1];
                   for (const int* u = begin; u < end; ++u) {
                     const auto i = static_cast<std::size_t>(*u);
                     if (i < first) continue;
                     if (i >= last) break;
                     double* row = counts.both.data() + i * n;
                     for (const int* v = u; v < end; ++v) row[*v] += weight[m];
                   }
                 }
               });
}

// The right answers of rows [begin, end) of a column that holds values other than 0, 1 and
// missing, through the general conversion.
template <typename T>
uint64_t otherRightBits(const T* column, std::size_t begin, std::size_t end) {
  uint64_t right = 0;
  for (std::size_t r = begin; r < end; ++r) {
    const bool answer = !isMissingEntry(column[r]) && isRightAnswer(column[r]);
    right |= static_cast<uint64_t>(answer) << (r - begin);
  }
  return right;
}

// One word of a column, rows [begin, end) at bits 0 .. end - begin - 1: the entries exactly 1,
// the right answers (those same bits, or, where the word holds any value other than 0, 1 and
// missing, what the general conversion makes of its entries), the entries present, and how
// many are neither 0 nor 1 nor missing.
struct ColumnWord {
  uint64_t ones = 0, right = 0, present = 0;
  std::size_t others = 0;
};

template <typename T>
KORVEL_ALWAYS_INLINE ColumnWord readColumnWord(const T* column, std::size_t begin,
                                               std::size_t end) {
  ColumnWord word;
  for (std::size_t r = begin; r < end; ++r) {
    const T x = column[r];
    word.others += isOtherValue(x);
    word.ones |= static_cast<uint64_t>(x == 1) << (r - begin);
    word.present |= static_cast<uint64_t>(!isMissingEntry(x)) << (r - begin);
  }
  word.right = word.others > 0 ? otherRightBits(column, begin, end) : word.ones;
  return word;
}

// Words [first, last) of every item's bit column, row r of the matrix at bit r: set for a
// right answer of a complete row. complete[w] gets the rows of word w without a missing
// response. Entries 0, 1 and missing are read without a branch; a word of rows holding any
// other value is read again through the general conversion.
template <typename T>
void fillRowBits(const T* values, std::size_t nrow, int n, std::size_t first, std::size_t last,
                 BitColumns& columns, uint64_t* complete) {
  std::fill(complete + first, complete + last, ~uint64_t{0});
  for (int i = 0; i < n; ++i) {
    const T* column = values + static_cast<std::size_t>(i) * nrow;
    uint64_t* bits = columns.column(i);
    for (std::size_t w = first; w < last; ++w) {
      const std::size_t begin = w * kWordBits;
      const ColumnWord word = readColumnWord(column, begin, std::min(nrow, begin + kWordBits));
      bits[w] = word.right;
      complete[w] &= word.present;
    }
  }
  for (int i = 0; i < n; ++i) {
    uint64_t* bits = columns.column(i);
    for (std::size_t w = first; w < last; ++w) bits[w] &= complete[w];
  }
}

// Words [first, first + words) of the matrix's rows into `block` (kTallyBlockWords words per
// column, those past `words` zero), word w at w - first, as fillRowBits does, and their counts into
// `tally`: the entries exactly 1, the missing ones, those neither 0 nor 1 nor missing, and the rows
// with no entry present.
template <typename T>
KORVEL_ALWAYS_INLINE void tallyRowBits(const T* values, std::size_t nrow, int n, std::size_t first,
                                       std::size_t words, uint64_t* block, uint64_t* complete,
                                       ResponseTally& tally) {
  uint64_t anyPresent[kTallyBlockWords] = {};
  std::fill(complete, complete + words, ~uint64_t{0});
  const std::size_t firstRow = first * kWordBits;
  const std::size_t blockRows = std::min(nrow, (first + words) * kWordBits) - firstRow;
  for (int i = 0; i < n; ++i) {
    const T* column = values + static_cast<std::size_t>(i) * nrow;
    if (static_cast<std::size_t>(i) + kPrefetchColumnsAhead < static_cast<std::size_t>(n)) {
      prefetchEntries(column + kPrefetchColumnsAhead * nrow + firstRow, blockRows);
    }
    uint64_t* bits = block + static_cast<std::size_t>(i) * kTallyBlockWords;
    std::size_t others = 0, missing = 0, right = 0;
    for (std::size_t w = 0; w < words; ++w) {
      const std::size_t begin = (first + w) * kWordBits;
      const std::size_t end = std::min(nrow, begin + kWordBits);
      const ColumnWord word = readColumnWord(column, begin, end);
      right += static_cast<std::size_t>(__builtin_popcountll(word.ones));
      missing += (end - begin) - static_cast<std::size_t>(__builtin_popcountll(word.present));
      others += word.others;
      bits[w] = word.right;
      complete[w] &= word.present;
      anyPresent[w] |= word.present;
    }
    std::fill(bits + words, bits + kTallyBlockWords, uint64_t{0});
    tally.invalid[static_cast<std::size_t>(i)] += others;
    tally.missing[static_cast<std::size_t>(i)] += missing;
    tally.correct[static_cast<std::size_t>(i)] += right;
  }
  for (std::size_t w = 0; w < words; ++w) {
    const std::size_t begin = (first + w) * kWordBits;
    const std::size_t rows = std::min(nrow, begin + kWordBits) - begin;
    tally.emptyRows += rows - static_cast<std::size_t>(__builtin_popcountll(anyPresent[w]));
  }
  for (int i = 0; i < n; ++i) {
    uint64_t* bits = block + static_cast<std::size_t>(i) * kTallyBlockWords;
    for (std::size_t w = 0; w < words; ++w) bits[w] &= complete[w];
  }
}

// Adds the number of rows with items i and j both right to both(i, j), j >= i, over the
// kTallyBlockWords words of every bit column in `bits` (item i at i * kTallyBlockWords).
// The fixed number of words lets the compiler unroll the count of a pair.
KORVEL_ALWAYS_INLINE void accumulateBlockPairs(const uint64_t* bits, int n, uint64_t* both) {
  for (int i = 0; i < n; ++i) {
    const uint64_t* a = bits + static_cast<size_t>(i) * kTallyBlockWords;
    uint64_t* row = both + static_cast<size_t>(i) * n;
    for (int j = i; j < n; ++j) {
      const uint64_t* b = bits + static_cast<size_t>(j) * kTallyBlockWords;
      uint64_t count = 0;
      for (std::size_t w = 0; w < kTallyBlockWords; ++w)
        count += static_cast<uint64_t>(__builtin_popcountll(a[w] & b[w]));
      row[j] += count;
    }
  }
}

// One block of the tallying pass: its bit columns and counts, then its pairs. Inlined whole
// into each variant below, so that each is compiled for its own instruction set.
template <typename T>
KORVEL_ALWAYS_INLINE uint64_t tallyBlock(const T* values, std::size_t nrow, int n,
                                         std::size_t first, std::size_t words, uint64_t* block,
                                         uint64_t* complete, ResponseTally& tally, uint64_t* both) {
  tallyRowBits(values, nrow, n, first, words, block, complete, tally);
  uint64_t rows = 0;
  for (std::size_t w = 0; w < words; ++w) {
    rows += static_cast<uint64_t>(__builtin_popcountll(complete[w]));
  }
  if (rows > 0) accumulateBlockPairs(block, n, both);
  return rows;
}

template <typename T>
uint64_t tallyBlockPortable(const T* values, std::size_t nrow, int n, std::size_t first,
                            std::size_t words, uint64_t* block, uint64_t* complete,
                            ResponseTally& tally, uint64_t* both) {
  return tallyBlock(values, nrow, n, first, words, block, complete, tally, both);
}

#if defined(__GNUC__) && defined(__x86_64__)
template <typename T>
__attribute__((target("popcnt"))) uint64_t tallyBlockPopcnt(const T* values, std::size_t nrow,
                                                            int n, std::size_t first,
                                                            std::size_t words, uint64_t* block,
                                                            uint64_t* complete,
                                                            ResponseTally& tally, uint64_t* both) {
  return tallyBlock(values, nrow, n, first, words, block, complete, tally, both);
}
#endif

// The block of words [first, first + words) of the rows: its complete rows, counted.
template <typename T>
uint64_t addTallyBlock(const T* values, std::size_t nrow, int n, std::size_t first,
                       std::size_t words, uint64_t* block, uint64_t* complete, ResponseTally& tally,
                       uint64_t* both, BitCounting counting) {
#if defined(__GNUC__) && defined(__x86_64__)
  if (counting == BitCounting::fastest && cpuHasPopcnt()) {
    return tallyBlockPopcnt(values, nrow, n, first, words, block, complete, tally, both);
  }
#else
  (void)counting;
#endif
  return tallyBlockPortable(values, nrow, n, first, words, block, complete, tally, both);
}

void mirrorUpperTriangle(PairCounts& counts) {
  const int n = counts.items;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < i; ++j)
      counts.both[static_cast<size_t>(i) * n + j] = counts.both[static_cast<size_t>(j) * n + i];
  }
}

}  // namespace

// A pattern of frequency f adds f to each count it takes part in. Writing f in binary, the
// patterns whose frequency has bit b set form one bit matrix; the counts are the sums over
// b of 2^b times the pair counts of that matrix, each a popcount of two ANDed bit columns.
// Most patterns of a large sample occur once, so nearly all the work falls on bit 0 and
// costs items^2 / 2 word operations per 64 patterns.
PairCounts countPairs(dataset& data, ThreadPool* pool, BitCounting counting) {
  PairCounts counts;
  const int n = data.itemCount;
  counts.items = n;
  counts.both.assign(static_cast<size_t>(n) * static_cast<size_t>(n), 0.0);
  if (data.countPatterns() == 0 || n <= 0) return counts;
  if (!data.weights.empty()) {
    addWeightedPairCounts(data, counts, pool);
    mirrorUpperTriangle(counts);
    return counts;
  }
  Matrix<char>* x = data.getPatternMatrix();
  Matrix<int>* frequency = data.getFrequencyMatrix();
  const int patterns = data.countPatterns();

  // Which patterns are complete, and the highest frequency bit, found once on the pool.
  std::vector<char> complete(static_cast<size_t>(patterns));
  std::vector<int> highest(static_cast<size_t>(workerCount(pool)), 0);
  forEachPiece(pool, static_cast<size_t>(patterns), kPatternGrain,
               [&](std::size_t begin, std::size_t end, int worker) {
                 int top = highest[static_cast<size_t>(worker)];
                 for (std::size_t l = begin; l < end; ++l) {
                   complete[l] = isComplete(x->data[l], n);
                   top = std::max(top, frequency->data[l][0]);
                 }
                 highest[static_cast<size_t>(worker)] = top;
               });
  const int maximum = *std::max_element(highest.begin(), highest.end());

  std::vector<int> members;
  BitColumns columns;
  for (int bit = 0; bit < kFrequencyBits && (maximum >> bit) != 0; ++bit) {
    members.clear();
    for (int l = 0; l < patterns; ++l) {
      if (((frequency->data[l][0] >> bit) & 1) != 0 && complete[static_cast<size_t>(l)])
        members.push_back(l);
    }
    if (members.empty()) continue;
    columns.words = static_cast<int>((members.size() + kWordBits - 1) / kWordBits);
    columns.bits.assign(static_cast<size_t>(n) * columns.words, 0);
    // Each piece sets the bits of its own words of every column.
    forEachPiece(pool, static_cast<size_t>(columns.words), kWordGrain,
                 [&](std::size_t first, std::size_t last, int) {
                   const size_t end = std::min(members.size(), last * kWordBits);
                   for (size_t m = first * kWordBits; m < end; ++m) {
                     const char* pattern = x->data[members[m]];
                     const uint64_t mask = uint64_t{1} << (m % kWordBits);
                     const size_t word = m / kWordBits;
                     for (int i = 0; i < n; ++i) {
                       if (pattern[i] != 0) columns.column(i)[word] |= mask;
                     }
                   }
                 });
    const double weight = static_cast<double>(uint64_t{1} << bit);
    counts.total += weight * static_cast<double>(members.size());
    addPairCounts(columns, n, weight, counts.both, counting, pool);
  }
  mirrorUpperTriangle(counts);
  return counts;
}

PairCounts countPairs(const ResponseMatrix& responses, ThreadPool* pool, BitCounting counting) {
  PairCounts counts;
  const int n = static_cast<int>(responses.ncol);
  const std::size_t rows = responses.nrow;
  counts.items = n;
  counts.both.assign(static_cast<size_t>(n) * static_cast<size_t>(n), 0.0);
  if (rows == 0 || n <= 0) return counts;
  BitColumns columns;
  columns.words = static_cast<int>((rows + kWordBits - 1) / kWordBits);
  columns.bits.resize(static_cast<size_t>(n) * columns.words);
  std::vector<uint64_t> complete(static_cast<size_t>(columns.words));
  forEachPiece(pool, static_cast<size_t>(columns.words), kWordGrain,
               [&](std::size_t first, std::size_t last, int) {
                 if (responses.real != nullptr) {
                   fillRowBits(responses.real, rows, n, first, last, columns, complete.data());
                 } else {
                   fillRowBits(responses.whole, rows, n, first, last, columns, complete.data());
                 }
               });
  uint64_t examinees = 0;
  for (uint64_t word : complete) examinees += static_cast<uint64_t>(__builtin_popcountll(word));
  counts.total = static_cast<double>(examinees);
  if (examinees > 0) addPairCounts(columns, n, 1.0, counts.both, counting, pool);
  mirrorUpperTriangle(counts);
  return counts;
}

int pairTallyThreads(int items) {
  return tallyThreads(sizeof(double) * static_cast<double>(items) * static_cast<double>(items));
}

PairCounts tallyPairs(const ResponseMatrix& responses, ResponseTally& tally, ThreadPool* pool,
                      std::size_t besidePieces, const std::function<void(std::size_t)>& beside,
                      BitCounting counting) {
  PairCounts counts;
  const int n = static_cast<int>(responses.ncol);
  const std::size_t rows = responses.nrow;
  counts.items = n;
  counts.both.assign(static_cast<size_t>(n) * static_cast<size_t>(n), 0.0);
  tally = ResponseTally(responses.ncol);
  const std::size_t words = (rows + kWordBits - 1) / kWordBits;
  const std::size_t blocks = n > 0 ? (words + kTallyBlockWords - 1) / kTallyBlockWords : 0;
  const auto workers = static_cast<std::size_t>(workerCount(pool));
  // Per worker: the bit columns of its current block, its counts (allocated by the worker
  // itself at its first block) and its tally. Every count is a whole number, so the workers'
  // tables add up to the same counts however the blocks were shared out.
  struct Scratch {
    std::vector<uint64_t> block;  // items x kTallyBlockWords
    uint64_t complete[kTallyBlockWords];
    std::vector<uint64_t> both;  // items x items, upper triangle
    ResponseTally tally;
    uint64_t examinees = 0;
  };
  std::vector<Scratch> scratch(workers);
  forEachPiece(pool, besidePieces + blocks, 1, [&](std::size_t first, std::size_t last, int w) {
    for (std::size_t piece = first; piece < last; ++piece) {
      if (piece < besidePieces) {
        beside(piece);
        continue;
      }
      Scratch& own = scratch[static_cast<std::size_t>(w)];
      if (own.both.empty()) {
        own.both.assign(counts.both.size(), 0);
        own.tally = ResponseTally(responses.ncol);
        own.block.resize(static_cast<size_t>(n) * kTallyBlockWords);
      }
      const std::size_t firstWord = (piece - besidePieces) * kTallyBlockWords;
      const std::size_t blockWords = std::min(kTallyBlockWords, words - firstWord);
      own.examinees +=
          responses.real != nullptr
              ? addTallyBlock(responses.real, rows, n, firstWord, blockWords, own.block.data(),
                              own.complete, own.tally, own.both.data(), counting)
              : addTallyBlock(responses.whole, rows, n, firstWord, blockWords, own.block.data(),
                              own.complete, own.tally, own.both.data(), counting);
    }
  });
  // The workers' tables added row by row, on the pool's threads.
  forEachPiece(pool, static_cast<std::size_t>(n), kRowGrain,
               [&](std::size_t first, std::size_t last, int) {
                 const std::size_t begin = first * n, end = last * n;
                 for (const Scratch& own : scratch) {
                   if (own.both.empty()) continue;
                   for (std::size_t k = begin; k < end; ++k) {
                     counts.both[k] += static_cast<double>(own.both[k]);
                   }
                 }
               });
  uint64_t examinees = 0;
  for (const Scratch& own : scratch) {
    if (own.both.empty()) continue;
    tally.add(own.tally);
    examinees += own.examinees;
  }
  counts.total = static_cast<double>(examinees);
  mirrorUpperTriangle(counts);
  return counts;
}

}  // namespace korvel
