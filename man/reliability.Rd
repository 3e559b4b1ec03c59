\name{reliability}
\alias{reliability}
\alias{print.korvel_reliability}
\title{Reliability of Trait Estimates}
\description{
The marginal reliability of EAP scores and the empirical reliability of the
scores of a chosen method, for the examinees of a calibration or of new data.
}
\usage{
reliability(object, method = c("EAP", "MAP", "ML", "WLE", "EAPsum"),
            data = NULL, bounds = c(-6, 6), quadrature = "auto", group = NULL)

\method{print}{korvel_reliability}(x, digits = 3, ...)
}
\arguments{
  \item{object}{a \code{"korvel_fit"} from \code{\link{calibrate}}, a multiple-group
    fit (\code{\link{korvel_groups}}), or an item parameter table as
    \code{\link{score}} accepts.}
  \item{method}{the score method whose empirical reliability is computed.}
  \item{data}{the responses; for a fit they default to the calibration data,
    for a parameter table they are required.}
  \item{bounds}{passed to \code{\link{score}} for ML and WLE (within [-50, 50]).}
  \item{quadrature}{passed to \code{\link{score}} for EAP and EAPsum:
    \code{"auto"} (the default, the exact posterior variances) or a whole
    number of Gauss-Hermite points.}
  \item{group}{for a multiple-group fit (\code{\link{korvel_groups}}): one of
    its groups, to compute the statistic for that group alone; with new
    \code{data}, the group of each row (or one group for all rows). See
    \sQuote{Multiple-group fits} in \code{\link{korvel_groups}}.}
  \item{x}{a \code{"korvel_reliability"} object.}
  \item{digits}{digits printed.}
  \item{...}{ignored.}
}
\details{
Marginal reliability of EAP: one minus the mean posterior variance over the
examinees, divided by the trait variance (1, the standard normal of the
calibration). Empirical reliability of a method: \eqn{v / (v + m)}, with
\eqn{v} the variance of the estimates and \eqn{m} the mean squared standard
error, over the examinees whose estimate and standard error are finite (ML
leaves out the all-right and all-wrong patterns). Examinees without any
answered item (every response missing) are left out of both, as they are left
out of a calibration. For a fit calibrated with \code{weights} and its own
data, the means and the variance are weighted by the case weights (the
variance divides by the total weight less \code{weight_scale}, \eqn{n - 1} for
counts without a common factor), and \code{used} and \code{examinees} are sums of weights.
\code{summary()} of a fit prints both for EAP.
}
\value{
An object of class \code{"korvel_reliability"}: a list with
\code{marginal}, \code{empirical}, \code{method}, \code{used} (examinees with
finite estimates) and \code{examinees} (examinees with at least one answered
item).

For a multiple-group fit, a list of these objects named by group: each
group's reliability within the group, against the group's own trait variance.
}
\seealso{\code{\link{score}}, \code{\link{calibrate}}}
\examples{
fit <- calibrate(lsat7, "2PL")
reliability(fit)
reliability(fit, "WLE")
}
\keyword{models}
