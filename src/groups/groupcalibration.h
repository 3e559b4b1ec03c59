// Multiple-group calibration: several populations on one scale. Each group has its own
// pattern store and its own trait distribution, the common rule mapped to N(mean, sd); item
// parameters live in slots that one or more groups share (an anchored item has one slot
// for all groups, a freely estimated item one slot per group, a fixed item a held slot).
// The E-step is the shared kernel run group by group on the group's own distribution (for
// the 1PL on complete responses, over the group's score groups); the
// M-step of a slot sums the shared item objective over the groups that use it, each at its
// own nodes; the latent M-step takes a group's mean and SD from its posterior moments.
// After the EM, a quasi-Newton finish maximises the marginal log-likelihood itself over all
// free parameters (normal traits), so that the fit ends at the maximum, not just short of it.
// The caller owns the model and the datasets; the calibration owns everything else.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "calibration/itemregion.h"
#include "data/dataset.h"
#include "data/matrix.h"
#include "em/passmonitor.h"
#include "models/model.h"
#include "priors/itemprior.h"
#include "quadrature/latentdistribution.h"
#include "threads/threadpool.h"

namespace korvel {

// Which parameters exist and which of them move.
struct GroupDesign {
  int groups = 0;
  int items = 0;
  int slots = 0;
  std::vector<int> slotOf;     // groups x items, row by row: the slot of item j in group g
  std::vector<char> heldSlot;  // per slot: its parameters stay at their start values
  std::vector<char> meanFree;  // per group: the latent mean is estimated
  std::vector<char> sdFree;    // per group: the latent SD is estimated
  // Each group's trait distribution is its own histogram on the common nodes instead of a
  // normal. The nodes of all groups are then mean + sd x with one shared (mean, sd), set
  // after every pass so that the reference group's histogram has mean 0 (unless its mean
  // is free) and SD 1 (unless its SD is free).
  bool histogram = false;
};

struct GroupSettings {
  double epsilon = 1e-4;  // largest change of any parameter at which the EM stops
  int maxPasses = 2000;
  ItemPrior prior;  // flat unless given; applied once per slot
  // The box of the slopes and guessing logits; the model's default box when empty.
  std::optional<ItemBounds> bounds;
  // The standard rule each group's distribution is mapped from (node mean + sd x).
  LatentDistribution rule = LatentDistribution::standard();
  ThreadPool* pool = nullptr;  // borrowed, may be null: the E-steps' threads
  // The 1PL's E-step of a group with complete responses runs over its score groups (where
  // they are fewer than its patterns and the logits stay within the logistic's clamp);
  // false runs it over the patterns, as for the other models.
  bool scoreGroups = true;
};

// Where the estimation starts: slot parameters in the internal form (slots x k) and every
// group's latent mean and SD.
struct GroupValues {
  std::unique_ptr<Matrix<double>> slots;
  std::vector<double> mean, sd;
};

struct GroupCalibrationResult {
  int passes = 0;
  bool converged = false;
  double maxChange = 0;
  double marginalLL = 0;                   // summed over the groups
  std::vector<double> groupLL;             // per group
  double logPrior = 0;                     // once per free slot
  GroupValues estimates;                   // internal form
  std::unique_ptr<Matrix<double>> output;  // slots x k, output form
  std::vector<char> nearBound;             // slots x k flags, row by row
  std::vector<char> onBound;               // the same layout: held on the bound itself
  // Largest |gradient| of the marginal log-likelihood (plus log prior) over the free
  // parameters not held on a bound, in the search coordinates (slots as ItemRegion searches
  // them, latent means, log SDs).
  double maxGradient = 0;
  int finishSteps = 0;                 // quasi-Newton steps after the EM (counted in passes)
  std::vector<std::vector<double>> f;  // per group: expected examinees at each rule point
  // Per group: the trait's mean and SD (the normal's, or the histogram's moments), and the
  // weights of its distribution at each rule point (the rule's own for a normal).
  std::vector<double> mean, sd;
  std::vector<std::vector<double>> weights;
};

// The EM over all groups from `start`, then (normal traits) the quasi-Newton finish; `data` holds
// one prepared-or-not dataset per group (borrowed); monitor may be null. Throws
// std::invalid_argument for a design that does not match.
GroupCalibrationResult calibrateGroups(model& m, const std::vector<dataset*>& data,
                                       const GroupDesign& design, const GroupSettings& settings,
                                       const GroupValues& start, PassMonitor* monitor);

// Throws std::invalid_argument unless `data`, `values` (slots x paramSize) and `rule` fit
// the design.
void checkGroupDesign(const std::vector<dataset*>& data, const GroupDesign& design, int paramSize,
                      const GroupValues& values, const LatentDistribution& rule);

// The free parameters in their order: the free slots' internal parameters slot by slot,
// then each group's free mean and free SD in group order.
int freeParameterCount(const GroupDesign& design, int paramSize);

// The marginal log-likelihood (plus log prior) at `values` and its gradient over the free
// parameters (Fisher's identity for the items; the exact derivative along the mapped nodes
// for the latent parameters). Normal latent densities only; the information of the same
// parameters is groupInformation() (information/groupinformation.h).
double groupDerivatives(model& m, const std::vector<dataset*>& data, const GroupDesign& design,
                        const GroupSettings& settings, const GroupValues& values,
                        std::vector<double>& gradient);

// The marginal log-likelihood (plus log prior) at `values` on the rule settings.rule.
double groupLogPosterior(model& m, const std::vector<dataset*>& data, const GroupDesign& design,
                         const GroupSettings& settings, const GroupValues& values);

}  // namespace korvel
