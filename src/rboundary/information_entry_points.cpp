// The .Call entry point of the information matrix: the observed information of the item
// parameters at given estimates, for a response matrix, a model number and the quadrature
// rule of the fit. Arguments are
// converted from the last to the first, like the other entry points.
#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/dataset.h"
#include "information/itemderivatives.h"
#include "information/observedinformation.h"
#include "information/sufficientinformation.h"
#include "models/modelfactory.h"
#include "rboundary/calibrate.h"
#include "rboundary/conversion.h"
#include "rboundary/guard.h"
#include "rboundary/latent.h"
#include "rboundary/rmonitor.h"
#include "rboundary/rresponses.h"
#include "threads/cores.h"
#include "threads/threadpool.h"

using korvel::convertArgument;

namespace {

// The matrix has p^2 entries and its pair tables grow with the items squared: beyond this
// many parameters (800 MB for the matrix alone) the call is refused rather than left to
// exhaust the memory of the R session.
constexpr int kMaxInformationParameters = 10000;

struct InformationSource {
  const std::vector<double>* values;  // p x p, row-major
  int size;                           // p
};

// The information as an R p x p matrix, made with R's allocation functions only: it runs
// under unwind protection while the C++ result is alive. The matrix is symmetric, so its
// row-major values are also its column-major ones.
SEXP buildInformationMatrix(void* arg) {
  const InformationSource& source = *static_cast<const InformationSource*>(arg);
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, source.size, source.size));
  double* target = REAL(out);
  const std::size_t count = static_cast<std::size_t>(source.size) * source.size;
  for (std::size_t e = 0; e < count; ++e) target[e] = (*source.values)[e];
  UNPROTECT(1);
  return out;
}

// params: items x k in the estimation form of the model ((b), (a, d) or (a, d, g)).
// weights: numeric(0), or one case weight per row of dat (finite, non-negative), which each
// pattern then weighs in place of its frequency. prior: numeric(0), or the nine numbers of
// the item prior (itemPriorFromR), whose information is then added: the information of the
// log posterior. rule: the nodes and weights the marginal likelihood integrates over.
Rcpp::NumericMatrix information(const RResponses& dat, int model_type, Rcpp::NumericMatrix params,
                                Rcpp::NumericVector weights, Rcpp::NumericVector prior, int threads,
                                const korvel::LatentDistribution& rule) {
  const double* rowWeights = checkedRowWeights(weights, dat.nrow());
  const int k = korvel::createModel(model_type)->getParamSize();
  const int n = dat.ncol();
  if (params.nrow() != n || params.ncol() != k) {
    throw std::invalid_argument(
        "params must have one row per item (" + std::to_string(n) + ") and " + std::to_string(k) +
        " columns; got " + std::to_string(params.nrow()) + " x " + std::to_string(params.ncol()));
  }
  if (static_cast<double>(n) * k > kMaxInformationParameters) {
    throw std::invalid_argument("the information matrix of " + std::to_string(n * k) +
                                " parameters is beyond the limit of " +
                                std::to_string(kMaxInformationParameters));
  }
  const korvel::ItemPrior itemPrior =
      prior.size() == 0 ? korvel::ItemPrior{} : itemPriorFromR(prior);
  Matrix<double> z(n, k);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < k; ++j) z.data[i][j] = params(i, j);

  // The pool reads the rows as well as summing the patterns.
  const std::unique_ptr<korvel::ThreadPool> pool =
      korvel::teamFor(threads, static_cast<double>(dat.nrow()) * dat.ncol());
  RPassMonitor monitor(false);
  const korvel::ItemDerivatives items(z, rule);
  // Complete 0/1 rows of 1PL or 2PL items are summed as they stand, without the pattern
  // store (whose building would cost more than it saves on mostly distinct rows).
  std::vector<double> values = korvel::sufficientInformationOfRows(dat.matrix(), rowWeights, items,
                                                                   rule, &monitor, pool.get());
  if (values.empty()) {
    // A fit's data hold 0, 1 and NA, NA only for a response not given (na = "missing").
    korvel::RowReading reading;
    reading.missing = korvel::MissingValues::asMissing;
    std::unique_ptr<korvel::dataset> data =
        korvel::buildWeightedDataset(dat.matrix(), rowWeights, pool.get(), reading);
    const korvel::StoreRelease release(data.get(), pool.get());
    values = korvel::observedInformation(*data, items, rule, &monitor, korvel::kPairTableBytes,
                                         pool.get());
  }
  korvel::addPriorInformation(values, z, itemPrior);
  InformationSource source{&values, n * k};
  return Rcpp::NumericMatrix(Rcpp::unwindProtect(&buildInformationMatrix, &source));
}

}  // namespace

extern "C" SEXP Korvel_information(SEXP datSEXP, SEXP model_typeSEXP, SEXP paramsSEXP,
                                   SEXP weightsSEXP, SEXP priorSEXP, SEXP threadsSEXP,
                                   SEXP nodesSEXP, SEXP ruleWeightsSEXP) {
  return korvel::guardedCall([&]() -> SEXP {
    Rcpp::RObject result;  // declared first, so it outlives the RNG scope and the arguments
    Rcpp::RNGScope rngScope;
    Rcpp::NumericVector ruleWeights = convertArgument<Rcpp::NumericVector>(ruleWeightsSEXP);
    Rcpp::NumericVector nodes = convertArgument<Rcpp::NumericVector>(nodesSEXP);
    const int threads = convertArgument<int>(threadsSEXP);
    Rcpp::NumericVector prior = convertArgument<Rcpp::NumericVector>(priorSEXP);
    Rcpp::NumericVector weights = convertArgument<Rcpp::NumericVector>(weightsSEXP);
    Rcpp::NumericMatrix params = convertArgument<Rcpp::NumericMatrix>(paramsSEXP);
    const int model_type = convertArgument<int>(model_typeSEXP);
    const RResponses dat(datSEXP);
    // The rule is checked once every argument has converted.
    const korvel::LatentDistribution rule = latentFromR(nodes, ruleWeights);
    result = information(dat, model_type, params, weights, prior, threads, rule);
    return result;
  });
}
