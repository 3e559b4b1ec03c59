\name{information}
\alias{information}
\title{Item and Test Information}
\description{
The Fisher information of each item and of the test along the trait scale,
with the standard error of measurement: the curves the information plots of
\code{\link{plot.korvel_fit}} draw.
}
\usage{
information(fit, theta = seq(-4, 4, by = 0.1), items = NULL)
}
\arguments{
  \item{fit}{a \code{"korvel_fit"} from \code{\link{calibrate}}.}
  \item{theta}{the trait values, finite numbers.}
  \item{items}{the items, by name or number, each once; all by default.}
}
\details{
The information of an item is
\eqn{a^2 (P - c)^2 (1 - P) / ((1 - c)^2 P)}{a^2 (P - c)^2 (1 - P) / ((1 - c)^2 P)},
\eqn{a^2 P (1 - P)} for the 1PL and 2PL. The test information is the sum over
the chosen items, and \code{sem}, \eqn{1/\sqrt{\mathrm{test}}}{1 / sqrt(test)},
the standard error of the maximum-likelihood trait estimate of a test of those
items.
}
\value{
A data frame with a column \code{theta}, one column of information per chosen
item (named by the item), and the columns \code{test} and \code{sem}.
}
\seealso{\code{\link{plot.korvel_fit}}, \code{\link{score}}}
\examples{
fit <- calibrate(lsat7, "2PL")
info <- information(fit)
info$theta[which.max(info$test)]
information(fit, theta = c(-1, 0, 1), items = c("Item1", "Item3"))
}
\keyword{models}
