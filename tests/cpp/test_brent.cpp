#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "tarn/any.h"
#include "tarn/brent.h"
#include "tarn/generic.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
const double kTolerance = 0.0001220703;

// The objective's argument: the function to minimise and the log of every evaluation.
struct Trace {
  std::function<double(double)> f;
  std::vector<double> points;
  std::vector<double> values;
};

// A search that has not ended after this many evaluations never will.
constexpr size_t kRunaway = 100000;

double traced(double t, Any* arg) {
  Trace* trace = static_cast<tarn::Generic<Trace>*>(arg)->value;
  if (trace->points.size() >= kRunaway) throw std::runtime_error("the search does not end");
  const double v = trace->f(t);
  trace->points.push_back(t);
  trace->values.push_back(v);
  return v;
}

using Fn = double (*)(double, Any*);
using Minimiser = tarn::Brent<Fn, double, std::vector<Any*>>;

struct Search {
  double x;
  int result;
  Trace trace;
  double tol1;  // the minimiser's tol1 of its last iteration
};

Search minimise(std::function<double(double)> f, double lower, double upper) {
  tarn::Generic<Trace> objective(Trace{std::move(f), {}, {}});
  tarn::Generic<std::vector<double>> interval({lower, upper});
  Minimiser brent;
  double x = 0;
  const int result = brent.run({traced}, x, {&objective, &interval});
  return {x, result, *objective.value, brent.tol1};
}

// tol1 at a point t, for the constructor's settings.
double tol1At(double t) { return 1.4901161193847656e-08 * std::fabs(t) + kTolerance / 3; }

// Counts the destructions of its instances, to see that a holder releases its copy.
struct Tracked {
  static int destroyed;
  int payload;
  ~Tracked() { ++destroyed; }
};
int Tracked::destroyed = 0;

}  // namespace

TEST(Brent, ConstructorSettingsAndTheGoldenSectionFirstPoint) {
  Minimiser brent;
  EXPECT_EQ(brent.relEps, std::sqrt(std::numeric_limits<double>::epsilon()));
  EXPECT_EQ(brent.tolerance, 0.0001220703);
  EXPECT_NE(brent.tolerance, 1.0 / 8192);

  struct Case {
    double lower, upper, first;
  };
  const Case cases[] = {{-5, 5, -1.180339887498949},
                        {0, 1, (3 - std::sqrt(5.0)) / 2},
                        {2, 12, 2 + 10 * (3 - std::sqrt(5.0)) / 2}};
  for (const Case& c : cases) {
    const Search s = minimise([](double t) { return (t - 1) * (t - 1); }, c.lower, c.upper);
    ASSERT_FALSE(s.trace.points.empty());
    EXPECT_DOUBLE_EQ(s.trace.points[0], c.first) << c.lower << " " << c.upper;
  }
}

TEST(Brent, FollowsAReferenceRunPointForPoint) {
  // Evaluation points recorded from R's optimize(f, c(-5, 5), tol = 0.0001220703), an
  // independent implementation of the same method with the same tolerances (its extra final
  // evaluation at the result left out). The parabola and |t - 0.3| involve no library
  // function, so their points must agree exactly; sin may differ by rounding between libms.
  // A constant is searched like a decreasing function: an equal value counts as better.
  const std::vector<double> towardsUpper{
      -1.180339887498949, 1.1803398874989477, 2.6393202250021024, 3.5410196624968449,
      4.0983005625052567, 4.4427190999915869, 4.6555814625136689, 4.787137637477918,
      4.8684438250357518, 4.9186938124421662, 4.9497500125935847, 4.9689437998485815,
      4.9808062127450041, 4.9881375871035782, 4.9926686256414259, 4.9954689614621515,
      4.9971996641792744, 4.9982692972828779, 4.9989303668963965, 4.9993389303864806,
      4.999591436509915,  4.9997474938765656, 4.9998439426333503, 4.9999035512432153,
      4.9999443158475838};
  struct Case {
    const char* name;
    std::function<double(double)> f;
    std::vector<double> points;
    double slack;
  };
  const Case cases[] = {
      {"parabola",
       [](double t) { return (t - 1) * (t - 1); },
       {-1.180339887498949, 1.1803398874989477, 2.6393202250021024, 1, 0.99995929499883884,
        1.0000407050011613},
       0},
      {"kink",
       [](double t) { return std::fabs(t - 0.3); },
       {-1.180339887498949, 1.1803398874989477, 2.6393202250021024, 0.38703882919966559,
        0.15881947753364081, 0.37086554667329252, 0.2932586808276787, 0.24190747458981304,
        0.30288948635761676, 0.31839711725352143, 0.30166496290945072, 0.29927487205646863,
        0.29931556661601172, 0.30013837184118564, 0.30072147774234087, 0.30000738877586458,
        0.29986495836121263, 0.29996669420540611, 0.30005741985486656},
       0},
      {"sine",
       [](double t) { return std::sin(3 * t) + 0.1 * t; },
       {-1.180339887498949, 1.1803398874989477, 2.6393202250021024, 0.34237855331664535,
        1.7376207875073599, 2.0820393249936902, 1.5645482130576149, 1.5531466709316617,
        1.5596974400084951, 1.5596567266671921, 1.559738153349798},
       1e-12},
      {"decreasing", [](double t) { return -t; }, towardsUpper, 0},
      {"constant", [](double) { return 1.0; }, towardsUpper, 0},
      {"steps",
       [](double t) { return std::pow(std::floor(2 * t - 1), 2); },
       {-1.180339887498949, 1.1803398874989477, 2.6393202250021024, 0.72949016875157668,
        0.69223330420514073, 0.71086173647835871, 0.70374630850711495, 0.6993487321763846,
        0.69663088053587119, 0.69495115584565426, 0.69391302889535778, 0.69327143115543721,
        0.69287490194506118, 0.69262983341551665, 0.69247837273468515, 0.69238476488597211,
        0.69232691205385377, 0.6922862116373788},
       0},
  };
  const double results[] = {1,
                            0.30000738877586458,
                            1.5596974400084951,
                            4.9999443158475838,
                            4.9999443158475838,
                            0.6922862116373788};
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    const Search s = minimise(c.f, -5, 5);
    ASSERT_EQ(s.trace.points.size(), c.points.size()) << c.name;
    for (size_t i = 0; i < c.points.size(); ++i)
      EXPECT_NEAR(s.trace.points[i], c.points[i], c.slack) << c.name << " point " << i;
    EXPECT_NEAR(s.x, results[k], c.slack) << c.name;
  }
}

TEST(Brent, AgreesWithKnownMinimisers) {
  // Interior minima of smooth functions, each with its minimiser known in closed form or found
  // here by bisection on the derivative.
  auto logistic = [](double t) { return 1 / (1 + std::exp(-t)); };
  // A MAP-like objective: t^2 / 2 minus the log-likelihood of items at difficulties -1, 0.5
  // and 1.5 answered right, right and wrong.
  auto posterior = [&](double t) {
    return t * t / 2 - std::log(logistic(t + 1) * logistic(t - 0.5) * (1 - logistic(t - 1.5)));
  };
  auto posteriorSlope = [&](double t) {
    return t - (1 - logistic(t + 1)) - (1 - logistic(t - 0.5)) + logistic(t - 1.5);
  };
  double lo = -5, hi = 5;
  for (int k = 0; k < 200; ++k) {
    const double m = 0.5 * (lo + hi);
    (posteriorSlope(m) > 0 ? hi : lo) = m;
  }
  struct Case {
    const char* name;
    std::function<double(double)> f;
    double minimiser;
  };
  const Case cases[] = {
      {"parabola", [](double t) { return (t - 1) * (t - 1); }, 1},
      {"cosh", [](double t) { return std::cosh(t - 0.7); }, 0.7},
      {"quartic", [](double t) { return t * t * t * t - 3 * t; }, std::cbrt(0.75)},
      {"posterior", posterior, 0.5 * (lo + hi)},
  };
  for (const Case& c : cases) {
    const Search s = minimise(c.f, -5, 5);
    EXPECT_EQ(s.result, 0) << c.name;
    EXPECT_NEAR(s.x, c.minimiser, 3 * tol1At(c.minimiser)) << c.name;
  }
  // For the parabola tol1 is about 4.07e-5.
  EXPECT_NEAR(tol1At(1), 4.07e-5, 1e-7);
}

TEST(Brent, MonotoneFunctionsEndJustInsideTheNearerEnd) {
  struct Case {
    const char* name;
    std::function<double(double)> f;
    double lower, upper;
    bool nearUpper;
  };
  const Case cases[] = {
      {"decreasing", [](double t) { return -t; }, -5, 5, true},
      {"decreasing, steep", [](double t) { return std::exp(-3 * t); }, -5, 5, true},
      {"increasing", [](double t) { return t * t * t; }, -5, 5, false},
      {"decreasing, offset interval", [](double t) { return -std::log(t); }, 2, 12, true},
  };
  for (const Case& c : cases) {
    const Search s = minimise(c.f, c.lower, c.upper);
    EXPECT_EQ(s.result, 0) << c.name;
    const double end = c.nearUpper ? c.upper : c.lower;
    const double gap = c.nearUpper ? c.upper - s.x : s.x - c.lower;
    EXPECT_GT(gap, 0) << c.name;
    EXPECT_LE(gap, 3 * tol1At(end)) << c.name;
  }
}

TEST(Brent, ReturnsTheBestOfTheEvaluatedPoints) {
  const std::function<double(double)> functions[] = {
      [](double t) { return (t - 1) * (t - 1); },
      [](double t) { return std::fabs(t - 0.3); },
      [](double t) { return std::sin(3 * t) + 0.1 * t; },  // several local minima
      [](double t) { return std::floor(2 * t) * (t > 0 ? 1 : -1); },
      [](double t) { return -t; },
      [](double t) { return t > 2 ? kNaN : (t - 1) * (t - 1); },
      [](double t) { return t < -4 ? -kInf : t; },
  };
  for (size_t k = 0; k < std::size(functions); ++k) {
    const Search s = minimise(functions[k], -5, 5);
    EXPECT_EQ(s.result, 0) << k;
    const std::vector<double>& p = s.trace.points;
    const std::vector<double>& v = s.trace.values;
    ASSERT_FALSE(p.empty()) << k;
    const auto at = std::find(p.begin(), p.end(), s.x);
    ASSERT_NE(at, p.end()) << "function " << k << ": the result was never evaluated";
    const double best = v[at - p.begin()];
    for (size_t i = 0; i < p.size(); ++i) {
      EXPECT_GE(p[i], -5) << k;
      EXPECT_LE(p[i], 5) << k;
      EXPECT_FALSE(v[i] < best) << "function " << k << ": a lower value was seen at " << p[i];
    }
  }
}

TEST(Brent, NanValuesOnlyNarrowTheBracket) {
  // NaN beyond 2: the minimum at 1 is still found, and never at a NaN point.
  const Search part = minimise([](double t) { return t > 2 ? kNaN : (t - 1) * (t - 1); }, -5, 5);
  EXPECT_NEAR(part.x, 1, 3 * tol1At(1));
  // NaN everywhere: nothing compares better than the first point, and the search still ends.
  const Search all = minimise([](double) { return kNaN; }, -5, 5);
  EXPECT_EQ(all.result, 0);
  EXPECT_EQ(all.x, all.trace.points[0]);
  EXPECT_LT(all.trace.points.size(), 200u);
  // Infinite values everywhere end too.
  for (double v : {kInf, -kInf}) {
    const Search s = minimise([v](double) { return v; }, -5, 5);
    EXPECT_EQ(s.result, 0) << v;
    EXPECT_LT(s.trace.points.size(), 200u) << v;
  }
}

TEST(Brent, ANonFiniteIntervalEndsTheSearchAtOnce) {
  for (double bound : {kNaN, kInf}) {
    const Search s = minimise([](double t) { return t * t; }, -5, bound);
    EXPECT_EQ(s.result, 0) << bound;
    EXPECT_EQ(s.trace.points.size(), 1u) << bound;
  }
}

TEST(Brent, TheObjectiveReceivesOnlyTheFirstHolder) {
  // Extra holders and extra interval values are ignored.
  struct Seen {
    Any* expected;
    int calls = 0, mismatches = 0;
  };
  static Seen seen;
  tarn::Generic<int> first(7), extra(8);
  tarn::Generic<std::vector<double>> interval({0, 2, -100});
  seen = Seen{&first};
  auto probe = [](double t, Any* arg) {
    ++seen.calls;
    if (arg != seen.expected || *static_cast<tarn::Generic<int>*>(arg)->value != 7)
      ++seen.mismatches;
    return (t - 1.5) * (t - 1.5);
  };
  Minimiser brent;
  double x = -1;
  EXPECT_EQ(brent.run({+probe}, x, {&first, &interval, &extra}), 0);
  EXPECT_NEAR(x, 1.5, 3 * tol1At(1.5));
  EXPECT_GT(seen.calls, 1);
  EXPECT_EQ(seen.mismatches, 0);
  EXPECT_EQ(brent.tol3, brent.tolerance / 3);
}

TEST(Generic, OwnsAHeapCopyAndReleasesItThroughAny) {
  static_assert(!std::is_copy_constructible_v<tarn::Generic<std::vector<double>>>);
  static_assert(!std::is_copy_assignable_v<tarn::Generic<std::vector<double>>>);

  std::vector<double> source{-5.0, 5.0};
  Any* holder = new tarn::Generic<std::vector<double>>(source);
  source[0] = 0;
  const std::vector<double>& held =
      *static_cast<tarn::Generic<std::vector<double>>*>(holder)->value;
  EXPECT_EQ(held, (std::vector<double>{-5.0, 5.0}));
  delete holder;  // a leak checker (valgrind, ASan) sees the vector's buffer freed here

  Tracked::destroyed = 0;
  {
    const Tracked original{42};
    Any* tracked = new tarn::Generic<Tracked>(original);
    EXPECT_EQ(static_cast<tarn::Generic<Tracked>*>(tracked)->value->payload, 42);
    delete tracked;
    EXPECT_EQ(Tracked::destroyed, 1);  // the copy, not the original
  }
  EXPECT_EQ(Tracked::destroyed, 2);
}
