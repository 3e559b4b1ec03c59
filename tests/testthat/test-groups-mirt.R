# Multiple-group calibrations, the Rasch model with its variance, fixed item parameters and
# DIF likelihood-ratio statistics against mirt's numbers, recorded by
# tools/mirt_reference_group_estimates.R (mirt 1.48 on R 4.2, a 201-point grid on [-10, 10], TOL 1e-7).
# mirt is not needed to run these tests. mirt's EM stops on its parameter change while it
# still creeps along the flat ridge of the two-group likelihood: its slopes and group SDs
# stop up to 5e-3 short, which sets the tolerances of the estimates. Korvel integrates on 61
# Gauss-Hermite points, whose error stays below 1e-4 for group SDs up to 1.5 (the 40-point
# rule leaves 2e-3 there). The log-likelihoods mirt reports lie 2e-3 to 3e-3 above the
# maximum of the likelihood integrated finely in R, hence their 5e-3.

mirt_sim <- simulate_groups(c(1000, 800), c(0, 0.5), c(1, 1.3),
                            c(0.8, 1.2, 1.5, 1.0, 2.0, 0.7, 1.3, 1.1),
                            c(-1.5, -0.8, -0.3, 0, 0.4, 0.9, 1.3, -0.2), seed = 7)

expect_group_fit <- function(fit, a, b, mean, sd, loglik, slack = 5e-3) {
  if (!is.null(a)) expect_equal(fit$items$a, a, tolerance = slack)
  expect_equal(fit$items$b, b, tolerance = slack)
  expect_equal(fit$latent$mean, mean, tolerance = slack)
  expect_equal(fit$latent$sd, sd, tolerance = slack)
  expect_equal(fit$loglik, loglik, tolerance = 5e-3 / abs(loglik))
}

test_that("two-group 2PL and Rasch fits agree with mirt's multipleGroup", {
  # invariance = c(items, "free_means", "free_var")
  twopl <- calibrate(mirt_sim$data, group = mirt_sim$group, quadrature = 61, tol = 1e-8)
  expect_group_fit(twopl,
                   a = c(0.7004, 1.0482, 1.4512, 0.9258, 1.9666, 0.5930, 1.3651, 0.9439),
                   b = c(-1.6734, -0.9143, -0.2975, 0.0510, 0.4935, 0.9577, 1.3083, -0.2460),
                   mean = c(0, 0.5796), sd = c(1, 1.4277), loglik = -8365.688)
  # itemtype = "Rasch": slopes 1, both groups' SDs free.
  rasch <- calibrate(mirt_sim$data, model = "Rasch", group = mirt_sim$group, quadrature = 61,
                     tol = 1e-8)
  expect_group_fit(rasch, a = NULL,
                   b = c(-1.2602, -0.9546, -0.4102, 0.0674, 0.6264, 0.7468, 1.5502, -0.2254),
                   mean = c(0, 0.6118), sd = c(1.0507, 1.4704), loglik = -8447.241)
  # One group: mirt(LSAT7, itemtype = "Rasch") with its variance.
  single <- calibrate(lsat7, model = "Rasch", quadrature = 61, tol = 1e-8)
  expect_group_fit(single, a = NULL, b = c(-1.8683, -0.7910, -1.4610, -0.5215, -1.9930),
                   mean = 0, sd = 1.0113, loglik = -2664.901, slack = 1e-3)
})

test_that("fixed item parameters agree with mirt's est = FALSE, with and without groups", {
  fixed <- data.frame(a = c(0.8, 2.0, 1.3), b = c(-1.5, 0.4, 1.3),
                      row.names = c("I1", "I5", "I7"))
  # The reference group's mean and variance free (MEAN_1, COV_11 estimated).
  one <- calibrate(mirt_sim$data[mirt_sim$group == "A", ], fixed = fixed, quadrature = 61,
                   tol = 1e-8)
  expect_group_fit(one,
                   a = c(0.8000, 1.1448, 1.6331, 0.9020, 2.0000, 0.7293, 1.3000, 1.2756),
                   b = c(-1.5000, -0.8606, -0.2896, 0.0122, 0.4000, 0.7550, 1.3000, -0.2290),
                   mean = -0.0346, sd = 0.9102, loglik = -4784.762, slack = 1e-3)
  two <- calibrate(mirt_sim$data, group = mirt_sim$group, fixed = fixed, quadrature = 61,
                   tol = 1e-8)
  expect_group_fit(two,
                   a = c(0.8000, 1.0749, 1.4903, 0.9441, 2.0000, 0.6037, 1.3000, 0.9634),
                   b = c(-1.5000, -0.9494, -0.3482, -0.0076, 0.4000, 0.8833, 1.3000, -0.2984),
                   mean = c(-0.0584, 0.5156), sd = c(0.9733, 1.4046), loglik = -8367.521)
})

test_that("DIF likelihood-ratio statistics agree with two mirt fits", {
  # multipleGroup with the item free in both groups against all items anchored, the group
  # means and SDs free: log-likelihoods -6441.230 (anchored), -6437.8406 (I02 free),
  # -6425.8232 (I07 free).
  d <- dif_fixture()
  lr <- dif(d$x, d$group, method = "LR")
  at <- match(c("I02", "I07"), lr$item)
  expect_equal(lr$statistic[at], c(6.7797, 30.8144), tolerance = 1e-4)
  expect_equal(lr$df[at], c(2, 2))
})
