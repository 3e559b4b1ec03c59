// tarn::Optim: the abstract minimiser of the tarn optimisation library. A minimiser takes its
// objective (and, where it needs one, the gradient) as plain function pointers, a point it
// changes in place and an extra argument handed to every function call. It owns nothing.
#pragma once

#include <vector>

namespace tarn {

// F: the function type, X: the point type, P: the type of the extra argument.
template <typename F, typename X, typename P>
class Optim {
 public:
  // Minimises funcs[0] starting from (or, for an interval search, into) x and leaves the
  // estimate in x. The meaning of the other functions and of the result is the minimiser's.
  virtual int run(std::vector<F> funcs, X& x, P param) = 0;
  virtual ~Optim() = default;
};

}  // namespace tarn
