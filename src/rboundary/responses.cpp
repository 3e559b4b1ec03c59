#include "rboundary/responses.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <vector>

#include "data/dataset.h"
#include "rboundary/conversion.h"
#include "threads/cores.h"
#include "threads/threadpool.h"

namespace {

// Copies C++ vectors into a new R object with R's allocation functions only: one integer
// vector, or a named list of double vectors. Run under unwind protection, so that a failed
// allocation unwinds the caller's C++ objects before R sees the error.
struct RowPositions {
  const std::vector<int>* index;  // 0-based
};

SEXP rowPositionsToR(void* arg) {
  const std::vector<int>& index = *static_cast<const RowPositions*>(arg)->index;
  SEXP out = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(index.size()));
  for (std::size_t i = 0; i < index.size(); ++i) INTEGER(out)[i] = index[i] + 1;
  return out;
}

struct ColumnCounts {
  std::vector<double> invalid, missing, correct;
  std::vector<double> emptyRows;  // one value: rows whose every entry is NA or NaN
};

SEXP columnCountsToR(void* arg) {
  const ColumnCounts& counts = *static_cast<const ColumnCounts*>(arg);
  const std::vector<double>* parts[] = {&counts.invalid, &counts.missing, &counts.correct,
                                        &counts.emptyRows};
  const char* names[] = {"invalid", "missing", "correct", "empty_rows"};
  SEXP list = PROTECT(Rf_allocVector(VECSXP, 4));
  for (int p = 0; p < 4; ++p) {
    SEXP values = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(parts[p]->size()));
    SET_VECTOR_ELT(list, p, values);
    for (std::size_t j = 0; j < parts[p]->size(); ++j) REAL(values)[j] = (*parts[p])[j];
  }
  setListNames(list, names, 4);
  UNPROTECT(1);
  return list;
}

}  // namespace

Rcpp::IntegerVector patternrows(const RResponses& data, bool missing, int threads) {
  const std::unique_ptr<korvel::ThreadPool> pool =
      korvel::teamFor(threads, static_cast<double>(data.nrow()) * data.ncol());
  korvel::RowReading reading;
  if (missing) reading.missing = korvel::MissingValues::asMissing;
  std::vector<int> index;
  korvel::buildWeightedDataset(data.matrix(), nullptr, pool.get(), reading, &index)
      ->releaseStore(pool.get());
  RowPositions source{&index};
  return Rcpp::IntegerVector(Rcpp::unwindProtect(&rowPositionsToR, &source));
}

namespace {

// Whether an entry is missing: NA or NaN of a double (NaN compares unequal to everything),
// R's NA of an integer.
inline bool isMissingEntry(double x) { return x != x; }
inline bool isMissingEntry(int x) { return x == korvel::kMissingInteger; }

// The counts of a column-major matrix of doubles or integers.
template <typename T>
void countResponses(const T* values, std::size_t nrow, std::size_t ncol, korvel::ThreadPool* pool,
                    ColumnCounts& counts) {
  // Columns are counted on their own, each by one thread; the counts are whole numbers, so
  // they do not depend on how the columns were shared out. Branch-free: right and wrong
  // answers alternate at random, so a branch on the value would be mispredicted about half
  // the time.
  korvel::forEachPiece(pool, ncol, 1, [&](std::size_t first, std::size_t last, int) {
    for (std::size_t j = first; j < last; ++j) {
      const T* column = values + j * nrow;
      std::size_t missing = 0, correct = 0, invalid = 0;
      for (std::size_t i = 0; i < nrow; ++i) {
        const T x = column[i];
        const bool isMissing = isMissingEntry(x);
        missing += isMissing;
        correct += x == 1;
        invalid += !isMissing && x != 1 && x != 0;
      }
      counts.missing[j] = static_cast<double>(missing);
      counts.correct[j] = static_cast<double>(correct);
      counts.invalid[j] = static_cast<double>(invalid);
    }
  });
  // A row is empty when every entry is missing; most rows stop at their first column.
  const std::size_t blocks = (nrow + korvel::kRowBlock - 1) / korvel::kRowBlock;
  std::vector<std::size_t> emptyInBlock(blocks);
  korvel::forEachPiece(pool, blocks, 1, [&](std::size_t first, std::size_t last, int) {
    for (std::size_t b = first; b < last; ++b) {
      std::size_t empty = 0;
      for (std::size_t i = b * korvel::kRowBlock; i < std::min(nrow, (b + 1) * korvel::kRowBlock);
           ++i) {
        std::size_t j = 0;
        while (j < ncol && isMissingEntry(values[j * nrow + i])) ++j;
        empty += j == ncol;
      }
      emptyInBlock[b] = empty;
    }
  });
  for (std::size_t empty : emptyInBlock) counts.emptyRows[0] += static_cast<double>(empty);
}

}  // namespace

Rcpp::List responsecounts(const RResponses& data, int threads) {
  const korvel::ResponseMatrix& m = data.matrix();
  ColumnCounts counts{std::vector<double>(m.ncol), std::vector<double>(m.ncol),
                      std::vector<double>(m.ncol), std::vector<double>(1)};
  const std::unique_ptr<korvel::ThreadPool> pool =
      korvel::teamFor(threads, static_cast<double>(m.nrow) * m.ncol);
  if (m.real != nullptr) {
    countResponses(m.real, m.nrow, m.ncol, pool.get(), counts);
  } else {
    countResponses(m.whole, m.nrow, m.ncol, pool.get(), counts);
  }
  return Rcpp::List(Rcpp::unwindProtect(&columnCountsToR, &counts));
}
