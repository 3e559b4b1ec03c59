\name{score}
\alias{score}
\title{Trait Estimates for Examinees}
\description{
Estimates the latent trait of every examinee by EAP (the posterior mean, with
the posterior standard deviation), MAP (the posterior mode), ML (maximum
likelihood), WLE (Warm's weighted likelihood) or EAPsum (the EAP given the
summed score), from a calibration or from a table of item parameters.
}
\usage{
score(object, data = NULL, method = c("EAP", "MAP", "ML", "WLE", "EAPsum"),
      model = NULL, na = c("missing", "error", "incorrect"), bounds = c(-6, 6),
      weights = NULL, threads = NULL, quadrature = "auto",
      group = NULL)
}
\arguments{
  \item{object}{a \code{"korvel_fit"} from \code{\link{calibrate}}, or an item
    parameter table: a data frame or numeric matrix with one row per item and
    a column \code{b}, and optionally columns \code{a} (slopes, 1 when absent)
    and \code{c} (lower asymptotes, 0 when absent), in the usual IRT form of
    \code{\link{calibrate}}.}
  \item{data}{the responses to score, in the form \code{\link{calibrate}}
    accepts, with one column per item in the order of the items, or a table
    in a database (see \code{\link{count_patterns}}), whose distinct
    patterns are scored once each. For a fit it defaults to the calibration
    data; for a parameter table it is required.
    For a fit calibrated with a \code{key}, \code{data} holds the chosen
    options, which are scored against the fit's key (see
    \code{\link{calibrate}}).}
  \item{method}{\code{"EAP"} (the default), \code{"MAP"}, \code{"ML"},
    \code{"WLE"} or \code{"EAPsum"}.}
  \item{model}{\code{"1PL"}, \code{"2PL"} or \code{"3PL"}. For a fit it
    defaults to the fitted model; for a table it is inferred: the 1PL when
    every \code{a} is 1 and every \code{c} is 0, the 2PL when every \code{c}
    is 0, the 3PL otherwise.}
  \item{na}{\code{"missing"}, \code{"error"} or \code{"incorrect"}, as in
    \code{\link{calibrate}}; for a fit it defaults to the fit's setting.
    With \code{"missing"}, the default for a parameter table, a missing
    response drops out of the examinee's likelihood.}
  \item{bounds}{for ML and WLE, the interval searched for the estimate: two
    finite numbers, lower below upper, each within [-50, 50]. The trait has the
    standard normal scale of the calibration, on which values beyond that mean
    nothing (and the search, sized for such intervals, would lose its
    accuracy on far wider ones).}
  \item{weights}{optional case weights, one per row of \code{data}, checked as
    in \code{\link{calibrate}}. A pattern's estimate does not depend on them;
    they are returned in a column \code{weight} for weighted summaries. For a
    fit scored on its own data they default to the fit's weights.}
  \item{threads}{the number of threads for EAP, MAP, ML and WLE, as in
    \code{\link{calibrate}}; the estimates do not depend on it.}
  \item{quadrature}{how EAP and EAPsum integrate over the trait: \code{"auto"}
    (the default), exact to about 1e-8 whatever the test length and slopes, or
    a whole number of Gauss-Hermite points from 2 to 1000 (\code{40} gives the
    fixed 40-point rule of the calibration's entry point, bit for bit). MAP, ML
    and WLE do not integrate and ignore it. See Details.}
  \item{group}{for a multiple-group fit (\code{\link{korvel_groups}}) and new
    \code{data}: the group of every row, one of the fit's groups. Each
    examinee is scored under the trait density of their group.}
}
\details{
EAP and MAP use a standard normal prior for the trait (the trait distribution
of the calibration). MAP searches the mode on the interval [-5, 5] with
Brent's method.

EAP is the posterior mean and \code{se} the posterior standard deviation.
With \code{quadrature = "auto"} they are integrated over normal grids of the
trait: 60, 120, 240, 480 and 960 equally spaced points on [-8, 8] with
weights proportional to the standard normal density (the trapezoidal rule,
whose error falls like \eqn{\exp(-2\pi^2 (s/h)^2)}{exp(-2 pi^2 (s/h)^2)} for
a posterior of SD \eqn{s} on a grid of spacing \eqn{h}). Every pattern is
scored on the first grid and again on each next one until neither its EAP
nor its SD moves by more than 1e-8, so the result agrees with the exact
integral to about that accuracy: on ordinary tests after the second grid,
on long tests and steep items (posterior SDs down to about 0.05) on a later
one. A pattern whose estimate still moves on the 960-point grid (posteriors
narrower than about 0.02, or items of slope in the hundreds) keeps that
grid's value, and one warning says how many there were. The fixed 40-point
Gauss-Hermite rule (\code{quadrature = 40}) spends its nodes far into the
tails, so on tests with many or steep items it can be off by several
hundredths in EAP and by a large fraction of the SD.

ML maximises the likelihood of the responses alone; WLE solves Warm's (1989)
weighted likelihood equation, the likelihood score plus \eqn{J / (2 I)} with
\eqn{I} the test information and \eqn{J = \sum_i P_i' P_i'' / (P_i Q_i)}
(for the 1PL and 2PL this maximises the likelihood times the square root of
the test information). Both search \code{bounds}: the equation is evaluated
on a grid of the interval (at most 0.25 apart) to bracket its roots, which
are then found by Brent's root finder to about 1e-10; where there are several
local maxima (possible with guessing), the one with the largest (weighted)
likelihood is taken. A maximum beyond the interval gives the nearer bound,
flagged \code{TRUE} in the column \code{at_bound}, and one message says how
many rows have such estimates; widen \code{bounds} to find the maximum
itself. Their \code{se} is \eqn{1 / \sqrt{I(\hat\theta)}} at the estimate; for
WLE this is the usual approximation (Warm's estimator has the asymptotic
variance of ML), as in TAM's \code{tam.wle}. Where the likelihood rises
without limit toward one end of the scale, ML has no finite estimate: its
\code{theta} is \code{Inf} or \code{-Inf} (never the bound) with
\code{se} \code{NA} and \code{at_bound} \code{FALSE}. That is the case for
patterns with every item right (\code{Inf}) or every item wrong
(\code{-Inf}), and with guessing also for patterns whose likelihood keeps
rising toward its limit \eqn{\prod c_i \prod (1 - c_j)}{prod c_i prod (1 - c_j)}
as the trait goes to \code{-Inf} (no right answer to an item without
guessing, and no point below the lower bound more likely than that limit):
these get \code{-Inf}. WLE is finite for all-right and all-wrong patterns in
the usual models; should it reach a bound, it is flagged in the same way.

EAPsum gives every examinee the entry of its summed score in
\code{\link{score_table}}: the posterior mean and standard deviation of the
trait given the number of right answers alone.

Examinees with the same response pattern get the same estimate; each
distinct pattern is computed once. The logistic has no 1.7 scaling constant
(see \code{\link{calibrate}}).

With \code{na = "missing"} each examinee is scored on the items they
answered, exactly as if the test had consisted of those items alone (EAP,
MAP, ML, WLE). An examinee without any answered item gets the prior with EAP
and MAP: EAP 0 with \code{se} 1, MAP 0; \code{score} says in one message how
many such rows there were. ML and WLE have no estimate there: \code{theta}
and \code{se} are \code{NA}. EAPsum needs every item answered and refuses
missing responses.
}
\value{
A data frame with one row per examinee, in the order of \code{data}: the
trait estimate \code{theta} and its standard error \code{se}: for EAP and
EAPsum the posterior standard deviation, for MAP
\eqn{1/\sqrt{I(\hat\theta) + 1}}{1 / sqrt(I(theta) + 1)}, with \eqn{I} the test
information at the mode and 1 the information of the standard normal prior.
For ML and WLE a logical column \code{at_bound} follows: \code{TRUE} where
the estimate is the edge of \code{bounds} because the maximum lies beyond it,
\code{NA} where there is no estimate. With weights, their column
\code{weight} follows. Row names are kept from \code{data} when it has them.

For a database table, one row per distinct pattern counted in the database:
the item columns (\code{NA} where a response is missing), the count \code{n},
then \code{theta}, \code{se} (and \code{at_bound}); copied into the database it joins to the
examinees on the item columns, with \code{NULL} matching \code{NULL}
(\code{dplyr::left_join(..., na_matches = "na")}, see the example).
}
\references{
Warm, T. A. (1989). Weighted likelihood estimation of ability in item
response theory. \emph{Psychometrika}, 54, 427-450.
}
\seealso{\code{\link{calibrate}}, \code{\link{score_table}},
  \code{\link{plausible_values}}, \code{\link{reliability}}}
\examples{
fit <- calibrate(lsat7, "2PL")
head(score(fit))
head(score(fit, method = "MAP"))
head(score(fit, method = "WLE"))
head(score(fit, method = "ML", bounds = c(-4, 4)))

# From published or hand-made parameters
items <- data.frame(a = c(1, 1.2, 0.8), b = c(-1, 0, 1))
responses <- rbind(c(1, 0, 0), c(1, 1, 0), c(1, 1, 1))
score(items, responses)
score(items, responses, method = "MAP")
score(items, responses, method = "ML")

# The fixed 40-point rule instead of the exact integral
head(score(fit, quadrature = 40))

# Missing responses: the second examinee did not see item 3, the last saw none
responses <- rbind(c(1, 0, 0), c(1, 1, NA), c(NA, NA, NA))
score(items, responses)

# Scores of a database table, joined back to its examinees in the database
if (requireNamespace("RSQLite", quietly = TRUE) &&
    requireNamespace("dbplyr", quietly = TRUE)) {
  library(dplyr, warn.conflicts = FALSE)
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  DBI::dbWriteTable(con, "responses", data.frame(examinee = 1:1000, lsat7))
  answers <- select(tbl(con, "responses"), starts_with("Item"))
  by_pattern <- score(fit, data = answers)   # one row per pattern
  by_pattern
  pattern_scores <- copy_to(con, by_pattern, "pattern_scores")
  scored <- left_join(tbl(con, "responses"), pattern_scores,
                      by = paste0("Item", 1:5), na_matches = "na")
  head(collect(select(scored, examinee, theta, se)))
  DBI::dbDisconnect(con)
}
}
\keyword{models}
