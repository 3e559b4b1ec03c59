# The exact observed information of multiple-group fits: second differences of the
# multiple-group likelihood written in R, the single-group information, thread counts,
# histogram fits and mirt's standard errors.

info_a <- c(0.8, 1.2, 1.5, 1.0, 2.0, 0.7)
info_b <- c(-1.5, -0.8, -0.3, 0, 0.4, 0.9)
info_groups <- simulate_groups(c(300, 250), c(0, -0.4), c(1, 0.8), info_a, info_b, seed = 5)
guessing_groups <- simulate_groups(c(500, 400), c(0, 0.3), c(1, 1.2), info_a, info_b,
                                   rep(0.15, 6), seed = 6)

# A booklet design: group B never saw I2, group A never saw I6, and a few omissions.
booklet <- function(sim) {
  data <- sim$data
  data[sim$group == "B", "I2"] <- NA
  data[sim$group == "A", "I6"] <- NA
  omitted <- seq(1, nrow(data), by = 7)
  data[cbind(omitted, seq_along(omitted) %% 5 + 1)] <- NA
  data
}

test_that("the information is minus the second differences of the groups' likelihood in R", {
  cases <- list(
    list(label = "2PL, a free item", sim = info_groups, model = "2PL", free = "I3"),
    list(label = "3PL", sim = guessing_groups, model = "3PL"),
    list(label = "Rasch, a free item", sim = info_groups, model = "Rasch", free = "I2"),
    list(label = "fixed items", sim = info_groups, model = "2PL",
         fixed = data.frame(a = c(1.1, 0.9), b = c(-0.2, 0.5), row.names = c("I4", "I5"))),
    list(label = "missing responses", sim = info_groups, model = "2PL", free = "I4",
         data = booklet(info_groups)),
    list(label = "case weights", sim = info_groups, model = "2PL", free = "I1",
         weights = rep(c(0.5, 1, 2.5), length.out = 550)),
    list(label = "slope prior", sim = info_groups, model = "2PL", prior = list(a = prior_lnorm(0, 0.4)))
  )
  for (case in cases) {
    data <- if (is.null(case$data)) case$sim$data else case$data
    fit <- suppressWarnings(calibrate(data, model = case$model, group = case$sim$group,
                                      free = case$free, fixed = case$fixed,
                                      weights = case$weights, prior = case$prior,
                                      se = FALSE, quadrature = 21))
    # Away from the maximum, where no term of the information cancels.
    x <- free_vector(fit) * 1.03 + 0.01
    f <- function(v) {
      design <- design_at(fit, v)
      value <- loglik_at(fit, design)
      if (!is.null(case$prior)) {
        value <- value + sum(dlnorm(design$start[!design$held, 1], 0, 0.4, log = TRUE))
      }
      value
    }
    analytic <- group_information(fit, design_at(fit, x)) * fit$weight_scale
    expect_equal(dim(analytic), c(fit$df, fit$df))
    expect_equal(analytic, fd_information(f, x), tolerance = 1e-6, info = case$label)
  }
})

test_that("the covariance of a fit inverts its information, with the latent names", {
  fixed <- data.frame(a = c(1.1, 0.9), b = c(-0.2, 0.5), row.names = c("I4", "I5"))
  fit <- calibrate(info_groups$data, group = info_groups$group, fixed = fixed, free = "I1")
  v <- vcov(fit, form = "slope-intercept")
  expect_equal(unname(v), solve(group_information(fit)), tolerance = 1e-10)
  expect_equal(tail(rownames(v), 4), c("A.mean", "A.sd", "B.mean", "B.sd"))
  expect_true(all(c("A.I1.a", "B.I1.d", "I2.a") %in% rownames(v)))
  expect_false(any(grepl("^I[45]\\.", rownames(v))))
  expect_equal(fit$latent$sd_se, sqrt(diag(v))[c("A.sd", "B.sd")], ignore_attr = TRUE)
  # The weights' scale cancels: weights of 2 give the SEs of the data twice over.
  doubled <- calibrate(info_groups$data, group = info_groups$group, fixed = fixed, free = "I1",
                       weights = rep(2, 550))
  expect_equal(vcov(doubled), vcov(fit) / 2, tolerance = 1e-6)
})

test_that("one group's information is the single-group information", {
  for (model in c("1PL", "2PL", "3PL")) {
    sim <- if (model == "3PL") guessing_groups else info_groups
    single <- suppressWarnings(calibrate(sim$data, model = model, quadrature = 21))
    grouped <- suppressWarnings(calibrate(sim$data, model = model, group = rep(1, nrow(sim$data)),
                                          quadrature = 21, se = FALSE))
    # At the single-group estimates, on the same rule.
    design <- grouped$design
    design$start <- as.matrix(single$items[, free_columns(model), drop = FALSE])
    grouped$quadrature <- data.frame(theta = fit_rule(single)$nodes,
                                     weight = fit_rule(single)$weights)
    expect_equal(unname(group_information(grouped, design)), unname(information_matrix(single)),
                 tolerance = 1e-10, info = model)
  }
})

test_that("estimates held on a bound have no standard errors, as in single-group fits", {
  # Items 2 and 5 have no guessing: their lower asymptotes go to the bound.
  sim <- simulate_groups(c(500, 400), c(0, 0.3), c(1, 1.2), info_a, info_b,
                         c(0, 0, 0.2, 0.2, 0, 0.25), seed = 6)
  single <- suppressWarnings(calibrate(sim$data, model = "3PL", quadrature = 21, tol = 1e-8))
  grouped <- suppressWarnings(calibrate(sim$data, model = "3PL", group = rep(1, 900),
                                        quadrature = 21, tol = 1e-8))
  expect_identical(single$at_bound$item[single$at_bound$held], c("I2", "I5"))
  # The EM's estimates differ a little from the quasi-Newton finish of the single group.
  for (form in c("irt", "slope-intercept")) {
    expected <- vcov(single, form = form)
    actual <- vcov(grouped, form = form)
    expect_identical(is.na(actual), is.na(expected))
    expect_equal(sqrt(diag(actual)), sqrt(diag(expected)), tolerance = 5e-3, info = form)
  }
  expect_true(all(is.na(vcov(grouped)[c("I2.c", "I5.c"), ])))
})

test_that("the information does not depend on the number of threads", {
  # Over a thousand distinct patterns per group, so that the patterns run in several blocks.
  sim <- simulate_groups(c(3000, 2500), c(0, 0.4), c(1, 1.2), rep(info_a, 3),
                         rep(info_b, 3), seed = 9)
  fit <- calibrate(sim$data, group = sim$group, free = "I2", se = FALSE, threads = 1)
  expect_gt(nrow(unique(sim$data[sim$group == "B", ])), 1024)
  expect_identical(group_information(fit, threads = 1), group_information(fit, threads = 4))
  expect_identical(vcov(fit, threads = 1), vcov(fit, threads = 4))
})

test_that("histogram fits have the items' standard errors given the histograms", {
  fit <- calibrate(info_groups$data, group = info_groups$group, latent = "histogram",
                   quadrature = 31)
  v <- vcov(fit, form = "slope-intercept")
  expect_identical(rownames(v), paste0("I", rep(1:6, each = 2), c(".a", ".d")))
  expect_true(all(is.na(fit$latent$mean_se)))
  # The likelihood in R over each group's own nodes and weights, held.
  f <- function(x) {
    items <- matrix(x, ncol = 2, byrow = TRUE)
    total <- 0
    for (level in c("A", "B")) {
      rows <- info_groups$group == level
      d <- fit$densities[[level]]
      total <- total + marginal_loglik(info_groups$data[rows, ], items[, 1],
                                       -items[, 2] / items[, 1], nodes = d$theta,
                                       weights = d$weight)
    }
    total
  }
  x <- as.vector(t(cbind(fit$items$a, -fit$items$a * fit$items$b)))
  expect_equal(unname(v), solve(fd_information(f, x)), tolerance = 1e-5)
})

test_that("a two-group 2PL has mirt's standard errors", {
  # Reference numbers from tools/mirt_reference_group_se.R (mirt 1.48, SE.type = "Oakes").
  a <- c(0.9, 1.4, 0.7, 1.8, 1.1, 1.2)
  b <- c(-1.2, -0.5, 0, 0.3, 0.9, 1.4)
  sim <- simulate_groups(c(600, 500), c(0, 0.4), c(1, 1.25), a, b, seed = 23)
  fit <- calibrate(sim$data, group = sim$group, tol = 1e-7)
  expect_equal(fit$loglik, -3832.7199, tolerance = 1e-6)
  si <- slope_intercept(fit$items, "2PL")
  expect_equal(si$a, c(0.84819, 1.85183, 0.79885, 1.81323, 1.06560, 1.30366), tolerance = 1e-3)
  expect_equal(si$d, c(1.18974, 0.99294, 0.15770, -0.33197, -0.77336, -1.73846),
               tolerance = 1e-3)
  se <- sqrt(diag(vcov(fit, form = "slope-intercept")))
  expect_equal(unname(se[paste0("I", 1:6, ".a")]),
               c(0.11075, 0.22793, 0.09703, 0.21534, 0.12009, 0.15907), tolerance = 2e-3)
  expect_equal(unname(se[paste0("I", 1:6, ".d")]),
               c(0.08957, 0.13345, 0.07549, 0.11821, 0.09370, 0.13696), tolerance = 2e-3)
  expect_equal(fit$latent$mean[2], 0.32429, tolerance = 1e-3)
  expect_equal(fit$latent$sd[2], 1.27250, tolerance = 1e-3)
  expect_equal(c(fit$latent$mean_se[2], fit$latent$sd_se[2]), c(0.08804, 0.10492),
               tolerance = 2e-3)
})
