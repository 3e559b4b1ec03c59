// Any: the root class of the argument holders that carry arbitrary data to one-dimensional
// objectives (see tarn/generic.h). It has no data; holders are passed and deleted via Any*.
#pragma once

class Any {
 public:
  virtual ~Any() = default;
};
