\name{korvel_fit}
\alias{korvel_fit}
\alias{print.korvel_fit}
\alias{summary.korvel_fit}
\alias{print.summary.korvel_fit}
\alias{coef.korvel_fit}
\alias{logLik.korvel_fit}
\alias{nobs.korvel_fit}
\title{Methods for Item Calibrations}
\description{
Printing, summaries and accessors for the \code{"korvel_fit"} objects that
\code{\link{calibrate}} returns. \code{logLik} gives a \code{"logLik"} object
with the number of free parameters and of examinees, so \code{\link{AIC}} and
\code{\link{BIC}} work as for other model fits.
}
\usage{
\method{print}{korvel_fit}(x, digits = 3, ...)
\method{summary}{korvel_fit}(object, ...)
\method{print}{summary.korvel_fit}(x, digits = 3, ...)
\method{coef}{korvel_fit}(object, form = c("irt", "slope-intercept"), se = FALSE,
     threads = NULL, ...)
\method{logLik}{korvel_fit}(object, ...)
\method{nobs}{korvel_fit}(object, ...)
}
\arguments{
  \item{x, object}{a \code{"korvel_fit"} from \code{\link{calibrate}} (or its
    summary).}
  \item{digits}{the number of decimals shown for the parameters.}
  \item{form}{\code{"irt"} for the columns \code{a}, \code{b}, \code{c};
    \code{"slope-intercept"} for \code{a}, \code{d} (and \code{g} for the
    3PL).}
  \item{se}{if \code{TRUE}, \code{coef} adds after each free parameter a
    column of its standard error, named like \code{a.se} (see
    \code{\link{vcov.korvel_fit}}).}
  \item{threads}{for \code{coef(se = TRUE)} of a fit made with
    \code{calibrate(se = FALSE)}: the number of threads to compute on, a positive whole number.
    By default \code{getOption("Korvel.threads")} when that is set, otherwise
    every core the R process may run on. More threads than cores are allowed
    and capped at the cores, and at the environment variable
    \env{OMP_THREAD_LIMIT} when it is set. The results are the same, bit for
    bit, for any number of threads.}
  \item{...}{unused.}
}
\details{
\code{print} shows the free parameters of the model (\code{b} for the 1PL,
\code{a} and \code{b} for the 2PL, \code{a}, \code{b} and \code{c} for the
3PL) and a line with the log-likelihood, AIC, BIC, the number of examinees
and the number of passes, the largest parameter change of the last pass and
the largest gradient component left at the estimates, the priors (if any)
and the estimates on or next to a bound (if any); with missing responses it
also gives their share of all responses and the number of examinees left out
for lack of any answer. \code{summary} adds the model formula, the number of
answered responses (\code{n}) and the proportion correct among them (\code{p})
of each item, the standard errors of the parameters beside them (when the fit
has them, see \code{\link{calibrate}}'s \code{se}), the slope-intercept
parameters and the convergence details.

The log-likelihood is the marginal log-likelihood of the data at the
estimates, computed on the same quadrature rule as the estimation.
}
\section{Edited fits}{
Every method and every function that takes a fit (scoring, reliability,
plausible values, the fit statistics, the plots and standard errors) first
checks it, and refuses an object that is not a sound fit with one error
naming the field that is wrong: item parameters that are missing, infinite,
too large for double arithmetic or outside the model (\eqn{0 \le c < 1} for
the 3PL, \eqn{a = 1} and \eqn{c = 0} for the 1PL, \eqn{c = 0} for the 2PL),
an unknown model label, response data, case weights or a number of
examinees that do not agree with each other, or a covariance matrix of the
wrong shape. Scoring (\code{\link{score}}, \code{\link{score_table}},
\code{\link{plausible_values}}, \code{\link{reliability}}) also needs
slopes \eqn{a > 0} in the 2PL and 3PL; a slope estimated below zero (often a
miskeyed item, of which \code{calibrate} warns) can still be printed,
summarised and checked with the fit statistics. A fit whose estimation failed (\code{converged} is
\code{FALSE}, with non-finite estimates) can still be printed and its
\code{coef}, \code{logLik} and \code{nobs} read, but not used. Fields that
Korvel does not read are left alone, and a fit saved with
\code{\link{saveRDS}} and read back works as before. Errors raised by Korvel's
checks have the class \code{"korvel_error"}.
}
\value{
\code{print} returns \code{x} invisibly. \code{summary} returns an object of
class \code{"summary.korvel_fit"}. \code{coef} returns a numeric matrix with
one row per item. \code{logLik} returns an object of class \code{"logLik"};
\code{nobs} the number of examinees who answered at least one item.
}
\seealso{\code{\link{calibrate}}, \code{\link{vcov.korvel_fit}},
\code{\link{plot.korvel_fit}}}
\examples{
fit <- calibrate(lsat7, "2PL")
print(fit)
summary(fit)
coef(fit)
coef(fit, form = "slope-intercept")
coef(fit, se = TRUE)
logLik(fit)
c(AIC = AIC(fit), BIC = BIC(fit), N = nobs(fit))
}
\keyword{models}
