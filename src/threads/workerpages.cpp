#include "threads/workerpages.h"

#include <cstdint>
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
  // Whole pages from a page boundary: malloc'd with a page to spare and aligned by hand
  // (std::aligned_alloc is missing from some C runtimes that R supports).
  total = roundUp(total > 0 ? total : 1, kPageBytes);
  allocation_.reset(static_cast<unsigned char*>(std::malloc(total + kPageBytes)));
  if (!allocation_) throw std::bad_alloc();
  const auto address = reinterpret_cast<std::uintptr_t>(allocation_.get());
  memory_ = allocation_.get() + (roundUp(address, kPageBytes) - address);
  std::memset(memory_, 0, total);
}

}  // namespace korvel
