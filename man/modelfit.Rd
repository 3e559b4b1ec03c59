\name{modelfit}
\alias{modelfit}
\alias{print.korvel_modelfit}
\title{Model Fit: Limited-Information M2, RMSEA and SRMSR}
\description{
Maydeu-Olivares and Joe's M2 statistic for the fit of the whole model, from the
first- and second-order margins of the data, with the RMSEA and the
standardised root mean square residual.
}
\usage{
modelfit(fit, boot = 0, seed = NULL, threads = NULL, data = NULL, group = NULL)
\method{print}{korvel_modelfit}(x, digits = 4, ...)
}
\arguments{
  \item{fit}{a \code{"korvel_fit"} from \code{\link{calibrate}}, or a multiple-group
    fit (\code{\link{korvel_groups}}), with at most 200 items.}
  \item{boot}{the number of parametric bootstrap replications for the
    column \code{p_boot}; 0 (the default) computes none. Each replication draws
    a response matrix from the fitted model (one examinee per row of the data,
    with the fit's missing responses kept), calibrates it again with the fit's
    model, \code{tol}, \code{na} and priors, and computes M2 of the refit. \code{p_boot} is \eqn{(1 + b) / (1 + B)}, where \eqn{b} of the
    \eqn{B} replications that gave a value are at least as large as the
    observed statistic; replications whose refit fails or does not converge are
    left out, with a message. Not available for fits with case weights.}
  \item{seed}{\code{NULL} or a whole number: the seed of the bootstrap draws,
    so that equal seeds give equal \code{p_boot}; the session's random number
    stream is left as it was. With \code{NULL} the draws come from the
    session's stream.}
  \item{threads}{the number of threads that share the factorisation of the
    weight matrix and that the refits of the bootstrap run on; by default the option \code{"Korvel.threads"} or every core
    this process may run on. The result does not depend on it.}
  \item{data}{other responses to compute the statistic on, with the fit's
    items: a matrix or data frame as \code{\link{calibrate}} takes it (columns
    matched to the items by name), or a database table, whose patterns are
    counted in the database and weighted by their counts (see
    \code{\link{count_patterns}}). By default the fit's own data.}
  \item{x}{a result of \code{modelfit}.}
  \item{digits}{significant digits to print.}
  \item{...}{passed to \code{print.data.frame}.}
  \item{group}{for a multiple-group fit (\code{\link{korvel_groups}}): one of
    its groups, to compute the statistic for that group alone; with new
    \code{data}, the group of each row (or one group for all rows). See
    \sQuote{Multiple-group fits} in \code{\link{korvel_groups}}.}
}
\details{
The margins are the \eqn{n} proportions right and the \eqn{n(n - 1)/2}
proportions of both items of a pair right. M2 is \eqn{N e' C_2 e} with \eqn{e}
the observed minus the model-implied margins and
\eqn{C_2 = W - W\Delta(\Delta' W \Delta)^{-1}\Delta' W}, where
\eqn{W^{-1}} is the asymptotic covariance matrix of the margins and
\eqn{\Delta} their derivatives with respect to the free item parameters, both
computed over the quadrature rule the fit's estimates were made on
(\code{fit$quadrature}). Its degrees of freedom are the number of
margins minus the number of free parameters; with none left, M2 is \code{NA}
with a warning.

The RMSEA is \eqn{\sqrt{\max(M_2 - df, 0) / (N\, df)}}; its 90\% interval comes
from the noncentral chi-square distribution (Patnaik's approximation for
noncentralities above \eqn{10^4}, where R's series no longer converges). The SRMSR is the root mean square
over item pairs of the observed minus the model-implied correlations.

The weight matrix has as many rows and columns as there are margins (5,050 at
100 items, 204 MB), and its Cholesky factorisation with R's LAPACK and BLAS
dominates the cost; \code{threads} share it out.
On data with missing responses every margin is taken over the examinees who
answered its items: the proportion right of an item among those who answered
it, of a pair among those who answered both. The covariance of two margins is
then \eqn{N_{rs} / (N_r N_s)}{N_rs / (N_r N_s)} times the model's covariance of
their indicators, where \eqn{N_r} examinees answered the items of margin
\eqn{r} and \eqn{N_{rs}}{N_rs} those of both margins, and M2 is formed with
that covariance matrix; pairs that no examinee answered together are left out,
and the degrees of freedom are the margins used less the parameters. On
complete data this is the usual M2. The RMSEA then takes all examinees as
\eqn{N}, and the SRMSR averages over the observed pairs. This computation is
made for at most 80 items; a message says how many margins were used.
For a fit calibrated with \code{weights}, every examinee counts by its case
weight, as a frequency weight: a table of counts gives the statistics of the
data it stands for. Under sampling weights the statistics are weighted
descriptions whose reference distributions (the chi-square p-value, the RMSEA interval) do not hold, and they change with
the scale of the weights.
}
\value{
A one-row data frame of class \code{"korvel_modelfit"} with columns \code{M2},
\code{df}, \code{p}, \code{RMSEA}, \code{RMSEA_5}, \code{RMSEA_95} (the 90\%
interval) and \code{SRMSR}, and \code{p_boot} when \code{boot > 0}. Printing adds the AIC and BIC of the fit.

For a multiple-group fit, one row per group with a first column
\code{group}, each computed within its group under the group's latent density
(as \code{modelfit(group_fit(fit, g))}, whose degrees of freedom count the
items as estimated in that group); printing adds the AIC and BIC of the whole
fit. \code{boot} is not available there.
}
\references{
Maydeu-Olivares, A. and Joe, H. (2006). Limited information goodness-of-fit
testing in multidimensional contingency tables. \emph{Psychometrika}, 71,
713--732.
}
\seealso{\code{\link{itemfit}}, \code{\link{residuals.korvel_fit}}}
\examples{
fit <- calibrate(lsat7, "2PL")
modelfit(fit)
}
\keyword{models}
