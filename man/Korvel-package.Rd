\name{Korvel-package}
\alias{Korvel-package}
\alias{Korvel}
\docType{package}
\title{Korvel: Unidimensional Item Response Theory for Right/Wrong Items}
\description{
Korvel calibrates the one-, two- and three-parameter logistic item response
models (1PL, 2PL, 3PL) for items scored right or wrong, and scores examinees on
the latent trait. The numerical work is done in C++.

Calibration (\code{\link{calibrate}}) is by marginal maximum likelihood: an EM
algorithm over a quadrature of a standard normal trait (the 40-point
Gauss-Hermite rule, refined where it is not accurate enough; see
\code{\link{calibrate}}), with a BFGS optimisation of each item in every M-step and a periodic
extrapolation step that accelerates the iteration. It stops when no parameter
moves by more than a tolerance, or after 501 passes.

Scoring (\code{\link{score}}) gives each examinee an EAP estimate (the
posterior mean over the same quadrature, with the posterior standard
deviation), a MAP estimate (the posterior mode under a standard normal
prior, searched on [-5, 5]), an ML or WLE estimate (maximum likelihood or
Warm's weighted likelihood, with standard errors) or the EAP given the summed
score. \code{\link{score_table}} tabulates the summed-score EAPs,
\code{\link{plausible_values}} draws from each examinee's posterior and
\code{\link{reliability}} gives the marginal and empirical reliability.

The vignette \code{vignette("korvel", package = "Korvel")}, "Calibrating a
test with Korvel", walks through two analyses on the bundled data sets
\code{\link{lsat7}} and \code{\link{booklets}}.
}
\section{Models}{
With trait \eqn{\theta}, the probability of a right answer to an item is
\deqn{P(\theta) = c + (1 - c) \frac{1}{1 + \exp(-a(\theta - b))}.}{P(theta) = c + (1 - c) / (1 + exp(-a (theta - b))).}
\itemize{
  \item The \strong{1PL} fixes every slope at \eqn{a = 1} and \eqn{c = 0}, with
    a standard normal trait: this is the Rasch model in its marginal form.
  \item The \strong{2PL} has a slope \eqn{a} and a difficulty \eqn{b} per item
    (\eqn{c = 0}).
  \item The \strong{3PL} adds a lower asymptote (guessing parameter) \eqn{c}.
}
The logistic has no scaling constant: there is no factor 1.7 (or 1.702) in the
exponent, so slopes are on the logistic metric, not the normal-ogive one.
The parameters are reported in this usual IRT form and in the slope-intercept
form \eqn{a\theta + d} with \eqn{d = -ab} (and \eqn{g = \log(c/(1-c))} for the
3PL).
}
\section{Main functions}{
\itemize{
  \item \code{\link{calibrate}}: estimate item parameters; returns a
    \code{"korvel_fit"} with \code{print}, \code{summary}, \code{coef},
    \code{logLik}, \code{nobs} and \code{plot} methods
    (\code{\link{korvel_fit}}, \code{\link{plot.korvel_fit}}).
  \item \code{\link{score}}: trait estimates per examinee from a fit or from
    an item parameter table.
  \item \code{\link{lsat7}}: the LSAT Section 7 data (1,000 examinees, 5 items).
}
}
\section{Options}{
\describe{
  \item{\code{Korvel.threads}}{the number of threads of the compiled routines
    when their \code{threads} argument is \code{NULL}; by default every core
    the process may run on. Whatever the number, a computation takes at most
    one thread per 100,000 response entries (rows times items) it reads, so
    small data do not pay for threads that would only wait.}
  \item{\code{Korvel.max_memory}}{the most memory, in bytes, that one request
    sized by an argument may ask for: the plausible values of
    \code{\link{plausible_values}}, the item-pair tables of
    \code{\link{itemfit}} and \code{\link{residuals.korvel_fit}}, the weight
    matrix of \code{\link{modelfit}}, the information matrix behind
    \code{\link{vcov.korvel_fit}} and the curves of
    \code{\link{plot.korvel_fit}}. Such a request is refused before anything
    is allocated, with its size, when it needs more. By default half of the
    machine's physical memory (4 GB where the system does not report it);
    \code{Inf} removes the limit.}
}
}
\references{
Bock, R. D., & Aitkin, M. (1981). Marginal maximum likelihood estimation of
item parameters: Application of an EM algorithm. \emph{Psychometrika}, 46,
443--459.
}
\examples{
fit <- calibrate(lsat7, "2PL")
fit
head(score(fit))
}
\keyword{package}
