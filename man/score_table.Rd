\name{score_table}
\alias{score_table}
\title{Summed-Score Table: Trait Estimates for Every Number-Right Score}
\description{
For every summed score (number of right answers) from 0 to the number of
items, the posterior mean (EAP) and standard deviation of the trait given that
score alone, and the model-implied and observed frequency of the score.
}
\usage{
score_table(object, data = NULL, na = c("missing", "error", "incorrect"),
            quadrature = "auto", group = NULL)
}
\arguments{
  \item{object}{a \code{"korvel_fit"} from \code{\link{calibrate}}, a multiple-group
    fit (\code{\link{korvel_groups}}), or an item parameter table as
    \code{\link{score}} accepts.}
  \item{data}{responses whose summed scores are counted, or a database table
    whose patterns are counted in the database (see
    \code{\link{count_patterns}}); for a fit they default to the calibration
    data, for a parameter table they are required.}
  \item{na}{\code{"missing"}, \code{"error"} or \code{"incorrect"}, as in
    \code{\link{score}}. Summed scores need every item answered: with
    \code{"missing"} (the default) data with missing responses are refused.}
  \item{quadrature}{\code{"auto"} (the default) or a whole number of
    Gauss-Hermite points from 2 to 1000, as in \code{\link{score}}.}
  \item{group}{for a multiple-group fit (\code{\link{korvel_groups}}): one of
    its groups, to compute the statistic for that group alone; with new
    \code{data}, the group of each row (or one group for all rows). See
    \sQuote{Multiple-group fits} in \code{\link{korvel_groups}}.}
}
\details{
The probability of each summed score at each node of a quadrature rule of
the standard normal trait is computed by the Lord-Wingersky recursion, which
adds the items one at a time. The posterior of the trait given score \eqn{s} is
proportional to that probability times the quadrature weight, and the score's
marginal probability is the weighted sum over the nodes. With
\code{quadrature = "auto"} the table is computed on the normal grids of
\code{\link{score}} (60 to 960 points on [-8, 8]) in turn, until no score's
EAP or SD moves by more than 1e-8 from one grid to the next, so it agrees
with the exact integral to about that accuracy; a number gives that
Gauss-Hermite rule alone (\code{40}: the fixed rule of earlier versions).
\code{score(object, method = "EAPsum")} gives every examinee the row of its
summed score.
}
\value{
A data frame with one row per summed score: \code{score}, \code{theta} (EAP
given the score), \code{se} (posterior standard deviation), \code{expected}
(number of examinees in \code{data} times the score's marginal probability)
and \code{observed} (number of examinees in \code{data} with that score).
For a fit calibrated with \code{weights} and its own data, both count every
row by its case weight.

For a multiple-group fit, one table with a first column \code{group} and
the scores of each group in turn, under the group's latent density, with
\code{theta} and \code{se} on the fit's scale.
}
\references{
Lord, F. M. and Wingersky, M. S. (1984). Comparison of IRT true-score and
equipercentile observed-score "equatings". \emph{Applied Psychological
Measurement}, 8, 453-461.
}
\seealso{\code{\link{score}}, \code{\link{calibrate}}}
\examples{
fit <- calibrate(lsat7, "2PL")
score_table(fit)
head(score(fit, method = "EAPsum"))
}
\keyword{models}
