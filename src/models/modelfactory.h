// createModel: the one place that maps a model number to a model class, so every entry
// point selects models alike. The caller owns the model and sets its quadNodeCount.
#pragma once

#include <memory>

#include "models/model.h"

namespace korvel {

// 1 gives onepl, 2 twopl, every other number threepl. quadNodeCount is left 0 and
// probabilityMatrix null.
std::unique_ptr<model> createModel(int modelType);

}  // namespace korvel
