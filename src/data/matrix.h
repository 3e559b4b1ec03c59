// Matrix<T>: the one table type of the core. Rows are reached through a row-pointer array,
// so a row `data[i]` can travel as a plain T*. Each row is an array of its own, or (for a
// table built with Matrix::contiguous) every row sits back to back in one block. The matrix
// owns the row-pointer array and every row; it cannot be copied.
#pragma once

#include <cstddef>
#include <cstring>
#include <new>

template <typename T>
class Matrix {
 public:
  // Selects the layout in one block: a table of many short rows (the patterns of a large
  // dataset) is then made and freed with two allocations instead of one per row.
  struct Contiguous {};
  static constexpr Contiguous contiguous{};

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

  // The same table with row i at block + i * cols. Elements are left uninitialised, so the
  // block's pages are first touched by whoever fills the rows.
  Matrix(int rows_, int cols_, Contiguous) : cols(cols_), rows(rows_), data(nullptr) {
    const auto nRows = static_cast<std::size_t>(rows_ > 0 ? rows_ : 0);
    const auto nCols = static_cast<std::size_t>(cols_ > 0 ? cols_ : 0);
    data = new T*[nRows];
    try {
      block = new T[nRows * nCols];
    } catch (...) {
      delete[] data;
      throw;
    }
    for (std::size_t i = 0; i < nRows; ++i) data[i] = block + i * nCols;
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
  T* block = nullptr;  // the rows of a contiguous table; null when each row is its own

  void release() {
    if (data == nullptr) return;
    if (block != nullptr) {
      delete[] block;
    } else {
      for (int i = 0; i < rows; ++i) delete[] data[i];  // null rows are skipped by delete[]
    }
    delete[] data;
    data = nullptr;
  }
};
