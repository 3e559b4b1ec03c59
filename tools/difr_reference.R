# Reference numbers for tests/testthat/test-dif.R from difR's Mantel-Haenszel functions on
# the tests' seeded data set (dif_fixture() of tests/testthat/helper-dif.R): the MH
# chi-square with and without continuity correction, alpha_MH and the variance of
# log(alpha_MH), with purification and with anchors, and the generalised MH statistic of
# two focal groups. Prints the numbers as R literals to paste into the test.
#   Rscript tools/difr_reference.R
suppressPackageStartupMessages(library(difR))
source("tests/testthat/helper-dif.R")

literal <- function(name, x) {
  cat(sprintf("%s = c(%s),\n", name, paste(formatC(x, digits = 10, format = "g"),
                                          collapse = ", ")))
}

d <- dif_fixture()
group <- as.character(d$group)
cat("difR", as.character(packageVersion("difR")), "\n")
for (setting in list(list(name = "plain", args = list()),
                     list(name = "uncorrected", args = list(correct = FALSE)),
                     list(name = "purified", args = list(purify = TRUE)),
                     list(name = "anchored", args = list(anchor = c(1, 4, 5, 9))))) {
  r <- do.call(difMH, c(list(Data = d$x, group = group, focal.name = "focal"), setting$args))
  cat(setting$name, "\n")
  literal("statistic", r$MH)
  literal("alpha_MH", r$alphaMH)
  literal("var_log_alpha", r$varLambda)
}

d3 <- dif_fixture(n = 1500, items = 8, focal = c("F1", "F2"))
r <- difGMH(Data = d3$x, group = as.character(d3$group), focal.names = c("F1", "F2"))
cat("generalised\n")
literal("statistic", r$GMH)
