\name{itemfit}
\alias{itemfit}
\title{Item Fit: Orlando and Thissen's S-X2}
\description{
For every item of a calibration, the S-X2 statistic of Orlando and Thissen
(2000), its degrees of freedom and p-value.
}
\usage{
itemfit(fit, threads = NULL)
}
\arguments{
  \item{fit}{a \code{"korvel_fit"} from \code{\link{calibrate}}.}
  \item{threads}{the number of threads to compute on, a positive whole number.
    By default \code{getOption("Korvel.threads")} when that is set, otherwise
    every core the R process may run on. More threads than cores are allowed
    and capped at the cores, and at the environment variable
    \env{OMP_THREAD_LIMIT} when it is set. The results are the same, bit for
    bit, for any number of threads.}
}
\details{
Examinees are grouped by summed score (number of items right). In each group
the observed proportion right on the item is compared with the proportion the
model implies, computed over the quadrature rule the fit's estimates were made
on (\code{fit$quadrature}) from the distribution of the summed score with and
without the item (Lord-Wingersky recursion). The scores 0
and \eqn{n} fix the answer to every item and are left out.

Sparse groups are merged: walking from score 1 upwards, scores are pooled into
one group until the group's expected numbers of right and of wrong answers are
both at least 1; a last group that never gets there is merged into the group
before it. The statistic is
\eqn{\sum_g N_g (O_g - E_g)^2 / (E_g (1 - E_g))} over the merged groups, with
\eqn{N_g} examinees, observed proportion \eqn{O_g} and expected proportion
\eqn{E_g}, and has the number of merged groups minus the item's free parameters
(1, 2 or 3) as degrees of freedom.

Where fewer groups remain than the item has parameters plus one, S-X2 is
undefined: \code{S_X2} and \code{p} are \code{NA} and a warning names the
items; the other items are not affected. Only examinees with complete responses
enter; a message says how many were used when some were left out.
For a fit calibrated with \code{weights}, every examinee counts by its case
weight, as a frequency weight: a table of counts gives the statistics of the
data it stands for. Under sampling weights the statistics are weighted
descriptions whose reference distributions (the chi-square p-values) do not hold, and they change with
the scale of the weights.
}
\value{
A data frame with one row per item: \code{item} (name), \code{S_X2},
\code{df} and \code{p}.
}
\references{
Orlando, M. and Thissen, D. (2000). Likelihood-based item-fit indices for
dichotomous item response theory models. \emph{Applied Psychological
Measurement}, 24, 50--64.
}
\seealso{\code{\link{modelfit}}, \code{\link{residuals.korvel_fit}},
  \code{\link{plot.korvel_fit}} with \code{type = "fit"}}
\examples{
fit <- calibrate(lsat7, "2PL")
itemfit(fit)
}
\keyword{models}
