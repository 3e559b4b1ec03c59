\name{plausible_values}
\alias{plausible_values}
\title{Plausible Values: Draws from Each Examinee's Trait Posterior}
\description{
Draws random values from the posterior distribution of every examinee's
trait, given its responses, the item parameters and a standard normal prior.
}
\usage{
plausible_values(object, draws = 5, data = NULL, seed = NULL,
                 na = c("missing", "error", "incorrect"), threads = NULL,
                 quadrature = "auto", group = NULL)
}
\arguments{
  \item{object}{a \code{"korvel_fit"} from \code{\link{calibrate}}, a multiple-group
    fit (\code{\link{korvel_groups}}), or an item parameter table as
    \code{\link{score}} accepts.}
  \item{draws}{the number of values per examinee: a positive whole number. One
    call draws at most \code{.Machine$integer.max} values in all
    (\code{nrow(data) * draws}).}
  \item{data}{the responses, or a database table whose patterns are counted
    in the database (see \code{\link{count_patterns}}); for a fit they
    default to the calibration data, for a parameter table they are required.}
  \item{seed}{\code{NULL} (draw from the session's random number stream, so
    that \code{set.seed()} makes the result reproducible) or a whole number:
    the draws then come from \code{set.seed(seed)} and the session's stream is
    left as it was.}
  \item{na}{\code{"missing"}, \code{"error"} or \code{"incorrect"}, as in
    \code{\link{score}}; with \code{"missing"} (the default) a missing
    response drops out of the examinee's posterior.}
  \item{threads}{the number of threads to compute on, a positive whole number.
    By default \code{getOption("Korvel.threads")} when that is set, otherwise
    every core the R process may run on. More threads than cores are allowed
    and capped at the cores, and at the environment variable
    \env{OMP_THREAD_LIMIT} when it is set. The results are the same, bit for
    bit, for any number of threads. Each value is drawn from its own uniform number, so
    the draws are the same too.}
  \item{quadrature}{\code{"auto"} (the default): the draws follow the exact
    posterior to about 1e-6 on the trait scale; or a whole number of
    Gauss-Hermite points from 2 to 1000, the rule that locates each posterior
    on the drawing grid, with the density linear between grid points as in
    earlier versions (\code{40} gives their values). See Details.}
  \item{group}{for a multiple-group fit (\code{\link{korvel_groups}}): one of
    its groups, to compute the statistic for that group alone; with new
    \code{data}, the group of each row (or one group for all rows). See
    \sQuote{Multiple-group fits} in \code{\link{korvel_groups}}.}
}
\details{
For each distinct response pattern the posterior density (likelihood times
the standard normal density) is evaluated on a fixed fine grid of [-8, 8],
over the stretch within 7 posterior standard deviations (at least 1.5) of
the pattern's posterior mean, or over the whole grid where the posterior
reaches beyond that stretch; that mean and standard deviation are first taken
over a quadrature rule (with \code{quadrature = "auto"} a normal grid of 120
points on [-8, 8], otherwise the Gauss-Hermite rule given). Each uniform
random number from \code{runif} is mapped exactly through the inverse of the
distribution function of the density between the grid points.

With \code{quadrature = "auto"} the points are at most 0.025 apart, at most a
sixteenth of the smallest posterior standard deviation the test allows,
\eqn{1 / \sqrt{1 + \max I}}, and at most a sixteenth of \eqn{1/a} for the
steepest item, and between grid points the density is the cubic through the
four nearest points: the draws then agree with the quantiles of the exact
posterior to about 1e-6, and their moments are the EAP and squared posterior
SD of \code{\link{score}}. With a number of points the spacing is at most an
eighth of that standard deviation (and 0.025) and the density is linear
between grid points, which adds about a sixth of the squared spacing to the
variance (under 0.3\%).

The uniform numbers are drawn as one \code{nrow(data)} by \code{draws}
matrix, column by column.
}
\value{
A numeric matrix with one row per examinee (row names kept from
\code{data}) and \code{draws} columns \code{PV1}, \code{PV2}, ...

For a database table, a data frame with one row per examinee counted: the
item columns of the examinee's pattern (\code{NA} where a response is
missing), in the order of \code{\link{count_patterns}}, then \code{PV1},
\code{PV2}, ...; the collected rows in that order draw the same values. The
examinees of one pattern are exchangeable, so to attach the values to them in
the database, number the examinees within each pattern and the rows of the
result within each pattern alike, and join on the item columns and that
number.

For a multiple-group fit, the rows in data order (or the rows of
\code{group}), each drawn from its posterior under its own group's latent
density, on the fit's scale; a seed covers all groups, which draw in turn from
one stream.
}
\seealso{\code{\link{score}}, \code{\link{reliability}}}
\examples{
fit <- calibrate(lsat7, "2PL")
pv <- plausible_values(fit, draws = 5, seed = 1)
head(pv)
# Plausible values estimate the population mean and variance
c(mean = mean(pv), var = mean(apply(pv, 2, var)))
}
\keyword{models}
