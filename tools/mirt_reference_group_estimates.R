# Reference numbers of multiple-group calibrations and DIF likelihood-ratio tests from mirt,
# for the literals in tests/testthat/test-groups.R and test-dif.R: the two-group 2PL with
# common items and free group means and SDs, the Rasch model with its latent variance (one
# and two groups), fixed item parameters (est = FALSE), and the likelihood-ratio DIF
# statistics of two items. mirt integrates every group on one equally spaced grid; its
# default [-6, 6] cuts off the upper tail of a group with mean 0.6 and SD 1.5 and moves the
# log-likelihood by about 0.1, so the grid here spans [-10, 10] with 201 points.
# Run from the repository root: Rscript tools/mirt_reference_group_estimates.R
suppressMessages(library(mirt))
source(file.path("tests", "testthat", "helper-groups.R"))
source(file.path("tests", "testthat", "helper-dif.R"))

settings <- list(quadpts = 201, theta_lim = c(-10, 10), TOL = 1e-7, SE = FALSE, verbose = FALSE,
                 technical = list(NCYCLES = 5000))
fit_mirt <- function(fun, ...) do.call(fun, c(list(...), settings))
show <- function(label, x, digits = 4) {
  cat(label, ": c(", paste(sprintf(paste0("%.", digits, "f"), x), collapse = ", "), ")\n",
      sep = "")
}
# Slopes and difficulties b = -d / a of a group's item table.
irt_items <- function(fit, group = 1) {
  pars <- coef(fit, simplify = TRUE, IRTpars = TRUE)
  if (inherits(fit, "MultipleGroupClass")) pars <- pars[[group]]
  pars$items
}
latent_moments <- function(fit, group) {
  pars <- coef(fit, simplify = TRUE)
  if (inherits(fit, "MultipleGroupClass")) pars <- pars[[group]]
  c(mean = unname(pars$means[1]), sd = sqrt(unname(pars$cov[1, 1])))
}

a <- c(0.8, 1.2, 1.5, 1.0, 2.0, 0.7, 1.3, 1.1)
b <- c(-1.5, -0.8, -0.3, 0, 0.4, 0.9, 1.3, -0.2)
sim <- simulate_groups(c(1000, 800), c(0, 0.5), c(1, 1.3), a, b, seed = 7)
items <- colnames(sim$data)
invariance <- c(items, "free_means", "free_var")

cat("== Two-group 2PL, all items anchored (two_groups of test-groups.R)\n")
twopl <- fit_mirt(multipleGroup, data = sim$data, model = 1, group = sim$group,
                  itemtype = "2PL", invariance = invariance)
show("slopes", irt_items(twopl)[, "a"])
show("difficulties", irt_items(twopl)[, "b"])
show("group B mean, sd", latent_moments(twopl, 2))
show("log-likelihood", logLik(twopl), 3)

cat("== Two-group Rasch with free SDs\n")
rasch2 <- fit_mirt(multipleGroup, data = sim$data, model = 1, group = sim$group,
                   itemtype = "Rasch", invariance = invariance)
show("difficulties", irt_items(rasch2)[, "b"])
show("group A mean, sd", latent_moments(rasch2, 1))
show("group B mean, sd", latent_moments(rasch2, 2))
show("log-likelihood", logLik(rasch2), 3)

cat("== One-group Rasch with its variance (lsat7)\n")
lsat7 <- expand.table(LSAT7)
rasch1 <- fit_mirt(mirt, data = lsat7, model = 1, itemtype = "Rasch")
show("difficulties", irt_items(rasch1)[, "b"])
show("sd", latent_moments(rasch1, 1)["sd"])
show("log-likelihood", logLik(rasch1), 3)

# Fixed items at the generating values; the reference group's mean and variance are free,
# since the fixed items set the scale.
fixed_items <- c("I1", "I5", "I7")
fix_values <- function(values) {
  at <- match(fixed_items, items)
  for (j in seq_along(fixed_items)) {
    rows <- values$item == fixed_items[j]
    values$value[rows & values$name == "a1"] <- a[at[j]]
    values$value[rows & values$name == "d"] <- -a[at[j]] * b[at[j]]
    values$est[rows & values$name %in% c("a1", "d")] <- FALSE
  }
  values$est[values$name %in% c("MEAN_1", "COV_11")] <- TRUE
  values
}

cat("== One-group 2PL with I1, I5, I7 fixed (group A of two_groups)\n")
rows_a <- sim$group == "A"
start <- mirt(sim$data[rows_a, ], 1, itemtype = "2PL", pars = "values")
fixed1 <- fit_mirt(mirt, data = sim$data[rows_a, ], model = 1, itemtype = "2PL",
                   pars = fix_values(start))
show("slopes", irt_items(fixed1)[, "a"])
show("difficulties", irt_items(fixed1)[, "b"])
show("mean, sd", latent_moments(fixed1, 1))
show("log-likelihood", logLik(fixed1), 3)

cat("== Two-group 2PL with I1, I5, I7 fixed, both groups' means and SDs free\n")
# Fixed items hold the same values in both groups and take no equality constraint.
anchored <- c(setdiff(items, fixed_items), "free_means", "free_var")
start <- multipleGroup(sim$data, 1, group = sim$group, itemtype = "2PL",
                       invariance = anchored, pars = "values")
fixed2 <- fit_mirt(multipleGroup, data = sim$data, model = 1, group = sim$group,
                   itemtype = "2PL", invariance = anchored, pars = fix_values(start))
show("slopes", irt_items(fixed2)[, "a"])
show("difficulties", irt_items(fixed2)[, "b"])
show("group A mean, sd", latent_moments(fixed2, 1))
show("group B mean, sd", latent_moments(fixed2, 2))
show("log-likelihood", logLik(fixed2), 3)

cat("== DIF likelihood-ratio tests of I02 and I07 (dif_fixture() of test-dif.R)\n")
# Each test: the fit with the item free in both groups against the fit with every item
# anchored, the group means and SDs free in both (mirt's DIF() gave no statistic here).
d <- dif_fixture()
dif_fit <- function(free) {
  fit_mirt(multipleGroup, data = d$x, model = 1, group = d$group, itemtype = "2PL",
           invariance = c(setdiff(colnames(d$x), free), "free_means", "free_var"))
}
anchored_dif <- dif_fit(character(0))
show("anchored log-likelihood", logLik(anchored_dif), 3)
for (item in c("I02", "I07")) {
  free <- dif_fit(item)
  show(paste(item, "free: log-likelihood, LR statistic"),
       c(logLik(free), 2 * (logLik(free) - logLik(anchored_dif))), 4)
}
