# Standard errors: the compiled information against a finite-difference Hessian of the
# marginal log-likelihood written in R, the delta method, reference values, the accessors.

# Distinct rows of a 0/1 matrix with their frequencies.
distinct_patterns <- function(dat) {
  key <- apply(dat, 1, paste, collapse = "")
  first <- !duplicated(key)
  list(x = dat[first, , drop = FALSE], freq = as.vector(table(key)[key[first]]))
}

# Log-likelihood in the estimation parameters (b), (a, d) or (a, d, g), item by item.
loglik_estimation_form <- function(par, model, patterns, quadrature) {
  k <- switch(model, "1PL" = 1, "2PL" = 2, 3)
  z <- matrix(par, ncol = k, byrow = TRUE)
  a <- if (k == 1) rep(1, nrow(z)) else z[, 1]
  b <- if (k == 1) z[, 1] else -z[, 2] / z[, 1]
  c <- if (k == 3) plogis(z[, 3]) else rep(0, nrow(z))
  marginal_loglik(patterns$x, a, b, c, quadrature$theta, quadrature$weight, patterns$freq)
}

simulated <- simulate_responses(1500, a = c(0.8, 1.4, 1, 1.9, 0.6, 1.2),
                                b = c(-1.2, -0.4, 0, 0.5, 1, 1.6),
                                c = c(0.15, 0.2, 0.1, 0.25, 0.2, 0.1), seed = 21)
colnames(simulated) <- paste0("Item", 1:6)

test_that("the information is minus the Hessian of the marginal log-likelihood", {
  data_sets <- list(simulated = simulated, lsat7 = as.matrix(lsat7))
  for (name in names(data_sets)) {
    dat <- data_sets[[name]]
    patterns <- distinct_patterns(dat)
    for (model in c("1PL", "2PL", "3PL")) {
      # At a tight tolerance, so the gradient is ~0. (Small 3PL fits put guessing
      # parameters on their bound, and warn.)
      fit <- suppressWarnings(calibrate(dat, model = model, tol = 1e-8, se = FALSE))
      par <- as.vector(t(Korvel:::map_params(fit$items, model)))
      analytic <- Korvel:::information_matrix(fit)
      numeric <- fd_information(function(p) {
        loglik_estimation_form(p, model, patterns, fit$quadrature)
      }, par)
      expect_lt(max(abs(analytic - numeric)) / max(abs(numeric)), 1e-5,
                label = paste(name, model))
      expect_identical(analytic, t(analytic))
    }
  }
})

test_that("vcov inverts the information and maps it to (a, b, c) by the delta method", {
  # A prior on guessing keeps every estimate off its bound (held estimates: test-bounds.R).
  fit <- calibrate(simulated, model = "3PL", prior = list(c = prior_beta(5, 17)))
  expect_equal(nrow(fit$at_bound), 0)
  si <- vcov(fit, form = "slope-intercept")
  expect_equal(unname(si), solve(Korvel:::information_matrix(fit)), tolerance = 1e-8)
  names <- paste0(rep(colnames(simulated), each = 3), c(".a", ".d", ".g"))
  expect_identical(dimnames(si), list(names, names))

  # Jacobian of (a, b, c) in (a, d, g) written out item by item.
  z <- as.matrix(fit$slope_intercept)
  jacobian <- matrix(0, 18, 18)
  for (i in 1:6) {
    r <- 3 * (i - 1) + 1:3
    jacobian[r, r] <- rbind(c(1, 0, 0), c(z[i, "d"] / z[i, "a"]^2, -1 / z[i, "a"], 0),
                            c(0, 0, plogis(z[i, "g"]) * (1 - plogis(z[i, "g"]))))
  }
  irt <- vcov(fit)
  expect_equal(unname(irt), jacobian %*% unname(si) %*% t(jacobian), tolerance = 1e-10)
  expect_identical(rownames(irt)[1:3], c("Item1.a", "Item1.b", "Item1.c"))

  one <- calibrate(simulated, model = "1PL")
  expect_identical(rownames(vcov(one)), paste0(colnames(simulated), ".b"))
  expect_identical(unname(vcov(one)), unname(vcov(one, "slope-intercept")))
})

test_that("LSAT-7 2PL standard errors agree with ltm's", {
  # ltm 1.2.0, run once by hand: summary(ltm(lsat7 ~ z1, IRT.param = TRUE))$coefficients,
  # std.err column (15-point Gauss-Hermite rule, SEs from the numerical Hessian). With
  # control = list(GHk = 40) it gives the same values to 4 digits.
  ltm_se <- rbind(a = c(0.177227, 0.168783, 0.320705, 0.134122, 0.151148),
                  b = c(0.263930, 0.109257, 0.115375, 0.130120, 0.446240))
  fit <- calibrate(lsat7, model = "2PL", tol = 1e-8)
  se <- coef(fit, se = TRUE)
  expect_equal(unname(se[, "a.se"]), ltm_se["a", ], tolerance = 0.01)
  expect_equal(unname(se[, "b.se"]), ltm_se["b", ], tolerance = 0.01)
})

test_that("coef, confint and summary show the standard errors", {
  fit <- calibrate(lsat7, model = "2PL")
  se <- sqrt(diag(vcov(fit)))
  table <- coef(fit, se = TRUE)
  expect_identical(colnames(table), c("a", "a.se", "b", "b.se", "c"))
  expect_equal(unname(table[, "b.se"]), unname(se[paste0(rownames(table), ".b")]))
  expect_identical(colnames(coef(fit, "slope-intercept", se = TRUE)), c("a", "a.se", "d", "d.se"))
  expect_identical(coef(fit), as.matrix(fit$items))

  ci <- confint(fit, "Item3.b", level = 0.9)
  expect_equal(unname(ci[1, ]), fit$items["Item3", "b"] + c(-1, 1) * qnorm(0.95) * se[["Item3.b"]])
  expect_identical(dimnames(ci), list("Item3.b", c("5 %", "95 %")))
  expect_identical(rownames(confint(fit, c("Item2", "Item1.a"))), c("Item2.a", "Item2.b", "Item1.a"))
  expect_identical(rownames(confint(fit, 3, form = "slope-intercept")), "Item2.a")
  expect_identical(dim(confint(fit)), c(10L, 2L))

  printed <- capture.output(print(summary(fit)))
  expect_true(any(grepl("a.se", printed, fixed = TRUE)))
  quiet <- calibrate(lsat7, model = "2PL", se = FALSE)
  expect_null(quiet$vcov)
  expect_true(any(grepl("se = FALSE", capture.output(print(summary(quiet))))))
  # Asked for later, the standard errors of a fit without them are computed then.
  expect_identical(vcov(quiet), vcov(fit))
})

test_that("bad arguments are refused with messages naming them", {
  fit <- calibrate(lsat7, model = "2PL")
  expect_error(calibrate(lsat7, se = NA), "`se` must be TRUE or FALSE")
  expect_error(calibrate(lsat7, se = "yes"), "`se` must be TRUE or FALSE")
  expect_error(vcov(fit, form = "ab"), "`form` must be one of")
  expect_error(coef(fit, se = 1), "`se` must be TRUE or FALSE")
  for (level in list(0, 1, NA, "0.9", c(0.9, 0.95))) {
    expect_error(confint(fit, level = level), "`level` must be a single number")
  }
  expect_error(confint(fit, form = "x"), "`form` must be one of")
  expect_error(confint(fit, c("Item1.a", "Item9", "Item1.c")), "Item9, Item1.c")
  expect_error(confint(fit, 11), "`parm` must be")
})

test_that("an unidentified or runaway model keeps its fit, with NA standard errors", {
  expect_warning(one <- calibrate(lsat7[, 1, drop = FALSE], model = "2PL"),
                 "singular.*condition number.*Items involved: Item1")
  expect_true(all(is.na(vcov(one))))
  expect_true(is.finite(one$items$a))

  copied <- as.matrix(lsat7)
  copied[, 2] <- copied[, 1]  # two identical items: their slopes run away
  warnings <- character(0)
  runaway <- withCallingHandlers(calibrate(copied, model = "2PL"), warning = function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  expect_match(warnings, "not positive definite \\(condition number ([0-9.e+]+|Inf)\\).*Item1, Item2$",
               all = FALSE)
  expect_true(all(is.na(coef(runaway, se = TRUE)[, "a.se"])))
})

test_that("MAP scores carry 1 / sqrt(test information + 1)", {
  fit <- calibrate(lsat7, model = "2PL")
  map <- score(fit, method = "MAP")
  a <- fit$items$a
  b <- fit$items$b
  info <- sapply(map$theta, function(t) sum(a^2 * plogis(a * (t - b)) * plogis(-a * (t - b))))
  expect_equal(map$se, 1 / sqrt(info + 1))
  expect_named(score(fit), c("theta", "se"))
})

test_that("the standard error of measurement curve is 1 / sqrt(test information)", {
  fit <- suppressWarnings(calibrate(lsat7, model = "3PL"))  # guessing on its bound
  pdf(NULL)
  on.exit(dev.off())
  sem <- plot(fit, type = "sem")
  test <- plot(fit, type = "test")
  expect_named(sem, c("theta", "sem"))
  expect_equal(sem$sem, 1 / sqrt(test$test))
})

test_that("with item priors the information is that of the log posterior", {
  prior <- list(a = prior_lnorm(0, 0.5), b = prior_norm(0, 2), c = prior_beta(5, 17))
  patterns <- distinct_patterns(as.matrix(lsat7))
  for (model in c("1PL", "2PL", "3PL")) {
    used <- prior[intersect(names(prior), Korvel:::free_columns(model))]
    fit <- calibrate(lsat7, model = model, tol = 1e-8, prior = used, se = FALSE)
    par <- as.vector(t(Korvel:::map_params(fit$items, model)))
    # The densities are taken at a, b and c themselves (no change of variables).
    log_posterior <- function(p) {
      k <- length(Korvel:::free_columns(model))
      z <- matrix(p, ncol = k, byrow = TRUE)
      a <- if (k == 1) rep(1, nrow(z)) else z[, 1]
      b <- if (k == 1) z[, 1] else -z[, 2] / z[, 1]
      c <- if (k == 3) plogis(z[, 3]) else 0
      slope_prior <- if (k > 1) sum(dlnorm(a, 0, 0.5, log = TRUE)) else 0
      guess_prior <- if (k == 3) sum(dbeta(c, 5, 17, log = TRUE)) else 0
      loglik_estimation_form(p, model, patterns, fit$quadrature) +
        sum(dnorm(b, 0, 2, log = TRUE)) + slope_prior + guess_prior
    }
    analytic <- Korvel:::information_matrix(fit)
    numeric <- fd_information(log_posterior, par)
    expect_lt(max(abs(analytic - numeric)) / max(abs(numeric)), 1e-5, label = model)
    # At the posterior mode the information is positive definite and vcov its inverse.
    expect_equal(unname(vcov(fit, "slope-intercept")), solve(analytic), tolerance = 1e-8)
  }
})

test_that("the information of a test without items is empty, on any thread count", {
  # Every slot of the blocked sums is empty then; sizing them must not divide by zero.
  rule <- Korvel:::gauss_hermite_rule(40L)
  for (threads in c(1L, 8L, 64L)) {
    info <- .Call("Korvel_information", matrix(0, 5, 0), 2L, matrix(0, 0, 2), numeric(0),
                  numeric(0), threads, rule$nodes, rule$weights, PACKAGE = "Korvel")
    expect_equal(length(info), 0)
  }
})
