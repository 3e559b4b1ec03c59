\name{link}
\alias{link}
\alias{apply_link}
\alias{korvel_link}
\alias{print.korvel_link}
\alias{coef.korvel_link}
\alias{vcov.korvel_link}
\alias{plot.korvel_link}
\title{Linking Two Calibrations Through Their Common Items}
\description{
\code{link()} finds the constants \eqn{A} and \eqn{B} that put the trait scale
of one calibration (\code{from}) on that of another (\code{to}),
\eqn{\theta_{to} = A \theta_{from} + B}, from the items the two forms share, so
that \eqn{a_{to} = a / A}, \eqn{b_{to} = A b + B} and \eqn{c} is unchanged.
\code{apply_link()} carries an item table, a fit or another link onto the
\code{to} scale.
}
\usage{
link(from, to, method = c("Stocking-Lord", "Haebara", "mean/sigma", "mean/mean"),
     items = NULL, theta = seq(-4, 4, by = 0.05), weights = dnorm(theta),
     symmetric = FALSE)

apply_link(x, link)

\method{print}{korvel_link}(x, digits = 4, ...)
\method{coef}{korvel_link}(object, ...)
\method{vcov}{korvel_link}(object, ...)
\method{plot}{korvel_link}(x, theta = seq(-4, 4, length.out = 201), ...)
}
\arguments{
  \item{from, to}{\code{"korvel_fit"} objects from \code{\link{calibrate}} or
    item parameter tables as \code{\link{score}} takes them (columns \code{a},
    \code{b}, \code{c}; row names the item names).}
  \item{method}{\code{"Stocking-Lord"} (the default) and \code{"Haebara"}
    minimise a characteristic-curve criterion; \code{"mean/sigma"} and
    \code{"mean/mean"} match the moments of the common items' parameters.}
  \item{items}{the common items: \code{NULL} (the item names both forms share),
    a character vector of names found in both, or a two-column table whose
    first column names items of \code{from} and second the same items in
    \code{to}.}
  \item{theta, weights}{the trait points on the \code{to} scale at which the
    criteria compare the curves, and their weights (normalised to sum 1).}
  \item{symmetric}{\code{TRUE} adds the same criterion on the \code{from}
    scale (the \code{to} items moved back, at the same points and weights).}
  \item{x}{for \code{apply_link()}: an item table, a \code{"korvel_fit"}, or a
    \code{"korvel_link"} (which is composed with \code{link}).}
  \item{link}{a \code{"korvel_link"}, or a list of them applied in turn (a
    chain of forms).}
  \item{object}{a \code{"korvel_link"}.}
  \item{digits}{significant digits printed.}
  \item{...}{passed on to \code{\link[graphics]{matplot}} by \code{plot()};
    unused otherwise.}
}
\details{
Haebara's criterion is the weighted sum over the points and the common items
of the squared differences between each item's curve on the \code{to} scale and
the moved \code{from} curve; Stocking and Lord's criterion compares the sums of
the curves (the test characteristic curves of the common items). Both are
minimised by \code{\link[stats]{nlminb}} with their analytic gradients, from
the mean/sigma constants, and finished by Newton steps. Mean/sigma takes
\eqn{A = sd(b_{to}) / sd(b_{from})}, mean/mean \eqn{A = mean(a_{from}) /
mean(a_{to})}; both set \eqn{B = mean(b_{to}) - A\, mean(b_{from})}.

When both forms are 1PL, their slopes of 1 fix the unit of both scales, so
\eqn{A = 1} and only \eqn{B} is found, by every method.

When both forms are fits, the standard errors of \eqn{A} and \eqn{B} come from
the covariance of the common items' estimates in each calibration
(\code{\link{vcov.korvel_fit}}) by the delta method, through the derivatives of
the constants in those estimates (for the criteria by the implicit-function
theorem at the minimum). The calibrations are taken to be independent. They are
\code{NA} when either form is an item table. The constants of a chain
(\code{apply_link(link1, link2)}) have no standard errors, since both links
rest on the middle form's estimates.

\code{apply_link()} on a fit moves its items, the covariance of its estimates
(with the constants held fixed), its quadrature nodes and its latent
distribution: a fit calibrated on N(0, 1) gets \code{latent} with mean
\eqn{B} and SD \eqn{A}. Statistics that integrate over the trait of the
calibration (\code{score()}, \code{itemfit()} and the like) refuse a linked
fit; scores of the fit as calibrated map to the new scale as
\eqn{A\theta + B} with standard errors \eqn{A \cdot se}. A 1PL fit is linked
only by a link with \eqn{A = 1}.
}
\value{
\code{link()} returns a \code{"korvel_link"}: a list with \code{A}, \code{B},
\code{se} (their standard errors), \code{vcov} (their covariance matrix),
\code{criterion} (the criterion at the constants; \code{NA} for the moment
methods), \code{method}, \code{symmetric}, \code{items} (a data frame of the
common items' names in \code{from} and \code{to}), \code{converged},
\code{iterations}, the common items' tables \code{from} and \code{to},
\code{theta}, \code{weights} (normalised) and \code{call}.
\code{coef()} gives \code{c(A = , B = )}. \code{plot()} draws the test
characteristic curve of the common items of \code{to}, and of the \code{from}
items before and after linking; it returns those curves invisibly.

\code{apply_link()} returns an object of the kind of \code{x} on the \code{to}
scale.
}
\references{
Kolen, M. J., & Brennan, R. L. (2014). \emph{Test Equating, Scaling, and
Linking} (3rd ed.). Springer.

Kim, S., & Lee, W.-C. (2006). An extension of four IRT linking methods for
mixed-format tests. \emph{Journal of Educational Measurement}, 43, 53--76.
}
\seealso{\code{\link{equate}}, \code{\link{calibrate}}}
\examples{
# Two forms of ten items, items 5 to 10 common, calibrated apart.
set.seed(1)
a <- rlnorm(14, 0, 0.25)
b <- rnorm(14)
simulate <- function(n, items, mean) {
  theta <- rnorm(n, mean)
  p <- plogis(outer(theta, a[items]) - rep(a[items] * b[items], each = n))
  responses <- matrix(as.numeric(runif(length(p)) < p), n)
  colnames(responses) <- paste0("I", items)
  responses
}
fit_x <- calibrate(simulate(800, 1:10, 0))
fit_y <- calibrate(simulate(800, 5:14, 0.5))
linked <- link(fit_x, fit_y)
linked
coef(linked)
link(fit_x, fit_y, method = "Haebara", symmetric = TRUE)
x_on_y <- apply_link(fit_x, linked)
head(coef(x_on_y))
plot(linked)
}
