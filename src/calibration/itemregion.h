// ItemRegion: the coordinates calibrate() searches one item's parameters in, and the box
// they stay in. A parameter that reaches a bound stays on it while the item's other
// parameters go on being optimised, instead of being reset to a fixed value as the models'
// boundary functions do. The difficulties keep the bounds of the boundary functions (1PL
// |b| <= 10, 3PL |b| <= 5); the slopes (2PL, 3PL) and the 3PL's guessing logits take the
// bounds given (ItemBounds), by default 3PL 0 <= a <= 5 and logit(1e-6) <= g <= 5, none for
// the 2PL. So that all of them are bounds on single coordinates, the 3PL is searched in
// (a, b, g) rather than in its internal (a, d, g), d = -a b; the 1PL (b) and the 2PL (a, d)
// are searched in their own.
#pragma once

namespace korvel {

// The smallest lower asymptote of the default box: low enough that an item nobody guesses
// on reaches the likelihood's maximum at c = 0 to within n * 1e-6 of log-likelihood, while
// g = logit(c) stays finite, so the search and the information stay regular there.
constexpr double kMinGuessing = 1e-6;

// The box of the slopes and of the 3PL's guessing logits g = logit(c). The 1PL uses
// neither, the 2PL the slopes only.
struct ItemBounds {
  double slopeLower, slopeUpper;
  double guessLogitLower, guessLogitUpper;
};

// g = logit(c) for a lower asymptote c in (0, 1).
double guessingLogit(double c);

// The box used unless another is given: for the 3PL 0 <= a <= 5 and
// logit(kMinGuessing) <= g <= 5; for the 1PL and the 2PL no bound on the slopes.
ItemBounds defaultItemBounds(int paramSize);

// A parameter this close to a bound (in its own units) counts as on the bound when
// estimates are reported.
constexpr double kNearBound = 0.01;

// Which coordinates of one item a search holds on their bounds at a point.
struct ActiveBounds {
  bool held[3] = {false, false, false};
};

class ItemRegion {
 public:
  // The region for a model with 1, 2 or 3 parameters per item (1PL, 2PL, 3PL), with the
  // default box or the one given.
  explicit ItemRegion(int paramSize);
  ItemRegion(int paramSize, const ItemBounds& bounds);

  // Between the internal parametrisation and the search coordinates.
  void toSearch(const double* internal, double* search) const;
  void toInternal(const double* search, double* internal) const;
  // The output form (b), (a, b = -d / a) or (a, b, c = exp(g) / (1 + exp(g))). The 3PL's b
  // is its search coordinate itself, so it stays defined at a slope of 0.
  void toOutput(const double* search, double* output) const;
  // The gradient in search coordinates from the gradient in internal ones, at `search`.
  void gradientToSearch(const double* search, const double* internalGradient,
                        double* searchGradient) const;

  // Maps x (search coordinates) into the box: each coordinate cut back to its bound.
  void project(double* x) const;
  // The coordinates on a bound that the descent direction of grad (the gradient of an
  // objective being minimised) points out of.
  ActiveBounds active(const double* x, const double* grad) const;
  // The gradient over the coordinates that may move: 0 for held ones.
  void reduce(const ActiveBounds& bounds, const double* grad, double* reduced) const;
  // A direction with its held coordinates set to 0.
  void expand(const ActiveBounds& bounds, double* direction) const;
  // Coordinate j of x is on a bound or within kNearBound of one.
  bool nearBound(const double* x, int j) const;
  // Coordinate j of x is on a bound itself (where the search holds it).
  bool onBound(const double* x, int j) const;

 private:
  int size_;
  bool difficultySearched_;  // the 3PL: the second coordinate is b, not d
  double lower_[3];
  double upper_[3];
};

}  // namespace korvel
