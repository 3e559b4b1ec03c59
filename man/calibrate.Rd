\name{calibrate}
\alias{calibrate}
\title{Calibrate a 1PL, 2PL or 3PL Item Response Model}
\description{
Estimates the item parameters of a unidimensional logistic item response model
for items scored right (1) or wrong (0) by marginal maximum likelihood, with an
EM algorithm over a quadrature of a standard normal trait (the 40-point
Gauss-Hermite rule, refined where it is not accurate enough), finished by
quasi-Newton steps on the marginal likelihood itself.
With item priors it gives Bayesian modal estimates.
}
\usage{
calibrate(data, model = c("2PL", "1PL", "3PL", "Rasch"), tol = 1e-4,
          na = c("missing", "error", "incorrect"), se = TRUE, verbose = FALSE,
          weights = NULL, threads = NULL, prior = NULL, key = NULL,
          quadrature = "auto", bounds = NULL, group = NULL,
          free = NULL, fixed = NULL,
          latent = c("normal", "histogram"))
}
\arguments{
  \item{data}{a numeric or logical matrix, or a data frame of numeric, integer
    or logical columns: one row per examinee, one column per item, entries 0
    and 1 (or \code{FALSE}/\code{TRUE}), \code{NA} (or \code{NaN}) for a
    response not given. Column names become item names;
    unnamed items are called \code{Item1}, \code{Item2}, \ldots
    Or a table in a database (a lazy \code{dplyr::tbl()} through DBI and
    dbplyr) with one column per item: its patterns are counted in the database
    and calibrated with their counts as \code{weights}, which gives the fit of
    the collected rows bit for bit (see \code{\link{count_patterns}}).}
  \item{model}{\code{"1PL"}, \code{"2PL"} (the default) or \code{"3PL"}.
    The 1PL fixes every slope at 1 with a standard normal trait (the Rasch
    model in its marginal form). \code{"Rasch"} is the free-variance Rasch
    model: slopes 1 and the latent SD estimated (mean 0); it gives a
    \code{"korvel_groups"} fit (see \code{\link{korvel_groups}}).}
  \item{tol}{the convergence tolerance on the parameters (in the estimation
    form, see Details): the estimation stops when no parameter changed by more
    than \code{tol} in the last pass and the quasi-Newton model of the
    likelihood expects no larger change from the next.}
  \item{na}{what to do with missing responses (\code{NA}): \code{"missing"}
    (the default) treats them as not administered, so they drop out of the
    likelihood; \code{"error"} refuses them; \code{"incorrect"} scores them as
    wrong (0).}
  \item{se}{if \code{TRUE} (the default), compute the standard errors of the
    item parameters after the estimation (see \code{\link{vcov.korvel_fit}};
    for multiple-group fits, with the latent means and SDs, \code{\link{korvel_groups}});
    \code{FALSE} skips them, and \code{vcov()} computes them when asked.}
  \item{verbose}{if \code{TRUE}, print the pass number and the largest
    parameter change after every pass (for the 3PL, the passes of the 2PL fit
    it starts from come first).}
  \item{weights}{optional case weights, one per row of \code{data}: finite,
    non-negative and not all zero. Counts turn a table of distinct response
    patterns into the data it summarises; sampling weights give the weighted
    (pseudo-) likelihood estimates of survey analysis. Rows of weight 0
    contribute nothing. See \sQuote{Weights}.}
  \item{threads}{the number of threads to compute on, a positive whole number.
    By default \code{getOption("Korvel.threads")} when that is set, otherwise
    every core the R process may run on. More threads than cores are allowed
    and capped at the cores, and at the environment variable
    \env{OMP_THREAD_LIMIT} when it is set. Small data run on fewer: at most one
    thread per 100,000 response entries (rows times items), so 10,000
    examinees on 40 items run on 4, as more threads would cost more to start
    and to wait for than they save. The results are the same, bit for bit, for
    any number of threads.}
  \item{prior}{\code{NULL} (the default: maximum likelihood) or a list with
    any of the elements \code{a} (\code{\link{prior_lnorm}()} or
    \code{\link{prior_norm}()}), \code{b} (\code{prior_norm()}) and \code{c}
    (\code{\link{prior_beta}()}): prior densities of the slopes, difficulties
    and guessing parameters, the same for every item. A prior on a parameter
    the model does not have is an error.}
  \item{key}{\code{NULL} (the default: \code{data} holds 0/1 responses) or,
    for multiple-choice responses, the keyed (right) option of every item, one
    per column of \code{data}: letters, numbers or any other values, matched
    to the columns by name when both have names. \code{data} then holds the
    chosen options (a matrix, or a data frame of character, factor or numeric
    columns): a choice equal to the key, compared as text, is right, any other
    value (an empty string included) is wrong, and \code{NA} is a response not
    given, handled as \code{na} says. The fit keeps the key, so that
    \code{\link{score}} and the other scoring functions score new raw
    responses against it, and \code{\link{plot.korvel_fit}} with
    \code{type = "options"} draws the distractor analysis.}
  \item{quadrature}{\code{"auto"} (the default), or a whole number of
    Gauss-Hermite points (2 to 1000) to calibrate on that rule alone; see
    \sQuote{Quadrature}.}
  \item{bounds}{\code{NULL} (the default box) or a list with any of the
    elements \code{a} and \code{c}, each \code{c(lower, upper)}, the box of the
    slopes (2PL and 3PL) and of the lower asymptotes (3PL); \code{NA} keeps the
    default for that end. The bounds of \code{c} lie strictly between 0 and 1.
    See \sQuote{Bounds}.}
  \item{group}{\code{NULL}, or one group per row (factor, character or whole
    numbers; no \code{NA}) for a multiple-group calibration; the first level
    is the reference group with a standard normal trait, every other group has
    its own latent mean and SD. See \code{\link{korvel_groups}}.}
  \item{free}{names of items estimated separately in each group; the other
    items are common to all groups (anchors).}
  \item{fixed}{a data frame or matrix of item parameters held at the values
    given (columns \code{a}, \code{b}, \code{c} as the model needs them; row
    names the item names), for example from an item bank. The latent mean and
    SD of the reference (or only) group are then estimated.}
  \item{latent}{the latent density of each group: \code{"normal"} (the
    default), or \code{"histogram"}, the empirical histogram on an equally
    spaced grid (61 points on [-6, 6], or \code{quadrature} points), with the
    reference group standardised to mean 0 and SD 1. Standard errors are then
    those of the items given the estimated histograms. See
    \code{\link{korvel_groups}}.}
}
\details{
The probability of a right answer is
\eqn{P(\theta) = c + (1 - c) / (1 + \exp(-a(\theta - b)))}{P(theta) = c + (1 - c) / (1 + exp(-a (theta - b)))},
with no 1.7 scaling constant in the logistic. The 1PL has \eqn{a = 1} and
\eqn{c = 0} for every item, the 2PL \eqn{c = 0}.

During estimation the parameters are held as \eqn{b} (1PL), \eqn{(a, d)}
(2PL) or \eqn{(a, d, g)} (3PL) with \eqn{d = -ab} and
\eqn{g = \log(c/(1 - c))}; \code{tol} applies to these.

The estimation maximises the marginal log-likelihood on the quadrature rule
(see \sQuote{Quadrature}).
EM passes come first (each M-step maximises every item's expected
complete-data log-likelihood, plus its log prior density when priors are
given); once the EM slows down (no parameter moving by more than
\code{max(tol, 0.001)} in a pass) quasi-Newton steps on the marginal
log-likelihood take over, with its gradient from the E-step counts at the
same parameters (Fisher's identity). A fit reported as converged is at a
maximum: \code{max_gradient} shows the largest gradient component left. The
EM passes and quasi-Newton steps together are limited to 501; a fit that
reaches the limit warns and records \code{converged = FALSE}.

The parameters are kept within a box (see \sQuote{Bounds}). A parameter that
reaches a bound stays on it while the others go on being optimised, so the
estimates are the maximum within the box. Estimates on or within 0.01 of a
bound are listed in \code{at_bound} and named in a warning: they usually mean
the data say little about that parameter (an item nobody guesses on, a very
easy or flat item), and a prior helps.

The 3PL likelihood often has several maxima. \code{calibrate(x, "3PL")}
first runs three EM passes of the 2PL and starts the 3PL from their slopes and
difficulties with \eqn{c = 0.1}, then also from the usual start values (slopes and
difficulties from the classical item statistics, \eqn{c = 0.2}), and keeps
the fit with the higher log-likelihood (log-posterior with priors). The two
searches take turns; once one comes to where the other stood a few passes
before (or next to a step it took between two passes), both climb to the same
maximum and only the one ahead goes on. The 2PL
passes, and the first passes from the usual start values, run on 20
quadrature points.

With priors, the densities are taken at the parameters in their usual form
\eqn{a}, \eqn{b}, \eqn{c} (not at \eqn{d} or \eqn{g}, and with no
change-of-variables term), so a very tight prior puts an estimate at the
prior's mode; \code{\link{logLik}} still reports the marginal
log-likelihood without the prior.

Every item must be answered right by some examinees and wrong by others; an
item answered alike by everyone who answered it, or answered by nobody,
carries no information and is refused.

Missing responses. With \code{na = "missing"} a missing response contributes
nothing to its examinee's likelihood: items not presented (booklet and
rotated-form designs, adaptive tests), not reached or skipped. The expected
counts of the E-step are then kept per item, among the examinees who answered
it, and each item's M-step uses its own counts; the start values come from the
answered responses of each item. Examinees without any answered item are left
out of the calibration (they carry no information) and are counted in
\code{print} and \code{summary}. This is the usual treatment of data missing
by design or at random; when the missingness depends on the unobserved
answers (items skipped because they were hard), \code{"incorrect"} may be
the better choice. Without any missing response the results are exactly those
of \code{na = "error"}.

The standard errors come from the observed information matrix of the marginal
log-likelihood at the estimates on the quadrature rule of the estimation,
computed exactly (see
\code{\link{vcov.korvel_fit}}). When it is not positive definite (a slope
running away, a model with more parameters than the data can identify) the fit
is still returned, its standard errors are \code{NA}, and \code{calibrate}
warns naming the items involved and the condition number.

The calculation can be interrupted with Ctrl-C (Esc in some front ends); R
stays usable and no result is returned.

Each distinct response pattern is computed once, weighted by the number of
examinees who gave it, so the work of an EM pass grows with the number of
distinct patterns, not of examinees. With more than one thread the patterns
are shared out in blocks of 1024 consecutive patterns (in the order of the
patterns, whatever the thread count); the blocks' expected counts are added in
block order, which makes the results independent of the number of threads. For
data with more than 1024 distinct patterns this order of the additions differs
from one running sum over all patterns, so estimates may differ in the last
digits from those of the original single-threaded estimator (as in
\code{.Call("Korvel_uirtestimate", ...)}), never between thread counts.
}
\section{Bounds}{
By default the 1PL keeps \eqn{|b| \le 10}; the 2PL is unbounded; the 3PL
keeps \eqn{0 \le a \le 5}, \eqn{|b| \le 5} and
\eqn{10^{-6} \le c \le 0.9933}{1e-6 <= c <= 0.9933} (\eqn{g \le 5}). The lower
asymptote thus comes down to \eqn{10^{-6}}: an item nobody guesses on reaches
the maximum of the likelihood at \eqn{c = 0} to within about \eqn{N \cdot
10^{-6}}{N * 1e-6} of log-likelihood, while \eqn{g = \log(c/(1 - c))}{g = log(c / (1 - c))} stays
finite. The difficulties' bounds are fixed; \code{bounds} sets those of
\code{a} and \code{c}, for example \code{bounds = list(a = c(0.2, 4), c = c(1e-6, 0.4))}, or
\code{list(a = c(0, NA))} for non-negative 2PL slopes. The 3PL's starts are
moved into the box (the 2PL fit it starts from is the plain, unbounded one).

The fit keeps the box in \code{bounds}. An estimate held on its bound (the
search ends with the likelihood still rising out of the box) is not a free
parameter of the maximum: its standard error is \code{NA}, the information of
the others is inverted with it fixed (see \code{\link{vcov.korvel_fit}}), and
\code{summary()} says so.
}
\section{Quadrature}{
The marginal likelihood integrates each examinee's likelihood over the
standard normal trait by quadrature. The 40-point Gauss-Hermite rule is
exact for smooth likelihoods, but once items are steep or the test is long
the likelihood of a response pattern becomes narrower than the gaps between
its central nodes (about 0.5 apart), and estimates, log-likelihood and
standard errors drift from their exact values.

With \code{quadrature = "auto"} the estimation starts on the 40-point rule.
At its estimates the marginal log-likelihood is computed again on a finer
rule; while the two differ by more than 0.01, the estimation continues from
the current estimates on the finer rule and the check is repeated. The finer
rules are normal grids: 60, 120, 240, 480 and 960 equally spaced nodes on
\eqn{[-8, 8]} with weights proportional to the normal density (the
trapezoidal rule, whose error falls far faster with the number of nodes than
that of Gauss-Hermite rules for such likelihoods, because it does not spend
its nodes in the tails). The largest grid is checked against a grid of one
node less. Where the 40-point rule is accurate (most tests with slopes below
about 2) nothing changes: the fit is the one of \code{quadrature = 40}.

The fit records the rule (\code{quadrature}, \code{rule}) and the remaining
quadrature error, the change of the log-likelihood at the estimates on the
next finer rule; \code{print()} and \code{summary()} show both. A log-likelihood
change of at most 0.01 bounds the effect of the rule on the estimates
far below their standard errors. Standard errors, the information and the
fit statistics are computed on the rule the estimates were made on.
}

\section{Weights}{
With \code{weights}, every pattern weighs the sum of the weights of its rows,
and the EM maximises the weighted marginal log-likelihood
\eqn{\sum_i w_i \log L_i}. Frequency weights (counts) give the same estimates
as the expanded data; weights all 1 give exactly the fit without weights, and a
table of distinct patterns with whole-number counts gives the expanded data's
fit bit for bit. \code{\link{count_patterns}} makes such a table, in R or inside
a database, and \code{calibrate} makes it itself from a database table.

The estimates do not depend on a common scale of the weights: the EM works
with the weights divided by a common factor (by their greatest common divisor
when they are whole numbers, which leaves a table of counts without a common
factor exactly as it is; otherwise by their mean), so weights \eqn{c\,w} give
the estimates of \eqn{w} for every \eqn{c > 0}, whether they sum to 1 or to
\eqn{10^{200}}. Weights whose sum overflows a double are refused. With
\code{prior} the weights are used as given, since their scale then sets how
much the data weigh against the priors.

The fit then records \code{nobs} as the sum of the weights and
\code{loglik} as the weighted log-likelihood, and \code{AIC} and \code{BIC}
are computed from them (\code{BIC} with \eqn{\log \sum w_i}). For frequency
weights these are exactly the values of the expanded data. For sampling weights
they are pseudo-likelihood quantities: the estimates are consistent for the
population parameters, but \code{loglik}, \code{AIC} and \code{BIC} are not
likelihoods of the sample and are only comparable between models fitted with
the same weights (and the scale of the weights changes them). The standard
errors (\code{se = TRUE}) invert the weighted observed information: right for
frequency weights, while under a survey design they need a design-based
(sandwich or replicate-weight) variance estimator instead.
}
\value{
An object of class \code{"korvel_fit"}, a list with
  \item{items}{data frame of the item parameters in the usual IRT form,
    columns \code{a}, \code{b}, \code{c}, rows named by item
    (\code{a = 1} for the 1PL, \code{c = 0} for the 1PL and 2PL).}
  \item{slope_intercept}{data frame of the slope-intercept form:
    \code{a}, \code{d = -a b}, and for the 3PL \code{g = log(c / (1 - c))}.}
  \item{iterations}{the number of passes run (EM passes and quasi-Newton
    steps; for the 3PL, those of the start that was kept).}
  \item{converged}{whether the estimation met its convergence test;
    \code{FALSE} (with a warning) when an estimate or the log-likelihood is not
    finite.}
  \item{max_change}{the largest parameter change of the last pass.}
  \item{max_gradient}{the largest absolute gradient of the marginal
    log-likelihood (log-posterior with priors) at the estimates, over the
    estimation-form parameters, leaving out those held on a bound.}
  \item{at_bound}{data frame of the estimates on or next to a bound:
    \code{item}, \code{parameter} (\code{"a"}, \code{"b"} or \code{"c"}),
    \code{value}, \code{bound} (\code{"lower"} or \code{"upper"}) and
    \code{held} (\code{TRUE} for an estimate on the bound itself, whose
    standard error is \code{NA}); no rows when there are none.}
  \item{bounds}{the box of the search: a list with \code{c(lower, upper)} for
    each bounded parameter (\code{b} for the 1PL, \code{a} for the 2PL,
    \code{a}, \code{b}, \code{c} for the 3PL).}
  \item{loglik}{the marginal log-likelihood of the data at the final
    estimates, on the quadrature rule of the fit.}
  \item{prior}{the list of priors used (empty without priors).}
  \item{log_prior}{the log prior density of the estimates (0 without
    priors).}
  \item{df}{the number of free parameters (items, twice or three times that).}
  \item{nobs}{the number of examinees with at least one answered item, or the
    sum of their \code{weights}.}
  \item{AIC, BIC}{\eqn{-2 \log L + 2\,df} and \eqn{-2 \log L + \log(N)\,df},
    with \eqn{N} = \code{nobs}.}
  \item{counts}{list of the expected counts of an E-step at the estimates: \code{r}, a
    nodes x items matrix of expected right answers at each node; \code{f},
    the expected number of examinees at each node; and \code{f_item}, a
    nodes x items matrix of the expected number of examinees at each node among
    those who answered each item (every column equals \code{f} when no
    response is missing).}
  \item{responses}{data frame with one row per item: \code{answered}, the
    number of answered (not missing) responses, and \code{correct}, the number
    of right answers (with \code{weights}: their sums of weights).}
  \item{unanswered}{the number of examinees without any answered item, left
    out of the calibration (with \code{weights}: their sum of weights).}
  \item{quadrature}{data frame of the rule's nodes \code{theta} and their
    \code{weight}s.}
  \item{rule}{list describing the rule: \code{type} (\code{"Gauss-Hermite"}
    or \code{"grid"}), \code{range} (of a grid), \code{error} (the change of
    the log-likelihood at the estimates on the next finer rule) and
    \code{refinements} (the number of finer rules moved to).}
  \item{model, tol, na}{the settings used.}
  \item{data}{the 0/1 response matrix that was calibrated, with \code{NA} for
    missing responses (already scored as wrong when \code{na = "incorrect"});
    \code{\link{score}} uses it by default.}
  \item{vcov}{with \code{se = TRUE}: the covariance matrix of the
    slope-intercept parameters, the inverse of the observed information (all
    \code{NA} when that is not positive definite); \code{NULL} otherwise. Use
    \code{\link{vcov.korvel_fit}} to read it in either form.}
  \item{weights}{the case weights as given, or \code{NULL}.}
  \item{key, choices}{with \code{key}: the key as text named by item, and the
    chosen options as a character matrix; absent otherwise.}
  \item{weight_scale}{the factor the weights were divided by for the EM (1
    without weights).}
  \item{call}{the matched call.}
}
\seealso{
\code{\link{korvel_fit}} for the methods, \code{\link{korvel_groups}} for
multiple-group fits, the Rasch model and fixed items, \code{\link{vcov.korvel_fit}} for
standard errors, \code{\link{plot.korvel_fit}},
\code{\link{score}}, \code{\link{prior_norm}} for the priors.
}
\references{
Bock, R. D., & Aitkin, M. (1981). Marginal maximum likelihood estimation of
item parameters: Application of an EM algorithm. \emph{Psychometrika}, 46,
443--459.

Mislevy, R. J. (1986). Bayes modal estimation in item response models.
\emph{Psychometrika}, 51, 177--195.
}
\examples{
fit <- calibrate(lsat7, "2PL")
fit
coef(fit, se = TRUE)
AIC(fit)

# The 1PL and the 3PL, and a comparison of fits
fit1 <- calibrate(lsat7, "1PL")
fit3 <- suppressWarnings(calibrate(lsat7, "3PL"))  # guessing on its bound
sapply(list(fit1, fit, fit3), BIC)

# A box of its own: slopes between 0.5 and 2, lower asymptotes of at least 0.05
fit3_box <- suppressWarnings(calibrate(lsat7, "3PL",
                                       bounds = list(a = c(0.5, 2), c = c(0.05, NA))))
fit3_box$at_bound

# A 3PL with priors on every parameter
calibrate(lsat7, "3PL", prior = list(a = prior_lnorm(0, 0.5), b = prior_norm(0, 2),
                                     c = prior_beta(5, 17)))

# A booklet design: 30 items in 3 blocks of 10, every examinee takes 2 of the
# 3 blocks, so a third of the matrix is missing by design
set.seed(1)
a <- rlnorm(30, 0, 0.25)
b <- runif(30, -2, 2)
theta <- rnorm(3000)
p <- plogis(outer(theta, a) - rep(a * b, each = 3000))
x <- matrix(as.numeric(runif(length(p)) < p), 3000, 30)
block <- rep(1:3, each = 10)
booklet <- sample(1:3, 3000, replace = TRUE)  # booklet k leaves block k out
for (k in 1:3) x[booklet == k, block == k] <- NA
fit_booklets <- calibrate(x)
fit_booklets
summary(fit_booklets)
# The generating parameters are recovered
cor(fit_booklets$items$a, a)
cor(fit_booklets$items$b, b)
head(score(fit_booklets))

# Missing responses scored as wrong instead
y <- as.matrix(lsat7)
y[1:20, 2] <- NA
calibrate(y, "2PL", na = "incorrect")

# A table of the distinct patterns with their counts gives the same fit
key <- do.call(paste, as.data.frame(lsat7))
counts <- table(key)
patterns <- lsat7[match(names(counts), key), ]
fit_table <- calibrate(patterns, "2PL", weights = as.vector(counts))
all.equal(fit_table$items, fit$items)

# On two threads: the same numbers
identical(coef(calibrate(lsat7, threads = 2)), coef(fit))

\dontrun{
# Millions of examinees in a database: let the database count the patterns
# (dplyr with dbplyr; the same works with sparklyr on a Spark table) and
# calibrate from the table of counts, which has one row per distinct pattern.
# Missing responses (NULL) form patterns of their own.
library(dplyr)
con <- DBI::dbConnect(RPostgres::Postgres(), dbname = "assessment")
items <- paste0("item", 1:40)
table_of_patterns <- tbl(con, "responses") \%>\%
  count(across(all_of(items)), name = "n") \%>\%   # GROUP BY the items, COUNT(*)
  collect()
fit <- calibrate(table_of_patterns[items], "2PL", weights = table_of_patterns$n)

# With sampling weights: sum them per pattern in the database instead
table_of_patterns <- tbl(con, "responses") \%>\%
  group_by(across(all_of(items))) \%>\%
  summarise(w = sum(sampling_weight, na.rm = TRUE), .groups = "drop") \%>\%
  collect()
fit <- calibrate(table_of_patterns[items], "2PL", weights = table_of_patterns$w)
}
}
\keyword{models}
