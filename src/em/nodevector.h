// Vectors of quadrature-node values for the hot loops, in the compiler's vector extension:
// NodeLanes<2>::Values holds two doubles (one SSE2 register, the x86-64 baseline) and
// NodeLanes<4>::Values four (one AVX2 register). Element-wise arithmetic is ordinary IEEE
// double arithmetic at either width, so results do not depend on the width. NodeTable is
// a vector of doubles that starts on a cache line, for tables of node rows.
#pragma once

#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

// Functions of the hot loops are forced inline, so that each instruction-set version of a
// loop (see KORVEL_AVX2_DISPATCH) compiles them with its own instructions.
#if defined(__GNUC__)
#define KORVEL_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define KORVEL_ALWAYS_INLINE inline
#endif

// On x86-64 with GCC or Clang the hot loops are also compiled for AVX2 and chosen at run
// time. FMA is never enabled, so both versions round every operation alike.
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define KORVEL_AVX2_DISPATCH 1
#define KORVEL_TARGET_AVX2 __attribute__((target("avx2")))
#else
#define KORVEL_AVX2_DISPATCH 0
#define KORVEL_TARGET_AVX2
#endif

namespace korvel {

template <int Width>
struct NodeLanes;

template <>
struct NodeLanes<2> {
  typedef double Values __attribute__((vector_size(16)));
  typedef long long Mask __attribute__((vector_size(16)));  // all bits set where true
};

template <>
struct NodeLanes<4> {
  typedef double Values __attribute__((vector_size(32)));
  typedef long long Mask __attribute__((vector_size(32)));
};

// Loads and stores go through references so that no vector crosses a function boundary
// by value (whose calling convention would depend on the instruction set). Rows of node
// values need no particular alignment.
template <typename V>
KORVEL_ALWAYS_INLINE void loadLanes(V& v, const double* p) {
  std::memcpy(&v, p, sizeof v);
}

template <typename V>
KORVEL_ALWAYS_INLINE void storeLanes(double* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}

// Allocates on 64-byte boundaries. A rule's node count is a multiple of 20, so every row of
// a NodeTable then starts on a 32-byte boundary and no vector load or store of the hot
// loops straddles two cache lines; with the heap's 16-byte alignment half of the four-lane
// accesses did, which made the E-step about 6% (40 items) to 10% (100 items) slower.
template <typename T>
struct CacheLineAllocator {
  using value_type = T;
  static constexpr std::align_val_t kAlignment{64};

  CacheLineAllocator() = default;
  template <typename U>
  CacheLineAllocator(const CacheLineAllocator<U>&) {}

  T* allocate(std::size_t count) {
    return static_cast<T*>(::operator new(count * sizeof(T), kAlignment));
  }
  void deallocate(T* p, std::size_t) { ::operator delete(p, kAlignment); }

  template <typename U>
  bool operator==(const CacheLineAllocator<U>&) const {
    return true;
  }
  template <typename U>
  bool operator!=(const CacheLineAllocator<U>&) const {
    return false;
  }
};

// Item-major node rows (items x nodes), or one row of node values.
using NodeTable = std::vector<double, CacheLineAllocator<double>>;

}  // namespace korvel
