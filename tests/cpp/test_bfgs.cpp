#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "tarn/bfgs.h"

namespace {

using Vec = std::vector<double>;
using Mat = std::vector<Vec>;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// One call of the objective (isGradient false) or of the gradient, in call order.
struct Event {
  bool isGradient;
  Vec x;
  Vec g;  // the gradient returned (gradient calls only)
};

// A test problem with its call log. The value and gradient buffers belong to the problem, as
// the model's buffers do in the calibration; the minimiser only reads through its pointers.
struct Problem {
  int n;
  std::function<double(const Vec&)> f;
  std::function<Vec(const Vec&)> g;
  std::vector<Event> events;
  double value = 0;
  Vec gradientBuffer;
  int badTags = 0;  // calls that received an argument other than the one run was given

  Problem(int n_, std::function<double(const Vec&)> f_, std::function<Vec(const Vec&)> g_)
      : n(n_), f(std::move(f_)), g(std::move(g_)), gradientBuffer(n_) {}

  std::vector<Vec> trials() const {  // every point the objective saw
    std::vector<Vec> out;
    for (const Event& e : events)
      if (!e.isGradient) out.push_back(e.x);
    return out;
  }
  int gradientCalls() const {
    int count = 0;
    for (const Event& e : events) count += e.isGradient;
    return count;
  }
};

// The extra argument: a small record copied into every call.
struct Probe {
  Problem* problem;
  int tag;
};
constexpr int kTag = 4711;

double* objectiveOf(double* x, Probe p) {
  Problem& pr = *p.problem;
  if (p.tag != kTag) ++pr.badTags;
  Vec point(x, x + pr.n);
  pr.events.push_back({false, point, {}});
  pr.value = pr.f(point);
  return &pr.value;
}

double* gradientOf(double* x, Probe p) {
  Problem& pr = *p.problem;
  if (p.tag != kTag) ++pr.badTags;
  Vec point(x, x + pr.n);
  const Vec g = pr.g(point);
  for (int i = 0; i < pr.n; ++i) pr.gradientBuffer[i] = g[i];
  pr.events.push_back({true, point, g});
  return pr.gradientBuffer.data();
}

using Fn = double* (*)(double*, Probe);
using Minimiser = tarn::BFGS<Fn, double*, Probe>;

int minimise(Minimiser& bfgs, Problem& pr, Vec& x) {
  double* point = x.data();
  return bfgs.run({objectiveOf, gradientOf}, point, Probe{&pr, kTag});
}

bool sameBits(const Vec& a, const Vec& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::memcmp(&a[i], &b[i], sizeof(double)) != 0) return false;
  return true;
}

// f = c + (x - m)' A (x - m) / 2, gradient A (x - m).
Problem quadratic(const Mat& A, const Vec& m, double c) {
  const int n = static_cast<int>(m.size());
  auto residual = [A, m, n](const Vec& x) {
    Vec r(n, 0.0);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) r[i] += A[i][j] * (x[j] - m[j]);
    return r;
  };
  return Problem(
      n,
      [residual, m, c, n](const Vec& x) {
        const Vec r = residual(x);
        double q = 0;
        for (int i = 0; i < n; ++i) q += (x[i] - m[i]) * r[i];
        return c + 0.5 * q;
      },
      residual);
}

Mat identity(int n) {
  Mat h(n, Vec(n, 0.0));
  for (int i = 0; i < n; ++i) h[i][i] = 1;
  return h;
}

// BFGS inverse-Hessian update in product form, (I - r s y') H (I - r y s') + r s s' with
// r = 1 / (y's): an independent statement of the formula the minimiser expands.
Mat bfgsUpdate(const Mat& H, const Vec& s, const Vec& y) {
  const size_t n = s.size();
  double ys = 0;
  for (size_t i = 0; i < n; ++i) ys += y[i] * s[i];
  const double r = 1 / ys;
  Mat left(n, Vec(n)), out(n, Vec(n, 0.0));
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) left[i][j] = (i == j) - r * s[i] * y[j];
  Mat tmp(n, Vec(n, 0.0));
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j)
      for (size_t k = 0; k < n; ++k) tmp[i][j] += left[i][k] * H[k][j];
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) {
      for (size_t k = 0; k < n; ++k) out[i][j] += tmp[i][k] * left[j][k];
      out[i][j] += r * s[i] * s[j];
    }
  return out;
}

// A run in which every pass ends with an accepted step and a gradient evaluation: for each pass
// its start point, gradient there and search direction (first trial point minus start point).
struct Pass {
  Vec x, g, direction;
};
std::vector<Pass> passesOf(const Problem& pr) {
  std::vector<Pass> passes;
  const std::vector<Event>& ev = pr.events;
  for (size_t k = 0; k < ev.size(); ++k) {
    if (!ev[k].isGradient || k + 1 >= ev.size()) continue;
    Pass p{ev[k].x, ev[k].g, Vec(ev[k].x.size())};
    for (size_t i = 0; i < p.x.size(); ++i) p.direction[i] = ev[k + 1].x[i] - p.x[i];
    passes.push_back(p);
  }
  return passes;
}

}  // namespace

TEST(Bfgs, StartValueAtOrAboveTheLimitReturnsTwoAndTouchesNothing) {
  struct Case {
    double start;
    int expected;
    int gradientCalls;
  };
  // A NaN start does not take the early exit; the zero gradient then ends the run at once.
  const Case cases[] = {
      {1e30, 2, 0}, {kInf, 2, 0}, {std::nextafter(1e30, 0.0), 0, 1}, {kNaN, 0, 1}};
  for (const Case& c : cases) {
    Problem pr(
        2, [&](const Vec&) { return c.start; },
        [](const Vec&) {
          return Vec{0, 0};
        });
    Minimiser bfgs(2);
    const Vec x0{0.25, -3};
    Vec x = x0;
    EXPECT_EQ(minimise(bfgs, pr, x), c.expected) << c.start;
    EXPECT_TRUE(sameBits(x, x0)) << c.start;
    EXPECT_EQ(pr.gradientCalls(), c.gradientCalls) << c.start;
    EXPECT_EQ(pr.trials().size(), 1u) << c.start;
  }
}

TEST(Bfgs, NoDescentDirectionAtTheStartEndsTheRunWithThePointUnchanged) {
  // A zero gradient (slope 0) and a NaN gradient (NaN slope) both end the first pass.
  for (double g : {0.0, kNaN}) {
    Problem pr = quadratic({{2, 0.5, 0}, {0.5, 1, 0.1}, {0, 0.1, 3}}, {1, -2, 0.5}, 7);
    pr.g = [g](const Vec&) { return Vec{g, g, g}; };
    Minimiser bfgs(3);
    const Vec x0{0.5, 0.5, 0.5};
    Vec x = x0;
    EXPECT_EQ(minimise(bfgs, pr, x), 0);
    EXPECT_TRUE(sameBits(x, x0));
    EXPECT_EQ(bfgs.gradEvals, 1);
    EXPECT_EQ(bfgs.fnEvals, 1);
    EXPECT_EQ(bfgs.iterCount, 1);
    EXPECT_EQ(bfgs.fBest, pr.f(x0));
    EXPECT_EQ(pr.events.size(), 2u);
  }
}

TEST(Bfgs, ResultIsThreeExactlyWhenTheFifteenthGradientIsEvaluated) {
  // f = K - x from 0 with gradient -1: zero curvature resets to the identity each pass, so each
  // pass takes a unit step, until f reaches 0 (no progress) or the gradient budget ends the run.
  struct Case {
    double K;
    int expected, gradients;
    double end;
  };
  const Case cases[] = {{14, 0, 14, 14}, {15, 3, 15, 14}, {100, 3, 15, 14}};
  for (const Case& c : cases) {
    Problem pr(
        1, [&](const Vec& x) { return c.K - x[0]; }, [](const Vec&) { return Vec{-1}; });
    Minimiser bfgs(1);
    Vec x{0};
    EXPECT_EQ(minimise(bfgs, pr, x), c.expected) << c.K;
    EXPECT_EQ(pr.gradientCalls(), c.gradients) << c.K;
    EXPECT_EQ(bfgs.gradEvals, c.gradients) << c.K;
    EXPECT_EQ(bfgs.iterCount, c.gradients) << c.K;
    EXPECT_EQ(x[0], c.end) << c.K;
    EXPECT_EQ(bfgs.fnEvals, 15) << c.K;
  }

  // Rosenbrock's valley needs far more than 15 iterations.
  Problem rosen(
      2, [](const Vec& x) { return 100 * std::pow(x[1] - x[0] * x[0], 2) + std::pow(1 - x[0], 2); },
      [](const Vec& x) {
        return Vec{-400 * x[0] * (x[1] - x[0] * x[0]) - 2 * (1 - x[0]), 200 * (x[1] - x[0] * x[0])};
      });
  Minimiser bfgs(2);
  Vec x{-1.2, 1};
  EXPECT_EQ(minimise(bfgs, rosen, x), 3);
  EXPECT_EQ(rosen.gradientCalls(), 15);
  EXPECT_EQ(bfgs.gradEvals, 15);
  EXPECT_EQ(bfgs.fnEvals, static_cast<int>(rosen.trials().size()));
  EXPECT_EQ(rosen.badTags, 0);
  EXPECT_LT(rosen.f(x), rosen.f({-1.2, 1}));
}

TEST(Bfgs, ProgressNeedsAValueAboveAbsTolAndARelativeChangeAboveRelTol) {
  // From x = 0 with gradient -s, the first trial is x = s with value v; any later trial gives
  // -1, which is accepted without progress and ends the run. Without progress the accepted
  // point is kept but no gradient follows.
  struct Case {
    double f0, s, v;
    int gradients;
  };
  const Case cases[] = {
      {1, 1, 1e-5, 1},                       // at absTol: no progress
      {1, 1, std::nextafter(1e-5, 1.0), 2},  // just above
      {1, 1e-3, 1 - 0.9e-8, 1},              // relative change below 1e-8
      {1, 1e-3, 1 - 1.1e-8, 2},
      {1000, 1e-3, 1000 - 0.9e-5, 1},  // the threshold scales with |fBest|
      {1000, 1e-3, 1000 - 1.1e-5, 2},
  };
  for (const Case& c : cases) {
    Problem pr(
        1, [&](const Vec& x) { return x[0] < 0.5 * c.s   ? c.f0
                                      : x[0] < 1.5 * c.s ? c.v
                                                         : -1.0; },
        [&](const Vec&) { return Vec{-c.s}; });
    Minimiser bfgs(1);
    Vec x{0};
    EXPECT_EQ(minimise(bfgs, pr, x), 0);
    EXPECT_EQ(pr.gradientCalls(), c.gradients) << c.f0 << " " << c.v;
    EXPECT_EQ(x[0], c.gradients * c.s) << c.f0 << " " << c.v;
    EXPECT_EQ(bfgs.fBest, c.gradients == 1 ? c.v : -1.0);
  }
}

TEST(Bfgs, ATrialIsAcceptedWhenItGainsAtLeastOneTenThousandthOfTheSlope) {
  // Slope -1 from f(0) = 1: the unit step is accepted when its value is at most 1 - 1e-4.
  // Accepted, the run goes on from x = 1; rejected, the next trial is x = 0.02. Every other
  // trial gives -1, which is accepted and ends the run without progress.
  const double threshold = 1 + -1.0 * 1.0 * 1e-4;
  struct Case {
    double v, end;
    int gradients;
  };
  const Case cases[] = {{threshold, 2, 2}, {std::nextafter(threshold, 2.0), 0.02, 1}};
  for (const Case& c : cases) {
    Problem pr(
        1, [&](const Vec& x) { return x[0] == 0   ? 1.0
                                      : x[0] == 1 ? c.v
                                                  : -1.0; },
        [](const Vec&) { return Vec{-1}; });
    Minimiser bfgs(1);
    Vec x{0};
    EXPECT_EQ(minimise(bfgs, pr, x), 0);
    EXPECT_EQ(x[0], c.end) << c.v;
    EXPECT_EQ(pr.gradientCalls(), c.gradients) << c.v;
  }
}

TEST(Bfgs, RejectedTrialsShrinkTheStepByAFactorOfFiftyUntilNoCoordinateMoves) {
  // Every trial point is worse than the start. Trial k lies at x0 - 0.02^k g. The first
  // coordinate (10 + 1 = 11, spacing 1.8e-15) still moves at 0.02^8 = 2.6e-14 but not at
  // 0.02^9 = 5.1e-16, so there are 9 trials; the second coordinate stops moving earlier.
  const Vec x0{1, -3}, g{1, 1e-3};
  Problem pr(
      2, [&](const Vec& x) { return sameBits(x, x0) ? 1.0 : 2.0; }, [&](const Vec&) { return g; });
  Minimiser bfgs(2);
  Vec x = x0;
  EXPECT_EQ(minimise(bfgs, pr, x), 0);
  const std::vector<Vec> trials = pr.trials();
  ASSERT_EQ(trials.size(), 10u);
  double step = 1;
  for (size_t k = 1; k < trials.size(); ++k, step *= 0.02) {
    for (int i = 0; i < 2; ++i) EXPECT_NEAR(trials[k][i], x0[i] - step * g[i], 1e-15) << k;
  }
  // Right after the reset to the identity a failed search ends the run.
  EXPECT_EQ(bfgs.gradEvals, 1);
  EXPECT_EQ(bfgs.fnEvals, 10);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(10 + x[i], 10 + x0[i]);
    EXPECT_NEAR(x[i], x0[i], 1e-15);
  }
}

TEST(Bfgs, ACoordinateMovesOnlyWhenTenPlusItChanges) {
  // A first step of 1e-16 on a coordinate of 1 (or even of 0) is no change, so nothing is
  // evaluated; a step of 1e-14 is a change.
  struct Case {
    double x0, g;
    bool evaluated;
  };
  const Case cases[] = {{1, 1e-16, false}, {0, 1e-16, false}, {1, 1e-14, true}};
  for (const Case& c : cases) {
    Problem pr(
        1, [&](const Vec& x) { return x[0] == c.x0 ? 1.0 : 2.0; },
        [&](const Vec&) { return Vec{c.g}; });
    Minimiser bfgs(1);
    Vec x{c.x0};
    EXPECT_EQ(minimise(bfgs, pr, x), 0);
    EXPECT_EQ(pr.trials().size() > 1, c.evaluated) << c.x0 << " " << c.g;
    EXPECT_EQ(pr.gradientCalls(), 1);
  }
}

TEST(Bfgs, AFailedSearchAfterAnUpdateRetriesOnceAlongTheOldGradient) {
  // Step 1 from 0 reaches 1 (value 9); the gradient there, -0.5, makes the one-dimensional
  // update the secant 1 / 0.5 = 2, so pass 2 searches along 2 * 0.5 = 1. Everything beyond 1 is
  // worse, so that search fails and pass 3 retries from the identity along the gradient already
  // held (0.5, not recomputed); when that fails too the run ends.
  Problem pr(
      1, [](const Vec& x) { return x[0] <= 1 ? 10 - x[0] : 20.0; },
      [](const Vec& x) { return Vec{x[0] < 0.5 ? -1.0 : -0.5}; });
  Minimiser bfgs(1);
  Vec x{0};
  EXPECT_EQ(minimise(bfgs, pr, x), 0);
  const std::vector<Vec> trials = pr.trials();
  ASSERT_EQ(trials.size(), 20u);
  EXPECT_EQ(trials[1][0], 1.0);
  double step = 1;
  for (size_t k = 0; k < 9; ++k, step *= 0.02) {
    EXPECT_NEAR(trials[2 + k][0], 1 + 1.0 * step, 1e-15) << k;
    EXPECT_NEAR(trials[11 + k][0], 1 + 0.5 * step, 2e-15) << k;
  }
  EXPECT_EQ(pr.gradientCalls(), 2);
  EXPECT_EQ(bfgs.gradEvals, 2);
  EXPECT_EQ(bfgs.fBest, 9);
  EXPECT_NEAR(x[0], 1, 1e-15);
}

TEST(Bfgs, NonPositiveCurvatureRestartsFromTheIdentity) {
  // Every pass must search along the negative gradient (the identity), because every step so
  // far had curvature <= 0 and every step was accepted at length 1.
  struct Case {
    const char* name;
    Problem problem;
    int result;
    size_t passes;
  };
  // A concave quadratic (negative curvature on every step; values stay far above absTol).
  const Mat B{{0.15, 0.05}, {0.05, 0.1}};
  const Vec a{1, 0.5};
  Problem concave(
      2,
      [&](const Vec& x) {
        double q = 0;
        for (int i = 0; i < 2; ++i)
          for (int j = 0; j < 2; ++j) q += x[i] * B[i][j] * x[j];
        return 1e3 - a[0] * x[0] - a[1] * x[1] - 0.5 * q;
      },
      [&](const Vec& x) {
        return Vec{-a[0] - B[0][0] * x[0] - B[0][1] * x[1],
                   -a[1] - B[1][0] * x[0] - B[1][1] * x[1]};
      });
  // An indefinite quadratic whose first step, (2, 1), meets the gradient change (1, -2) at
  // right angles: curvature exactly 0. The BFGS formula would divide by it. The second step
  // lands at a negative value, which ends the run.
  Problem indefinite(
      2, [](const Vec& x) { return 10 - 2 * x[0] - x[1] + 0.25 * x[0] * x[0] - x[1] * x[1]; },
      [](const Vec& x) {
        return Vec{-2 + 0.5 * x[0], -1 - 2 * x[1]};
      });
  Case cases[] = {{"concave", concave, 3, 14}, {"zero curvature", indefinite, 0, 2}};
  for (Case& c : cases) {
    Minimiser bfgs(2);
    Vec x{0, 0};
    EXPECT_EQ(minimise(bfgs, c.problem, x), c.result) << c.name;
    const std::vector<Pass> passes = passesOf(c.problem);
    ASSERT_EQ(passes.size(), c.passes) << c.name;
    EXPECT_EQ(c.problem.trials().size(), c.passes + 1) << c.name;
    for (size_t k = 0; k < passes.size(); ++k)
      for (int i = 0; i < 2; ++i)
        EXPECT_NEAR(passes[k].direction[i], -passes[k].g[i], 1e-12 * std::fabs(passes[k].g[i]))
            << c.name << " pass " << k;
  }
}

TEST(Bfgs, AnInfiniteSearchDirectionDoesNotHangTheLineSearch) {
  // With an infinite gradient every trial point has infinite or NaN coordinates that never test
  // as unchanged; the search ends once the step has shrunk to zero, back at the start point.
  Problem pr(
      1, [](const Vec& x) { return std::isfinite(x[0]) ? 1 + x[0] * x[0] : kNaN; },
      [](const Vec&) { return Vec{kInf}; });
  Minimiser bfgs(1);
  const Vec x0{0.5};
  Vec x = x0;
  EXPECT_EQ(minimise(bfgs, pr, x), 0);
  EXPECT_TRUE(sameBits(x, x0));
  EXPECT_EQ(pr.gradientCalls(), 1);
  EXPECT_LT(bfgs.fnEvals, 400);  // about log(5e-324) / log(0.02) rejected trials
}

TEST(Bfgs, DirectionsFollowTheBfgsUpdateAndRestartAfterTwoNGradients) {
  // f = 1 + ((x - m)' A (x - m))^2 is strictly convex but flat at its minimum, so the runs are
  // long. Every pass's direction must equal -H g with H rebuilt here by the product-form update,
  // and H must go back to the identity at gradient evaluation 1, 2n + 2, 4n + 3, ...
  const Mat A{{1.0, 0.3, -0.2}, {0.3, 0.8, 0.1}, {-0.2, 0.1, 0.6}};
  const Vec m{0.5, -1, 2};
  for (int n = 1; n <= 3; ++n) {
    auto q = [&, n](const Vec& x) {
      double s = 0;
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) s += (x[i] - m[i]) * A[i][j] * (x[j] - m[j]);
      return s;
    };
    Problem pr(
        n, [&, q](const Vec& x) { return 1 + q(x) * q(x); },
        [&, q, n](const Vec& x) {
          Vec g(n, 0.0);
          const double qx = q(x);
          for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) g[i] += 4 * qx * A[i][j] * (x[j] - m[j]);
          return g;
        });
    Minimiser bfgs(n);
    Vec x{-1.5, 1, 0.5};
    x.resize(n);
    minimise(bfgs, pr, x);
    const std::vector<Pass> passes = passesOf(pr);
    // Every pass ended with an accepted step followed by a gradient evaluation.
    ASSERT_EQ(static_cast<int>(passes.size()), bfgs.gradEvals - (bfgs.gradEvals == 15 ? 1 : 0));
    const int period = 2 * n + 1;
    ASSERT_GT(static_cast<int>(passes.size()), period) << "run too short to show the restart";
    Mat H = identity(n);
    int identityPasses = 0;
    for (size_t k = 0; k < passes.size(); ++k) {
      const int gradIndex = static_cast<int>(k) + 1;
      if ((gradIndex - 1) % period == 0) {
        H = identity(n);
        ++identityPasses;
      } else {
        Vec s(n), y(n);
        double ys = 0;
        for (int i = 0; i < n; ++i) {
          s[i] = passes[k].x[i] - passes[k - 1].x[i];
          y[i] = passes[k].g[i] - passes[k - 1].g[i];
          ys += s[i] * y[i];
        }
        ASSERT_GT(ys, 0);
        H = bfgsUpdate(H, s, y);
      }
      double scaleOfG = 0;
      for (int i = 0; i < n; ++i) scaleOfG = std::max(scaleOfG, std::fabs(passes[k].g[i]));
      for (int i = 0; i < n; ++i) {
        double expected = 0;
        for (int j = 0; j < n; ++j) expected -= H[i][j] * passes[k].g[j];
        EXPECT_NEAR(passes[k].direction[i], expected, 1e-8 * std::fabs(expected) + 1e-10 * scaleOfG)
            << "n=" << n << " pass " << k << " coordinate " << i;
      }
    }
    EXPECT_GE(identityPasses, 2) << n;
  }
}

TEST(Bfgs, SolvesQuadraticsInOneTwoAndThreeDimensions) {
  struct Case {
    Mat A;
    Vec m, x0;
  };
  const Case cases[] = {
      {{{2}}, {0.75}, {-3}},
      {{{1.2, 0.3}, {0.3, 0.6}}, {1, -2}, {0, 0}},
      {{{1.0, 0.2, 0.1}, {0.2, 0.8, -0.1}, {0.1, -0.1, 0.5}}, {-1, 0.5, 3}, {2, 2, -2}},
  };
  for (const Case& c : cases) {
    const int n = static_cast<int>(c.m.size());
    Problem pr = quadratic(c.A, c.m, 1);
    Minimiser bfgs(n);
    Vec x = c.x0;
    EXPECT_EQ(minimise(bfgs, pr, x), 0) << n;
    // The run stops once a step gains a relative 1e-8 or less, so the value is that close to
    // its minimum 1 and the point within about sqrt(2e-8 / smallest eigenvalue).
    EXPECT_LE(pr.f(x) - 1, 1e-8) << n;
    for (int i = 0; i < n; ++i) EXPECT_NEAR(x[i], c.m[i], 1e-4) << "n=" << n << " i=" << i;
    EXPECT_EQ(bfgs.fBest, pr.f(x));
    EXPECT_EQ(pr.badTags, 0);
  }
}

TEST(Bfgs, FindsTheMaximumLikelihoodOfAGroupedLogisticModel) {
  // Negative log-likelihood of a two-parameter logistic item seen at two trait values: the
  // maximum fits both observed proportions exactly, a * theta_k + d = logit(r_k / n_k).
  const double theta[] = {-1, 1}, total[] = {100, 100}, correct[] = {30, 80};
  auto prob = [&](const Vec& p, int k) { return 1 / (1 + std::exp(-(p[0] * theta[k] + p[1]))); };
  Problem pr(
      2,
      [&](const Vec& p) {
        double f = 0;
        for (int k = 0; k < 2; ++k)
          f -= correct[k] * std::log(prob(p, k)) +
               (total[k] - correct[k]) * std::log(1 - prob(p, k));
        return f;
      },
      [&](const Vec& p) {
        Vec g{0, 0};
        for (int k = 0; k < 2; ++k) {
          const double residual = total[k] * prob(p, k) - correct[k];
          g[0] += residual * theta[k];
          g[1] += residual;
        }
        return g;
      });
  Minimiser bfgs(2);
  Vec x{1, 0};
  EXPECT_EQ(minimise(bfgs, pr, x), 0);
  const double l1 = std::log(0.3 / 0.7), l2 = std::log(0.8 / 0.2);
  EXPECT_NEAR(x[0], (l2 - l1) / 2, 1e-4);
  EXPECT_NEAR(x[1], (l2 + l1) / 2, 1e-4);
}

TEST(Bfgs, NanTrialValuesAreRejectedLikeInsufficientDecrease) {
  // f = 1 + (x - 1)^2 from 0: the first trial, x = 2, has value 2 = f(0) and fails the
  // sufficient-decrease test. Replacing that value by NaN or an unusable one changes nothing.
  Vec reference;
  std::vector<Vec> referenceTrials;
  for (double bad : {2.0, kNaN, -kNaN, kInf, 1e30}) {
    Problem pr(
        1, [bad](const Vec& x) { return x[0] > 1.5 ? bad : 1 + (x[0] - 1) * (x[0] - 1); },
        [](const Vec& x) { return Vec{2 * (x[0] - 1)}; });
    Minimiser bfgs(1);
    Vec x{0};
    EXPECT_EQ(minimise(bfgs, pr, x), 0);
    const std::vector<Vec> trials = pr.trials();
    ASSERT_GE(trials.size(), 3u);
    EXPECT_EQ(trials[1][0], 2.0);
    EXPECT_NEAR(trials[2][0], 0.04, 1e-16);
    EXPECT_NEAR(x[0], 1, 1e-12);
    if (reference.empty()) {
      reference = x;
      referenceTrials = trials;
    } else {
      EXPECT_TRUE(sameBits(x, reference)) << bad;
      ASSERT_EQ(trials.size(), referenceTrials.size()) << bad;
      for (size_t k = 0; k < trials.size(); ++k)
        EXPECT_TRUE(sameBits(trials[k], referenceTrials[k])) << bad << " trial " << k;
    }
  }
}
