\name{vcov.korvel_fit}
\alias{vcov.korvel_fit}
\alias{confint.korvel_fit}
\title{Standard Errors and Confidence Intervals of Item Parameters}
\description{
The covariance matrix of the estimated item parameters of a calibration, the
inverse of the observed information matrix of the marginal log-likelihood at
the estimates, and Wald confidence intervals from it that stay within the
parameter space.
}
\usage{
\method{vcov}{korvel_fit}(object, form = c("irt", "slope-intercept"),
     threads = NULL, ...)
\method{confint}{korvel_fit}(object, parm, level = 0.95,
        form = c("irt", "slope-intercept"), threads = NULL, ...)
}
\arguments{
  \item{object}{a \code{"korvel_fit"} from \code{\link{calibrate}}.}
  \item{form}{\code{"irt"} for the parameters \code{a}, \code{b}, \code{c};
    \code{"slope-intercept"} for \code{a}, \code{d} and \code{g} (see
    \code{\link{calibrate}}). Only the free parameters of the model appear:
    \code{b} (or \code{d}) for the 1PL, two per item for the 2PL, three for the
    3PL.}
  \item{parm}{the parameters to give intervals for: parameter names such as
    \code{"Item1.b"}, item names (all parameters of the item), or positions in
    \code{vcov}'s order. All parameters by default.}
  \item{level}{the confidence level, a number between 0 and 1.}
  \item{threads}{for a fit made with \code{calibrate(se = FALSE)}, whose
    information matrix is computed on demand: the number of threads to compute on, a positive whole number.
    By default \code{getOption("Korvel.threads")} when that is set, otherwise
    every core the R process may run on. More threads than cores are allowed
    and capped at the cores, and at the environment variable
    \env{OMP_THREAD_LIMIT} when it is set. The results are the same, bit for
    bit, for any number of threads.}
  \item{...}{unused.}
}
\details{
The observed information is minus the Hessian of the marginal log-likelihood
\eqn{\sum_l F_l \log \sum_k w_k L_l(\theta_k)}{sum_l F_l log sum_k w_k L_l(theta_k)}
over the distinct response patterns \eqn{l} with frequencies \eqn{F_l}, on the
quadrature rule the estimates were made on (the nodes \eqn{\theta_k}{theta_k} and
weights \eqn{w_k} the fit records). It is computed exactly, with analytic
second derivatives (Louis' identity), in the slope-intercept parameters.
When the fit has item priors (\code{prior} of \code{\link{calibrate}}), the
minus Hessian of their log density is added: the matrix is the information of
the log posterior that the estimates maximise.
The covariance matrix of the IRT form follows by the delta method, with
\eqn{b = -d/a} and \eqn{c = e^g / (1 + e^g)}.

Parameters are ordered item by item, and within an item as in \code{form}:
rows and columns are named like \code{"Item1.a"}, \code{"Item1.b"},
\code{"Item1.c"}. The 1PL's slope-intercept parameter \code{d = -b} has the
same variances and covariances as \code{b}.

A fit made with \code{calibrate(se = FALSE)} has no stored covariance matrix;
\code{vcov} then computes it. When the information is not positive definite
(or is too ill-conditioned to invert reliably, a condition number above
\eqn{10^8}) the matrix is all \code{NA} and a warning names the items involved
and the condition number.

Estimates held on a bound of the box of \code{\link{calibrate}} (listed in
\code{at_bound} with \code{held = TRUE}) are not free parameters of the
maximum: their rows and columns are \code{NA}, and the covariance matrix of the
other parameters inverts their information with the held ones fixed at their
values (the rows and columns of the held ones are dropped before inverting).
In the IRT form a \code{b} whose \code{a} is held is free (its variance is that
of \code{d} over \eqn{a^2}); a 3PL \code{b} held at \eqn{\pm 5} fixes
\eqn{d = -ab} to move with \code{a}; a 3PL slope held at 0 leaves \code{b}
undetermined, so \code{b} is \code{NA} too. \code{summary()} names the held
estimates.

The Wald interval is the estimate plus or minus the standard normal quantile
\eqn{z} times the standard error, taken on a scale where it cannot leave the
parameter space and mapped back: for \code{c} on the logit scale,
\eqn{\mathrm{plogis}(\mathrm{logit}(c) \pm z\,\mathrm{se}(c) / (c(1 - c)))}{plogis(logit(c) -/+ z se(c) / (c (1 - c)))},
which stays inside (0, 1); for \code{a}, when its box keeps it non-negative
(always in the 3PL, in the 2PL when \code{bounds$a} has a lower limit of 0 or
more), on the log scale, \eqn{a \exp(\pm z\,\mathrm{se}(a) / a)}{a exp(-/+ z se(a) / a)},
which stays above 0. The 2PL's slopes by default may take either sign and
\code{b}, \code{d} and \code{g} any value, so their intervals are the plain
ones. Estimates held on a bound get \code{NA} limits.
}
\value{
\code{vcov}: a symmetric numeric matrix with the parameter names as dimnames.
\code{confint}: a matrix with one row per chosen parameter and columns for the
lower and upper limits, labelled in per cent (as \code{"2.5 \%"} and
\code{"97.5 \%"}).
}
\references{
Louis, T. A. (1982). Finding the observed information matrix when using the EM
algorithm. \emph{Journal of the Royal Statistical Society B}, 44, 226--233.
}
\seealso{\code{\link{calibrate}}, \code{\link{coef.korvel_fit}} (with
\code{se = TRUE}), \code{\link{summary.korvel_fit}}}
\examples{
fit <- calibrate(lsat7, "2PL")
sqrt(diag(vcov(fit)))
vcov(fit, form = "slope-intercept")[1:4, 1:4]
confint(fit)
confint(fit, "Item3", level = 0.9)

# A 3PL: guessing parameters held at their lower bound have no interval; the
# others stay inside (0, 1)
fit3 <- suppressWarnings(calibrate(lsat7, "3PL"))
confint(fit3)
confint(fit, c("Item1.a", "Item5.b"))
}
\keyword{models}
