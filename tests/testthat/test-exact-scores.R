# Posterior summaries against the exact integral: each pattern's posterior under the
# standard normal trait evaluated in R on 20,001 points of [-10, 10] (spacing 0.001, far
# finer than any posterior here), EAP and SD as its moments, summed-score posteriors by
# enumeration, and plausible values against the exact quantiles.

fine <- seq(-10, 10, length.out = 20001)

# Log-likelihood of every row of x (0/1, NA not answered) at every point of `at`.
log_likelihoods <- function(x, items, at = fine) {
  response_loglik(x, items$a, items$b, items$c, at)
}

# Posterior densities (rows, up to a constant, on `fine`) from log-likelihoods.
posterior_density <- function(log_like) {
  log_post <- sweep(log_like, 2, dnorm(fine, log = TRUE), `+`)
  exp(log_post - apply(log_post, 1, max))
}

exact_moments <- function(density) {
  mass <- rowSums(density)
  mean <- as.vector(density %*% fine) / mass
  sd <- sqrt(as.vector(density %*% fine^2) / mass - mean^2)
  list(mean = mean, sd = sd)
}

long_test <- local({
  set.seed(101)
  items <- data.frame(a = runif(100, 1.3, 1.5), b = rnorm(100), c = 0)
  x <- simulate_responses(150, items$a, items$b, seed = 102)
  list(items = items, x = x)
})

# Six steep items (slopes 4 to 6), every one of the 64 patterns, without and with guessing.
steep_items <- data.frame(a = c(4, 5, 6, 4.5, 5.5, 6), b = c(-1, -0.5, 0, 0.3, 0.8, 1.2),
                          c = 0)
steep_3pl <- transform(steep_items, c = c(0.2, 0.1, 0.25, 0.15, 0.2, 0.1))
every_pattern <- as.matrix(expand.grid(rep(list(0:1), 6)))

test_that("EAP and posterior SD are exact at 100 items with slopes near 1.4", {
  exact <- exact_moments(posterior_density(log_likelihoods(long_test$x, long_test$items)))
  got <- score(long_test$items, long_test$x)
  expect_lt(max(abs(got$theta - exact$mean)), 1e-6)
  expect_lt(max(abs(got$se - exact$sd)), 1e-6)
  # The fixture is one the 40-point rule gets visibly wrong.
  fixed <- score(long_test$items, long_test$x, quadrature = 40)
  expect_gt(max(abs(fixed$se - exact$sd)), 0.01)
  # A single rule of many Gauss-Hermite points still is not exact: "auto" is not that.
  expect_gt(max(abs(score(long_test$items, long_test$x, quadrature = 100)$theta -
                      exact$mean)), 1e-6)
})

test_that("EAP and posterior SD are exact for steep items, with and without guessing", {
  for (items in list(steep_items, steep_3pl)) {
    exact <- exact_moments(posterior_density(log_likelihoods(every_pattern, items)))
    got <- score(items, every_pattern)
    expect_lt(max(abs(got$theta - exact$mean)), 1e-6)
    expect_lt(max(abs(got$se - exact$sd)), 1e-6)
  }
  # Missing answers drop out exactly: the pattern scores as the items it answered.
  x <- rbind(c(1, NA, 1, 0, NA, 0), c(NA, NA, NA, NA, NA, NA))
  got <- suppressMessages(score(steep_items, x))
  exact <- exact_moments(posterior_density(log_likelihoods(x[1, , drop = FALSE], steep_items)))
  expect_lt(abs(got$theta[1] - exact$mean), 1e-6)
  expect_identical(unlist(got[2, ]), c(theta = 0, se = 1))
})

test_that("the summed-score table and EAPsum are exact for steep items", {
  for (items in list(steep_items, steep_3pl)) {
    density <- posterior_density(log_likelihoods(every_pattern, items))
    # Undo each pattern's own scaling: the likelihood itself, summed by score.
    like <- exp(log_likelihoods(every_pattern, items))
    by_score <- sweep(rowsum(like, rowSums(every_pattern)), 2, dnorm(fine), `*`)
    exact <- exact_moments(by_score)
    table <- score_table(items, every_pattern)
    expect_lt(max(abs(table$theta - exact$mean)), 1e-6)
    expect_lt(max(abs(table$se - exact$sd)), 1e-6)
    # Expected counts: 64 examinees times each score's probability (the trapezoidal rule).
    probability <- rowSums(by_score) * (fine[2] - fine[1])
    expect_equal(table$expected, 64 * unname(probability), tolerance = 1e-6)
    sums <- score(items, every_pattern, method = "EAPsum")
    expect_identical(sums$theta, table$theta[rowSums(every_pattern) + 1])
  }
})

test_that("the summed-score table is exact at 100 items with slopes near 1.4", {
  # The Lord-Wingersky recursion on the fine grid, written out here.
  items <- long_test$items
  n <- nrow(items)
  p <- sapply(seq_len(n), function(i) plogis(items$a[i] * (fine - items$b[i])))
  like <- matrix(0, n + 1, length(fine))
  like[1, ] <- 1
  for (i in seq_len(n)) {
    right <- rbind(0, like[-(n + 1), , drop = FALSE]) * rep(p[, i], each = n + 1)
    like <- like * rep(1 - p[, i], each = n + 1) + right
  }
  exact <- exact_moments(sweep(like, 2, dnorm(fine), `*`))
  table <- score_table(items, long_test$x)
  expect_lt(max(abs(table$theta - exact$mean)), 1e-6)
  expect_lt(max(abs(table$se - exact$sd)), 1e-6)
  fixed <- score_table(items, long_test$x, quadrature = 40)
  expect_gt(max(abs(fixed$se - exact$sd)), 0.01)
})

test_that("plausible values follow the exact posterior quantiles", {
  m <- 400
  check <- function(items, x) {
    u <- matrix((seq_len(m) - 0.5) / m, nrow(x), m, byrow = TRUE)
    rule <- grid_rule(120)
    pv <- .Call("Korvel_plausiblevalues", item_matrix(items), x, u, 1L, rule$nodes,
                rule$weights, TRUE, PACKAGE = "Korvel")
    density <- posterior_density(log_likelihoods(x, items))
    worst <- 0
    for (r in seq_len(nrow(x))) {
      # The exact quantiles from a grid of 50,001 points over the stretch where the density
      # exceeds 1e-18 of its peak.
      mass <- range(fine[density[r, ] > 1e-18])
      at <- seq(mass[1] - 0.01, mass[2] + 0.01, length.out = 50001)
      log_post <- log_likelihoods(x[r, , drop = FALSE], items, at) + dnorm(at, log = TRUE)
      f <- exp(log_post - max(log_post))
      cdf <- c(0, cumsum((f[-1] + f[-length(f)]) / 2))
      quantile <- approx(cdf / cdf[length(cdf)], at, u[r, ], ties = "ordered")$y
      worst <- max(worst, abs(pv[r, ] - quantile))
    }
    worst
  }
  expect_lt(check(long_test$items, long_test$x[1:20, ]), 1e-6)
  expect_lt(check(steep_3pl, every_pattern[seq(1, 64, by = 3), ]), 1e-6)
  # The draws through plausible_values() are those of the compiled routine on its
  # uniform numbers.
  pv <- plausible_values(steep_items, draws = 3, data = every_pattern[1:4, ], seed = 5)
  u <- with_seed(5L, matrix(stats::runif(12), 4, 3))
  rule <- grid_rule(locating_grid_points)
  expect_identical(unname(pv), .Call("Korvel_plausiblevalues", item_matrix(steep_items),
                                     every_pattern[1:4, ], u, 1L, rule$nodes, rule$weights,
                                     TRUE, PACKAGE = "Korvel"))
})

test_that("reliability takes the exact posterior variances", {
  exact <- exact_moments(posterior_density(log_likelihoods(long_test$x, long_test$items)))
  rel <- reliability(long_test$items, data = long_test$x)
  expect_equal(rel$marginal, 1 - mean(exact$sd^2), tolerance = 1e-7)
  fixed <- reliability(long_test$items, data = long_test$x, quadrature = 40)
  expect_equal(fixed$marginal,
               1 - mean(score(long_test$items, long_test$x, quadrature = 40)$se^2))
})

test_that("quadrature takes \"auto\" or a number of Gauss-Hermite points", {
  items <- data.frame(a = c(1, 1.5), b = c(0, 1))
  x <- rbind(c(1, 0), c(0, 1))
  for (bad in list("fast", 1, 1001, 2.5, NA, c(40, 60), TRUE, NULL)) {
    for (f in list(function(q) score(items, x, quadrature = q),
                   function(q) score_table(items, x, quadrature = q),
                   function(q) plausible_values(items, data = x, quadrature = q),
                   function(q) reliability(items, data = x, quadrature = q))) {
      expect_error(f(bad), "'quadrature' must be \"auto\" or a whole number of points",
                   label = deparse(bad))
    }
  }
  # Any number of points: the posterior mean over that rule, written out here.
  rule <- gauss_hermite_rule(21)
  like <- exp(log_likelihoods(x, transform(items, c = 0), rule$nodes))
  mean <- as.vector(like %*% (rule$nodes * rule$weights)) / as.vector(like %*% rule$weights)
  expect_equal(score(items, x, quadrature = 21)$theta, mean, tolerance = 1e-13)
  # MAP does not integrate: the setting changes nothing.
  expect_identical(score(items, x, method = "MAP", quadrature = 30),
                   score(items, x, method = "MAP"))
})

test_that("a posterior the finest grid cannot settle draws one warning", {
  # One item of slope 300: a step in the likelihood, which no grid resolves to 1e-8.
  items <- data.frame(a = 300, b = 0.1)
  expect_warning(res <- score(items, matrix(c(1, 0), 2)),
                 "^2 response patterns still changed by more than 1e-08 on the finest grid")
  expect_true(all(is.finite(res$theta)))
  expect_warning(score_table(items, matrix(c(1, 0), 2)), "^1 summed-score table still changed")
})
