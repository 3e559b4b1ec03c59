\name{dif}
\alias{dif}
\alias{print.korvel_dif}
\alias{plot.korvel_dif}
\title{Differential Item Functioning: Mantel-Haenszel Tests and ETS Classes}
\description{
Tests every item for differential item functioning (DIF) between a reference
group and one or more focal groups: do examinees of equal ability answer the
item right equally often in every group? The Mantel-Haenszel procedure matches
examinees on their observed score and gives the Mantel-Haenszel chi-square, the
common odds ratio, the ETS delta scale with its standard error and the ETS
A/B/C class of every item, with optional purification of the matching score.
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
    per item. For the methods, a \code{"korvel_dif"} result.}
  \item{group}{a vector or factor with each examinee's group, one entry per row
    of \code{x}. The first level (of the factor, or of the sorted values) is the
    reference group. Examinees whose group is \code{NA} or not compared are left
    out.}
  \item{method}{\code{"MH"}, the Mantel-Haenszel procedure. \code{"LR"}
    (likelihood-ratio tests) and \code{"Wald"} (Lord's chi-square) compare item
    parameters of a calibration of all groups at once; Korvel cannot fit such a
    calibration yet, and these methods stop with an error saying so.}
  \item{model}{the item response model of the \code{"LR"} and \code{"Wald"}
    methods: \code{"1PL"}, \code{"2PL"} or \code{"3PL"}. Not used by
    \code{"MH"}.}
  \item{anchors}{\code{NULL}, or the anchor items (names or column numbers):
    the items assumed free of DIF whose score matches the examinees.}
  \item{purify}{\code{TRUE} to purify the matching score (see Details).}
  \item{focal}{\code{NULL} for every level of \code{group} but the first that
    has examinees, or the focal groups (levels of \code{group}) in the order in
    which they are reported.}
  \item{alpha}{the level at which tests are flagged, a number between 0 and 1.}
  \item{correct}{\code{TRUE} for the continuity correction of the
    Mantel-Haenszel chi-square.}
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
}
\value{
\code{dif()} returns a data frame of class \code{"korvel_dif"} with one row per
item and test: first each focal group's tests of all items, then, with several
focal groups, the joint tests. Its columns are \code{item}; \code{focal}, the
focal group (\code{NA} for the joint test); \code{method}; \code{statistic},
\code{df}, \code{p} and \code{p_adjusted}; \code{flagged}; \code{alpha_MH},
\code{delta_MH}, \code{se_delta_MH} and \code{class} (\code{NA} for the joint
test); and \code{signed_area} and \code{unsigned_area}, the area effect sizes of
the IRT tests (\code{NA} for \code{"MH"}). The attribute \code{"dif"} keeps the
settings, the group sizes, the matching items of the last pass, the number of
passes and the count tables (items x matching score x group x wrong/right).

\code{print} shows the settings and the table, with the columns that apply and
a star beside each flagged test. \code{plot} draws, for each chosen item, the
proportion right at each matching score in each group, and returns the plotted
values invisibly as a data frame (\code{item}, \code{group}, \code{score},
\code{n}, \code{right}, \code{proportion}).
}
\references{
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
\seealso{\code{\link[stats]{mantelhaen.test}}, \code{\link[stats]{p.adjust}}}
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
}
