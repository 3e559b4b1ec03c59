// buildWeightedDataset: the pattern store of a large response matrix, built block by block.
// Each block of kRowBlock rows is read column by column (the matrix is column-major, so
// every read streams through memory) into one byte code per response, whose bytewise order
// is the pattern order; the block's rows are sorted and their equal patterns counted. The
// sorted blocks are then merged range by range on the pool's threads straight into the
// dataset's pattern matrix. No pattern is held in a node of its own, so the store needs
// about one byte per response while it is built and nothing but its matrices afterwards.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "data/dataset.h"

namespace korvel {

namespace {

// The byte code of a stored response value: its bits with the sign bit flipped, so that
// codes compared as unsigned bytes (memcmp) order as the values do as signed 8-bit numbers.
constexpr unsigned char kSignFlip = 0x80;

inline unsigned char codeOf(signed char value) {
  return static_cast<unsigned char>(static_cast<unsigned char>(value) ^ kSignFlip);
}

inline signed char valueOf(unsigned char code) {
  return static_cast<signed char>(static_cast<unsigned char>(code ^ kSignFlip));
}

// The stored value of an integer entry: the low 8 bits as a signed value (what
// responseValue gives for the same number held as a double), 0 for a missing entry.
inline signed char integerResponseValue(int x) {
  if (x == kMissingInteger) return 0;
  return static_cast<signed char>(static_cast<uint8_t>(static_cast<uint32_t>(x) & 0xFFu));
}

// The code of entry x under `missing`, and whether x is missing (NA or NaN) at all.
template <typename T>
inline unsigned char entryCode(T x, MissingValues missing, bool& absent);

template <>
inline unsigned char entryCode<double>(double x, MissingValues missing, bool& absent) {
  absent = std::isnan(x);
  if (missing == MissingValues::asZero) return codeOf(responseValue(x));
  if (absent) return codeOf(kMissingResponse);
  return codeOf(responseValue(x) != 0 ? 1 : 0);
}

template <>
inline unsigned char entryCode<int>(int x, MissingValues missing, bool& absent) {
  absent = x == kMissingInteger;
  if (missing == MissingValues::asZero) return codeOf(integerResponseValue(x));
  if (absent) return codeOf(kMissingResponse);
  return codeOf(integerResponseValue(x) != 0 ? 1 : 0);
}

// Codes of rows [begin, end), row r at codes[(r - begin) * ncol], read column by column;
// answered[r - begin] counts the row's entries that are not missing.
template <typename T>
void readBlock(const T* values, std::size_t nrow, std::size_t ncol, MissingValues missing,
               std::size_t begin, std::size_t end, unsigned char* codes, int* answered) {
  const std::size_t rows = end - begin;
  std::fill(answered, answered + rows, 0);
  for (std::size_t j = 0; j < ncol; ++j) {
    const T* column = values + j * nrow + begin;
    unsigned char* target = codes + j;
    for (std::size_t r = 0; r < rows; ++r) {
      bool absent = false;
      target[r * ncol] = entryCode(column[r], missing, absent);
      answered[r] += !absent;
    }
  }
}

// One block of rows as its distinct patterns in pattern order.
struct PatternBlock {
  std::vector<unsigned char> codes;  // ncol codes per distinct pattern, in pattern order
  std::vector<int> counts;           // rows per distinct pattern
  std::vector<double> weights;       // their summed weights in row order (weighted data only)
  std::vector<int> rowPattern;       // per row: its distinct pattern, or -1 (when asked for)
  // Set by the merge: the range each distinct pattern fell in and its position there.
  std::vector<int> range, position;

  std::size_t size() const { return counts.size(); }
};

void sortBlock(const ResponseMatrix& source, const double* rowWeights, const RowReading& reading,
               std::size_t begin, std::size_t end, bool keepRows, PatternBlock& block) {
  const std::size_t ncol = source.ncol, rows = end - begin;
  std::vector<unsigned char> codes(rows * ncol);
  std::vector<int> answered(rows);
  if (source.real != nullptr) {
    readBlock(source.real, source.nrow, ncol, reading.missing, begin, end, codes.data(),
              answered.data());
  } else {
    readBlock(source.whole, source.nrow, ncol, reading.missing, begin, end, codes.data(),
              answered.data());
  }
  std::vector<std::uint32_t> order;
  order.reserve(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    const double w = rowWeights != nullptr ? rowWeights[begin + r] : 1.0;
    if (!(w > 0)) continue;
    if (answered[r] == 0 && !reading.keepUnanswered) continue;
    order.push_back(static_cast<std::uint32_t>(r));
  }
  const unsigned char* base = codes.data();
  // Equal patterns keep their row order, so that their weights add up in row order.
  std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
    const int c = ncol == 0 ? 0 : std::memcmp(base + x * ncol, base + y * ncol, ncol);
    return c < 0 || (c == 0 && x < y);
  });
  if (keepRows) block.rowPattern.assign(rows, -1);
  auto sameAsPrevious = [&](std::size_t k) {
    return k > 0 && (ncol == 0 ||
                     std::memcmp(base + order[k - 1] * ncol, base + order[k] * ncol, ncol) == 0);
  };
  const bool weighted = rowWeights != nullptr;
  std::size_t distinct = 0;
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (!sameAsPrevious(k)) {
      ++distinct;
      block.counts.push_back(0);
      if (weighted) block.weights.push_back(0.0);
    }
    ++block.counts.back();
    if (weighted) block.weights.back() += rowWeights[begin + order[k]];
    if (keepRows) block.rowPattern[order[k]] = static_cast<int>(distinct) - 1;
  }
  // The distinct patterns move to a buffer of their own, and the block's codes are freed.
  block.codes.resize(distinct * ncol);
  for (std::size_t k = 0, at = 0; k < order.size(); ++k) {
    if (sameAsPrevious(k)) continue;
    if (ncol > 0) std::memcpy(block.codes.data() + at * ncol, base + order[k] * ncol, ncol);
    ++at;
  }
  block.range.assign(distinct, -1);
  block.position.assign(distinct, -1);
}

// One pattern of the merged blocks: its codes (in a block) and its tallies.
struct MergedPattern {
  const unsigned char* codes;
  int count;
  double weight;
};

// First distinct pattern of `block` that is not below `bound` (null: the end).
std::size_t lowerBound(const PatternBlock& block, const unsigned char* bound, std::size_t ncol) {
  if (bound == nullptr) return block.size();
  std::size_t low = 0, high = block.size();
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (std::memcmp(block.codes.data() + mid * ncol, bound, ncol) < 0) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

// The patterns p of all blocks with low <= p < high (a null bound is open), merged in
// pattern order; the tallies of equal patterns of several blocks add up in block order.
// Every block pattern taken is marked with `range` and its position in the result. Ranges
// do not overlap, so merges of different ranges mark different entries.
std::vector<MergedPattern> mergeRange(std::vector<PatternBlock>& blocks, std::size_t ncol,
                                      const unsigned char* low, const unsigned char* high,
                                      int range) {
  struct Cursor {
    std::size_t at, end, block;
  };
  std::vector<Cursor> heap;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const std::size_t first = low == nullptr ? 0 : lowerBound(blocks[b], low, ncol);
    const std::size_t last = lowerBound(blocks[b], high, ncol);
    if (first < last) heap.push_back({first, last, b});
  }
  auto codesAt = [&](const Cursor& c) { return blocks[c.block].codes.data() + c.at * ncol; };
  // Smallest pattern first; among equal patterns the earlier block first.
  auto later = [&](const Cursor& x, const Cursor& y) {
    const int c = ncol == 0 ? 0 : std::memcmp(codesAt(x), codesAt(y), ncol);
    if (c != 0) return c > 0;
    return y.block < x.block;
  };
  std::make_heap(heap.begin(), heap.end(), later);
  std::vector<MergedPattern> merged;
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    Cursor cursor = heap.back();
    heap.pop_back();
    PatternBlock& block = blocks[cursor.block];
    const unsigned char* codes = codesAt(cursor);
    const int count = block.counts[cursor.at];
    const double weight = block.weights.empty() ? 0.0 : block.weights[cursor.at];
    if (!merged.empty() && (ncol == 0 || std::memcmp(merged.back().codes, codes, ncol) == 0)) {
      merged.back().count += count;
      merged.back().weight += weight;
    } else {
      merged.push_back({codes, count, weight});
    }
    block.range[cursor.at] = range;
    block.position[cursor.at] = static_cast<int>(merged.size()) - 1;
    if (++cursor.at < cursor.end) {
      heap.push_back(cursor);
      std::push_heap(heap.begin(), heap.end(), later);
    }
  }
  return merged;
}

// Ranges of patterns per worker when the blocks are merged: several, so that ranges of
// unequal size still keep every worker busy.
constexpr std::size_t kRangesPerWorker = 4;

// Bounds that cut the pattern space into ranges of about equal size: patterns at even
// positions of the largest block, in increasing order.
std::vector<const unsigned char*> rangeBounds(const std::vector<PatternBlock>& blocks,
                                              std::size_t ncol, std::size_t ranges) {
  const PatternBlock* largest = nullptr;
  for (const PatternBlock& block : blocks) {
    if (largest == nullptr || block.size() > largest->size()) largest = &block;
  }
  std::vector<const unsigned char*> bounds;
  if (largest == nullptr || ranges < 2 || largest->size() < 2 * ranges) return bounds;
  const std::size_t step = largest->size() / ranges;
  for (std::size_t position = step; position < largest->size() && bounds.size() + 1 < ranges;
       position += step) {
    bounds.push_back(largest->codes.data() + position * ncol);
  }
  return bounds;
}

}  // namespace

std::unique_ptr<dataset> buildWeightedDataset(const ResponseMatrix& source,
                                              const double* rowWeights, ThreadPool* pool,
                                              const RowReading& reading,
                                              std::vector<int>* rowPatterns) {
  auto result = std::make_unique<dataset>();
  result->keepsMissing = reading.missing == MissingValues::asMissing;
  result->itemCount = static_cast<int>(source.ncol);
  const std::size_t nrow = source.nrow, ncol = source.ncol;
  const bool keepRows = rowPatterns != nullptr;
  std::vector<PatternBlock> blocks((nrow + kRowBlock - 1) / kRowBlock);
  forEachPiece(pool, blocks.size(), 1, [&](std::size_t first, std::size_t last, int) {
    for (std::size_t b = first; b < last; ++b) {
      sortBlock(source, rowWeights, reading, b * kRowBlock, std::min(nrow, (b + 1) * kRowBlock),
                keepRows, blocks[b]);
    }
  });

  const std::vector<const unsigned char*> bounds =
      rangeBounds(blocks, ncol, kRangesPerWorker * static_cast<std::size_t>(workerCount(pool)));
  std::vector<std::vector<MergedPattern>> ranges(bounds.size() + 1);
  forEachPiece(pool, ranges.size(), 1, [&](std::size_t first, std::size_t last, int) {
    for (std::size_t r = first; r < last; ++r) {
      ranges[r] = mergeRange(blocks, ncol, r == 0 ? nullptr : bounds[r - 1],
                             r == bounds.size() ? nullptr : bounds[r], static_cast<int>(r));
    }
  });
  std::vector<std::size_t> rangeStart(ranges.size() + 1, 0);
  for (std::size_t r = 0; r < ranges.size(); ++r) {
    rangeStart[r + 1] = rangeStart[r] + ranges[r].size();
  }
  const std::size_t total = rangeStart.back();

  // Build into owners first so that a failed allocation leaves nothing half made.
  // The rows are allocated range by range by the threads that fill them: allocating 100,000
  // rows one after another would take milliseconds on one thread.
  auto patternMatrix = std::make_unique<Matrix<char>>(
      static_cast<int>(total), static_cast<int>(ncol), Matrix<char>::RowsLater{});
  auto frequencyMatrix =
      std::make_unique<Matrix<int>>(static_cast<int>(total), 1, Matrix<int>::RowsLater{});
  if (rowWeights != nullptr) result->weights.resize(total);
  std::atomic<bool> missing{false};
  forEachPiece(pool, ranges.size(), 1, [&](std::size_t first, std::size_t last, int) {
    bool rangeMissing = false;
    for (std::size_t r = first; r < last; ++r) {
      patternMatrix->allocateRows(static_cast<int>(rangeStart[r]),
                                  static_cast<int>(rangeStart[r + 1]));
      frequencyMatrix->allocateRows(static_cast<int>(rangeStart[r]),
                                    static_cast<int>(rangeStart[r + 1]));
      for (std::size_t k = 0; k < ranges[r].size(); ++k) {
        const MergedPattern& m = ranges[r][k];
        const std::size_t p = rangeStart[r] + k;
        char* row = patternMatrix->data[p];
        for (std::size_t j = 0; j < ncol; ++j) {
          const signed char v = valueOf(m.codes[j]);
          row[j] = static_cast<char>(v);
          rangeMissing = rangeMissing || v == kMissingResponse;
        }
        frequencyMatrix->data[p][0] = m.count;
        if (rowWeights != nullptr) result->weights[p] = m.weight;
      }
    }
    if (rangeMissing) missing.store(true, std::memory_order_relaxed);
  });
  if (keepRows) {
    // A row's pattern sits at its range's start plus its position within the range.
    rowPatterns->assign(nrow, -1);
    forEachPiece(pool, blocks.size(), 1, [&](std::size_t first, std::size_t last, int) {
      for (std::size_t b = first; b < last; ++b) {
        const PatternBlock& block = blocks[b];
        for (std::size_t r = 0; r < block.rowPattern.size(); ++r) {
          const int d = block.rowPattern[r];
          if (d < 0) continue;
          (*rowPatterns)[b * kRowBlock + r] =
              static_cast<int>(rangeStart[block.range[d]]) + block.position[d];
        }
      }
    });
  }
  ranges = {};
  // Each block is freed on the thread that takes it.
  forEachPiece(pool, blocks.size(), 1, [&](std::size_t first, std::size_t last, int) {
    for (std::size_t b = first; b < last; ++b) blocks[b] = PatternBlock();
  });
  result->adoptMatrices(std::move(patternMatrix), std::move(frequencyMatrix), missing.load());
  return result;
}

void readPatternRows(const ResponseMatrix& source, MissingValues missing, std::size_t begin,
                     std::size_t end, signed char* values, int* answered) {
  auto* codes = reinterpret_cast<unsigned char*>(values);
  if (source.real != nullptr) {
    readBlock(source.real, source.nrow, source.ncol, missing, begin, end, codes, answered);
  } else {
    readBlock(source.whole, source.nrow, source.ncol, missing, begin, end, codes, answered);
  }
  const std::size_t size = (end - begin) * source.ncol;
  for (std::size_t k = 0; k < size; ++k) values[k] = valueOf(codes[k]);
}

std::unique_ptr<dataset> everyNthPattern(dataset& data, int step) {
  auto sample = std::make_unique<dataset>();
  sample->keepsMissing = data.keepsMissing;
  sample->itemCount = data.itemCount;
  const Matrix<char>& patterns = *data.getPatternMatrix();
  const int count = step > 0 ? (patterns.rows + step - 1) / step : 0;
  auto sampled = std::make_unique<Matrix<char>>(count, patterns.cols);
  auto frequencies = std::make_unique<Matrix<int>>(count, 1);
  // The weights carry the factor: multiplied, the frequencies could overflow.
  sample->weights.resize(static_cast<std::size_t>(count));
  for (int k = 0; k < count; ++k) {
    const int from = k * step;
    std::copy(patterns.data[from], patterns.data[from] + patterns.cols, sampled->data[k]);
    frequencies->data[k][0] = data.getFrequencyMatrix()->data[from][0];
    sample->weights[static_cast<std::size_t>(k)] = step * data.patternWeight(from);
  }
  sample->adoptMatrices(std::move(sampled), std::move(frequencies), data.hasMissingResponses());
  return sample;
}

std::unique_ptr<dataset> buildWeightedDataset(const double* values, std::size_t nrow,
                                              std::size_t ncol, const double* rowWeights,
                                              ThreadPool* pool, const RowReading& reading,
                                              std::vector<int>* rowPatterns) {
  return buildWeightedDataset(ResponseMatrix::ofDoubles(values, nrow, ncol), rowWeights, pool,
                              reading, rowPatterns);
}

}  // namespace korvel
