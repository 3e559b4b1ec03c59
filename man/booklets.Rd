\name{booklets}
\alias{booklets}
\docType{data}
\title{A Multiple-Choice Test in Three Booklets (Simulated)}
\description{
Key-scored responses of 3,000 examinees to a 36-item four-option
multiple-choice test given in a rotated booklet design. Items an examinee was
not given, or did not reach before time ran out, are missing (\code{NA}).
The data are simulated, so that what a calibration finds can be compared with
what generated them.
}
\usage{booklets}
\format{
A data frame with 3,000 rows (examinees) and 36 integer columns \code{Q01} to
\code{Q36}: 1 for the keyed option, 0 for a distractor, \code{NA} for an item
not presented or not reached. About 35\% of the entries are missing.
}
\details{
The items form three blocks of 12 (\code{Q01}--\code{Q12},
\code{Q13}--\code{Q24}, \code{Q25}--\code{Q36}). Booklet 1 holds blocks 1 and
2, booklet 2 blocks 2 and 3, booklet 3 blocks 3 and 1; the rows are grouped by
booklet, 1,000 each, so every item was presented to 2,000 examinees. In each
booklet 12\% of the examinees did not reach the last one to six items; running
out of time was drawn independently of the trait.

The traits are standard normal and every item but one follows a
three-parameter logistic curve (slopes log-normal(0.3, 0.3), difficulties
normal(0.3, 1), lower asymptotes beta(5, 17)). The examinees chose among the
options A to D, and the choices were scored against the key. Item \code{Q20}
is flawed: one of its distractors is a defensible answer that the strongest
examinees are drawn to, so its proportion correct falls again at the top of
the scale.

The script that generates the data, with its seed and the generating item
parameters, is \code{tools/make_booklets.R} in the source repository.
}
\source{
Simulated for this package.
}
\seealso{
\code{\link{calibrate}}, and the vignette
\code{vignette("korvel", package = "Korvel")}, which analyses these data.
}
\examples{
# Items answered per examinee: 24 in a complete booklet
table(rowSums(!is.na(booklets)))
# Examinees who answered each item, and its proportion correct among them
head(data.frame(answered = colSums(!is.na(booklets)),
                p = round(colMeans(booklets, na.rm = TRUE), 3)))
}
\keyword{datasets}
