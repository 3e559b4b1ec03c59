\name{anova.korvel_fit}
\alias{anova.korvel_fit}
\title{Likelihood-Ratio Tests of Nested Calibrations}
\description{
Compares calibrations of the same responses: for each fit the number of free
parameters, the marginal log-likelihood, AIC and BIC, and the likelihood-ratio
test against the fit with the next smaller number of parameters.
}
\usage{
\method{anova}{korvel_fit}(object, ...)
}
\arguments{
  \item{object}{a \code{"korvel_fit"} from \code{\link{calibrate}}.}
  \item{...}{further \code{"korvel_fit"} objects, calibrated on the same
    responses.}
}
\details{
The fits are sorted by their numbers of free parameters. The statistic
\code{Chisq} is twice the gain in log-likelihood from one fit to the next and
is referred to a chi-squared distribution with \code{Df}, the difference in
free parameters, degrees of freedom. This is the usual test when the smaller
model is the larger one with some parameters fixed: the 1PL is the 2PL with all
slopes 1. The 2PL is the 3PL with every lower asymptote 0, a value on the edge
of the parameter space, where the chi-squared reference is conservative.
}
\value{
A data frame of class \code{"anova"} with one row per fit (named by the
argument and the model) and the columns \code{npar}, \code{logLik},
\code{AIC}, \code{BIC}, \code{Chisq}, \code{Df} and \code{Pr(>Chisq)}.
}
\seealso{\code{\link{calibrate}}, \code{\link{korvel_fit}}}
\examples{
fit1 <- calibrate(lsat7, "1PL")
fit2 <- calibrate(lsat7, "2PL")
anova(fit1, fit2)
}
\keyword{models}
