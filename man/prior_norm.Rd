\name{prior_norm}
\alias{prior_norm}
\alias{prior_lnorm}
\alias{prior_beta}
\alias{print.korvel_prior}
\alias{format.korvel_prior}
\title{Item Priors for Calibration}
\description{
Prior densities for the item parameters of \code{\link{calibrate}}: a
normal, log-normal or beta density, given as elements \code{a}, \code{b}
and \code{c} of its \code{prior} argument. With priors the estimates are
Bayesian modal estimates: they maximise the marginal log-likelihood plus the
log prior densities of all items' parameters.
}
\usage{
prior_norm(mean = 0, sd = 1)
prior_lnorm(meanlog = 0, sdlog = 1)
prior_beta(shape1, shape2)
\method{print}{korvel_prior}(x, ...)
\method{format}{korvel_prior}(x, ...)
}
\arguments{
  \item{mean, sd}{mean and standard deviation of a normal density (for
    \code{b}, or for \code{a}).}
  \item{meanlog, sdlog}{mean and standard deviation of \eqn{\log a} for a
    log-normal density on the slopes, as in \code{\link{dlnorm}}.}
  \item{shape1, shape2}{the shapes of a beta density on the guessing
    parameters, as in \code{\link{dbeta}}; its mode is
    \eqn{(shape1 - 1) / (shape1 + shape2 - 2)} when both exceed 1.}
  \item{x}{a prior.}
  \item{...}{unused.}
}
\details{
Every argument must be a single finite number, and \code{sd},
\code{sdlog}, \code{shape1} and \code{shape2} must be positive.

The densities are taken at the parameters in their usual form: \eqn{a},
\eqn{b} and \eqn{c} of \eqn{P(\theta) = c + (1 - c) / (1 + \exp(-a(\theta -
b)))}{P(theta) = c + (1 - c) / (1 + exp(-a (theta - b)))}, whatever form the
estimation works in, and with no change-of-variables term. Common choices for
3PL calibration are \code{a = prior_lnorm(0, 0.5)}, \code{b = prior_norm(0,
2)} and \code{c = prior_beta(5, 17)} (mode 0.2).
}
\value{
An object of class \code{"korvel_prior"}: a list with the \code{family}
(\code{"normal"}, \code{"lognormal"} or \code{"beta"}) and its named
\code{parameters}.
}
\seealso{\code{\link{calibrate}}}
\examples{
p <- list(a = prior_lnorm(0, 0.5), b = prior_norm(0, 2), c = prior_beta(5, 17))
p$c
fit <- calibrate(lsat7, "3PL", prior = p)
fit$prior
coef(fit)
}
\keyword{models}
