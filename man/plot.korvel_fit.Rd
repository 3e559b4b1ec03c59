\name{plot.korvel_fit}
\alias{plot.korvel_fit}
\title{Item Characteristic and Information Curves}
\description{
Draws, in base graphics, the item characteristic curves, the item information
curves or the test information curve of a calibration.
}
\usage{
\method{plot}{korvel_fit}(x, type = c("icc", "info", "test"), items = NULL,
     theta = seq(-4, 4, length.out = 201), legend = NULL, ...)
}
\arguments{
  \item{x}{a \code{"korvel_fit"} from \code{\link{calibrate}}.}
  \item{type}{\code{"icc"}: the probability of a right answer against the
    trait; \code{"info"}: the information of each item; \code{"test"}: the
    test information, the sum of the item information.}
  \item{items}{the items to draw, by name or number; all by default.}
  \item{theta}{the trait values at which the curves are computed.}
  \item{legend}{whether to label the items in a legend; by default a legend
    is drawn for up to 10 items.}
  \item{...}{further graphical arguments for \code{\link[graphics]{matplot}}
    (or \code{\link[graphics]{plot}} for \code{type = "test"}).}
}
\details{
The item information is
\eqn{a^2 (P - c)^2 (1 - P) / ((1 - c)^2 P)}{a^2 (P - c)^2 (1 - P) / ((1 - c)^2 P)},
which for \eqn{c = 0} (1PL, 2PL) is \eqn{a^2 P (1 - P)}.
}
\value{
Invisibly, a data frame with the trait values \code{theta} and the plotted
values: one column per item, or one column \code{test}.
}
\seealso{\code{\link{calibrate}}}
\examples{
fit <- calibrate(lsat7, "2PL")
plot(fit)
plot(fit, type = "info")
info <- plot(fit, type = "test")
info$theta[which.max(info$test)]
}
\keyword{hplot}
