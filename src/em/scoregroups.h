// ScoreGroups: a complete response set summarised by summed score, for models whose item
// logits are a (theta - b_i) with one slope a for all items (the 1PL, a = 1). There a
// pattern with score s has the likelihood exp(-a sum of its right items' b) times
// prod_i Q_i(theta) exp(a s theta), so its posterior depends on s alone, and the E-step
// needs only, per score, the total weight and the weight of right answers to each item.
// A pass then costs (items + 1) x nodes x items, whatever the number of examinees.
// The object owns its tables and work areas; it reads the dataset only while it is built.
#pragma once

#include <memory>
#include <vector>

#include "data/dataset.h"
#include "em/estep.h"
#include "quadrature/latentdistribution.h"
#include "threads/threadpool.h"

namespace korvel {

// The largest test the groups take: their tables grow with the square of the items.
constexpr int kMaxScoreGroupItems = 2000;

class ScoreGroups {
 public:
  // d must be complete (no missing responses). Pattern weights are the case weights where
  // the data carry them, else the frequencies, as in the pattern E-step. The patterns are
  // counted in blocks on the pool's threads (borrowed, may be null); the groups are the
  // same for any number of threads.
  explicit ScoreGroups(dataset& d, ThreadPool* pool = nullptr);

  int items() const { return items_; }
  // The scores that some pattern has: the groups a pass runs over.
  int occupiedScores() const { return static_cast<int>(occupied_.size()); }

  // Whether the logits at the rule's nodes stay within the logistic's clamp, where the
  // model's probabilities are the plain logistic and the likelihood factors by score.
  bool applies(const double* difficulties, double slope, const LatentDistribution& latent) const;

  // The E-step counts at the difficulties b (items) and the common slope: examinees (f,
  // latent.size() nodes) and expectedCorrect (r, item-major: items x nodes). Overwritten.
  void estep(const double* difficulties, double slope, const LatentDistribution& latent,
             double* examinees, double* expectedCorrect);

  // The same counts where the pattern E-step Estep(args) leaves them: args.f and args.r
  // node-major, and args.itemF (if not null) repeating f for every item; the workspace's
  // examinees and expectedCorrect tables hold them item-major. latent is the workspace's
  // rule, possibly mapped to other nodes.
  void estep(const double* difficulties, double slope, const LatentDistribution& latent,
             const estep_parameter& args);

  // The marginal log-likelihood of the data, sum over patterns of weight times
  // ln(sum_k w_k L(theta_k)).
  double logLikelihood(const double* difficulties, double slope, const LatentDistribution& latent);

 private:
  // Every occupied score's posterior over the nodes (score-major, latent.size() each) and
  // the log of its normaliser sum_k w_k prod_i Q_ik exp(a s theta_k).
  void posteriors(const double* difficulties, double slope, const LatentDistribution& latent);

  int items_ = 0;
  std::vector<double> scoreWeight_;   // per score 0 .. items: total weight
  std::vector<double> rightAnswers_;  // (items + 1) x items, score-major: weight of right answers
  std::vector<double> itemRight_;     // per item: total weight of right answers
  std::vector<int> occupied_;         // the scores with weight, ascending
  // Work areas of a pass, sized on the first pass for the rule in use.
  std::vector<double> logWrong_;   // per node: sum_i ln Q_i(theta_k)
  std::vector<double> posterior_;  // (items + 1) x nodes
  std::vector<double> logNorm_;    // per score
};

// The score groups of dataset d (prepared) where a pass over them costs less than one over
// its patterns: complete responses, at most kMaxScoreGroupItems items and fewer occupied
// scores than patterns. Null otherwise. Only for models of the form ScoreGroups describes.
std::unique_ptr<ScoreGroups> scoreGroupsFor(dataset& d, ThreadPool* pool);

}  // namespace korvel
