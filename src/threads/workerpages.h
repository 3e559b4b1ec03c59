// WorkerPages: the scratch memory of one pool worker, carved into arrays, on memory pages
// that no other worker writes. Workers whose scratch arrays merely sat near each other on
// the heap (even a few hundred bytes apart, in different cache lines) ran the E-step at
// half to two thirds of their speed, so each worker's scratch starts on a page boundary and
// fills whole pages. The object owns its memory; the arrays live as long as it does.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <vector>

namespace korvel {

class WorkerPages {
 public:
  // Room for one array per entry of arrayBytes, each of that many bytes and starting on a
  // 64-byte boundary, all of it zeroed.
  explicit WorkerPages(std::initializer_list<std::size_t> arrayBytes);

  // The start of array i, in the order given to the constructor.
  template <typename T>
  T* array(std::size_t i) const {
    return reinterpret_cast<T*>(memory_ + offsets_[i]);
  }

 private:
  struct Free {
    void operator()(unsigned char* p) const { std::free(p); }
  };
  std::unique_ptr<unsigned char, Free> allocation_;  // as malloc returned it
  unsigned char* memory_ = nullptr;                  // its first page boundary
  std::vector<std::size_t> offsets_;
};

}  // namespace korvel
