# Reference standard errors of a two-group 2PL from mirt (CRAN), for the literals in
# tests/testthat/test-group-information.R: items common to both groups, the reference
# group N(0, 1), group B's mean and variance free; standard errors from the observed
# information ("Oakes"). mirt reports slope-intercept parameters (a1, d) and B's variance;
# the SD's standard error is the variance's over 2 SD (delta method). mirt integrates on its
# own grid (61 points on [-6, 6]), so its numbers agree with Korvel's to about 0.1%.
# Run: Rscript tools/mirt_reference_group_se.R
suppressMessages(library(mirt))
source(file.path("tests", "testthat", "helper-groups.R"))

a <- c(0.9, 1.4, 0.7, 1.8, 1.1, 1.2)
b <- c(-1.2, -0.5, 0, 0.3, 0.9, 1.4)
sim <- simulate_groups(c(600, 500), c(0, 0.4), c(1, 1.25), a, b, seed = 23)
fit <- multipleGroup(as.data.frame(sim$data), 1, group = sim$group, itemtype = "2PL",
                     invariance = c(colnames(sim$data), "free_means", "free_var"),
                     SE = TRUE, SE.type = "Oakes", verbose = FALSE, TOL = 1e-8)
est <- coef(fit, printSE = TRUE)
items <- t(sapply(colnames(sim$data), function(item) {
  x <- est$A[[item]]
  c(x["par", "a1"], x["par", "d"], x["SE", "a1"], x["SE", "d"])
}))
cat("a:", sprintf("%.5f", items[, 1]), "\n")
cat("d:", sprintf("%.5f", items[, 2]), "\n")
cat("SE a:", sprintf("%.5f", items[, 3]), "\n")
cat("SE d:", sprintf("%.5f", items[, 4]), "\n")
latent <- est$B$GroupPars
sd <- sqrt(latent["par", "COV_11"])
cat("B mean, SD:", sprintf("%.5f", c(latent["par", "MEAN_1"], sd)), "\n")
cat("SE B mean, SD:", sprintf("%.5f", c(latent["SE", "MEAN_1"], latent["SE", "COV_11"] / (2 * sd))),
    "\n")
cat("log-likelihood:", sprintf("%.4f", logLik(fit)), "\n")
