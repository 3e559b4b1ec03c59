#include "traits/latenttraits.h"

#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "em/patternlikelihood.h"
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

// Per-item node values, item-major: item i's kQuadNodes values start at i * kQuadNodes, so
// one pattern's likelihood is a product of contiguous rows chosen by its answers.
struct ItemNodeTables {
  std::vector<double> correct;    // P(item i correct | node k)
  std::vector<double> incorrect;  // 1 - P
};

ItemNodeTables allocateTables(int n) {
  const std::size_t size = static_cast<std::size_t>(n) * kQuadNodes;
  return ItemNodeTables{std::vector<double>(size), std::vector<double>(size)};
}

// Looks the quadrature up first, so a size the tables reject fails exactly as the lookups
// say; the vectorised likelihood kernel is built for the standard 40-point rule only.
void checkQuadrature(const model* m) {
  getQuadPoints(m->quadNodeCount);
  getQuadWeights(m->quadNodeCount);
  if (m->quadNodeCount != kQuadNodes) {
    throw std::invalid_argument("EAP scoring uses the " + std::to_string(kQuadNodes) +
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
    const std::size_t offset = static_cast<std::size_t>(i) * kQuadNodes;
    factors[count++] = (answers[i] != 0 ? tables.correct.data() : tables.incorrect.data()) + offset;
  }
  return count;
}

// Patterns per piece handed to a thread.
constexpr std::size_t kScoringGrain = 64;

// Posterior mean of one pattern into *mean and, when sd is not null, its standard deviation
// into *sd. factors (n entries) and like are the caller's scratch.
void scorePatternEAP(const ItemNodeTables& tables, const char* answers, int n, bool missing,
                     const double* thetaWeight, const double** factors, NodeLikelihood& like,
                     double* mean, double* sd) {
  const double* theta = getQuadPoints(kQuadNodes);
  const double* weight = getQuadWeights(kQuadNodes);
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
  for (int k = 0; k < kQuadNodes; ++k) {
    num = num + thetaWeight[k] * like.value[k];
    den = den + like.value[k] * weight[k];
  }
  *mean = num / den;

  if (sd != nullptr) {
    double spread = 0;
    for (int k = 0; k < kQuadNodes; ++k) {
      const double deviation = theta[k] - *mean;
      spread = spread + (deviation * deviation * weight[k]) * like.value[k];
    }
    *sd = std::sqrt(spread / den);
  }
}

// Posterior mean (and, when sd is not null, standard deviation) of every pattern, the
// patterns shared out among the pool's threads (each pattern is computed alone). The node
// likelihoods carry power-of-two scale factors, so long tests do not underflow, and the
// sums run in node order with the plain formula's operations, so wherever the plain product
// stays normal the results are bit-identical to it.
void scorePatternsEAP(const ItemNodeTables& tables, dataset* data, Matrix<double>* traits,
                      int column, Matrix<double>* sd, ThreadPool* pool) {
  const int n = data->itemCount;
  const auto patternCount = static_cast<std::size_t>(data->countPatterns());
  Matrix<char>* patterns = data->getPatternMatrix();
  const bool missing = data->hasMissingResponses();
  const double* theta = getQuadPoints(kQuadNodes);
  const double* weight = getQuadWeights(kQuadNodes);

  double thetaWeight[kQuadNodes];
  for (int k = 0; k < kQuadNodes; ++k) thetaWeight[k] = theta[k] * weight[k];

  // Each worker's factor list on pages of its own (see WorkerPages).
  std::vector<WorkerPages> workerFactors;
  for (int w = 0; w < workerCount(pool); ++w) {
    workerFactors.emplace_back(
        std::initializer_list<std::size_t>{static_cast<std::size_t>(n) * sizeof(const double*)});
  }
  forEachPiece(
      pool, patternCount, kScoringGrain, [&](std::size_t begin, std::size_t end, int worker) {
        const double** factors =
            workerFactors[static_cast<std::size_t>(worker)].array<const double*>(0);
        NodeLikelihood like;
        for (std::size_t p = begin; p < end; ++p) {
          scorePatternEAP(tables, patterns->data[p], n, missing, thetaWeight, factors, like,
                          &traits->data[p][column], sd != nullptr ? &sd->data[p][0] : nullptr);
        }
      });
}

// Node tables from internal-form item parameters through the model's probability function.
ItemNodeTables tablesFromParameters(model* m, Matrix<double>* itemParams, int n) {
  ItemNodeTables tables = allocateTables(n);
  const ProbabilityFunction probability = m->getP_Function();
  const double* theta = getQuadPoints(kQuadNodes);
  for (int i = 0; i < n; ++i) {
    const std::size_t offset = static_cast<std::size_t>(i) * kQuadNodes;
    for (int k = 0; k < kQuadNodes; ++k) {
      const double q = probability(theta[k], itemParams->data[i]);
      tables.correct[offset + k] = q;
      tables.incorrect[offset + k] = 1 - q;
    }
  }
  return tables;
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
  const Matrix<double>* probabilities = itemModel->probabilityMatrix.get();
  if (probabilities == nullptr || probabilities->rows < kQuadNodes || probabilities->cols < n) {
    throw std::invalid_argument("EAP needs a probability matrix of " + std::to_string(kQuadNodes) +
                                " nodes x " + std::to_string(n) + " items");
  }

  ItemNodeTables tables = allocateTables(n);
  loadItemNodeTables(*probabilities, n, kQuadNodes, tables.correct.data(), tables.incorrect.data());
  scorePatternsEAP(tables, data, latentTraits->traits.get(), latentTraits->dim - 1, nullptr, pool);
}

void LatentTraitEstimation::estimateLatentTraitsEAP(Matrix<double>* itemParams) {
  estimateLatentTraitsEAP(itemParams, nullptr);
}

void LatentTraitEstimation::estimateLatentTraitsEAP(Matrix<double>* itemParams,
                                                    Matrix<double>* posteriorSd) {
  checkQuadrature(itemModel);
  dataset* data = latentTraits->data;
  const int n = data->itemCount;
  const int paramSize = itemModel->getParamSize();
  checkItemParams(itemParams, n, paramSize, false);
  if (posteriorSd != nullptr &&
      (posteriorSd->rows < data->countPatterns() || posteriorSd->cols < 1)) {
    throw std::invalid_argument("posterior SD matrix must have one row per pattern");
  }

  outputToInternalParameters(itemParams, n, paramSize);
  const ItemNodeTables tables = tablesFromParameters(itemModel, itemParams, n);
  scorePatternsEAP(tables, data, latentTraits->traits.get(), latentTraits->dim - 1, posteriorSd,
                   pool);
}

void LatentTraitEstimation::estimateLatentTraitsMAP(Matrix<double>* itemParams) {
  dataset* data = latentTraits->data;
  const int n = data->itemCount;
  // logLP reads every row of itemParams against an n-entry pattern.
  checkItemParams(itemParams, n, itemModel->getParamSize(), true);

  const std::vector<Objective> funcs{&logLP};
  const std::vector<double> interval{kMapLower, kMapUpper};
  const int patternCount = data->countPatterns();
  Matrix<char>* patterns = data->getPatternMatrix();
  const bool missing = data->hasMissingResponses();
  const int column = latentTraits->dim - 1;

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
      latentTraits->traits->data[p][column] = kPriorMode;
      return;
    }

    auto record = std::make_unique<tarn::Generic<Parameter_logLP>>(
        Parameter_logLP{pattern, p, itemModel, itemParams, missing ? answered : nullptr});
    auto range = std::make_unique<tarn::Generic<std::vector<double>>>(interval);
    const std::vector<Any*> args{record.get(), range.get()};

    // A fresh minimiser per pattern: nothing carries over from another search.
    TraitMinimiser minimiser;
    double theta = 0;
    minimiser.run(funcs, theta, args);
    latentTraits->traits->data[p][column] = theta;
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
