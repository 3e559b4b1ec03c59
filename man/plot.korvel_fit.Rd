\name{plot.korvel_fit}
\alias{plot.korvel_fit}
\title{Item Characteristic and Information Curves}
\description{
Draws, in base graphics, the item characteristic curves, the item information
curves, the test information curve or the standard error of measurement of a
calibration, or the observed against the expected proportions right per
summed-score group.
}
\usage{
\method{plot}{korvel_fit}(x, type = c("icc", "info", "test", "sem", "fit", "options"),
     items = NULL, theta = seq(-4, 4, length.out = 201), legend = NULL,
     booklet = NULL, ...)
}
\arguments{
  \item{x}{a \code{"korvel_fit"} from \code{\link{calibrate}}.}
  \item{type}{\code{"icc"}: the probability of a right answer against the
    trait; \code{"info"}: the information of each item; \code{"test"}: the
    test information, the sum of the item information; \code{"sem"}: the
    standard error of measurement, \eqn{1/\sqrt{\mathrm{test\ information}}}{1 / sqrt(test information)};
    \code{"fit"}: one panel
    per item with the observed proportion right in each summed-score group
    (points, with 95\% Clopper-Pearson binomial intervals) and the proportion
    the model expects (line), the groups of \code{\link{itemfit}} before
    sparse groups are merged (each examinee counted by its case weight when
    the fit has \code{weights}; on data with missing responses see
    \code{booklet});
    \code{"options"}: for a fit calibrated with a \code{key}, the distractor
    analysis, one panel per item with the share of the examinees who answered
    it choosing each option (keyed option solid, distractors dashed) in up to
    five groups of the summed score (right answers among the answered items),
    cut at its quantiles with equal scores kept together.}
  \item{items}{the items to draw, by name or number, each once; all by default (for
    \code{type = "fit"} and \code{"options"} the first nine).}
  \item{theta}{the trait values at which the curves are computed.}
  \item{booklet}{for \code{type = "fit"} on data with missing responses: the
    number of a booklet (the examinees who answered the same items, of at least
    100 examinees, numbered from the largest as in the attribute
    \code{"booklets"} of \code{\link{itemfit}}), whose score groups are drawn
    for its items; \code{NULL} (the default) pools those booklets, summing
    per item the examinees and right answers of the groups with equal summed
    scores within their booklets.}
  \item{legend}{whether to label the items in a legend; by default a legend
    is drawn for up to 10 items.}
  \item{...}{further graphical arguments for \code{\link[graphics]{matplot}}
    (or \code{\link[graphics]{plot}} for \code{type = "test"} and
    \code{"sem"}).}
}
\details{
The item information is
\eqn{a^2 (P - c)^2 (1 - P) / ((1 - c)^2 P)}{a^2 (P - c)^2 (1 - P) / ((1 - c)^2 P)},
which for \eqn{c = 0} (1PL, 2PL) is \eqn{a^2 P (1 - P)}; the information
plots draw the curves of \code{\link{information}}.
}
\value{
Invisibly, a data frame with the trait values \code{theta} and the plotted
values: one column per item, or one column \code{test} or \code{sem}. For
\code{type = "fit"}, a data frame with one row per item and score group:
\code{item}, \code{score}, \code{examinees}, \code{observed}, \code{expected},
\code{lower} and \code{upper}. For \code{type = "options"}, one row per item,
score group and option: \code{item}, \code{group}, \code{scores} (the range
of summed scores), \code{examinees} (who answered the item), \code{option},
\code{share} and \code{key} (whether the option is keyed).
}
\seealso{\code{\link{calibrate}}, \code{\link{information}}, \code{\link{itemfit}}}
\examples{
fit <- calibrate(lsat7, "2PL")
plot(fit)
plot(fit, type = "info")
info <- plot(fit, type = "test")
info$theta[which.max(info$test)]
plot(fit, type = "sem")
plot(fit, type = "fit", items = c("Item1", "Item2"))
# Multiple-choice responses: made up here from LSAT-7's right and wrong answers.
key <- c("A", "C", "B", "D", "A")
set.seed(1)
choices <- sapply(1:5, function(i) {
  ifelse(lsat7[, i] == 1, key[i], sample(setdiff(LETTERS[1:4], key[i]), 1000, TRUE))
})
colnames(choices) <- colnames(lsat7)
mc <- calibrate(choices, "2PL", key = key)
plot(mc, type = "options", items = 1:2)
}
\keyword{hplot}
