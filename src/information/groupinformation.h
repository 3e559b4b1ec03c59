// The observed information of a multiple-group calibration: minus the Hessian of the summed
// marginal log-likelihood of all groups (plus the slots' log prior) over the free
// parameters, analytic, from each group's pattern store and trait distribution. The
// caller owns the datasets and the design; the result is a new matrix it owns.
#pragma once

#include <vector>

#include "data/dataset.h"
#include "em/passmonitor.h"
#include "groups/groupcalibration.h"

namespace korvel {

// values: the estimates in the internal form, with every group's node map mean + sd x of
// the rule's nodes x. For a normal trait the parameters are those of freeParameterCount(),
// in its order (the free slots slot by slot, then each group's free mean and SD). For
// histogram traits (design.histogram) `histograms` holds each group's weights at the rule's
// points, and the information is that of the free slots alone, the histograms and the node
// map held at their values. Each group's patterns are summed in blocks with a fixed order
// and the groups in group order, so the result is the same for any number of threads of
// settings.pool. Throws std::invalid_argument for a design that does not match.
// The matrix's rows and columns: freeParameterCount(), or the free slots' parameters alone
// for histogram traits.
int groupInformationSize(const GroupDesign& design, int paramSize);

std::vector<double> groupInformation(const std::vector<dataset*>& data, const GroupDesign& design,
                                     const GroupSettings& settings, const GroupValues& values,
                                     const std::vector<std::vector<double>>& histograms,
                                     PassMonitor* monitor = nullptr);

}  // namespace korvel
