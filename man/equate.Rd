\name{equate}
\alias{equate}
\alias{korvel_equating}
\alias{print.korvel_equating}
\title{IRT True-Score and Observed-Score Equating}
\description{
The equivalents on form \code{y} of the number-correct scores of form
\code{x}, for two forms whose items are on one scale (linked with
\code{\link{link}} and \code{\link{apply_link}}, or calibrated together).
}
\usage{
equate(x, y, method = c("true", "observed"), synthetic = 0.5)

\method{print}{korvel_equating}(x, digits = 4, ...)
}
\arguments{
  \item{x, y}{the two forms: \code{"korvel_fit"} objects or item parameter
    tables as \code{\link{score}} takes them.}
  \item{method}{\code{"true"}: IRT true-score equating; \code{"observed"}: IRT
    observed-score equating.}
  \item{synthetic}{the weight of the population of \code{x} in the synthetic
    population of observed-score equating (the rest is that of \code{y}).}
  \item{digits}{significant digits printed.}
  \item{...}{passed on to \code{print.data.frame}.}
}
\details{
\code{"true"}: for each score \eqn{s} of \code{x} strictly between the sum of
its guessing parameters and its number of items, Newton's method (inside a
bracket, with bisection where a step would leave it) finds the trait at which
the test characteristic curve of \code{x} equals \eqn{s}; the equivalent is the
curve of \code{y} there. Scores at or below the sum of \code{x}'s guessing
parameters, which no trait reaches, map linearly onto \eqn{[0, \sum c_y]}; the
highest score maps to the highest score of \code{y}.

\code{"observed"}: the summed-score distribution of each form in each
population comes from the Lord-Wingersky recursion over the 40-point
Gauss-Hermite quadrature of the population, the one \code{\link{score_table}}
uses; the distributions are mixed with weight \code{synthetic} on the
population of \code{x} and equated by the equipercentile method (percentile
ranks of the discrete distributions, continued as uniform over each score's
unit interval), as in Kolen and Brennan (2014, ch. 2 and 6). An item table
stands for a standard normal population; a fit for its own latent
distribution (its reference group's, when it has groups), which a fit moved by
\code{\link{apply_link}} carries.
}
\value{
A data frame of class \code{"korvel_equating"} with columns \code{score}
(0 to the number of items of \code{x}) and \code{equivalent} (on \code{y}).
}
\references{
Kolen, M. J., & Brennan, R. L. (2014). \emph{Test Equating, Scaling, and
Linking} (3rd ed.). Springer.

Lord, F. M., & Wingersky, M. S. (1984). Comparison of IRT true-score and
equipercentile observed-score "equatings". \emph{Applied Psychological
Measurement}, 8, 453--461.
}
\seealso{\code{\link{link}}, \code{\link{score_table}}}
\examples{
form_x <- data.frame(a = c(0.8, 1.2, 1.0, 1.5, 0.9), b = c(-1, -0.5, 0, 0.5, 1),
                     c = c(0.2, 0.15, 0.2, 0.1, 0.25))
form_y <- data.frame(a = c(1.1, 0.9, 1.3, 1.0, 0.7, 1.2), b = c(-1.2, -0.6, 0, 0.3, 0.8, 1.4),
                     c = c(0.15, 0.2, 0.1, 0.2, 0.2, 0.15))
equate(form_x, form_y)
equate(form_x, form_y, method = "observed")
}
