#include "traits/latenttraits.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "em/patternlikelihood.h"
#include "quadrature/latentdistribution.h"
#include "quadrature/quadrature.h"
#include "tarn/brent.h"
#include "tarn/generic.h"
#include "threads/workerpages.h"

namespace korvel {

namespace {

// MAP searches this interval of the trait scale.
constexpr double kMapLower = -5.0;
constexpr double kMapUpper = 5.0;

using Objective = double (*)(double, Any*);
using TraitMinimiser = tarn::Brent<Objective, double, std::vector<Any*>>;

// Per-item node values, item-major: item i's `nodes` values start at i * nodes, so one
// pattern's likelihood is a product of contiguous rows chosen by its answers.
struct ItemNodeTables {
  int nodes = 0;                  // the rule's node count, padding included
  std::vector<double> correct;    // P(item i correct | node k)
  std::vector<double> incorrect;  // 1 - P
};

ItemNodeTables allocateTables(int n, int nodes) {
  const std::size_t size = static_cast<std::size_t>(n) * nodes;
  return ItemNodeTables{nodes, std::vector<double>(size), std::vector<double>(size)};
}

// Looks the quadrature up first, so a size the tables reject fails exactly as the lookups
// say; the model-driven operations integrate over the standard rule only.
void checkQuadrature(const model* m) {
  getQuadPoints(m->quadNodeCount);
  getQuadWeights(m->quadNodeCount);
  if (m->quadNodeCount != kStandardPoints) {
    throw std::invalid_argument("EAP scoring uses the " + std::to_string(kStandardPoints) +
                                "-point quadrature; the model has " +
                                std::to_string(m->quadNodeCount) + " nodes");
  }
}

void checkItemParams(const Matrix<double>* itemParams, int n, int paramSize, bool exactRows) {
  if (itemParams == nullptr || itemParams->rows < n || (exactRows && itemParams->rows != n) ||
      itemParams->cols < paramSize) {
    throw std::invalid_argument("item parameter matrix must have " + std::to_string(n) +
                                " rows and " + std::to_string(paramSize) + " columns; got " +
                                (itemParams == nullptr ? std::string("none")
                                                       : std::to_string(itemParams->rows) + " x " +
                                                             std::to_string(itemParams->cols)));
  }
}

// A pattern without any answered item is scored by the prior alone, and is given the
// prior's exact moments (mean 0, SD 1) and mode (0) rather than their quadrature values.
constexpr double kPriorMean = 0.0;
constexpr double kPriorSd = 1.0;
constexpr double kPriorMode = 0.0;

// Points factors[0 ..] at the node rows of the items pattern `answers` answered (all items
// unless `missing`), in item order, and returns their number. A missing item is left out:
// its factor would be 1 at every node, and leaving it out changes no bit of the product.
int selectAnsweredRows(const char* answers, int n, bool missing, const ItemNodeTables& tables,
                       const double** factors) {
  int count = 0;
  for (int i = 0; i < n; ++i) {
    if (missing && static_cast<signed char>(answers[i]) == kMissingResponse) continue;
    const std::size_t offset = static_cast<std::size_t>(i) * tables.nodes;
    factors[count++] = (answers[i] != 0 ? tables.correct.data() : tables.incorrect.data()) + offset;
  }
  return count;
}

// Patterns per piece handed to a thread.
constexpr std::size_t kScoringGrain = 64;

// A rule with each node times its weight, the numerator's factor, taken once per call.
struct WeightedRule {
  const LatentDistribution& rule;
  std::vector<double> thetaWeight;

  explicit WeightedRule(const LatentDistribution& r)
      : rule(r), thetaWeight(static_cast<std::size_t>(r.size())) {
    for (int k = 0; k < r.size(); ++k) thetaWeight[k] = r.nodes()[k] * r.weights()[k];
  }
};

// Posterior mean of one pattern into *mean and, when sd is not null, its standard deviation
// into *sd. factors (n entries) and like (sized for the rule) are the caller's scratch.
void scorePatternEAP(const ItemNodeTables& tables, const WeightedRule& weighted,
                     const char* answers, int n, bool missing, const double** factors,
                     NodeLikelihood& like, double* mean, double* sd) {
  const double* theta = weighted.rule.nodes();
  const double* weight = weighted.rule.weights();
  const double* thetaWeight = weighted.thetaWeight.data();
  const int answered = selectAnsweredRows(answers, n, missing, tables, factors);
  if (missing && answered == 0) {
    *mean = kPriorMean;
    if (sd != nullptr) *sd = kPriorSd;
    return;
  }
  multiplyNodeFactors(factors, answered, nullptr, like);
  toCommonScale(like);

  double num = 0;
  double den = 0;
  for (int k = 0; k < like.nodes; ++k) {
    num = num + thetaWeight[k] * like.value[k];
    den = den + like.value[k] * weight[k];
  }
  *mean = num / den;

  if (sd != nullptr) {
    double spread = 0;
    for (int k = 0; k < like.nodes; ++k) {
      const double deviation = theta[k] - *mean;
      spread = spread + (deviation * deviation * weight[k]) * like.value[k];
    }
    *sd = std::sqrt(spread / den);
  }
}

// Where a batch of posterior moments goes: pattern patternOf(j) is scored into mean[j] and,
// when sd is not null, sd[j], for j below count.
struct MomentTargets {
  std::size_t count;
  const std::size_t* patterns;  // null: j is the pattern itself
  double* mean;
  double* sd;
  std::size_t patternOf(std::size_t j) const { return patterns == nullptr ? j : patterns[j]; }
};

// Posterior mean (and standard deviation) of the patterns of `targets`, shared out among
// the pool's threads (each pattern is computed alone). The node likelihoods carry
// power-of-two scale factors, so long tests do not underflow, and the sums run in node
// order with the plain formula's operations, so wherever the plain product stays normal
// the results are bit-identical to it.
void scorePatternsEAP(const ItemNodeTables& tables, const LatentDistribution& rule, dataset* data,
                      const MomentTargets& targets, ThreadPool* pool) {
  const int n = data->itemCount;
  Matrix<char>* patterns = data->getPatternMatrix();
  const bool missing = data->hasMissingResponses();
  const WeightedRule weighted(rule);

  // Each worker's factor list on pages of its own (see WorkerPages).
  std::vector<WorkerPages> workerFactors;
  for (int w = 0; w < workerCount(pool); ++w) {
    workerFactors.emplace_back(
        std::initializer_list<std::size_t>{static_cast<std::size_t>(n) * sizeof(const double*)});
  }
  forEachPiece(pool, targets.count, kScoringGrain,
               [&](std::size_t begin, std::size_t end, int worker) {
                 const double** factors =
                     workerFactors[static_cast<std::size_t>(worker)].array<const double*>(0);
                 NodeLikelihood like(rule.size());
                 for (std::size_t j = begin; j < end; ++j) {
                   scorePatternEAP(tables, weighted, patterns->data[targets.patternOf(j)], n,
                                   missing, factors, like, &targets.mean[j],
                                   targets.sd != nullptr ? &targets.sd[j] : nullptr);
                 }
               });
}

// Node tables on `rule` from internal-form item parameters through the model's
// probability function.
ItemNodeTables tablesFromParameters(model* m, Matrix<double>* itemParams, int n,
                                    const LatentDistribution& rule) {
  ItemNodeTables tables = allocateTables(n, rule.size());
  const ProbabilityFunction probability = m->getP_Function();
  const double* theta = rule.nodes();
  for (int i = 0; i < n; ++i) {
    const std::size_t offset = static_cast<std::size_t>(i) * tables.nodes;
    for (int k = 0; k < tables.nodes; ++k) {
      const double q = probability(theta[k], itemParams->data[i]);
      tables.correct[offset + k] = q;
      tables.incorrect[offset + k] = 1 - q;
    }
  }
  return tables;
}

// The traits (column `column`) and posterior SDs (column 0, when sd is not null) of every
// pattern from one batch of moments computed for all of them.
void storeMoments(const std::vector<double>& mean, const std::vector<double>* sdValues,
                  Matrix<double>* traits, int column, Matrix<double>* sd) {
  for (std::size_t p = 0; p < mean.size(); ++p) {
    traits->data[p][column] = mean[p];
    if (sd != nullptr) sd->data[p][0] = (*sdValues)[p];
  }
}

}  // namespace

LatentTraits::LatentTraits(int dim_, dataset* data_, std::unique_ptr<Matrix<double>> traits_)
    : dim(dim_), data(data_), traits(std::move(traits_)) {}

void outputToInternalParameters(Matrix<double>* itemParams, int n, int paramSize) {
  for (int i = 0; i < n; ++i) {
    double* row = itemParams->data[i];
    if (paramSize == 3) row[2] = std::log(row[2] / (1 - row[2]));
    if (paramSize >= 2) row[1] = -row[1] * row[0];
  }
}

void LatentTraitEstimation::estimateLatentTraitsEAP() {
  checkQuadrature(itemModel);
  dataset* data = latentTraits->data;
  const int n = data->itemCount;
  const LatentDistribution rule = LatentDistribution::standard();
  const Matrix<double>* probabilities = itemModel->probabilityMatrix.get();
  if (probabilities == nullptr || probabilities->rows < rule.size() || probabilities->cols < n) {
    throw std::invalid_argument("EAP needs a probability matrix of " + std::to_string(rule.size()) +
                                " nodes x " + std::to_string(n) + " items");
  }

  ItemNodeTables tables = allocateTables(n, rule.size());
  loadItemNodeTables(*probabilities, n, tables.nodes, tables.correct.data(),
                     tables.incorrect.data());
  std::vector<double> mean(static_cast<std::size_t>(data->countPatterns()));
  scorePatternsEAP(tables, rule, data, MomentTargets{mean.size(), nullptr, mean.data(), nullptr},
                   pool);
  storeMoments(mean, nullptr, latentTraits->traits.get(), latentTraits->dim - 1, nullptr);
}

void LatentTraitEstimation::estimateLatentTraitsEAP(Matrix<double>* itemParams) {
  estimateLatentTraitsEAP(itemParams, nullptr);
}

void LatentTraitEstimation::estimateLatentTraitsEAP(Matrix<double>* itemParams,
                                                    Matrix<double>* posteriorSd) {
  checkQuadrature(itemModel);
  estimateLatentTraitsEAP(itemParams, posteriorSd, {LatentDistribution::standard()}, 0.0);
}

int LatentTraitEstimation::estimateLatentTraitsEAP(Matrix<double>* itemParams,
                                                   Matrix<double>* posteriorSd,
                                                   const std::vector<LatentDistribution>& rules,
                                                   double tolerance) {
  dataset* data = latentTraits->data;
  checkItemParams(itemParams, data->itemCount, itemModel->getParamSize(), false);
  const auto patternCount = static_cast<std::size_t>(data->countPatterns());
  if (posteriorSd != nullptr &&
      (static_cast<std::size_t>(posteriorSd->rows) < patternCount || posteriorSd->cols < 1)) {
    throw std::invalid_argument("posterior SD matrix must have one row per pattern");
  }
  std::vector<double> mean(patternCount), sd(patternCount);
  const int unsettled =
      posteriorMoments(itemModel, itemParams, data, rules, tolerance, mean.data(), sd.data(), pool);
  storeMoments(mean, &sd, latentTraits->traits.get(), latentTraits->dim - 1, posteriorSd);
  return unsettled;
}

int posteriorMoments(model* itemModel, Matrix<double>* itemParams, dataset* data,
                     const std::vector<LatentDistribution>& rules, double tolerance, double* mean,
                     double* sd, ThreadPool* pool) {
  const int n = data->itemCount;
  const int paramSize = itemModel->getParamSize();
  checkItemParams(itemParams, n, paramSize, false);
  const auto patternCount = static_cast<std::size_t>(data->countPatterns());
  if (rules.empty()) throw std::invalid_argument("EAP scoring needs a quadrature rule");

  outputToInternalParameters(itemParams, n, paramSize);
  scorePatternsEAP(tablesFromParameters(itemModel, itemParams, n, rules.front()), rules.front(),
                   data, MomentTargets{patternCount, nullptr, mean, sd}, pool);

  // Every later rule rescores only the patterns whose moments the previous one still moved
  // by more than the tolerance: a pattern's result depends on its own answers alone.
  std::vector<std::size_t> moving;
  if (rules.size() > 1) {
    for (std::size_t p = 0; p < patternCount; ++p) moving.push_back(p);
  }
  std::vector<double> finerMean, finerSd;
  for (std::size_t r = 1; r < rules.size() && !moving.empty(); ++r) {
    finerMean.resize(moving.size());
    finerSd.resize(moving.size());
    scorePatternsEAP(tablesFromParameters(itemModel, itemParams, n, rules[r]), rules[r], data,
                     MomentTargets{moving.size(), moving.data(), finerMean.data(), finerSd.data()},
                     pool);
    std::size_t still = 0;
    for (std::size_t j = 0; j < moving.size(); ++j) {
      const std::size_t p = moving[j];
      const double change =
          std::max(std::fabs(finerMean[j] - mean[p]), std::fabs(finerSd[j] - sd[p]));
      mean[p] = finerMean[j];
      sd[p] = finerSd[j];
      if (!(change <= tolerance)) moving[still++] = p;
    }
    moving.resize(still);
  }
  return static_cast<int>(moving.size());
}

namespace {

// Rows per piece when rows are scored in place: read as one tile, column by column, into
// the worker's scratch (kRowTile x n bytes).
constexpr std::size_t kRowTile = 256;

}  // namespace

std::size_t rowPosteriorMoments(model* itemModel, Matrix<double>* itemParams,
                                const ResponseMatrix& responses, MissingValues missing,
                                const LatentDistribution& rule, double* mean, double* sd,
                                ThreadPool* pool) {
  const int n = static_cast<int>(responses.ncol);
  const int paramSize = itemModel->getParamSize();
  checkItemParams(itemParams, n, paramSize, false);
  outputToInternalParameters(itemParams, n, paramSize);
  const ItemNodeTables tables = tablesFromParameters(itemModel, itemParams, n, rule);
  const WeightedRule weighted(rule);
  // Rows read keeping missing responses hold kMissingResponse for them and nothing else
  // negative, so leaving those items out gives a row without any missing response the
  // factors a complete dataset gives its pattern, and a row with some what a dataset with
  // missing responses gives.
  const bool keepsMissing = missing == MissingValues::asMissing;
  const std::size_t items = responses.ncol;

  std::vector<WorkerPages> workerScratch;
  for (int w = 0; w < workerCount(pool); ++w) {
    workerScratch.emplace_back(std::initializer_list<std::size_t>{
        items * sizeof(const double*), kRowTile * items, kRowTile * sizeof(int)});
  }
  std::vector<std::size_t> unanswered(static_cast<std::size_t>(workerCount(pool)), 0);
  forEachPiece(pool, responses.nrow, kRowTile, [&](std::size_t begin, std::size_t end, int worker) {
    const WorkerPages& scratch = workerScratch[static_cast<std::size_t>(worker)];
    const double** factors = scratch.array<const double*>(0);
    signed char* values = scratch.array<signed char>(1);
    int* answered = scratch.array<int>(2);
    readPatternRows(responses, missing, begin, end, values, answered);
    NodeLikelihood like(rule.size());
    std::size_t empty = 0;
    for (std::size_t r = begin; r < end; ++r) {
      const auto* row = reinterpret_cast<const char*>(values + (r - begin) * items);
      scorePatternEAP(tables, weighted, row, n, keepsMissing, factors, like, &mean[r],
                      sd != nullptr ? &sd[r] : nullptr);
      empty += answered[r - begin] == 0;
    }
    unanswered[static_cast<std::size_t>(worker)] += empty;
  });
  std::size_t total = 0;
  for (std::size_t count : unanswered) total += count;
  return total;
}

void LatentTraitEstimation::estimateLatentTraitsMAP(Matrix<double>* itemParams) {
  dataset* data = latentTraits->data;
  std::vector<double> mode(static_cast<std::size_t>(data->countPatterns()));
  posteriorModes(itemModel, itemParams, data, mode.data(), pool);
  const int column = latentTraits->dim - 1;
  for (std::size_t p = 0; p < mode.size(); ++p) latentTraits->traits->data[p][column] = mode[p];
}

void posteriorModes(model* itemModel, Matrix<double>* itemParams, dataset* data, double* mode,
                    ThreadPool* pool) {
  const int n = data->itemCount;
  // logLP reads every row of itemParams against an n-entry pattern.
  checkItemParams(itemParams, n, itemModel->getParamSize(), true);

  const std::vector<Objective> funcs{&LatentTraitEstimation::logLP};
  const std::vector<double> interval{kMapLower, kMapUpper};
  const int patternCount = data->countPatterns();
  Matrix<char>* patterns = data->getPatternMatrix();
  const bool missing = data->hasMissingResponses();

  // Each pattern gets its own minimiser and records, so the patterns are shared out among
  // the pool's threads as they are. Each worker reads its patterns into flags on pages of
  // its own (see WorkerPages).
  const auto flagBytes = static_cast<std::size_t>(n) * sizeof(bool);
  std::vector<WorkerPages> workerFlags;
  for (int w = 0; w < workerCount(pool); ++w) {
    workerFlags.emplace_back(std::initializer_list<std::size_t>{flagBytes, flagBytes});
  }
  auto scorePattern = [&](int p, int worker) {
    bool* pattern = workerFlags[static_cast<std::size_t>(worker)].array<bool>(0);
    bool* answered = workerFlags[static_cast<std::size_t>(worker)].array<bool>(1);
    int count = 0;
    for (int i = 0; i < n; ++i) {
      pattern[i] = patterns->data[p][i] != 0;
      answered[i] = static_cast<signed char>(patterns->data[p][i]) != kMissingResponse;
      count += answered[i];
    }
    if (missing && count == 0) {
      mode[p] = kPriorMode;
      return;
    }

    using Record = LatentTraitEstimation::Parameter_logLP;
    auto record = std::make_unique<tarn::Generic<Record>>(
        Record{pattern, p, itemModel, itemParams, missing ? answered : nullptr});
    auto range = std::make_unique<tarn::Generic<std::vector<double>>>(interval);
    const std::vector<Any*> args{record.get(), range.get()};

    // A fresh minimiser per pattern: nothing carries over from another search.
    TraitMinimiser minimiser;
    double theta = 0;
    minimiser.run(funcs, theta, args);
    mode[p] = theta;
  };
  forEachPiece(pool, static_cast<std::size_t>(patternCount), kScoringGrain,
               [&](std::size_t begin, std::size_t end, int worker) {
                 for (std::size_t p = begin; p < end; ++p) {
                   scorePattern(static_cast<int>(p), worker);
                 }
               });
}

double LatentTraitEstimation::logLP(double theta, Any* arg) {
  const Parameter_logLP& record = *static_cast<tarn::Generic<Parameter_logLP>*>(arg)->value;
  const ProbabilityFunction probability = record.itemModel->getP_Function();
  const Matrix<double>* itemParams = record.itemParams;

  // One product of all factors, its logarithm taken once at the end; the power-of-two
  // scaling only keeps a long test's product from underflowing to zero.
  ScaledProduct lik;
  for (int i = 0; i < itemParams->rows; ++i) {
    if (record.answered != nullptr && !record.answered[i]) continue;
    const double q = probability(theta, itemParams->data[i]);
    lik.multiply(record.pattern[i] ? q : 1 - q);
  }
  return -(lik.log() - (theta * theta) * 0.5);
}

}  // namespace korvel
