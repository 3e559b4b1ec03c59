\name{itemfit}
\alias{itemfit}
\title{Item Fit: S-X2, Infit and Outfit}
\description{
For every item of a calibration, the S-X2 statistic of Orlando and Thissen
(2000), its degrees of freedom and p-value (optionally with a parametric
bootstrap p-value), and the infit and outfit mean squares of Wright and
Masters (1982) with their standardised forms.
}
\usage{
itemfit(fit, stats = "S_X2", mincell = 1, trait = c("WLE", "ML", "EAP", "MAP"),
        boot = 0, seed = NULL, min_booklet = 100, threads = NULL,
        data = NULL, group = NULL)
}
\arguments{
  \item{fit}{a \code{"korvel_fit"} from \code{\link{calibrate}}, or a multiple-group
    fit (\code{\link{korvel_groups}}).}
  \item{stats}{the statistics to compute, any of \code{"S_X2"},
    \code{"infit"} and \code{"outfit"}, e.g.
    \code{stats = c("S_X2", "infit", "outfit")}.}
  \item{mincell}{the smallest expected number of right and of wrong answers a
    score group of S-X2 must reach before it stands alone (see Details).}
  \item{trait}{the trait estimate of each examinee at which infit and outfit
    are taken, as in \code{\link{score}}: the weighted likelihood estimate
    (\code{"WLE"}, the default and the Rasch programs' convention), \code{"ML"},
    \code{"EAP"} or \code{"MAP"}. The ML and WLE searches use score()'s
    default bounds \eqn{[-6, 6]}.}
  \item{boot}{the number of parametric bootstrap replications for the
    column \code{p_boot}; 0 (the default) computes none. Each replication draws
    a response matrix from the fitted model (one examinee per row of the data,
    with the fit's missing responses kept), calibrates it again with the fit's
    model, \code{tol}, \code{na} and priors, and computes the statistic of the
    refit. \code{p_boot} is \eqn{(1 + b) / (1 + B)}, where \eqn{b} of the
    \eqn{B} replications that gave a value are at least as large as the
    observed statistic; replications whose refit fails or does not converge are
    left out, with a message. Not available for fits with case weights.}
  \item{seed}{\code{NULL} or a whole number: the seed of the bootstrap draws,
    so that equal seeds give equal \code{p_boot}; the session's random number
    stream is left as it was. With \code{NULL} the draws come from the
    session's stream.}
  \item{min_booklet}{on data with missing responses, the fewest examinees
    (or sum of case weights) a booklet needs for its S-X2 (see Details).}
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
  \item{group}{for a multiple-group fit (\code{\link{korvel_groups}}): one of
    its groups, to compute the statistic for that group alone; with new
    \code{data}, the group of each row (or one group for all rows). See
    \sQuote{Multiple-group fits} in \code{\link{korvel_groups}}.}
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

\code{mincell} sets the minimum (1 by default, the rule of Orlando and Thissen,
2000). Other common rules differ in two ways. Many chi-square item-fit
programs and textbooks ask for expected counts of at least 5, which leaves
fewer, fuller groups and fewer degrees of freedom (\code{mincell = 5} gives
that rule with this pooling). And some implementations pool from both ends of
the score range towards the middle, or pool on the observed rather than the
expected counts; their groups, and so their statistics and degrees of freedom,
can differ from the single upward pass used here even at the same minimum.

Infit and outfit are taken at each examinee's trait estimate
\eqn{\hat\theta_j}{theta_j}. With the residual \eqn{y_{ij} = x_{ij} - P_{ij}}{y_ij = x_ij - P_ij}
and its variance \eqn{W_{ij} = P_{ij}(1 - P_{ij})}{W_ij = P_ij (1 - P_ij)}
over the examinees who answered item \eqn{i}, the outfit is the mean of the
squared standardised residuals \eqn{y^2/W}{y^2 / W} and the infit the
information-weighted mean square \eqn{\sum y^2 / \sum W}{sum y^2 / sum W}.
Both are 1 in expectation under the model; values above 1 show noise, values
below 1 responses more predictable than the model expects. Their standardised
forms \code{infit_t} and \code{outfit_t} are the Wilson-Hilferty cube-root
transformations \eqn{t = (MS^{1/3} - 1)(3/q) + q/3}{t = (MS^(1/3) - 1) (3 / q) + q / 3},
where \eqn{q^2} is the model variance of the mean square:
\eqn{\sum (C/W^2) / N^2 - 1/N}{sum(C / W^2) / N^2 - 1 / N} for the outfit and
\eqn{\sum (C - W^2) / (\sum W)^2}{sum(C - W^2) / (sum W)^2} for the infit,
with \eqn{C = W(1 - 3W)} the fourth central moment of a response. Missing
responses are left out of every sum, so the mean squares use every answered
response, also on incomplete designs. With \code{trait = "ML"} examinees with
every answer right or every answer wrong have no finite estimate and are left
out. For the Rasch model at the WLE these are the statistics of TAM's
\code{msq.itemfitWLE} and \code{tam.personfit}.

Where fewer groups remain than the item has parameters plus one, S-X2 is
undefined: \code{S_X2} and \code{p} are \code{NA} and a warning names the
items; the other items are not affected.

On data with missing responses (a booklet design, items not reached) summed
scores compare only examinees who answered the same items. S-X2 is then
computed within each booklet, the set of examinees who answered the same items,
that has at least \code{min_booklet} examinees: the booklet's items, its
examinees and their summed scores over those items, with the fit's item
parameters. Each item's statistic is the sum over the booklets that hold it
and where its statistic is defined; its degrees of freedom are the score
groups of those booklets less the item's free parameters, subtracted once
because the parameters are estimated once, from all booklets (subtracting them
in every booklet, the sum of the booklets' own degrees of freedom, rejects
fitting items far too often: about 12\% instead of 5\% at the 0.05 level in
\file{bench/results/booklet_fit.md}'s design of items in two booklets).
\code{p} is taken from these. A message says how many booklets and examinees were used;
the per-booklet table (\code{booklet}, numbered from the largest,
\code{item}, \code{items} in the booklet, \code{examinees}, \code{groups},
\code{S_X2}, \code{df}, \code{p}, the last three as for that booklet
alone) is the attribute \code{"booklets"} of the result. On
complete data there is one booklet and the statistic is the usual one.
For a fit calibrated with \code{weights}, every examinee counts by its case
weight, as a frequency weight: a table of counts gives the statistics of the
data it stands for. Under sampling weights the statistics are weighted
descriptions whose reference distributions (the chi-square p-values) do not hold, and they change with
the scale of the weights.
}
\value{
A data frame with one row per item: \code{item} (name), with \code{"S_X2"}
the columns \code{S_X2}, \code{df} and \code{p} (and \code{p_boot} when
\code{boot > 0}, and on data with missing responses the attribute
\code{"booklets"}); with \code{"infit"} the columns \code{infit} and
\code{infit_t}; with \code{"outfit"} the columns \code{outfit} and
\code{outfit_t}.

For a multiple-group fit, one table with a first column \code{group} and
the rows of each group in turn, each computed within its group under the
group's latent density (as \code{itemfit(group_fit(fit, g))}); \code{boot} is
not available there.
}
\references{
Wright, B. D. and Masters, G. N. (1982). \emph{Rating Scale Analysis}.
Chicago: MESA Press.

Orlando, M. and Thissen, D. (2000). Likelihood-based item-fit indices for
dichotomous item response theory models. \emph{Applied Psychological
Measurement}, 24, 50--64.
}
\seealso{\code{\link{modelfit}}, \code{\link{residuals.korvel_fit}},
  \code{\link{plot.korvel_fit}} with \code{type = "fit"}}
\examples{
fit <- calibrate(lsat7, "2PL")
itemfit(fit)
itemfit(calibrate(lsat7, "1PL"), stats = c("S_X2", "infit", "outfit"))
itemfit(fit, boot = 19, seed = 1)
}
\keyword{models}
