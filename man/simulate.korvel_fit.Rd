\name{simulate.korvel_fit}
\alias{simulate.korvel_fit}
\alias{fitted.korvel_fit}
\alias{predict.korvel_fit}
\title{Simulate, Fitted Values and Predictions of a Calibration}
\description{
\code{simulate} draws response matrices from the fitted model, \code{fitted}
gives each examinee's model probability of a right answer to each item at its
EAP, and \code{predict} estimates traits as \code{\link{score}} does.
}
\usage{
\method{simulate}{korvel_fit}(object, nsim = 1, seed = NULL, keep_missing = TRUE, ...)
\method{fitted}{korvel_fit}(object, threads = NULL, ...)
\method{predict}{korvel_fit}(object, newdata = NULL,
        method = c("EAP", "MAP", "ML", "WLE", "EAPsum"), ...)
}
\arguments{
  \item{object}{a \code{"korvel_fit"} from \code{\link{calibrate}}.}
  \item{nsim}{the number of response matrices, a positive whole number.}
  \item{seed}{\code{NULL} or a whole number. With a number the draws start
    from \code{set.seed(seed)} and the session's random number stream is put
    back afterwards; with \code{NULL} they come from the session's stream.}
  \item{keep_missing}{whether the responses missing in the fit's data stay
    missing (\code{NA}) in the simulated data.}
  \item{threads}{the number of threads the EAP scores are computed on.}
  \item{newdata}{responses to score, as \code{data} of \code{\link{score}}
    (raw choices for a fit calibrated with a \code{key}); \code{NULL} scores
    the fit's own data.}
  \item{method}{the trait estimate, as in \code{\link{score}}.}
  \item{...}{for \code{predict}, further arguments of \code{\link{score}}
    (\code{na}, \code{bounds}, \code{weights}, \code{threads}); unused
    otherwise.}
}
\details{
\code{simulate} draws, for every row of the fit's data, a trait from the
standard normal distribution of the calibration and then each response from
the item's fitted curve, so the data have the fit's number of examinees and
items. Used with \code{\link{calibrate}} this gives the parametric bootstrap
behind the \code{boot} argument of \code{\link{itemfit}} and
\code{\link{modelfit}}.
}
\value{
\code{simulate}: a list of \code{nsim} 0/1 matrices named \code{sim_1},
\code{sim_2}, ..., with the dimnames of the fit's data and an attribute
\code{"seed"}, the seed given. \code{fitted}: an examinees x items matrix of
probabilities. \code{predict}: the data frame of \code{\link{score}}.
}
\seealso{\code{\link{calibrate}}, \code{\link{score}}}
\examples{
fit <- calibrate(lsat7, "2PL")
sim <- simulate(fit, nsim = 2, seed = 1)
coef(calibrate(sim$sim_1, "2PL"))
head(fitted(fit))
head(predict(fit, method = "WLE"))
}
\keyword{models}
