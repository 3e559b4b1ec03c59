// Scaling of the EM work with the data: one E-step, and one full EM pass (probability fill,
// E-step, M-step), over P distinct response patterns of n items at the 40 quadrature
// nodes; and the 1PL's E-step over score groups, which does not grow with P. The counter
// ns_per_cell is the time divided by P * 40 * n, so a flat column over the sizes shows linear
// growth. Single-threaded, like the package.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "calibration/calibration.h"
#include "data/dataset.h"
#include "em/estep.h"
#include "em/mstep.h"
#include "em/nodevector.h"
#include "em/patternlikelihood.h"
#include "em/scoregroups.h"
#include "groups/groupcalibration.h"
#include "models/modelfactory.h"
#include "quadrature/latentdistribution.h"
#include "quadrature/quadrature.h"
#include "threads/threadpool.h"

namespace {
const korvel::LatentDistribution kStandardRule = korvel::LatentDistribution::standard();
}  // namespace

using namespace korvel;

namespace {

constexpr int K = kStandardPoints;

// How the benchmark data are missing: not at all, or by a booklet design in which the items
// form 4 blocks and every examinee takes 2 of them, so half of the matrix is missing.
enum class Design { complete, halfMissing };
constexpr int kBlocks = 4;
constexpr signed char kNotPresented = 2;  // marks a missing entry while the rows are drawn

// `patterns` distinct random 0/1 patterns of `items` items with frequency 1, built through
// the same column-major entry as R's matrices. Asks for at most 2^items patterns (2^(items/2)
// per booklet with missing responses).
std::unique_ptr<dataset> distinctPatterns(int patterns, int items, unsigned seed,
                                          Design design = Design::complete) {
  std::mt19937_64 gen(seed);
  std::bernoulli_distribution coin(0.5);
  std::uniform_int_distribution<int> block(0, kBlocks - 1);
  std::set<std::vector<char>> seen;
  std::vector<std::vector<char>> rows;
  rows.reserve(static_cast<size_t>(patterns));
  while (static_cast<int>(rows.size()) < patterns) {
    std::vector<char> row(static_cast<size_t>(items));
    for (auto& v : row) v = coin(gen) ? 1 : 0;
    if (design == Design::halfMissing) {
      const int first = block(gen);
      int second = block(gen);
      while (second == first) second = block(gen);
      for (int j = 0; j < items; ++j) {
        const int b = j * kBlocks / items;
        if (b != first && b != second) row[static_cast<size_t>(j)] = kNotPresented;
      }
    }
    if (seen.insert(row).second) rows.push_back(std::move(row));
  }
  std::vector<double> values(static_cast<size_t>(patterns) * items);
  for (int j = 0; j < items; ++j)
    for (int i = 0; i < patterns; ++i) {
      const char v = rows[static_cast<size_t>(i)][j];
      values[static_cast<size_t>(j) * patterns + i] = v == kNotPresented ? std::nan("") : v;
    }
  return buildDataset(
      values.data(), static_cast<size_t>(patterns), static_cast<size_t>(items),
      design == Design::halfMissing ? MissingValues::asMissing : MissingValues::asZero);
}

// Everything one EM pass touches, laid out as the estimator lays it out.
struct PassFixture {
  int items;
  std::unique_ptr<dataset> data;
  std::unique_ptr<model> itemModel;
  std::unique_ptr<Matrix<double>> params;
  std::unique_ptr<Matrix<double>> start;
  Matrix<double> f{K, 1};
  Matrix<double> r;
  Matrix<double> itemF;
  std::vector<double> nodeBuffer = std::vector<double>(K);
  std::vector<int> itemBuffer;
  std::vector<double> gradientBuffer;
  double valueBuffer[1] = {0};
  EstepWorkspace workspace;

  PassFixture(int modelType, int patterns, int n, Design design = Design::complete)
      : items(n),
        data(distinctPatterns(patterns, n, 20240u + static_cast<unsigned>(patterns + n), design)),
        itemModel(createModel(modelType)),
        r(K, n),
        itemF(n, K),
        itemBuffer(static_cast<size_t>(n)),
        workspace(n, kStandardRule) {
    itemModel->quadNodeCount = K;
    itemModel->probabilityMatrix = std::make_unique<Matrix<double>>(K, n);
    params = itemModel->getZ(n);
    start = itemModel->getZ(n);
    itemModel->setInitialValues(start.get(), data.get());
    itemModel->transform(start.get());
    gradientBuffer.assign(static_cast<size_t>(itemModel->getParamSize()), 0.0);
    restart();
    fillProbabilities();
    // The pattern and frequency matrices are built lazily; build them outside the timing.
    data->getPatternMatrix();
  }

  void restart() { itemModel->savePrevValues(start.get(), params.get(), items); }

  void fillProbabilities() {
    const ProbabilityFunction probability = itemModel->getP_Function();
    const double* nodes = getQuadPoints(K);
    Matrix<double>& p = *itemModel->probabilityMatrix;
    for (int k = 0; k < K; ++k)
      for (int i = 0; i < items; ++i) p.data[k][i] = probability(nodes[k], params->data[i]);
  }

  estep_parameter estepArgs() {
    return {&f,
            &r,
            itemModel->probabilityMatrix.get(),
            data.get(),
            nodeBuffer.data(),
            itemBuffer.data(),
            &workspace,
            &itemF};
  }

  mstep_parameter mstepArgs() {
    return {&itemF,
            &r,
            gradientBuffer.data(),
            valueBuffer,
            items,
            itemModel->getParamSize(),
            nullptr,
            &kStandardRule};
  }
};

void setCellCounter(benchmark::State& state, int patterns, int items) {
  const double cells = static_cast<double>(patterns) * K * items;
  // Inverted rate of (cells / 1e9) per iteration: nanoseconds per pattern-node-item cell.
  state.counters["ns_per_cell"] = benchmark::Counter(
      cells / 1e9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["patterns"] = patterns;
  state.counters["items"] = items;
}

void timeEstep(benchmark::State& state, Design design) {
  const int patterns = static_cast<int>(state.range(0));
  const int items = static_cast<int>(state.range(1));
  PassFixture fx(2, patterns, items, design);
  const estep_parameter args = fx.estepArgs();
  for (auto _ : state) {
    Estep(args);
    benchmark::DoNotOptimize(fx.f.data[0][0]);
    benchmark::ClobberMemory();
  }
  setCellCounter(state, patterns, items);
}

void BM_Estep(benchmark::State& state) { timeEstep(state, Design::complete); }

// The same E-step on the same matrix shape with half of it missing by a booklet design
// (every pattern answers 2 of 4 blocks of items). ns_per_cell still divides by all
// P * 40 * n cells, so it compares directly with BM_Estep.
void BM_EstepHalfMissing(benchmark::State& state) { timeEstep(state, Design::halfMissing); }

// The limit of the E-step's work: each pattern's 40 node products, item by item, from the
// same item-major P and 1 - P rows, with nothing else (no rescaling, no posterior, no
// accumulation). The E-step's time over this kernel's, in the same run, measures what the
// E-step spends beyond the multiplications it cannot avoid.
template <int Width>
KORVEL_ALWAYS_INLINE void multiplyAllPatterns(const Matrix<char>& x, int patterns, int n,
                                              const double* correct, const double* incorrect,
                                              double* sink) {
  using Values = typename NodeLanes<Width>::Values;
  constexpr int kVectors = kNodeBlock / Width;
  for (int l = 0; l < patterns; ++l) {
    const char* answers = x.data[l];
    for (int block = 0; block < K; block += kNodeBlock) {
      Values value[kVectors];
#pragma GCC unroll 16
      for (int v = 0; v < kVectors; ++v) value[v] = Values{} + 1.0;
      for (int i = 0; i < n; ++i) {
        const double* factor =
            (answers[i] != 0 ? correct : incorrect) + static_cast<size_t>(i) * K + block;
#pragma GCC unroll 16
        for (int v = 0; v < kVectors; ++v) {
          Values f;
          loadLanes(f, factor + v * Width);
          value[v] *= f;
        }
      }
#pragma GCC unroll 16
      for (int v = 0; v < kVectors; ++v) storeLanes(sink + block + v * Width, value[v]);
    }
    benchmark::DoNotOptimize(sink[0]);
  }
}

#if KORVEL_AVX2_DISPATCH
KORVEL_TARGET_AVX2 void multiplyAllPatternsAvx2(const Matrix<char>& x, int patterns, int n,
                                                const double* correct, const double* incorrect,
                                                double* sink) {
  multiplyAllPatterns<4>(x, patterns, n, correct, incorrect, sink);
}
#endif

void BM_LimitKernel(benchmark::State& state) {
  const int patterns = static_cast<int>(state.range(0));
  const int items = static_cast<int>(state.range(1));
  PassFixture fx(2, patterns, items);
  std::vector<double> correct(static_cast<size_t>(items) * K), incorrect(correct.size());
  loadItemNodeTables(*fx.itemModel->probabilityMatrix, items, K, correct.data(), incorrect.data());
  const Matrix<char>& x = *fx.data->getPatternMatrix();
  alignas(64) double sink[K];
#if KORVEL_AVX2_DISPATCH
  const bool avx2 = __builtin_cpu_supports("avx2");
#endif
  for (auto _ : state) {
#if KORVEL_AVX2_DISPATCH
    if (avx2) {
      multiplyAllPatternsAvx2(x, patterns, items, correct.data(), incorrect.data(), sink);
      continue;
    }
#endif
    multiplyAllPatterns<2>(x, patterns, items, correct.data(), incorrect.data(), sink);
  }
  setCellCounter(state, patterns, items);
}

// The E-step and one full pass on a pool of `threads` threads (third and fourth argument).
void BM_EstepThreads(benchmark::State& state) {
  const int patterns = static_cast<int>(state.range(0));
  const int items = static_cast<int>(state.range(1));
  const int threads = static_cast<int>(state.range(2));
  PassFixture fx(2, patterns, items);
  ThreadPool pool(threads);
  EstepWorkspace workspace(items, kStandardRule, &pool);
  estep_parameter args = fx.estepArgs();
  args.workspace = &workspace;
  for (auto _ : state) {
    Estep(args);
    benchmark::DoNotOptimize(fx.f.data[0][0]);
    benchmark::ClobberMemory();
  }
  setCellCounter(state, patterns, items);
}

void BM_MstepThreads(benchmark::State& state) {
  const int patterns = static_cast<int>(state.range(0));
  const int items = static_cast<int>(state.range(1));
  const int threads = static_cast<int>(state.range(2));
  PassFixture fx(2, patterns, items);
  ThreadPool pool(threads);
  Estep(fx.estepArgs());
  mstep_parameter mstep = fx.mstepArgs();
  mstep.pool = &pool;
  for (auto _ : state) {
    state.PauseTiming();
    fx.restart();
    state.ResumeTiming();
    benchmark::DoNotOptimize(Mstep(fx.itemModel.get(), fx.params.get(), mstep));
  }
}

// The blocked E-step on one thread at the sizes of BM_Estep and BM_LimitKernel, then
// 100,000 patterns of 100 items on teams of 2 to 15.
void threadSizes(benchmark::internal::Benchmark* b) {
  for (int items : {40, 100})
    for (int patterns : {10000, 100000}) b->Args({patterns, items, 1});
  for (int threads : {2, 4, 8, 15}) b->Args({100000, 100, threads});
}

// One pass from the start values, as the first pass of a calibration: the M-step's BFGS
// work is then at its largest, so later passes cost at most this much.
void BM_EMPass(benchmark::State& state) {
  const int modelType = static_cast<int>(state.range(0));
  const int patterns = static_cast<int>(state.range(1));
  const int items = static_cast<int>(state.range(2));
  PassFixture fx(modelType, patterns, items);
  const estep_parameter estep = fx.estepArgs();
  const mstep_parameter mstep = fx.mstepArgs();
  for (auto _ : state) {
    state.PauseTiming();
    fx.restart();
    state.ResumeTiming();
    fx.fillProbabilities();
    Estep(estep);
    benchmark::DoNotOptimize(Mstep(fx.itemModel.get(), fx.params.get(), mstep));
  }
  setCellCounter(state, patterns, items);
}

// The 1PL E-step over score groups, on the same patterns as BM_Estep: its time should not
// grow with the number of patterns. Difficulties spread over [-2, 2].
void BM_ScoreGroupEstep(benchmark::State& state) {
  const int patterns = static_cast<int>(state.range(0));
  const int items = static_cast<int>(state.range(1));
  auto data = distinctPatterns(patterns, items, 7);
  ScoreGroups groups(*data);
  std::vector<double> b(static_cast<size_t>(items)), f(K), r(static_cast<size_t>(items) * K);
  for (int i = 0; i < items; ++i) b[i] = -2 + 4.0 * i / (items - 1);
  for (auto _ : state) {
    groups.estep(b.data(), 1.0, kStandardRule, f.data(), r.data());
    benchmark::DoNotOptimize(f[0]);
    benchmark::ClobberMemory();
  }
  setCellCounter(state, patterns, items);
}

// Building the score groups from the (prepared) pattern store, once per calibration, on 1
// or more threads.
void BM_ScoreGroupBuild(benchmark::State& state) {
  const int patterns = static_cast<int>(state.range(0));
  const int items = static_cast<int>(state.range(1));
  auto data = distinctPatterns(patterns, items, 7);
  const int threads = static_cast<int>(state.range(2));
  ThreadPool pool(threads);
  data->prepare(&pool);  // as the calibration does: the pattern scores are cached
  for (auto _ : state) {
    ScoreGroups groups(*data, &pool);
    benchmark::DoNotOptimize(groups.items());
  }
}

// A whole 1PL calibration on the 40-point rule from a dataset whose patterns are already
// counted (and prepared): what remains of calibrate() once the data are read, on 1 or more
// threads.
void BM_OneplCalibration(benchmark::State& state) {
  const int patterns = static_cast<int>(state.range(0));
  const int items = static_cast<int>(state.range(1));
  auto data = distinctPatterns(patterns, items, 7);
  ThreadPool pool(static_cast<int>(state.range(2)));
  CalibrationSettings settings;
  settings.pool = &pool;
  data->prepare(&pool);
  int passes = 0;
  for (auto _ : state) passes = calibrateModel(1, *data, settings, nullptr).passes;
  state.counters["passes"] = passes;
  state.counters["patterns"] = patterns;
}

// Rasch responses of `rows` examinees whose traits are N(mean, sd^2), on items spread over
// [-2.5, 2.5]; long tests make almost every row its own pattern.
std::unique_ptr<dataset> raschResponses(int rows, int items, double mean, double sd,
                                        unsigned seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> trait(mean, sd);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<double> values(static_cast<size_t>(rows) * items);
  for (int i = 0; i < rows; ++i) {
    const double theta = trait(gen);
    for (int j = 0; j < items; ++j) {
      const double b = -2.5 + 5.0 * j / (items - 1);
      values[static_cast<size_t>(j) * rows + i] = u(gen) < 1 / (1 + std::exp(b - theta));
    }
  }
  return buildDataset(values.data(), static_cast<size_t>(rows), static_cast<size_t>(items));
}

// The Rasch model of the multiple-group calibration on two groups of rows/2 examinees each
// (every item anchored, each group's SD and the second group's mean free), 40 points, from
// patterns already counted and prepared; the E-steps run over score groups (state.range(3)
// = 1) or over the patterns (0).
void BM_RaschGroupCalibration(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const int items = static_cast<int>(state.range(1));
  ThreadPool pool(static_cast<int>(state.range(2)));
  auto first = raschResponses(rows / 2, items, 0, 1, 11);
  auto second = raschResponses(rows / 2, items, 0.5, 1.2, 12);
  first->prepare(&pool);
  second->prepare(&pool);
  GroupDesign design;
  design.groups = 2;
  design.items = design.slots = items;
  for (int g = 0; g < 2; ++g) {
    for (int j = 0; j < items; ++j) design.slotOf.push_back(j);
  }
  design.heldSlot.assign(static_cast<size_t>(items), 0);
  design.meanFree = {0, 1};
  design.sdFree = {1, 1};
  GroupValues start;
  start.slots = std::make_unique<Matrix<double>>(items, 1);
  start.slots->reset();
  start.mean = {0, 0};
  start.sd = {1, 1};
  GroupSettings settings;
  settings.pool = &pool;
  settings.scoreGroups = state.range(3) != 0;
  auto m = createModel(1);
  int passes = 0;
  for (auto _ : state) {
    passes =
        calibrateGroups(*m, {first.get(), second.get()}, design, settings, start, nullptr).passes;
  }
  state.counters["passes"] = passes;
  state.counters["patterns"] = first->countPatterns() + second->countPatterns();
}

void estepSizes(benchmark::internal::Benchmark* b) {
  b->Args({1000, 10});
  for (int items : {20, 40, 100})
    for (int patterns : {1000, 10000, 100000}) b->Args({patterns, items});
}

void passSizes(benchmark::internal::Benchmark* b) {
  for (int modelType : {2, 3}) {
    b->Args({modelType, 1000, 10});
    for (int items : {20, 40, 100})
      for (int patterns : {1000, 10000, 100000}) b->Args({modelType, patterns, items});
  }
}

}  // namespace

BENCHMARK(BM_Estep)->Apply(estepSizes)->Unit(benchmark::kMillisecond)->MinTime(0.3);
BENCHMARK(BM_LimitKernel)->Apply(estepSizes)->Unit(benchmark::kMillisecond)->MinTime(0.3);
BENCHMARK(BM_EstepHalfMissing)
    ->Args({10000, 100})
    ->Args({100000, 100})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.3);
BENCHMARK(BM_EstepThreads)->Apply(threadSizes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MstepThreads)->Apply(threadSizes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScoreGroupEstep)->Apply(estepSizes)->Unit(benchmark::kMillisecond)->MinTime(0.3);
BENCHMARK(BM_ScoreGroupBuild)
    ->Args({100000, 100, 1})
    ->Args({1000000, 100, 1})
    ->Args({1000000, 100, 8})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.3);
BENCHMARK(BM_OneplCalibration)
    ->Args({100000, 100, 1})
    ->Args({1000000, 100, 1})
    ->Args({1000000, 100, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_RaschGroupCalibration)
    ->Args({100000, 100, 1, 0})
    ->Args({100000, 100, 1, 1})
    ->Args({1000000, 100, 1, 1})
    ->Args({1000000, 100, 8, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_EMPass)->Apply(passSizes)->Unit(benchmark::kMillisecond)->MinTime(0.3);

BENCHMARK_MAIN();
