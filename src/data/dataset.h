// dataset: a dichotomous response matrix compressed into its distinct response
// patterns with their frequencies, in lexicographic pattern order (first item slowest).
// The dataset owns its pattern and frequency matrices, its map of patterns and its score
// cache; whoever builds a dataset owns it. Patterns added one by one go into the map, from
// which the matrices are built on first use; buildWeightedDataset fills the matrices
// directly, and the map is then built only if patternMap() is asked for it.
//
// Pattern values. 0 is a wrong answer. kMissingResponse (-1) is a response not given, but
// only in a dataset built to keep missing responses (keepsMissing); such a dataset holds
// nothing but 0, 1 and kMissingResponse. In every other dataset each nonzero value, -1
// included, is a correct answer. hasMissingResponses() tells whether any pattern holds a
// missing response: when it is false the dataset is complete and every consumer takes its
// complete-data path, which gives exactly the results it gave before missing responses
// existed. A missing entry is part of the pattern, so distinct patterns stay the unit of
// work; a consumer gives a missing item the factor 1 at every node (or leaves it out of
// the product, which changes no bit). The pattern matrix holds plain chars, whose
// signedness depends on the platform: compare static_cast<signed char>(x) with
// kMissingResponse. Missing sorts before 0, so a pattern without any answer comes first.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "data/matrix.h"
#include "data/responsematrix.h"
#include "threads/threadpool.h"

namespace korvel {

// One examinee's responses, one signed 8-bit value per item in item order.
using Pattern = std::vector<signed char>;

// The pattern value of a response that was not given (an item not presented, skipped or
// not reached). Only the builders that keep missing responses produce it; a missing item
// contributes a factor of 1 at every node to its pattern's likelihood.
constexpr signed char kMissingResponse = -1;

// How a builder stores the NA and NaN entries of a response matrix: as 0 (the behaviour
// of mat2dat) or as kMissingResponse.
enum class MissingValues { asZero, asMissing };

// Classical statistics of one item, the raw material of the start values.
// With missing responses both are taken over the examinees who answered the item, and the
// score is the proportion correct of the items each of them answered.
struct ItemStatistic {
  double proportion;   // frequency-weighted mean of the item's values
  double correlation;  // item-score correlation; the score includes the item itself
};

struct RowReading;

class dataset {
 public:
  int itemCount = 0;
  // kMissingResponse marks a response not given (set by the builders that keep them).
  bool keepsMissing = false;
  // Case weights added up per pattern, in pattern order, for data that carry weights (see
  // buildWeightedDataset); empty otherwise, and then a pattern weighs its frequency.
  std::vector<double> weights;

  dataset() = default;
  dataset(const dataset&) = delete;
  dataset& operator=(const dataset&) = delete;
  ~dataset();

  // One more occurrence of `pattern`. Only before the matrices are built.
  void addPattern(const Pattern& pattern);

  // Every distinct pattern with its frequency, in pattern order. Built from the matrices on
  // the first call where the builder filled them directly; not for concurrent first calls.
  const std::map<Pattern, int>& patternMap() const;

  int countItems() const;  // itemCount, or 0 when there are no patterns
  int countPatterns() const;
  int countIndividuals() const;
  // What pattern k weighs in every estimator: its summed case weight, or its frequency.
  double patternWeight(int k);
  // The sum of the pattern weights: the number of examinees, or their total weight.
  double totalWeight();

  // Both accessors build both matrices on the first call; the dataset keeps ownership.
  Matrix<char>* getPatternMatrix();
  Matrix<int>* getFrequencyMatrix();

  // Number of nonzero values of pattern k (negative values count), cached per pattern.
  int patternScore(Matrix<char>* patternMatrix, int k);

  // Whether a pattern holds a response not given; builds the matrices on the first call.
  bool hasMissingResponses();

  // Frequency-weighted number of answered (not missing) responses of every item.
  std::vector<int> answeredCounts();

  // Proportion correct and item-score correlation for every item, in item order.
  std::vector<ItemStatistic> getItemStatistics();

  // Builds the matrices, the pattern scores and the item statistics now, on the pool's
  // threads (null: on the calling thread). The statistics are then sums over fixed blocks of
  // patterns added in block order: the same for any number of threads, and they may differ
  // in the last bits from the single running sums that getItemStatistics() computes on a
  // dataset that was not prepared. Call it once the patterns are complete.
  void prepare(ThreadPool* pool);

  // Frees the pattern store on the pool's threads (null: on this one) and leaves the dataset
  // empty, ahead of its destruction: freeing 100,000 rows one after another takes several
  // milliseconds (more in a long-lived process), which would bound a short computation on
  // many threads. Never throws; whatever the pool did not free is freed on this thread.
  void releaseStore(ThreadPool* pool) noexcept;

 private:
  // The block builder hands over the matrices it merged its patterns into.
  friend std::unique_ptr<dataset> buildWeightedDataset(const ResponseMatrix&, const double*,
                                                       ThreadPool*, const RowReading&,
                                                       std::vector<int>*);
  friend std::unique_ptr<dataset> everyNthPattern(dataset&, int);
  void adoptMatrices(std::unique_ptr<Matrix<char>> patternRows,
                     std::unique_ptr<Matrix<int>> frequencies, bool missing);

  // The matrices from the patterns and their frequencies in pattern order (the map's when
  // `ordered` is null), rows copied on the pool's threads.
  void buildMatrices(ThreadPool* pool = nullptr,
                     const std::vector<std::pair<const Pattern*, int>>* ordered = nullptr);
  std::vector<ItemStatistic> completeItemStatistics(ThreadPool* pool, bool blocked);
  std::vector<ItemStatistic> answeredItemStatistics(ThreadPool* pool, bool blocked);

  // The patterns added by addPattern, or (once patternMap() built it) the matrices' patterns.
  mutable std::map<Pattern, int> patterns;
  bool missingPresent = false;                    // set when the matrices are built
  std::vector<ItemStatistic> preparedStatistics;  // set by prepare()

  Matrix<char>* patternMatrix = nullptr;
  Matrix<int>* frequencyMatrix = nullptr;
  std::unique_ptr<int[]> scoreCache;
};

// Frees a dataset's pattern store on a pool when the guard leaves its scope. Declared after
// both the pool and the dataset, it runs before either is destroyed, on the normal path and
// when an exception unwinds the scope. Neither is owned.
class StoreRelease {
 public:
  StoreRelease(dataset* data, ThreadPool* pool) : data_(data), pool_(pool) {}
  StoreRelease(const StoreRelease&) = delete;
  StoreRelease& operator=(const StoreRelease&) = delete;
  ~StoreRelease() {
    if (data_ != nullptr) data_->releaseStore(pool_);
  }

 private:
  dataset* data_;
  ThreadPool* pool_;
};

// The response value stored for one entry of the numeric response matrix: truncated
// toward zero to a 32-bit integer, of which the low 8 bits are kept as a signed value.
// NA, NaN and values whose truncation leaves the 32-bit range become 0.
signed char responseValue(double x);

// Builds a dataset from a column-major array of nrow x ncol doubles (element (i, j) at
// j * nrow + i), the storage of an R numeric matrix. With MissingValues::asMissing, NA and
// NaN become kMissingResponse, every other value whose stored value is nonzero becomes 1,
// and the dataset keepsMissing; with keepUnanswered false, rows without any answered
// response are left out (they carry no information about any item).
std::unique_ptr<dataset> buildDataset(const double* values, std::size_t nrow, std::size_t ncol,
                                      MissingValues missing = MissingValues::asZero,
                                      bool keepUnanswered = true);

// How buildDataset and buildWeightedDataset read the rows.
struct RowReading {
  MissingValues missing = MissingValues::asZero;
  bool keepUnanswered = true;
};

// As buildDataset, with one case weight per row (finite, non-negative): rows of weight 0
// are left out, the others enter as occurrences of their pattern, and each pattern's weight
// is the sum of its rows' weights, added within blocks of kRowBlock rows in row order and
// then block by block. Weights all 1 give weights equal to the frequencies, so every
// estimate is the same as without weights. rowWeights null: buildDataset's dataset.
// With a pool the row blocks are read on its threads; the dataset is the same. With
// rowPatterns, (*rowPatterns)[i] receives the position of row i's pattern in pattern order
// (0-based), or -1 for a row left out: what rowPatternIndex finds, without searching.
std::unique_ptr<dataset> buildWeightedDataset(const double* values, std::size_t nrow,
                                              std::size_t ncol, const double* rowWeights,
                                              ThreadPool* pool = nullptr,
                                              const RowReading& reading = RowReading(),
                                              std::vector<int>* rowPatterns = nullptr);

// The same from a matrix of doubles or of integers read in place: an integer matrix gives
// the dataset of the same numbers held as doubles, with kMissingInteger as NA. The rows are
// read block by block into one byte per response, sorted and merged into the matrices; the
// dataset keeps nothing but its matrices.
std::unique_ptr<dataset> buildWeightedDataset(const ResponseMatrix& source,
                                              const double* rowWeights, ThreadPool* pool = nullptr,
                                              const RowReading& reading = RowReading(),
                                              std::vector<int>* rowPatterns = nullptr);

// The pattern values of rows [begin, end) of `source`, as the builders above store them
// under `missing` (buildDataset's conversion), row r at values[(r - begin) * source.ncol],
// read column by column. answered[r - begin] receives the number of the row's responses that
// are not missing. Nothing is allocated: a caller reading rows piece by piece passes the
// same scratch every time.
void readPatternRows(const ResponseMatrix& source, MissingValues missing, std::size_t begin,
                     std::size_t end, signed char* values, int* answered);

// Patterns 0, step, 2 step, ... of `data` in their order, each weighing `step` times what
// it weighs in `data`: a systematic sample of the patterns that stands for as many
// examinees, whose likelihood approximates that of `data` at a fraction of the cost.
std::unique_ptr<dataset> everyNthPattern(dataset& data, int step);

// Rows per block when a dataset is built block by block: small enough that 100,000 rows
// keep a dozen threads busy, large enough that merging the blocks stays cheap.
constexpr std::size_t kRowBlock = 8192;

// For every row of the same column-major matrix that built `data` (with every row kept),
// the position of its pattern in the dataset's pattern order (0-based), found by search: how
// per-pattern results map back to examinees (buildWeightedDataset can hand these back while
// it builds). A row whose pattern the dataset lacks throws std::out_of_range.
std::vector<int> rowPatternIndex(const dataset& data, const double* values, std::size_t nrow,
                                 std::size_t ncol);

}  // namespace korvel
