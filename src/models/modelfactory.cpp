/*
 * Picks the concrete model by a switch whose default branch builds threepl, so 0 or a negative
 * number is accepted, not reported.
 */
#include "models/modelfactory.h"

#include "models/onepl.h"
#include "models/threepl.h"
#include "models/twopl.h"

namespace korvel {

std::unique_ptr<model> createModel(int modelType) {
  switch (modelType) {
    case 1:
      return std::make_unique<onepl>();
    case 2:
      return std::make_unique<twopl>();
    default:
      return std::make_unique<threepl>();
  }
}

}  // namespace korvel
