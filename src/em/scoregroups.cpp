#include "em/scoregroups.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "models/logistic.h"

namespace korvel {

namespace {

// The groups are counted in blocks of consecutive patterns: each block fills a table of its
// own (items + 1 weights and (items + 1) x items right answers), and the tables are added in
// block order, so the groups are the same for any number of threads. A block holds at least
// kGroupBlock patterns, and more where the tables would otherwise take more than
// kTableBudget bytes together; both depend on the data alone.
constexpr std::size_t kGroupBlock = 32768;
constexpr std::size_t kTableBudget = std::size_t{64} << 20;

std::size_t patternsPerBlock(std::size_t patterns, std::size_t width) {
  const std::size_t maxBlocks = std::max<std::size_t>(1, kTableBudget / (width * sizeof(double)));
  return std::max(kGroupBlock, (patterns + maxBlocks - 1) / maxBlocks);
}

// right[i] += weight for every item the pattern answers right. Branch-free, through
// restrict pointers: char data may alias the sums, which would otherwise be reloaded item
// by item.
void addRightAnswers(const char* __restrict__ pattern, double weight, std::size_t n,
                     double* __restrict__ right) {
  for (std::size_t i = 0; i < n; ++i) right[i] += weight * static_cast<double>(pattern[i] != 0);
}

}  // namespace

ScoreGroups::ScoreGroups(dataset& d, ThreadPool* pool) : items_(d.countItems()) {
  const auto n = static_cast<std::size_t>(items_);
  const int patterns = d.countPatterns();
  Matrix<char>* x = d.getPatternMatrix();
  // The dataset's lookups fill caches on first use, so they run here, on one thread.
  std::vector<double> weight(static_cast<std::size_t>(patterns));
  std::vector<int> score(weight.size());
  for (int l = 0; l < patterns; ++l) {
    weight[l] = d.patternWeight(l);
    score[l] = d.patternScore(x, l);
  }
  const std::size_t width = (n + 1) * (n + 1);  // weights, then right answers score by score
  const auto count = static_cast<std::size_t>(patterns);
  const std::size_t block = patternsPerBlock(count, width);
  const std::size_t blocks = (count + block - 1) / block;
  std::vector<double> tables(blocks * width);
  forEachPiece(pool, blocks, 1, [&](std::size_t first, std::size_t last, int) {
    for (std::size_t b = first; b < last; ++b) {
      double* table = &tables[b * width];
      for (std::size_t l = b * block; l < std::min(count, (b + 1) * block); ++l) {
        const auto s = static_cast<std::size_t>(score[l]);
        table[s] += weight[l];
        addRightAnswers(x->data[l], weight[l], n, table + (n + 1) + s * n);
      }
    }
  });
  std::vector<double> total(width);
  for (std::size_t b = 0; b < blocks; ++b) {
    for (std::size_t at = 0; at < width; ++at) total[at] += tables[b * width + at];
  }
  scoreWeight_.assign(total.begin(), total.begin() + static_cast<std::ptrdiff_t>(n + 1));
  rightAnswers_.assign(total.begin() + static_cast<std::ptrdiff_t>(n + 1), total.end());
  itemRight_.assign(n, 0.0);
  for (std::size_t s = 0; s <= n; ++s) {
    if (scoreWeight_[s] != 0) occupied_.push_back(static_cast<int>(s));
    for (std::size_t i = 0; i < n; ++i) itemRight_[i] += rightAnswers_[s * n + i];
  }
}

bool ScoreGroups::applies(const double* difficulties, double slope,
                          const LatentDistribution& latent) const {
  const double* theta = latent.nodes();
  const double* w = latent.weights();
  for (int k = 0; k < latent.size(); ++k) {
    if (w[k] == 0) continue;
    for (int i = 0; i < items_; ++i) {
      if (!(std::fabs(slope * (theta[k] - difficulties[i])) <= kLogisticClamp)) return false;
    }
  }
  return true;
}

void ScoreGroups::posteriors(const double* difficulties, double slope,
                             const LatentDistribution& latent) {
  const int nodes = latent.size();
  const auto stride = static_cast<std::size_t>(nodes);
  const double* theta = latent.nodes();
  const double* w = latent.weights();
  logWrong_.resize(stride);
  posterior_.resize(static_cast<std::size_t>(items_ + 1) * stride);
  logNorm_.resize(static_cast<std::size_t>(items_ + 1));
  // ln(w_k prod_i Q_ik), with ln Q = -ln(1 + e^t) for the logit t; -inf where w_k = 0.
  for (int k = 0; k < nodes; ++k) {
    if (w[k] == 0) {
      logWrong_[k] = -std::numeric_limits<double>::infinity();
      continue;
    }
    double sum = std::log(w[k]);
    for (int i = 0; i < items_; ++i)
      sum -= std::log1p(std::exp(slope * (theta[k] - difficulties[i])));
    logWrong_[k] = sum;
  }
  // Each score's terms are brought below 1 by their largest before they are exponentiated,
  // so that long tests neither overflow nor underflow.
  for (int s : occupied_) {
    double* post = &posterior_[static_cast<std::size_t>(s) * stride];
    const double a = slope * s;
    double top = -std::numeric_limits<double>::infinity();
    for (int k = 0; k < nodes; ++k) {
      post[k] = logWrong_[k] + a * theta[k];
      top = std::max(top, post[k]);
    }
    double total = 0;
    for (int k = 0; k < nodes; ++k) {
      post[k] = std::exp(post[k] - top);
      total += post[k];
    }
    for (int k = 0; k < nodes; ++k) post[k] /= total;
    logNorm_[static_cast<std::size_t>(s)] = top + std::log(total);
  }
}

void ScoreGroups::estep(const double* difficulties, double slope, const LatentDistribution& latent,
                        double* examinees, double* expectedCorrect) {
  posteriors(difficulties, slope, latent);
  const int nodes = latent.size();
  const auto stride = static_cast<std::size_t>(nodes);
  const auto n = static_cast<std::size_t>(items_);
  std::fill(examinees, examinees + nodes, 0.0);
  std::fill(expectedCorrect, expectedCorrect + n * stride, 0.0);
  for (int s : occupied_) {
    const auto score = static_cast<std::size_t>(s);
    const double* post = &posterior_[score * stride];
    const double weight = scoreWeight_[score];
    for (int k = 0; k < nodes; ++k) examinees[k] += weight * post[k];
    const double* right = &rightAnswers_[score * n];
    for (std::size_t i = 0; i < n; ++i) {
      const double count = right[i];
      if (count == 0) continue;
      double* row = expectedCorrect + i * stride;
      for (int k = 0; k < nodes; ++k) row[k] += count * post[k];
    }
  }
}

void ScoreGroups::estep(const double* difficulties, double slope, const LatentDistribution& latent,
                        const estep_parameter& args) {
  EstepWorkspace& work = *args.workspace;
  const int nodes = latent.size();
  estep(difficulties, slope, latent, work.examinees.data(), work.expectedCorrect.data());
  for (int k = 0; k < nodes; ++k) {
    args.f->data[k][0] = work.examinees[k];
    double* row = args.r->data[k];
    for (int i = 0; i < items_; ++i) {
      row[i] = work.expectedCorrect[static_cast<size_t>(i) * nodes + k];
    }
  }
  if (args.itemF == nullptr) return;
  for (int i = 0; i < items_; ++i) {
    for (int k = 0; k < nodes; ++k) args.itemF->data[i][k] = work.examinees[k];
  }
}

double ScoreGroups::logLikelihood(const double* difficulties, double slope,
                                  const LatentDistribution& latent) {
  posteriors(difficulties, slope, latent);
  double total = 0;
  for (int s : occupied_) {
    const auto score = static_cast<std::size_t>(s);
    total += scoreWeight_[score] * logNorm_[score];
  }
  for (int i = 0; i < items_; ++i) total -= slope * difficulties[i] * itemRight_[i];
  return total;
}

std::unique_ptr<ScoreGroups> scoreGroupsFor(dataset& d, ThreadPool* pool) {
  const int items = d.countItems();
  if (items <= 0 || items > kMaxScoreGroupItems || d.hasMissingResponses()) return nullptr;
  auto groups = std::make_unique<ScoreGroups>(d, pool);
  if (groups->occupiedScores() >= d.countPatterns()) return nullptr;
  return groups;
}

}  // namespace korvel
