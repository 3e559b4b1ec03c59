#include "information/groupinformation.h"

#include <cstddef>
#include <stdexcept>

#include "information/itemderivatives.h"
#include "information/observedinformation.h"
#include "quadrature/latentdistribution.h"

// Within one group the marginal log-likelihood is that of a single population whose nodes
// are mean + sd x. Giving every item a node map of its own makes the group's information a
// single-group information with two more parameters per item (itemderivatives.h); the
// group's mean and SD are all those maps tied together, and a slot is an item's parameters
// tied across the groups that share it. Tying is linear, so the information of the free
// parameters is the sum of the groups' entries over every item parameter and map parameter
// that maps to the same free parameter.

namespace korvel {

namespace {

constexpr int kUnused = -1;
constexpr int kMapParams = 2;

void checkHistograms(const GroupDesign& design, const GroupSettings& settings,
                     const std::vector<std::vector<double>>& histograms) {
  if (!design.histogram) return;
  if (histograms.size() != static_cast<std::size_t>(design.groups)) {
    throw std::invalid_argument("histogram traits need one set of weights per group");
  }
  for (const auto& w : histograms) {
    if (w.size() != static_cast<std::size_t>(settings.rule.points())) {
      throw std::invalid_argument("a histogram needs one weight per point of the rule");
    }
  }
}

// Where each parameter of the free vector sits: slot parameters first, then the latent ones.
struct FreeIndex {
  FreeIndex(const GroupDesign& design, int k)
      : slot(static_cast<std::size_t>(design.slots), kUnused),
        mean(static_cast<std::size_t>(design.groups), kUnused),
        sd(static_cast<std::size_t>(design.groups), kUnused) {
    for (int s = 0; s < design.slots; ++s) {
      if (!design.heldSlot[s]) {
        slot[s] = count;
        count += k;
      }
    }
    if (design.histogram) return;
    for (int g = 0; g < design.groups; ++g) {
      if (design.meanFree[g]) mean[g] = count++;
      if (design.sdFree[g]) sd[g] = count++;
    }
  }

  std::vector<int> slot, mean, sd;  // first index, or kUnused
  int count = 0;
};

// The free index of each row of one group's information (items in turn, each with its k
// parameters and, for a normal trait, its map's location and scale), kUnused for rows that
// belong to nothing free.
std::vector<int> groupRows(const GroupDesign& design, const FreeIndex& index, int g, int k,
                           bool withMap) {
  const int width = k + (withMap ? kMapParams : 0);
  std::vector<int> rows(static_cast<std::size_t>(design.items) * width, kUnused);
  for (int j = 0; j < design.items; ++j) {
    const int s = design.slotOf[static_cast<std::size_t>(g) * design.items + j];
    int* row = &rows[static_cast<std::size_t>(j) * width];
    if (index.slot[s] != kUnused) {
      for (int a = 0; a < k; ++a) row[a] = index.slot[s] + a;
    }
    if (withMap) {
      row[k] = index.mean[g];
      row[k + 1] = index.sd[g];
    }
  }
  return rows;
}

// Minus the Hessian of the log prior of every free slot.
void addSlotPriors(std::vector<double>& information, const FreeIndex& index,
                   const GroupDesign& design, const GroupSettings& settings,
                   const GroupValues& values, int k) {
  if (!settings.prior.any()) return;
  const auto p = static_cast<std::size_t>(index.count);
  double gradient[3], hessian[9];
  for (int s = 0; s < design.slots; ++s) {
    if (index.slot[s] == kUnused) continue;
    itemLogPrior(settings.prior, k, values.slots->data[s], gradient, hessian);
    const auto first = static_cast<std::size_t>(index.slot[s]);
    for (int a = 0; a < k; ++a) {
      for (int b = 0; b < k; ++b) information[(first + a) * p + first + b] -= hessian[a * k + b];
    }
  }
}

}  // namespace

int groupInformationSize(const GroupDesign& design, int paramSize) {
  return FreeIndex(design, paramSize).count;
}

std::vector<double> groupInformation(const std::vector<dataset*>& data, const GroupDesign& design,
                                     const GroupSettings& settings, const GroupValues& values,
                                     const std::vector<std::vector<double>>& histograms,
                                     PassMonitor* monitor) {
  if (!values.slots) throw std::invalid_argument("the group values need their slots");
  const int k = values.slots->cols;
  checkGroupDesign(data, design, k, values, settings.rule);
  checkHistograms(design, settings, histograms);
  const LatentDistribution& rule = settings.rule;
  const FreeIndex index(design, k);
  const auto p = static_cast<std::size_t>(index.count);
  std::vector<double> information(p * p, 0.0);
  const bool withMap = !design.histogram;
  Matrix<double> params(design.items, k);
  std::vector<double> nodes(static_cast<std::size_t>(rule.points()));
  for (int g = 0; g < design.groups; ++g) {
    dataset& d = *data[g];
    d.prepare(settings.pool);
    for (int q = 0; q < rule.points(); ++q)
      nodes[q] = values.mean[g] + values.sd[g] * rule.nodes()[q];
    const double* weights = design.histogram ? histograms[g].data() : rule.weights();
    const LatentDistribution latent =
        LatentDistribution::fromNodes(nodes.data(), weights, rule.points());
    for (int j = 0; j < design.items; ++j) {
      const int s = design.slotOf[static_cast<std::size_t>(g) * design.items + j];
      for (int a = 0; a < k; ++a) params.data[j][a] = values.slots->data[s][a];
    }
    const ItemDerivatives items(params, latent, withMap ? rule.nodes() : nullptr);
    const std::vector<double> own =
        observedInformation(d, items, latent, monitor, kPairTableBytes, settings.pool);
    const std::vector<int> rows = groupRows(design, index, g, k, withMap);
    const std::size_t width = rows.size();
    for (std::size_t r = 0; r < width; ++r) {
      if (rows[r] == kUnused) continue;
      double* target = &information[static_cast<std::size_t>(rows[r]) * p];
      const double* source = &own[r * width];
      for (std::size_t c = 0; c < width; ++c) {
        if (rows[c] != kUnused) target[rows[c]] += source[c];
      }
    }
  }
  addSlotPriors(information, index, design, settings, values, k);
  return information;
}

}  // namespace korvel
