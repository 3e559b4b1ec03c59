// A blocked Cholesky factorisation that carries extra right-hand columns along: for
// [X | B] with X symmetric positive definite (upper triangle used), it computes the upper
// factor U of X = U'U and replaces B by U^-T B in the same pass. The column panels of
// each step are independent, so a thread pool can share them out; the result does not
// depend on how they are shared. The caller owns the matrix and the pool.
#pragma once

#include <functional>

#include "threads/threadpool.h"

namespace korvel {

// a: column-major with leading dimension `order`, order + extra columns. Returns false
// (leaving a partly overwritten) when X is not numerically positive definite. `checkpoint`,
// when set, runs on the calling thread before every step; it may throw to abandon the work.
bool factorBordered(double* a, int order, int extra, ThreadPool* pool,
                    const std::function<void()>& checkpoint = {});

}  // namespace korvel
