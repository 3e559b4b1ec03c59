// ResponseMatrix: a read-only view of a column-major response matrix, of doubles or of 32-bit
// integers (an R numeric, integer or logical matrix read in place, without a copy), and the
// stored response value of each of its entries. The view owns nothing: whoever holds the
// matrix keeps it alive and unchanged while the view is read.
#pragma once

#include <cstddef>
#include <limits>

namespace korvel {

// The integer that marks a missing entry of an integer matrix: R's NA_integer_ (and NA of a
// logical matrix), the smallest 32-bit integer.
constexpr int kMissingInteger = std::numeric_limits<int>::min();

struct ResponseMatrix {
  const double* real = nullptr;  // set for a matrix of doubles (NA and NaN are missing)
  const int* whole = nullptr;    // set for a matrix of integers (kMissingInteger is missing)
  std::size_t nrow = 0;
  std::size_t ncol = 0;

  static ResponseMatrix ofDoubles(const double* values, std::size_t nrow, std::size_t ncol) {
    return ResponseMatrix{values, nullptr, nrow, ncol};
  }
  static ResponseMatrix ofIntegers(const int* values, std::size_t nrow, std::size_t ncol) {
    return ResponseMatrix{nullptr, values, nrow, ncol};
  }
};

}  // namespace korvel
