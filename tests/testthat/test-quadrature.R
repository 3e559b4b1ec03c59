# The quadrature rule of calibrate(): the refined default against the exact marginal
# likelihood (a fine normal grid computed in the test), and the 40-point rule left as it was
# where it is accurate.

exact_rule <- local({
  nodes <- seq(-8, 8, length.out = 801)
  list(nodes = nodes, weights = dnorm(nodes) / sum(dnorm(nodes)))
})

# Twelve steep items (slopes 2.5 to 4.5): the 40-point rule is too coarse for them.
steep_items <- local({
  n <- 12
  x <- simulate_responses(800, a = seq(2.5, 4.5, length.out = n),
                          b = seq(-1.5, 1.5, length.out = n), seed = 7)
  colnames(x) <- paste0("i", seq_len(n))
  x
})

exact_loglik <- function(dat, items) {
  marginal_loglik(dat, items$a, items$b, items$c, exact_rule$nodes, exact_rule$weights)
}

test_that("the default rule reaches the exact maximum on steep items, where 40 points do not", {
  fit <- calibrate(steep_items, "2PL", se = FALSE)
  fixed <- calibrate(steep_items, "2PL", se = FALSE, quadrature = 40)
  expect_identical(fit$rule$type, "grid")
  expect_gt(fit$rule$refinements, 0)
  expect_lte(fit$rule$error, 0.01)
  expect_output(print(fit), "normal grid")
  # The exact maximum, from an independent optimiser on the exact integral.
  n <- ncol(steep_items)
  objective <- function(p) -marginal_loglik(steep_items, p[1:n], p[n + 1:n], rep(0, n),
                                            exact_rule$nodes, exact_rule$weights)
  start <- c(fit$items$a, fit$items$b)
  best <- optim(start, objective, method = "BFGS", control = list(reltol = 1e-12, maxit = 200))
  expect_lt(max(abs(best$par - start)), 0.01)
  expect_lt(abs(fit$loglik - exact_loglik(steep_items, fit$items)), 0.02)
  # The 40-point rule misses both by far more.
  expect_gt(max(abs(best$par - c(fixed$items$a, fixed$items$b))), 0.03)
  expect_gt(abs(fixed$loglik - exact_loglik(steep_items, fixed$items)), 0.05)
})

test_that("where 40 points are accurate the default changes nothing", {
  for (model in c("1PL", "2PL", "3PL")) {
    auto <- suppressWarnings(calibrate(lsat7, model, se = FALSE))
    fixed <- suppressWarnings(calibrate(lsat7, model, se = FALSE, quadrature = 40))
    expect_identical(auto$items, fixed$items, info = model)
    expect_identical(auto$loglik, fixed$loglik, info = model)
    expect_identical(auto$rule$type, "Gauss-Hermite")
    expect_lt(auto$rule$error, 0.01)
  }
})

test_that("a number of Gauss-Hermite points fits on that rule", {
  fit <- calibrate(lsat7, "2PL", se = FALSE, quadrature = 21)
  expect_equal(nrow(fit$quadrature), 21)
  expect_equal(sum(fit$quadrature$weight), 1)
  # The reported log-likelihood is the integral over the 21 nodes, computed here directly.
  expect_equal(fit$loglik, marginal_loglik(as.matrix(lsat7), fit$items$a, fit$items$b,
                                           fit$items$c, fit$quadrature$theta,
                                           fit$quadrature$weight), tolerance = 1e-10)
  expect_output(print(fit), "21-point Gauss-Hermite")
  expect_output(print(summary(fit)), "21-point Gauss-Hermite")
  for (bad in list("fine", 1, 2.5, 1001, NA, c(20, 40))) {
    expect_error(calibrate(lsat7, quadrature = bad), "'quadrature' must be")
  }
})
