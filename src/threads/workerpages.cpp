#include "threads/workerpages.h"

#include <cstring>
#include <new>

namespace korvel {

namespace {

constexpr std::size_t kPageBytes = 4096;
constexpr std::size_t kLineBytes = 64;

std::size_t roundUp(std::size_t bytes, std::size_t unit) {
  return (bytes + unit - 1) / unit * unit;
}

}  // namespace

WorkerPages::WorkerPages(std::initializer_list<std::size_t> arrayBytes) {
  std::size_t total = 0;
  for (std::size_t bytes : arrayBytes) {
    offsets_.push_back(total);
    total += roundUp(bytes, kLineBytes);
  }
  // aligned_alloc wants a size that is a multiple of the alignment; at least one page.
  total = roundUp(total > 0 ? total : 1, kPageBytes);
  memory_.reset(static_cast<unsigned char*>(std::aligned_alloc(kPageBytes, total)));
  if (!memory_) throw std::bad_alloc();
  std::memset(memory_.get(), 0, total);
}

}  // namespace korvel
