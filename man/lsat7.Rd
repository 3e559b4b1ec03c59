\name{lsat7}
\alias{lsat7}
\docType{data}
\title{Law School Admission Test, Section 7}
\description{
The responses of 1,000 examinees to the five items of Section 7 of the Law
School Admission Test, scored right (1) or wrong (0), as analysed by Bock and
Lieberman (1970).
}
\usage{lsat7}
\format{
A data frame with 1,000 rows (examinees) and 5 integer columns
\code{Item1} to \code{Item5}. The rows are grouped by response pattern, from
00000 to 11111 with the first item first.
}
\details{
The data set is built from the 32 published response-pattern frequencies
(the script is \code{tools/make_lsat7.R} in the source repository). The
proportions correct of the five items are 0.828, 0.658, 0.772, 0.606 and
0.843.
}
\source{
Bock, R. D., & Lieberman, M. (1970). Fitting a response model for \emph{n}
dichotomously scored items. \emph{Psychometrika}, 35, 179--197.
}
\references{
Bock, R. D., & Aitkin, M. (1981). Marginal maximum likelihood estimation of
item parameters: Application of an EM algorithm. \emph{Psychometrika}, 46,
443--459.
}
\examples{
colMeans(lsat7)
table(rowSums(lsat7))
}
\keyword{datasets}
