\name{korvel_groups}
\alias{korvel_groups}
\alias{print.korvel_groups}
\alias{summary.korvel_groups}
\alias{print.summary.korvel_groups}
\alias{coef.korvel_groups}
\alias{vcov.korvel_groups}
\alias{logLik.korvel_groups}
\alias{nobs.korvel_groups}
\alias{anova.korvel_groups}
\alias{plot.korvel_groups}
\alias{group_fit}
\title{Multiple-group calibrations, the Rasch model and fixed item parameters}
\description{
\code{calibrate()} with \code{group}, \code{free}, \code{fixed} or
\code{model = "Rasch"} puts several populations on one scale and returns a
\code{"korvel_groups"} fit. The reference group (the first level of
\code{group}) has a standard normal trait; every other group has a normal trait
with its own mean and SD, estimated with the items. Items are common to all
groups unless named in \code{free}. Items in \code{fixed} are held at the
values given and set the scale, so the reference group's mean and SD are then
estimated too. The Rasch model fixes the slopes at 1 and estimates the
reference group's SD (its mean stays 0).
}
\usage{
\method{print}{korvel_groups}(x, digits = 3, ...)
\method{summary}{korvel_groups}(object, ...)
\method{coef}{korvel_groups}(object, group = NULL, ...)
\method{vcov}{korvel_groups}(object, form = c("irt", "slope-intercept"), threads = NULL, ...)
\method{logLik}{korvel_groups}(object, ...)
\method{nobs}{korvel_groups}(object, ...)
\method{anova}{korvel_groups}(object, ...)
\method{plot}{korvel_groups}(x, type = "latent", ...)
group_fit(fit, group)
}
\arguments{
  \item{x, object, fit}{a \code{"korvel_groups"} fit.}
  \item{digits}{decimals shown.}
  \item{group}{the group whose item table \code{coef()} gives (default: the
    reference group), or that \code{group_fit()} takes.}
  \item{form}{\code{"irt"} for \eqn{(a, b, c)}, \code{"slope-intercept"} for
    the estimation form \eqn{(a, d, g)}.}
  \item{threads}{threads for the information of a fit made with \code{se = FALSE}
    (see \code{\link{calibrate}}); the result does not depend on their number.}
  \item{type}{\code{"latent"}: each group's trait density, the histogram
    drawn against the normal of the same mean and SD.}
  \item{...}{further fits for \code{anova()}; graphical parameters for
    \code{plot()}.}
}
\details{
The marginal log-likelihood is the sum over the groups of each group's
marginal log-likelihood, integrated on the fit's quadrature rule mapped to the
group's \eqn{N(\mu_g, \sigma_g^2)}: nodes \eqn{\mu_g + \sigma_g x_k} with the
rule's weights. With \code{quadrature = "auto"} the rule is refined as for a
single group (see \sQuote{Quadrature} in \code{\link{calibrate}}), on the
multiple-group log-likelihood: the fit starts on the 40-point Gauss-Hermite
rule and moves to normal grids of 60 to 960 nodes while the log-likelihood at
the estimates changes by more than 0.01 on the next finer one; \code{rule}
records the rule and its remaining error. A number asks for that Gauss-Hermite
rule alone.
The EM runs the E-step group by group; the M-step of an item sums its
objective over the groups that share it, and each group's mean and SD are its
posterior moments. Every third pass from the sixth is extrapolated; the EM
stops when no parameter (latent means and SDs included) moved by more than
\code{tol} in a pass, or after 2000 passes. For normal traits quasi-Newton
steps on the marginal log-likelihood itself then take over, over all free
parameters at once (the SDs on the log scale), with its analytic gradient,
accepting only steps that raise it, so that the fit ends at the maximum
(\code{max_gradient} is the largest gradient component left). A fit whose EM
ran out of passes still counts as converged when those steps reach the
maximum.

\code{bounds} boxes the slopes and lower asymptotes of every group's items as
it does for one group (\code{\link{calibrate}}, \sQuote{Bounds}); fixed items
keep the values given, inside the box or not. Estimates on or next to a bound
are listed in \code{at_bound} (an item free in group \code{B} as
\code{"B.Item"}) and named in a warning; one held on its bound has an
\code{NA} standard error, and the information of the others is inverted with it
fixed.

With \code{latent = "histogram"} each group's trait is a set of weights on
the grid (the empirical histogram): the latent M-step sets them to the group's
posterior shares of its examinees at the nodes, and the nodes of all groups
then move together so that the reference group's histogram keeps mean 0 and SD
1 (mean 0 alone in the Rasch model; neither with fixed items, which set the
scale). \code{fit$latent} gives the histograms' means and SDs,
\code{fit$densities} the nodes and weights; the weights count among the
parameters of AIC and BIC. The histogram's likelihood is flat in many
directions, so its EM needs many passes. Its standard errors are those of the
item parameters given the estimated histograms and their nodes (see below).
EAP and EAPsum scores integrate over the group's histogram; MAP
needs a normal density.

The standard errors come from the observed information: minus the Hessian of
the multiple-group marginal log-likelihood (log posterior with item priors) at
the estimates, computed analytically, with no numerical differences. Each
group's share is Louis' identity over its distinct response patterns, with
the nodes \eqn{\mu_g + \sigma_g x_k} moving with the group's mean and SD
(\eqn{d\theta/d\mu_g = 1}, \eqn{d\theta/d\sigma_g = x_k}); an anchored item
gathers the shares of every group. The result is the same for any number of
threads. \code{vcov()} names the latent
parameters \code{"B.mean"} and \code{"B.sd"} for a group \code{B}, the
parameters of an anchored item \code{"Item.a"}, and those of an item free in
group \code{B} \code{"B.Item.a"}. Fixed parameters have no variance. An
estimate on a bound of the parameter space (or within 0.01 of it in the
coordinates of the search, as the EM comes to a bound without landing on it)
is held as in \code{\link{vcov.korvel_fit}}: its row and column are
\code{NA}, and the others' covariance is that with it fixed.

With \code{latent = "histogram"} the standard errors are those of the item
parameters conditional on the estimated histograms: the information of the
items with each group's weights and the common node map held at their
estimates. A histogram has a free weight at nearly every node, and
neighbouring nodes trade weight with hardly a change of the likelihood, so the
joint information of items and weights is often close to singular and its inverse
is not a dependable measure of precision. The conditional standard errors
leave out the uncertainty of the histograms and of the scale they set, and are
therefore somewhat too small; \code{vcov()} has no latent parameters and
\code{fit$latent} no standard errors for such fits.

\code{score()} scores each examinee under the trait density of their group:
\eqn{\theta = \mu_g + \sigma_g z}, with \eqn{z} scored under a standard normal
with the items rescaled to \eqn{a\sigma_g} and \eqn{(b - \mu_g)/\sigma_g}; every
scoring method is equivariant under this change of scale. New data need
\code{group}.

\code{logLik()} is the sum over groups; AIC and BIC count the latent means and
SDs among the parameters. \code{anova()} compares nested fits of the same
responses, for example with and without some \code{free} items.
}
\value{
The fit is a list with, among others: \code{items} (the reference group's item
table), \code{group_items} (a table per group), \code{latent} (a data frame with
one row per group: \code{group}, \code{n} (examinees, or the sum of their
weights), \code{mean}, \code{sd}, and their standard errors \code{mean_se} and
\code{sd_se} when computed), \code{loglik}, \code{loglik_group}, \code{df},
\code{AIC}, \code{BIC}, \code{nobs}, \code{iterations}, \code{converged},
\code{vcov}, \code{quadrature}, \code{rule}, \code{bounds}, \code{at_bound} and
\code{max_gradient}.
}
\section{One group at a time}{
\code{group_fit(fit, group)} gives one group as a single-group
\code{"korvel_fit"} on that group's own standard scale: its examinees, and its
items rescaled to \eqn{a\sigma_g} and \eqn{(b - \mu_g)/\sigma_g}, so that its
trait is \eqn{N(0, 1)}. The fit statistics (\code{itemfit()},
\code{personfit()}, \code{modelfit()}, \code{residuals()}),
\code{reliability()}, \code{score_table()}, \code{plausible_values()} and the
item plots then work per group; their trait scale is the group's
(\eqn{\theta = \mu_g + \sigma_g z}). The statistics treat the items as if
estimated in that group alone, and a 1PL group with an SD other than 1 is
handled as a 2PL of common slope. Normal latent densities only.
}
\section{Multiple-group fits}{
The statistics also take the multiple-group fit directly, each group under its
own latent density: \code{itemfit()}, \code{modelfit()}, \code{score_table()}
give one table with a first column \code{group} and the rows of each group in
turn, \code{residuals()} and \code{reliability()} a list by group, all built
on \code{group_fit()}; \code{personfit()} and \code{plausible_values()} give
every examinee in data order, with trait values on the fit's scale
(\eqn{\theta = \mu_g + \sigma_g z}). \code{group = } names one group to take
alone; with new \code{data} (a matrix or data frame), \code{group} gives the
group of each row, or one group for all of them, as in \code{\link{score}}.
Messages and warnings of a group's computation start with its name. The
parametric bootstrap (\code{boot}) is not available on the whole fit; it is on
\code{group_fit()}, for the group calibrated alone.
}
\seealso{\code{\link{calibrate}}, \code{\link{score}}}
\examples{
set.seed(1)
a <- c(0.8, 1.2, 1.5, 1.0, 2.0, 0.7)
b <- c(-1.5, -0.8, -0.3, 0, 0.4, 0.9)
theta <- c(rnorm(500), rnorm(400, 0.5, 1.3))
x <- 1 * (matrix(runif(900 * 6), 900) < plogis(outer(theta, b, "-") * rep(a, each = 900)))
colnames(x) <- paste0("I", 1:6)
g <- rep(c("A", "B"), c(500, 400))
fit <- calibrate(x, group = g)
fit
fit$latent
vcov(fit)[c("B.mean", "B.sd"), c("B.mean", "B.sd")]
head(score(fit))

# Item I6 estimated in each group, against all items common
free <- calibrate(x, group = g, free = "I6")
coef(free, group = "B")
anova(fit, free)

# Item fit within each group, and person fit under each examinee's group
itemfit(fit)
head(personfit(fit))
reliability(fit, group = "B")

# The Rasch model with its latent SD, and fixed item parameters
calibrate(x, model = "Rasch")$latent
calibrate(x[g == "B", ], fixed = coef(fit)[1:3, ])$latent

# Each group's empirical histogram
hist_fit <- calibrate(x, group = g, latent = "histogram")
hist_fit$latent
plot(hist_fit, type = "latent")
}
