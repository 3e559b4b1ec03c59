// Matrix<T>: the one table type of the core. Rows are separately allocated arrays
// reached through a row-pointer array, so a row `data[i]` can travel as a plain T*.
// The matrix owns the row-pointer array and every row; it cannot be copied.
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
