// The quadrature rules seen from R: Korvel_quadraturerule builds a rule's nodes and weights,
// which the R layer keeps in a fit and hands back to every compiled call that integrates
// over the trait (see latentFromR in rboundary/latent.h).
#include <Rcpp.h>

#include <string>

#include "quadrature/latentdistribution.h"
#include "rboundary/guard.h"
#include "rboundary/latent.h"

korvel::LatentDistribution latentFromR(SEXP nodes, SEXP weights) {
  Rcpp::NumericVector x(nodes), w(weights);
  if (x.size() != w.size() || x.size() == 0) {
    throw std::invalid_argument("quadrature nodes and weights must have the same nonzero length");
  }
  return korvel::LatentDistribution::fromNodes(x.begin(), w.begin(), static_cast<int>(x.size()));
}

std::vector<korvel::LatentDistribution> rulesFromR(SEXP nodes, SEXP weights) {
  if (TYPEOF(nodes) != VECSXP || TYPEOF(weights) != VECSXP || Rf_xlength(nodes) == 0 ||
      Rf_xlength(nodes) != Rf_xlength(weights)) {
    throw std::invalid_argument("quadrature rules must be two lists of the same nonzero length");
  }
  std::vector<korvel::LatentDistribution> rules;
  for (R_xlen_t r = 0; r < Rf_xlength(nodes); ++r) {
    // Converted (coerced under R's protection) before latentFromR reads them as numbers.
    const Rcpp::NumericVector x =
        korvel::convertArgument<Rcpp::NumericVector>(VECTOR_ELT(nodes, r));
    const Rcpp::NumericVector w =
        korvel::convertArgument<Rcpp::NumericVector>(VECTOR_ELT(weights, r));
    rules.push_back(latentFromR(x, w));
  }
  return rules;
}

// type "gauss-hermite": the points-point rule of the standard normal; "grid": points
// equally spaced nodes on [lower, upper] with normal density weights. Returns list(nodes,
// weights) without padding.
extern "C" SEXP Korvel_quadraturerule(SEXP type, SEXP points, SEXP lower, SEXP upper) {
  return korvel::guardedCall([&]() -> SEXP {
    const std::string kind = Rcpp::as<std::string>(type);
    const int n = Rcpp::as<int>(points);
    korvel::LatentDistribution rule =
        kind == "grid"
            ? korvel::LatentDistribution::grid(n, Rcpp::as<double>(lower), Rcpp::as<double>(upper))
        : kind == "gauss-hermite" ? korvel::LatentDistribution::gaussHermite(n)
                                  : throw std::invalid_argument("unknown quadrature type");
    Rcpp::NumericVector x(rule.nodes(), rule.nodes() + rule.points());
    Rcpp::NumericVector w(rule.weights(), rule.weights() + rule.points());
    return Rcpp::List::create(Rcpp::Named("nodes") = x, Rcpp::Named("weights") = w);
  });
}
