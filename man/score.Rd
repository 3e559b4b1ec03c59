\name{score}
\alias{score}
\title{Trait Estimates for Examinees}
\description{
Estimates the latent trait of every examinee by EAP (the posterior mean, with
the posterior standard deviation) or MAP (the posterior mode), from a
calibration or from a table of item parameters.
}
\usage{
score(object, data = NULL, method = c("EAP", "MAP"), model = NULL,
      na = c("error", "incorrect"))
}
\arguments{
  \item{object}{a \code{"korvel_fit"} from \code{\link{calibrate}}, or an item
    parameter table: a data frame or numeric matrix with one row per item and
    a column \code{b}, and optionally columns \code{a} (slopes, 1 when absent)
    and \code{c} (lower asymptotes, 0 when absent), in the usual IRT form of
    \code{\link{calibrate}}.}
  \item{data}{the responses to score, in the form \code{\link{calibrate}}
    accepts, with one column per item in the order of the items. For a fit it
    defaults to the calibration data; for a parameter table it is required.}
  \item{method}{\code{"EAP"} (the default) or \code{"MAP"}.}
  \item{model}{\code{"1PL"}, \code{"2PL"} or \code{"3PL"}. For a fit it
    defaults to the fitted model; for a table it is inferred: the 1PL when
    every \code{a} is 1 and every \code{c} is 0, the 2PL when every \code{c}
    is 0, the 3PL otherwise.}
  \item{na}{\code{"error"} or \code{"incorrect"}, as in
    \code{\link{calibrate}}; for a fit it defaults to the fit's setting.}
}
\details{
Both methods use a standard normal prior for the trait. EAP integrates over
the 40-point Gauss-Hermite quadrature of the calibration; MAP searches the
mode on the interval [-5, 5] with Brent's method. Examinees with the same
response pattern get the same estimate; each distinct pattern is computed
once. The logistic has no 1.7 scaling constant (see \code{\link{calibrate}}).
}
\value{
A data frame with one row per examinee, in the order of \code{data}: the
trait estimate \code{theta} and, for EAP, its posterior standard deviation
\code{se}. Row names are kept from \code{data} when it has them.
}
\seealso{\code{\link{calibrate}}}
\examples{
fit <- calibrate(lsat7, "2PL")
head(score(fit))
head(score(fit, method = "MAP"))

# From published or hand-made parameters
items <- data.frame(a = c(1, 1.2, 0.8), b = c(-1, 0, 1))
responses <- rbind(c(1, 0, 0), c(1, 1, 0), c(1, 1, 1))
score(items, responses)
score(items, responses, method = "MAP")
}
\keyword{models}
