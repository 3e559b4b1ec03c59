# Reference numbers for the infit and outfit tests: TAM (CRAN) fits the Rasch model to
# lsat7 with the item difficulties fixed at Korvel's 1PL estimates and the trait variance
# fixed at 1, so both programs take the same model; TAM's infit and outfit at the WLE of
# the items (msq.itemfitWLE) and of the examinees (tam.personfit) are printed as the R
# literals that tests/testthat/test-rasch-fit.R holds.
# Run: Rscript tools/tam_meansquares.R [library of the installed Korvel]
args <- commandArgs(trailingOnly = TRUE)
suppressMessages(library(TAM))
library(Korvel, lib.loc = if (length(args) > 0) args[1] else NULL)

fit <- calibrate(lsat7, "1PL")
data <- as.matrix(lsat7)
model <- tam.mml(data, xsi.fixed = cbind(seq_len(ncol(data)), fit$items$b),
                 variance.fixed = matrix(c(1, 1, 1), 1), verbose = FALSE)
items <- msq.itemfitWLE(model)$fit_data
persons <- tam.personfit(model)
first <- !duplicated(data)

literal <- function(name, x) {
  cat(name, " <- c(", paste(trimws(formatC(x, digits = 8, format = "g")), collapse = ", "), ")\n",
      sep = "")
}
cat("# Item difficulties fixed in TAM\n")
literal("b", fit$items$b)
literal("item_infit", items$Infit)
literal("item_outfit", items$Outfit)
cat("# Rows of lsat7 where each distinct response pattern first occurs\n")
literal("rows", which(first))
literal("person_infit", persons$infitPerson[first])
literal("person_infit_t", persons$infitPerson_t[first])
literal("person_outfit", persons$outfitPerson[first])
literal("person_outfit_t", persons$outfitPerson_t[first])
