// dataset: a dichotomous response matrix compressed into its distinct response
// patterns with their frequencies, in lexicographic pattern order (first item slowest).
// The dataset owns its lazily built pattern and frequency matrices and its score cache;
// whoever builds a dataset owns it.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "data/matrix.h"

namespace korvel {

// One examinee's responses, one signed 8-bit value per item in item order.
using Pattern = std::vector<signed char>;

// The pattern value of a response that was not given (an item not presented, skipped or
// not reached). Only the builders that keep missing responses produce it; a missing item
// contributes a factor of 1 at every node to its pattern's likelihood.
constexpr signed char kMissingResponse = -1;

// Classical statistics of one item, the raw material of the start values.
struct ItemStatistic {
  double proportion;   // frequency-weighted mean of the item's values
  double correlation;  // item-score correlation; the score includes the item itself
};

class dataset {
 public:
  int itemCount = 0;
  std::map<Pattern, int> patterns;

  dataset() = default;
  dataset(const dataset&) = delete;
  dataset& operator=(const dataset&) = delete;
  ~dataset();

  // One more occurrence of `pattern`.
  void addPattern(const Pattern& pattern);

  int countItems() const;  // itemCount, or 0 when there are no patterns
  int countPatterns() const;
  int countIndividuals() const;

  // Both accessors build both matrices on the first call; the dataset keeps ownership.
  Matrix<char>* getPatternMatrix();
  Matrix<int>* getFrequencyMatrix();

  // Number of nonzero values of pattern k (negative values count), cached per pattern.
  int patternScore(Matrix<char>* patternMatrix, int k);

  // Proportion correct and item-score correlation for every item, in item order.
  std::vector<ItemStatistic> getItemStatistics();

 private:
  void buildMatrices();

  Matrix<char>* patternMatrix = nullptr;
  Matrix<int>* frequencyMatrix = nullptr;
  std::unique_ptr<int[]> scoreCache;
};

// The response value stored for one entry of the numeric response matrix: truncated
// toward zero to a 32-bit integer, of which the low 8 bits are kept as a signed value.
// NA, NaN and values whose truncation leaves the 32-bit range become 0.
signed char responseValue(double x);

// Builds a dataset from a column-major array of nrow x ncol doubles (element (i, j) at
// j * nrow + i), the storage of an R numeric matrix.
std::unique_ptr<dataset> buildDataset(const double* values, std::size_t nrow, std::size_t ncol);

// For every row of the same column-major matrix that built `data`, the position of its
// pattern in the dataset's pattern order (0-based): how per-pattern results map back to
// examinees.
std::vector<int> rowPatternIndex(const dataset& data, const double* values, std::size_t nrow,
                                 std::size_t ncol);

}  // namespace korvel
