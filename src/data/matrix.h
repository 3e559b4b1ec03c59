// Matrix<T>: the one table type of the core. Rows are separately allocated arrays
// reached through a row-pointer array, so a row `data[i]` can travel as a plain T*.
// The matrix owns the row-pointer array and every row; it cannot be copied. Its rows may
// be allocated and freed a range at a time, by different threads for disjoint ranges.
#pragma once

#include <cstring>
#include <new>

template <typename T>
class Matrix {
 public:
  int cols;
  int rows;
  T** data;

  // Elements are left uninitialised; call reset() for a zeroed table.
  Matrix(int rows_, int cols_) : cols(cols_), rows(rows_), data(nullptr) {
    const int nRows = rows_ > 0 ? rows_ : 0;
    const int nCols = cols_ > 0 ? cols_ : 0;
    data = new T*[nRows]();  // value-initialised: every row pointer starts null
    try {
      for (int i = 0; i < nRows; ++i) data[i] = new T[nCols];
    } catch (...) {
      release();
      throw;
    }
  }

  // A table whose rows are left unallocated (null) for the caller to allocate with
  // allocateRows(), a range at a time, so that threads can each allocate the rows they fill.
  struct RowsLater {};
  Matrix(int rows_, int cols_, RowsLater) : cols(cols_), rows(rows_), data(nullptr) {
    data = new T*[rows_ > 0 ? rows_ : 0]();
  }

  // Rows [first, last), each its own array, elements uninitialised. A row that cannot be
  // allocated throws; those allocated before it stay owned by the matrix.
  void allocateRows(int first, int last) {
    const int nCols = cols > 0 ? cols : 0;
    for (int i = first; i < last; ++i) data[i] = new T[nCols];
  }

  // Frees rows [first, last), leaving them null. Different threads may free disjoint ranges.
  void releaseRows(int first, int last) {
    for (int i = first; i < last; ++i) {
      delete[] data[i];
      data[i] = nullptr;
    }
  }

  Matrix(const Matrix&) = delete;
  Matrix& operator=(const Matrix&) = delete;

  virtual ~Matrix() { release(); }

  // Every element becomes zero (all bits zero, so 0.0 for doubles).
  void reset() {
    for (int i = 0; i < rows; ++i) {
      if (cols > 0) std::memset(data[i], 0, sizeof(T) * static_cast<size_t>(cols));
    }
  }

 private:
  void release() {
    if (data == nullptr) return;
    for (int i = 0; i < rows; ++i) delete[] data[i];  // null rows are skipped by delete[]
    delete[] data;
    data = nullptr;
  }
};
