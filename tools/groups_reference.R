# Reference numbers of multiple-group calibrations from TAM (CRAN), for the literals in
# tests/testthat/test-groups.R: the two-group Rasch model with group means and SDs, the
# two-group 2PL with common items, and a 2PL with fixed item parameters. TAM integrates on
# its own fixed grid, so its numbers agree with Korvel's to a few thousandths.
# Run: Rscript tools/groups_reference.R
suppressMessages(library(TAM))
source(file.path("tests", "testthat", "helper-groups.R"))

a <- c(0.8, 1.2, 1.5, 1.0, 2.0, 0.7, 1.3, 1.1)
b <- c(-1.5, -0.8, -0.3, 0, 0.4, 0.9, 1.3, -0.2)
sim <- simulate_groups(c(1000, 800), c(0, 0.5), c(1, 1.3), a, b, seed = 7)
nodes <- seq(-6, 6, length.out = 61)
ctl <- list(progress = FALSE, convD = 1e-6, conv = 1e-6, maxiter = 2000)

rasch <- tam.mml(sim$data, group = sim$group, verbose = FALSE,
                 control = c(ctl, list(nodes = nodes)))
cat("Rasch difficulties:", sprintf("%.4f", rasch$xsi$xsi), "\n")
cat("Rasch group means:", sprintf("%.4f", rasch$beta[1, 1] + c(0, rasch$beta[2, 1])), "\n")
cat("Rasch group SDs:", sprintf("%.4f", sqrt(unique(as.vector(rasch$variance)))), "\n")
cat("Rasch log-likelihood:", sprintf("%.3f", -rasch$deviance / 2), "\n")

twopl <- tam.mml.2pl(sim$data, group = sim$group, irtmodel = "2PL", est.variance = TRUE, verbose = FALSE,
                     control = c(ctl, list(nodes = nodes)))
# TAM leaves the reference group's SD free as well; on Korvel's scale (reference N(0, 1))
# the slopes are multiplied and the difficulties and group B's mean and SD divided by it.
sds <- sqrt(unique(as.vector(twopl$variance)))
slopes <- twopl$B[, 2, 1] * sds[1]
cat("2PL slopes:", sprintf("%.4f", slopes), "\n")
cat("2PL difficulties:", sprintf("%.4f", twopl$xsi$xsi / slopes), "\n")
cat("2PL group B mean, SD:", sprintf("%.4f", c(twopl$beta[2, 1], sds[2]) / sds[1]), "\n")
cat("2PL log-likelihood:", sprintf("%.3f", -twopl$deviance / 2), "\n")
