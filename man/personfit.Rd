\name{personfit}
\alias{personfit}
\title{Person Fit: the Standardised Log-Likelihood lz}
\description{
The person-fit statistic \eqn{l_z} of Drasgow, Levine and Williams (1985) for
every examinee, at its trait estimate.
}
\usage{
personfit(fit, method = c("EAP", "MAP"), threads = NULL)
}
\arguments{
  \item{fit}{a \code{"korvel_fit"} from \code{\link{calibrate}}.}
  \item{method}{the trait estimate at which \eqn{l_z} is taken, as in
    \code{\link{score}}.}
  \item{threads}{the number of threads to compute on, a positive whole number.
    By default \code{getOption("Korvel.threads")} when that is set, otherwise
    every core the R process may run on. More threads than cores are allowed
    and capped at the cores, and at the environment variable
    \env{OMP_THREAD_LIMIT} when it is set. The results are the same, bit for
    bit, for any number of threads.}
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
}
\value{
A data frame with columns \code{theta} (the trait estimate) and \code{lz}, one
row per examinee in the order of the data.
}
\references{
Drasgow, F., Levine, M. V. and Williams, E. A. (1985). Appropriateness
measurement with polychotomous item response models and standardized indices.
\emph{British Journal of Mathematical and Statistical Psychology}, 38, 67--86.
}
\seealso{\code{\link{score}}, \code{\link{itemfit}}}
\examples{
fit <- calibrate(lsat7, "2PL")
pf <- personfit(fit)
head(pf[order(pf$lz), ])
}
\keyword{models}
