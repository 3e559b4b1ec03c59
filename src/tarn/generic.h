// tarn::Generic<T>: an argument holder that owns a heap copy of one value of type T. It is
// passed around as Any*; a receiver that knows T reaches the value through `value` after a
// static_cast (there is no run-time type test). Deleting the holder deletes the value.
#pragma once

#include "tarn/any.h"

namespace tarn {

template <typename T>
class Generic : public Any {
 public:
  // Owned copy of the value the holder was built from; deleted with the holder.
  T* value;

  explicit Generic(const T& v) : value(new T(v)) {}

  // A copy would share `value` and delete it twice.
  Generic(const Generic&) = delete;
  Generic& operator=(const Generic&) = delete;

  ~Generic() override { delete value; }
};

}  // namespace tarn
