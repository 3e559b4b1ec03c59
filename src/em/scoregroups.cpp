#include "em/scoregroups.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "models/logistic.h"

namespace korvel {

ScoreGroups::ScoreGroups(dataset& d) : items_(d.countItems()) {
  const auto n = static_cast<std::size_t>(items_);
  scoreWeight_.assign(n + 1, 0.0);
  rightAnswers_.assign((n + 1) * n, 0.0);
  itemRight_.assign(n, 0.0);
  Matrix<char>* x = d.getPatternMatrix();
  for (int l = 0; l < d.countPatterns(); ++l) {
    const double weight = d.patternWeight(l);
    const auto score = static_cast<std::size_t>(d.patternScore(x, l));
    scoreWeight_[score] += weight;
    double* right = &rightAnswers_[score * n];
    const char* pattern = x->data[l];
    for (std::size_t i = 0; i < n; ++i) {
      if (pattern[i] != 0) right[i] += weight;
    }
  }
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

}  // namespace korvel
