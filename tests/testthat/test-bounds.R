# The box of calibrate(bounds = ): lower asymptotes that reach 0, boxes given by the user,
# standard errors of estimates held on a bound, and intervals that stay in the parameter
# space. Standard errors are checked against finite differences of the marginal
# log-likelihood written in R (helper-irt.R) on the fit's own quadrature rule.

# Distinct rows of a 0/1 matrix and their frequencies.
pattern_table <- function(dat) {
  key <- apply(dat, 1, paste, collapse = "")
  first <- !duplicated(key)
  list(x = dat[first, , drop = FALSE], freq = as.vector(table(key)[key[first]]))
}

# Standard errors of the IRT form (a, b, c) from minus the finite-difference Hessian of the
# marginal log-likelihood over the estimates not held on a bound, the held ones fixed at
# their values; NA for the held ones.
fd_irt_se <- function(fit) {
  rule <- fit_rule(fit)
  patterns <- pattern_table(fit$data)
  cols <- free_columns(fit$model)
  n <- nrow(fit$items)
  x <- as.vector(t(as.matrix(fit$items[, cols, drop = FALSE])))
  loglik <- function(y) {
    z <- matrix(y, n, byrow = TRUE, dimnames = list(NULL, cols))
    a <- if ("a" %in% cols) z[, "a"] else rep(1, n)
    c <- if ("c" %in% cols) z[, "c"] else rep(0, n)
    marginal_loglik(patterns$x, a, z[, "b"], c, rule$nodes, rule$weights, patterns$freq)
  }
  free <- !held_parameters(fit, "irt")
  info <- fd_information(function(p) loglik(replace(x, free, p)), x[free])
  se <- rep(NA_real_, length(x))
  se[free] <- sqrt(diag(solve(info)))
  stats::setNames(se, parameter_names(rownames(fit$items), fit$model, "irt"))
}

lsat7_3pl <- suppressWarnings(calibrate(lsat7, "3PL", tol = 1e-8))

test_that("bounds are checked, with messages naming the argument", {
  cases <- list(
    list(c(0, 5), "3PL", "`bounds` must be a named list"),
    list(list(b = c(-3, 3)), "3PL", "unknown names: b"),
    list(list(a = c(0, 3), a = c(0, 4)), "3PL", "more than once"),
    list(list(c = c(0.1, 0.2)), "2PL", "`bounds\\$c` is given, but the 2PL has no guessing"),
    list(list(a = c(0.5, 2)), "1PL", "`bounds\\$a` is given, but the 1PL has no free slopes"),
    list(list(a = "1"), "2PL", "`bounds\\$a` must be two numbers"),
    list(list(a = c(1, 2, 3)), "2PL", "`bounds\\$a` must be two numbers"),
    list(list(a = c(NaN, 2)), "2PL", "`bounds\\$a` must be two numbers"),
    list(list(a = c(2, 1)), "3PL", "`bounds\\$a` needs lower < upper"),
    list(list(a = c(6, NA)), "3PL", "`bounds\\$a` needs lower < upper, got c\\(6, 5\\)"),
    list(list(c = c(0, 0.3)), "3PL", "`bounds\\$c` must lie strictly between 0 and 1"),
    list(list(c = c(0.1, 1)), "3PL", "`bounds\\$c` must lie strictly between 0 and 1"),
    list(list(c = c(0.3, 0.2)), "3PL", "`bounds\\$c` needs lower < upper")
  )
  for (case in cases) {
    expect_error(calibrate(lsat7, case[[2]], bounds = case[[1]]), case[[3]],
                 info = deparse(case[[1]]))
  }
})

test_that("the default box is the one given explicitly, and is kept in the fit", {
  explicit <- suppressWarnings(calibrate(lsat7, "3PL", tol = 1e-8,
                                         bounds = list(a = c(0, 5), c = c(1e-6, NA))))
  expect_identical(explicit$items, lsat7_3pl$items)
  expect_identical(lsat7_3pl$bounds, list(a = c(0, 5), b = c(-5, 5), c = c(1e-6, plogis(5))))
  expect_identical(calibrate(lsat7, "2PL", se = FALSE)$bounds, list(a = c(-Inf, Inf)))
})

test_that("lower asymptotes that want 0 reach it, gaining over the old bound", {
  # Four of six items without guessing.
  dat <- simulate_responses(2000, a = c(1.2, 0.8, 1.5, 1, 0.7, 1.3),
                            b = c(-1.5, -0.5, 0, 0.5, 1, -1), c = c(0, 0, 0.2, 0, 0.25, 0),
                            seed = 3)
  fit <- suppressWarnings(calibrate(dat, "3PL", se = FALSE))
  old <- suppressWarnings(calibrate(dat, "3PL", se = FALSE,
                                    bounds = list(c = c(plogis(-5), NA))))
  expect_true(fit$converged)
  expect_gte(sum(fit$items$c < 1e-3), 3)
  # The maximum over c >= 0 (c = 0 allowed), by L-BFGS-B on the marginal log-likelihood in
  # (a, b, c) from the fit's estimates.
  rule <- fit_rule(fit)
  patterns <- pattern_table(dat)
  n <- ncol(dat)
  minus_loglik <- function(p) {
    -marginal_loglik(patterns$x, p[1:n], p[n + 1:n], p[2 * n + 1:n], rule$nodes, rule$weights,
                     patterns$freq)
  }
  best <- optim(unlist(fit$items), minus_loglik, method = "L-BFGS-B",
                lower = c(rep(0, n), rep(-5, n), rep(0, n)),
                upper = c(rep(5, n), rep(5, n), rep(0.99, n)),
                control = list(factr = 1, maxit = 2000))
  expect_equal(best$convergence, 0)
  expect_lt(-best$value - fit$loglik, 1e-3)
  expect_gt(fit$loglik - old$loglik, 0.05)
  expect_equal(fit$items$c, unname(best$par[2 * n + 1:n]), tolerance = 1e-3)
})

test_that("a box given is kept by every start of the 3PL", {
  box <- list(a = c(0.8, 1.5), c = c(0.05, 0.2))
  fit <- suppressWarnings(calibrate(lsat7, "3PL", bounds = box))
  expect_true(fit$converged)
  expect_true(all(fit$items$a >= 0.8 & fit$items$a <= 1.5))
  expect_true(all(fit$items$c >= 0.05 & fit$items$c <= 0.2 * (1 + 1e-12)))
  expect_lte(fit$loglik, lsat7_3pl$loglik)
  expect_setequal(fit$at_bound$bound[fit$at_bound$held], c("lower", "upper"))
  expect_true(all(is.na(coef(fit, se = TRUE)[cbind(
    match(fit$at_bound$item[fit$at_bound$held], rownames(fit$items)),
    match(paste0(fit$at_bound$parameter[fit$at_bound$held], ".se"),
          colnames(coef(fit, se = TRUE))))])))
  # A 2PL's slopes take a box too.
  two <- suppressWarnings(calibrate(lsat7, "2PL", bounds = list(a = c(0, 1.2))))
  expect_equal(max(two$items$a), 1.2)
  expect_equal(two$at_bound$parameter[two$at_bound$held], "a")
})

test_that("estimates held on a bound have NA standard errors; the others fix them", {
  # LSAT-7 3PL: four lower asymptotes at 1e-6. A 5-item 3PL of 500 examinees: lower
  # asymptotes at 1e-6, a difficulty at b = 5 and a flat slope. A 2PL with its slopes cut at
  # 1.2.
  set.seed(103)
  a <- rlnorm(5, 0, 0.3)
  b <- rnorm(5)
  c <- runif(5, 0.1, 0.25)
  small <- simulate_responses(500, a, b, c, seed = 104)
  fits <- list(
    lsat7 = lsat7_3pl,
    small = suppressWarnings(calibrate(small, "3PL", tol = 1e-8)),
    sliced = suppressWarnings(calibrate(lsat7, "2PL", tol = 1e-8, bounds = list(a = c(0, 1.2))))
  )
  expect_true("b" %in% fits$small$at_bound$parameter[fits$small$at_bound$held])
  for (name in names(fits)) {
    fit <- fits[[name]]
    se <- sqrt(diag(vcov(fit)))
    held <- held_parameters(fit, "irt")
    expect_true(any(held), label = name)
    expect_true(all(is.na(vcov(fit)[held, ])), label = name)
    expect_equal(se, fd_irt_se(fit), tolerance = 1e-4, label = name)
    expect_true(all(is.finite(se[!held])), label = name)
  }
  # Held estimates are named, with the reason, in summary().
  expect_output(print(summary(lsat7_3pl)),
                "Standard errors NA for estimates held on a bound.*Item1 \\(c on its lower bound 1e-06\\)")
  expect_identical(lsat7_3pl$at_bound$held, rep(TRUE, 4))
})

test_that("confint stays in the parameter space: log scale for a, logit scale for c", {
  ci <- confint(lsat7_3pl)
  si <- sqrt(diag(vcov(lsat7_3pl, form = "slope-intercept")))
  z <- qnorm(0.975)
  items <- lsat7_3pl$items
  held <- held_parameters(lsat7_3pl, "irt")
  expect_true(all(is.na(ci[held, ])))
  expect_true(all(ci[!held, ][grepl("\\.a$", rownames(ci)[!held]), ] > 0))
  # Item2's c is free: its interval is g -/+ z se(g) carried back by plogis, with se(g) from
  # the slope-intercept form; the slopes' are log(a) -/+ z se(a) / a.
  g <- qlogis(items["Item2", "c"])
  expect_equal(unname(qlogis(ci["Item2.c", ])), g + c(-1, 1) * z * si[["Item2.g"]],
               tolerance = 1e-10)
  a_rows <- paste0(rownames(items), ".a")
  expect_equal(unname(log(ci[a_rows, ])),
               unname(log(items$a) + outer(si[a_rows] / items$a, c(-1, 1) * z)),
               tolerance = 1e-10)
  # The 2PL's slopes may take any sign: plain Wald intervals.
  two <- calibrate(lsat7, "2PL")
  se <- sqrt(diag(vcov(two)))
  expect_equal(unname(confint(two)), unname(cbind(parameter_vector(two, "irt") - z * se,
                                                  parameter_vector(two, "irt") + z * se)))
})

test_that("the information is taken on the fit's own rule", {
  fit <- calibrate(lsat7, "2PL", se = FALSE)
  with_rule <- function(fit, rule) {
    fit$rule <- rule
    fit$quadrature <- data.frame(theta = rule$nodes, weight = rule$weights)
    fit
  }
  grid <- grid_rule(81L)
  patterns <- pattern_table(fit$data)
  loglik <- function(p) {
    z <- matrix(p, ncol = 2, byrow = TRUE)
    marginal_loglik(patterns$x, z[, 1], -z[, 2] / z[, 1], nodes = grid$nodes,
                    weights = grid$weights, freq = patterns$freq)
  }
  par <- as.vector(t(map_params(fit$items, "2PL")))
  on_grid <- information_matrix(with_rule(fit, grid))
  expect_equal(on_grid, fd_information(loglik, par), tolerance = 1e-6, ignore_attr = TRUE)
  expect_gt(max(abs(on_grid - information_matrix(fit))), 1e-6)
})

test_that("a failed 2PL fit on a tiny sample still reports its bound table", {
  # Five examinees: an item runs off to an infinite difficulty, a coordinate without a bound.
  set.seed(18)
  x <- matrix(rbinom(20, 1, 0.5), 5, 4, dimnames = list(NULL, paste0("i", 1:4)))
  fit <- suppressWarnings(calibrate(x, "2PL", se = FALSE))
  expect_false(fit$converged)
  expect_true(all(is.na(fit$at_bound$bound[!is.finite(fit$at_bound$value)])))
})
