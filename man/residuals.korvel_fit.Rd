\name{residuals.korvel_fit}
\alias{residuals.korvel_fit}
\alias{residuals.korvel_groups}
\title{Local Dependence: LD X2 and Q3}
\description{
Item-pair residuals of a calibration: Chen and Thissen's signed local-dependence
X2, or Yen's Q3.
}
\usage{
\method{residuals}{korvel_fit}(object, type = c("LD", "Q3"), min_pair = 50, threads = NULL,
          data = NULL, ...)
\method{residuals}{korvel_groups}(object, type = c("LD", "Q3"), min_pair = 50,
          threads = NULL, data = NULL, group = NULL, ...)
}
\arguments{
  \item{object}{a \code{"korvel_fit"} from \code{\link{calibrate}}, or a multiple-group
    fit (\code{\link{korvel_groups}}).}
  \item{type}{\code{"LD"}: for each pair, the Pearson X2 of the observed 2 x 2
    table of right and wrong answers against the one the model implies over the
    quadrature rule the fit's estimates were made on, positive
    where both items are answered right more often than expected and negative
    otherwise; \code{"Q3"}: the correlations across examinees of the residuals
    \eqn{x_i - P_i(\theta)} at the EAP trait estimates of \code{\link{score}}.}
  \item{min_pair}{on data with missing responses, the fewest examinees (or sum
    of case weights) who answered both items of a pair for its statistic.}
  \item{threads}{the number of threads to compute on, a positive whole number.
    By default \code{getOption("Korvel.threads")} when that is set, otherwise
    every core the R process may run on. More threads than cores are allowed
    and capped at the cores, and at the environment variable
    \env{OMP_THREAD_LIMIT} when it is set. The results are the same, bit for
    bit, for any number of threads.}
  \item{data}{other responses to compute the statistic on, with the fit's
    items: a matrix or data frame as \code{\link{calibrate}} takes it (columns
    matched to the items by name), or a database table, whose patterns are
    counted in the database and weighted by their counts (see
    \code{\link{count_patterns}}). By default the fit's own data.}
  \item{...}{not used.}
  \item{group}{for a multiple-group fit (\code{\link{korvel_groups}}): one of
    its groups, to compute the statistic for that group alone; with new
    \code{data}, the group of each row (or one group for all rows). See
    \sQuote{Multiple-group fits} in \code{\link{korvel_groups}}.}
}
\details{
Under local independence the LD X2 of a pair is roughly chi-square with one
degree of freedom; values above 10 in absolute value are commonly taken as a
sign of dependence. Q3 values are slightly negative on average under the model
(about \eqn{-1/(n - 1)}).

On data with missing responses each pair is taken over the examinees who
answered both its items, for every pair answered together by at least
\code{min_pair} examinees; the other pairs are \code{NA}, and a message says
how many pairs were used. LD X2 compares that subset's 2 x 2 table with the
model's; Q3 correlates, over that subset, the residuals at the EAP of
\code{\link{score}} (from all the examinee's answers). On complete data every
pair uses every examinee, as before. On such subsets the items' margins need not
fit the subset as they fit the whole data, so LD X2 runs larger than on complete
data and its chi-square(1) reference is liberal there (see
\file{bench/results/booklet_fit.md}); compare pairs with each other.
For a fit calibrated with \code{weights}, every examinee counts by its case
weight, as a frequency weight: a table of counts gives the statistics of the
data it stands for.
}
\value{
An \eqn{n \times n}{n x n} matrix with the item names as row and column names:
LD X2 with \code{NA} on the diagonal, or Q3 with 1 on the diagonal.

For a multiple-group fit, a list of these matrices named by group, each
computed within its group under the group's latent density.
}
\references{
Chen, W.-H. and Thissen, D. (1997). Local dependence indexes for item pairs
using item response theory. \emph{Journal of Educational and Behavioral
Statistics}, 22, 265--289.

Yen, W. M. (1984). Effects of local item dependence on the fit and equating
performance of the three-parameter logistic model. \emph{Applied Psychological
Measurement}, 8, 125--145.
}
\seealso{\code{\link{itemfit}}, \code{\link{modelfit}}}
\examples{
fit <- calibrate(lsat7, "2PL")
round(residuals(fit), 2)
round(residuals(fit, type = "Q3"), 3)
}
\keyword{models}
