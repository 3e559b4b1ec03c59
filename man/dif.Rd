\name{dif}
\alias{dif}
\alias{print.korvel_dif}
\alias{plot.korvel_dif}
\title{Differential Item Functioning: Mantel-Haenszel, Likelihood-Ratio and Wald Tests}
\description{
Tests every item for differential item functioning (DIF) between a reference
group and one or more focal groups: do examinees of equal ability answer the
item right equally often in every group? The Mantel-Haenszel procedure matches
examinees on their observed score and gives the Mantel-Haenszel chi-square, the
common odds ratio, the ETS delta scale with its standard error and the ETS
A/B/C class of every item, with optional purification of the matching score.
The likelihood-ratio and Wald (Lord's chi-square) tests compare the item's
parameters between the groups in multiple-group calibrations
(\code{\link{calibrate}} with \code{group} and \code{free}), with the signed
and unsigned areas between the groups' item curves as effect sizes.
}
\usage{
dif(x, group, method = c("MH", "LR", "Wald"), model = "2PL", anchors = NULL,
    purify = FALSE, focal = NULL, alpha = 0.05, correct = TRUE,
    p.adjust = "none")

\method{print}{korvel_dif}(x, digits = 3, ...)

\method{plot}{korvel_dif}(x, items = NULL, ...)
}
\arguments{
  \item{x}{for \code{dif()}, a numeric matrix or data frame of 0/1 responses
    (\code{NA} for a response not given), one row per examinee and one column
    per item; or a multiple-group calibration from \code{\link{calibrate}} with
    \code{group} and normal latent densities (see \emph{Multiple-group fits}
    below). For the methods, a \code{"korvel_dif"} result. A calibration of one
    group is refused.}
  \item{group}{a vector or factor with each examinee's group, one entry per row
    of \code{x}. The first level (of the factor, or of the sorted values) is the
    reference group. Examinees whose group is \code{NA} or not compared are left
    out. When \code{x} is a multiple-group fit, its groups are used and
    \code{group} may be left out (if given, it must equal them).}
  \item{method}{\code{"MH"}, the Mantel-Haenszel procedure. \code{"LR"}
    (likelihood-ratio tests) and \code{"Wald"} (Lord's chi-square) compare item
    parameters in multiple-group calibrations of all compared groups at once
    (see Details).}
  \item{model}{the item response model of the \code{"LR"} and \code{"Wald"}
    methods: \code{"1PL"}, \code{"2PL"} or \code{"3PL"}. Not used by
    \code{"MH"}. When \code{x} is a multiple-group fit, its model is used and
    \code{model} may be left out (if given, it must be the fit's).}
  \item{anchors}{\code{NULL}, or the anchor items (names or column numbers):
    the items assumed free of DIF. For \code{"MH"} their score matches the
    examinees; for \code{"LR"} and \code{"Wald"} their parameters are equal in
    all groups and link the groups' scales, and only the other items are
    studied.}
  \item{purify}{\code{TRUE} to purify the matching score of \code{"MH"} (see
    Details); not used by \code{"LR"} and \code{"Wald"}.}
  \item{focal}{\code{NULL} for every level of \code{group} but the first that
    has examinees, or the focal groups (levels of \code{group}) in the order in
    which they are reported.}
  \item{alpha}{the level at which tests are flagged, a number between 0 and 1.}
  \item{correct}{\code{TRUE} for the continuity correction of the
    Mantel-Haenszel chi-square; not used by \code{"LR"} and \code{"Wald"}.}
  \item{p.adjust}{the adjustment of the p-values for multiple tests, one of
    \code{\link[stats]{p.adjust.methods}}.}
  \item{digits}{decimals of the printed statistics and effect sizes, and
    significant digits of the printed p-values.}
  \item{items}{the items to plot, names or numbers; by default the flagged
    items, or when none is flagged the first items, at most nine.}
  \item{...}{for \code{plot}, further graphical arguments passed to
    \code{\link[graphics]{plot}}; otherwise ignored.}
}
\details{
\subsection{Matching score}{
Every item is studied in turn. Examinees are matched on the number of right
answers among the matching items plus the studied item: by default the matching
items are all items (so the matching score is the total score, the studied item
included); with \code{anchors} they are the anchors, and the studied item is
added to their score when it is not an anchor itself. A missing answer counts as
wrong in the matching score; examinees who did not answer the studied item are
left out of its tables.
}
\subsection{Mantel-Haenszel statistics}{
For each matching score \eqn{k}, let \eqn{A_k, B_k} be the numbers of right and
wrong answers in the reference group, \eqn{C_k, D_k} those in the focal group,
and \eqn{N_k} their total. Scores with fewer than two examinees carry no
information and are left out. The chi-square is
\deqn{\chi^2_{MH} = \frac{\left(\max\{|\sum_k A_k - E(A_k)| - c, 0\}\right)^2}{\sum_k
  \mathrm{Var}(A_k)}}{MH = (max(|sum(A - E(A))| - c, 0))^2 / sum(Var(A))}
with \eqn{E(A_k) = n_{Rk} m_{1k} / N_k}{E(A_k) = n_Rk m_1k / N_k}, \eqn{\mathrm{Var}(A_k) = n_{Rk}
n_{Fk} m_{1k} m_{0k} / (N_k^2 (N_k - 1))}{Var(A_k) = n_Rk n_Fk m_1k m_0k / (N_k^2 (N_k - 1))} (group sizes \eqn{n}, numbers right
and wrong \eqn{m_1, m_0}), \eqn{c = 0.5} with the continuity correction and 0
without; it has one degree of freedom. The common odds ratio is
\eqn{\alpha_{MH} = \sum_k (A_k D_k / N_k) / \sum_k (B_k C_k / N_k)}; above 1
the item favours the reference group. On the ETS delta scale,
\eqn{\Delta_{MH} = -2.35 \ln \alpha_{MH}}{delta_MH = -2.35 log(alpha_MH)}, negative when the item favours the
reference group. Its standard error is \eqn{2.35} times the standard error of
\eqn{\ln \alpha_{MH}}{log(alpha_MH)} by the estimator of Robins, Breslow and Greenland (1986),
the one \code{\link[stats]{mantelhaen.test}} uses for its interval; Phillips and
Holland (1987) derived the same estimator independently.
}
\subsection{ETS classes}{
Each item is classed by the rule of Educational Testing Service (Zwick, 2012),
with significance always judged at the 5\% level and the unadjusted p-value:
\describe{
  \item{A}{(negligible DIF) the Mantel-Haenszel chi-square is not significant,
    or \eqn{|\Delta_{MH}| < 1};}
  \item{C}{(large DIF) \eqn{|\Delta_{MH}| \ge 1.5} and \eqn{|\Delta_{MH}|} is
    significantly greater than 1: \eqn{(|\Delta_{MH}| - 1) / SE > 1.645}, a
    one-sided test at 5\%;}
  \item{B}{(moderate DIF) every other item.}
}
The class is \code{NA} where \eqn{\Delta_{MH}} or, for B and C, its standard
error cannot be computed (an infinite odds ratio).
}
\subsection{Several focal groups}{
Each focal group is tested against the reference group, and every item also
gets a joint test of all groups: the generalised Mantel-Haenszel statistic
(Somes, 1986), which compares the focal groups' numbers right, summed over the
matching scores, with their expectations under no DIF through the sum of their
hypergeometric covariance matrices. It has as many degrees of freedom as there
are focal groups (fewer when some groups have no informative scores) and no
continuity correction; with one focal group it equals the uncorrected
Mantel-Haenszel chi-square.
}
\subsection{Flags and purification}{
The p-values are adjusted by \code{p.adjust} within each family of tests: each
focal group's tests of all items, and the joint tests. A test is flagged when
its adjusted p-value is below \code{alpha}; a test that cannot be computed (an
item answered alike by everyone compared) has \code{NA} statistic, p-value and
flag.

With \code{purify = TRUE}, the items flagged in any test leave the matching
items (all items, or the anchors), and the tests are rerun with the score on the
items left, plus the studied item; this repeats until a pass flags the same
items as the pass before. The tests of that last pass are reported. When the
flagged sets cycle, when every matching item is flagged, or after 20 passes,
a warning says so and the last pass is reported.
}
\subsection{Likelihood-ratio and Wald tests}{
Both fit the reference and focal groups at once by \code{\link{calibrate}} with
\code{group}, the reference group's latent distribution standard normal and
each focal group's normal mean and SD estimated; examinees in no compared group
are left out. An item "free" has its own parameters in every group, an
"anchored" item the same parameters in all groups. Without \code{anchors}
every other item is anchored; with \code{anchors} the anchors are anchored and
the other studied items are free in every fit.

\code{"LR"} fits each studied item twice, free and anchored (all else as
above), and reports \eqn{G^2 = 2 (\ell_{free} - \ell_{anchored})}{G2 =
2 (loglik free - loglik anchored)}, with as many degrees of freedom as the item
has parameters times the number of focal groups (1 for the 1PL, 2 for the 2PL,
3 for the 3PL). With several focal groups, each focal group is tested against
the reference by the same pair of fits on the examinees of those two groups
alone (the degrees of freedom of one focal group), and the joint test compares
the fits of all groups at once.

\code{"Wald"} (Lord's chi-square) uses the fit with the item free: the
differences \eqn{\delta}{d} between a focal group's and the reference group's
parameters in slope-intercept form (\eqn{a}, \eqn{d = -ab},
\eqn{g = \mathrm{logit}(c)}{g = logit(c)}), against their covariance
\eqn{C}{C} from the inverse observed information of that fit
(\code{\link[=vcov.korvel_groups]{vcov}(fit, form = "slope-intercept")}), give
\eqn{\delta^T C^{-1} \delta}{t(d) C^-1 d}. With several focal groups each
group is tested against the reference, and the joint test stacks all
groups' differences. The degrees of freedom are the rank of \eqn{C}{C}
(the number of parameters compared); an item whose covariance cannot be
computed gets \code{NA}.

The effect sizes are, from the fit with the item free, the signed and unsigned
areas between the reference and the focal group's item curves, weighted by
the focal group's estimated normal density:
\eqn{\int (P_R(\theta) - P_F(\theta)) \phi_F(\theta) d\theta}{integral of (P_R - P_F) phi_F}
and the same of \eqn{|P_R - P_F|}; positive when the item favours the
reference group. They are \code{NA} on the joint tests. For a focal group's
\code{"LR"} test with several focal groups they come from the free fit of that
group and the reference.
}
\subsection{Multiple-group fits}{
\code{x} may be a fit of \code{\link{calibrate}} with \code{group}; its
responses, groups, model, case weights, item prior, handling of missing
answers and \code{tol} then stand for the arguments. \code{focal} chooses
among its groups.
\describe{
  \item{\code{"Wald"}}{reads the tests off the fit itself: without
    \code{anchors} it studies the items free in the fit (calibrated with them in
    \code{free}); with \code{anchors}, every item but the anchors, each of which
    must be free in the fit, and the anchors must not be. Items not free, or
    free anchors, are an error. The fit's covariance is computed when it was
    fitted with \code{se = FALSE}. The results equal those of \code{dif()} on
    the responses when the fit frees what \code{dif()} would free: the studied
    item alone, or with anchors every item but the anchors.}
  \item{\code{"LR"}}{refits the groups from the fit's responses exactly as
    above (the fit's own \code{free} items play no part); fits with \code{fixed}
    items are refused.}
  \item{\code{"MH"}}{counts the fit's responses; fits with case weights are
    refused.}
}
}
}
\value{
\code{dif()} returns a data frame of class \code{"korvel_dif"} with one row per
item and test: first each focal group's tests of all items, then, with several
focal groups, the joint tests. Its columns are \code{item}; \code{focal}, the
focal group (\code{NA} for the joint test); \code{method}; \code{statistic},
\code{df}, \code{p} and \code{p_adjusted}; \code{flagged}; \code{alpha_MH},
\code{delta_MH}, \code{se_delta_MH} and \code{class} (\code{NA} for the joint
test); and \code{signed_area} and \code{unsigned_area}, the area effect sizes of
the IRT tests (\code{NA} for \code{"MH"}). For \code{"LR"} and \code{"Wald"}
only the studied items (all but the anchors) have rows. The attribute
\code{"dif"} keeps the settings and the group sizes and, for \code{"MH"}, the
matching items of the last pass, the number of passes and the count tables
(items x matching score x group x wrong/right); for \code{"LR"} and
\code{"Wald"}, per studied item, its parameters (\code{a}, \code{b},
\code{c}) and each group's latent \code{mean} and \code{sd} in the fit with
the item free (element \code{curves}).

\code{print} shows the settings and the table, with the columns that apply and
a star beside each flagged test. \code{plot}, for \code{"MH"} results, draws, for each chosen item, the
proportion right at each matching score in each group, and returns the plotted
values invisibly as a data frame (\code{item}, \code{group}, \code{score},
\code{n}, \code{right}, \code{proportion}). For \code{"LR"} and \code{"Wald"}
results it draws each chosen item's curves in every compared group, from the fit
with the item free (with several focal groups, the fit of all groups), over the
focal groups' estimated latent normal densities, shaded and scaled to the
panel; the items must be studied ones (not anchors). It returns the plotted
values invisibly as a data frame (\code{item}, \code{group}, \code{theta},
\code{probability}, \code{density}, the group's normal density at
\code{theta}).
}
\references{
Lord, F. M. (1980). \emph{Applications of Item Response Theory to Practical
Testing Problems}, chapter 14. Hillsdale, NJ: Erlbaum.

Thissen, D., Steinberg, L. and Wainer, H. (1988). Use of item response theory
in the study of group differences in trace lines. In H. Wainer and H. I. Braun
(eds.), \emph{Test Validity}, 147--169. Hillsdale, NJ: Erlbaum.

Holland, P. W. and Thayer, D. T. (1988). Differential item performance and the
Mantel-Haenszel procedure. In H. Wainer and H. I. Braun (eds.), \emph{Test
Validity}, 129--145. Hillsdale, NJ: Erlbaum.

Phillips, A. and Holland, P. W. (1987). Estimators of the variance of the
Mantel-Haenszel log-odds-ratio estimate. \emph{Biometrics}, 43, 425--431.

Robins, J., Breslow, N. and Greenland, S. (1986). Estimators of the
Mantel-Haenszel variance consistent in both sparse data and large-strata
limiting models. \emph{Biometrics}, 42, 311--323.

Somes, G. W. (1986). The generalized Mantel-Haenszel statistic. \emph{The
American Statistician}, 40, 106--108.

Zwick, R. (2012). \emph{A review of ETS differential item functioning
assessment procedures: flagging rules, minimum sample size requirements, and
criterion refinement}. ETS Research Report RR-12-08.
}
\seealso{\code{\link{calibrate}} (its \code{group} and \code{free} arguments),
  \code{\link[stats]{mantelhaen.test}}, \code{\link[stats]{p.adjust}}}
\examples{
# 1000 examinees in two groups; item 3 is harder for the focal group.
set.seed(1)
group <- factor(rep(c("ref", "foc"), 500), levels = c("ref", "foc"))
theta <- rnorm(1000)
b <- matrix(seq(-1.5, 1.5, length.out = 8), 1000, 8, byrow = TRUE)
b[group == "foc", 3] <- b[group == "foc", 3] + 0.8
x <- matrix(rbinom(8000, 1, plogis(theta - b)), 1000, 8)
result <- dif(x, group, purify = TRUE)
result
plot(result, items = 3)

# Several focal groups, with Holm-adjusted p-values.
group3 <- factor(rep(c("ref", "f1", "f2"), length.out = 1000),
                 levels = c("ref", "f1", "f2"))
dif(x, group3, p.adjust = "holm")

# Likelihood-ratio and Wald tests of the 1PL, with items 6 to 8 as anchors.
dif(x, group, method = "LR", model = "1PL", anchors = 6:8)
wald <- dif(x, group, method = "Wald", model = "1PL", anchors = 6:8)
plot(wald, items = 3)

# Lord's chi-square read off a multiple-group fit with item 3 free.
fit <- calibrate(x, model = "1PL", group = group, free = "Item3")
dif(fit, method = "Wald")
}
