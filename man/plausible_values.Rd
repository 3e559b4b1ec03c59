\name{plausible_values}
\alias{plausible_values}
\title{Plausible Values: Draws from Each Examinee's Trait Posterior}
\description{
Draws random values from the posterior distribution of every examinee's
trait, given its responses, the item parameters and a standard normal prior.
}
\usage{
plausible_values(object, draws = 5, data = NULL, seed = NULL,
                 na = c("missing", "error", "incorrect"), threads = NULL)
}
\arguments{
  \item{object}{a \code{"korvel_fit"} from \code{\link{calibrate}}, or an item
    parameter table as \code{\link{score}} accepts.}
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
}
\details{
For each distinct response pattern the posterior density (likelihood times
the standard normal density) is evaluated on a fixed fine grid of [-8, 8],
with points at most 0.025 apart and at most one eighth of the smallest
posterior standard deviation the test allows, \eqn{1 / \sqrt{1 + \max I}},
over the stretch within 7 posterior standard deviations (at least 1.5) of
the pattern's EAP, or over the whole grid where the posterior reaches beyond
that stretch. Between grid points the density is taken as linear, and each
uniform random number from \code{runif} is mapped exactly through the inverse
of the resulting distribution function. Over many draws the values of a
pattern have the pattern's posterior mean and variance; the linear pieces add
about a sixth of the squared spacing to the variance (under 0.3\%). For short
tests these moments are the EAP and squared posterior standard deviation of
\code{\link{score}}; for long tests with narrow posteriors the fine grid is
more exact than the 40-point quadrature of EAP, and the two can differ.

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
