\name{personfit}
\alias{personfit}
\title{Person Fit: lz, Infit and Outfit}
\description{
The person-fit statistic \eqn{l_z} of Drasgow, Levine and Williams (1985) for
every examinee, at its trait estimate, and the infit and outfit mean squares
of Wright and Masters (1982) with their standardised forms.
}
\usage{
personfit(fit, method = c("EAP", "MAP"), stats = "lz",
          trait = c("WLE", "ML", "EAP", "MAP"), threads = NULL, group = NULL)
}
\arguments{
  \item{fit}{a \code{"korvel_fit"} from \code{\link{calibrate}}, or a multiple-group
    fit (\code{\link{korvel_groups}}).}
  \item{method}{the trait estimate at which \eqn{l_z} is taken, as in
    \code{\link{score}}.}
  \item{stats}{the statistics to compute, any of \code{"lz"}, \code{"infit"}
    and \code{"outfit"}.}
  \item{trait}{the trait estimate at which infit and outfit are taken: the
    WLE by default (the Rasch programs' convention), or \code{"ML"},
    \code{"EAP"}, \code{"MAP"}.}
  \item{threads}{the number of threads to compute on, a positive whole number.
    By default \code{getOption("Korvel.threads")} when that is set, otherwise
    every core the R process may run on. More threads than cores are allowed
    and capped at the cores, and at the environment variable
    \env{OMP_THREAD_LIMIT} when it is set. The results are the same, bit for
    bit, for any number of threads.}
  \item{group}{for a multiple-group fit (\code{\link{korvel_groups}}): one of
    its groups, to compute the statistic for that group alone; with new
    \code{data}, the group of each row (or one group for all rows). See
    \sQuote{Multiple-group fits} in \code{\link{korvel_groups}}.}
}
\details{
With \eqn{P_i} the probability of a right answer to item \eqn{i} at the trait
estimate (the one \code{score(fit, method = method)} gives), \eqn{l_0 = \sum_i x_i \log P_i + (1 - x_i) \log(1 - P_i)},
\eqn{E = \sum_i P_i \log P_i + (1 - P_i) \log(1 - P_i)} and
\eqn{V = \sum_i P_i (1 - P_i) \log(P_i / (1 - P_i))^2}, the statistic is
\eqn{l_z = (l_0 - E) / \sqrt{V}}. Large negative values flag response
patterns that the model finds unlikely. Missing responses, where the data have
them, are left out of the three sums. Where \eqn{V = 0}, above all for
examinees without any answered item, \eqn{l_z} is undefined and given as
\code{NA}; such examinees keep the trait estimate of \code{\link{score}}.

Infit and outfit are the mean squares of \code{\link{itemfit}} taken over
the items an examinee answered: the outfit the mean of the squared
standardised residuals, the infit the sum of the squared residuals over the
sum of their variances, each with its cube-root \eqn{t} form. They are
\code{NA} for examinees without any answered item, and with
\code{trait = "ML"} for those with every answer right or every answer wrong.
}
\value{
A data frame with one row per examinee in the order of the data: with
\code{"lz"} the columns \code{theta} (the trait estimate of \code{method}) and
\code{lz}; with \code{"infit"} or \code{"outfit"} a column
\code{theta_WLE} (or \code{theta_ML} and so on: the estimate they are taken
at) and \code{infit}, \code{infit_t}, \code{outfit}, \code{outfit_t} as
asked.

For a multiple-group fit, every row of the data in data order (or the rows
of \code{group}), each under its own group's latent density, with the trait
columns on the fit's scale and a last column \code{group}.
}
\references{
Wright, B. D. and Masters, G. N. (1982). \emph{Rating Scale Analysis}.
Chicago: MESA Press.

Drasgow, F., Levine, M. V. and Williams, E. A. (1985). Appropriateness
measurement with polychotomous item response models and standardized indices.
\emph{British Journal of Mathematical and Statistical Psychology}, 38, 67--86.
}
\seealso{\code{\link{score}}, \code{\link{itemfit}}}
\examples{
fit <- calibrate(lsat7, "2PL")
pf <- personfit(fit)
head(pf[order(pf$lz), ])
rasch <- personfit(calibrate(lsat7, "1PL"), stats = c("infit", "outfit"))
head(rasch[order(-rasch$outfit), ])
}
\keyword{models}
