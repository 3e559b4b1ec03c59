#include "fit/borderedcholesky.h"

#include <algorithm>
#include <cstddef>

#include "fit/lapack.h"

namespace korvel {

namespace {

// Rows of the factor finished per step (the width of the diagonal block).
constexpr int kBlockRows = 64;
// Columns of the panel update handed to one worker at a time.
constexpr std::size_t kPanelColumns = 128;

}  // namespace

// The row-panel ("up-looking") variant of LAPACK's dpotrf: step j updates and factors the
// diagonal block of rows j .. j + jb, then updates those rows in every later column (the
// rest of X and all of B) with the rows above and solves them with the new diagonal block.
// Each column's result is a fixed sequence of dot products whichever columns share a
// BLAS call, so any split of the panel gives the same bits.
bool factorBordered(double* a, int order, int extra, ThreadPool* pool,
                    const std::function<void()>& checkpoint) {
  const double one = 1.0, minusOne = -1.0;
  const int lda = order;
  const int total = order + extra;
  auto at = [&](int row, int col) { return a + static_cast<std::size_t>(col) * lda + row; };
  for (int j = 0; j < order; j += kBlockRows) {
    if (checkpoint) checkpoint();
    const int jb = std::min(kBlockRows, order - j);
    dsyrk_("U", "T", &jb, &j, &minusOne, at(0, j), &lda, &one, at(j, j), &lda, 1, 1);
    int info = 0;
    dpotrf_("U", &jb, at(j, j), &lda, &info, 1);
    if (info != 0) return false;
    const int first = j + jb;
    const auto later = static_cast<std::size_t>(total - first);
    forEachPiece(pool, later, kPanelColumns, [&](std::size_t begin, std::size_t end, int) {
      const int col = first + static_cast<int>(begin);
      const int width = static_cast<int>(end - begin);
      if (j > 0) {
        dgemm_("T", "N", &jb, &width, &j, &minusOne, at(0, j), &lda, at(0, col), &lda, &one,
               at(j, col), &lda, 1, 1);
      }
      dtrsm_("L", "U", "T", "N", &jb, &width, &one, at(j, j), &lda, at(j, col), &lda, 1, 1, 1, 1);
    });
  }
  return true;
}

}  // namespace korvel
