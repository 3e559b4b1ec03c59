small <- simulate_responses(300, a = c(1, 1.5, 0.8, 1.2), b = c(-1, 0, 0.5, 1), seed = 42)

test_that("the result list has the documented shape for every model number", {
  cases <- list(list(type = 1, k = 1), list(type = 2, k = 2), list(type = 3, k = 3),
                list(type = 0, k = 3), list(type = 4, k = 3), list(type = -1, k = 3))
  n <- ncol(small)
  for (case in cases) {
    res <- call_estimate(small, case$type)
    expect_named(res, c("z", "iterations", "LL", "r", "f", "theta", "weights", "prob_mat"))
    expect_true(all(vapply(res, function(e) is.null(dim(e)), logical(1))))
    expect_length(res$z, 3 * n)
    expect_equal(res$z[-seq_len(case$k * n)], rep(0, (3 - case$k) * n))
    expect_type(res$iterations, "integer")
    expect_gte(res$iterations, 2L)
    expect_length(res$r, 40 * n)
    expect_length(res$prob_mat, 40 * n)
    if (case$k == 3) {
      guess <- res$z[seq(3, 3 * n, by = 3)]
      expect_true(all(guess > 0 & guess < 1))
    }
  }
  expect_identical(call_estimate(small, 0), call_estimate(small, 3))
})

test_that("expected counts and probabilities obey their identities", {
  res <- call_estimate(small, 2)
  n <- ncol(small)
  r <- matrix(res$r, 40, n, byrow = TRUE)
  expect_equal(sum(res$f), nrow(small))
  expect_equal(colSums(r), colSums(small))
  expect_true(all(r <= res$f * (1 + 1e-12)))
  expect_true(all(res$prob_mat > 0 & res$prob_mat < 1))
  expect_gte(res$LL, 0)
  expect_equal(length(res$theta), 40)
  expect_equal(res$theta[c(1, 40)], c(-11.453377841548701, 11.453377841548701), tolerance = 1e-13)
  expect_true(all(diff(res$theta) > 0))
  expect_equal(sum(res$weights), 1, tolerance = 1e-14)
  # prob_mat is node-major and belongs to the parameters with which the last pass began:
  # its 2PL columns are logistic curves in the nodes.
  p <- matrix(res$prob_mat, 40, n, byrow = TRUE)
  slope <- coef(lm(qlogis(p[15:25, 1]) ~ res$theta[15:25]))[2]
  expect_equal(unname(slope), res$z[1], tolerance = 0.05)
})

test_that("epsilon decides when the loop stops", {
  expect_identical(call_estimate(small, 2, -1)$iterations, 502L)
  expect_identical(call_estimate(small, 2, Inf)$iterations, 2L)
  expect_identical(call_estimate(small, 2, NaN)$iterations, 502L)
  expect_identical(call_estimate(small, 3, 1e-3), call_estimate(small, 3, 1e-3))
})

test_that("1PL and 2PL estimates maximise the marginal likelihood on the 40-point rule", {
  dat <- simulate_responses(2000, a = c(0.8, 1.2, 1.5, 1, 2, 0.7),
                            b = c(-1.5, -0.5, 0, 0.4, 1, 1.8), seed = 7)
  n <- ncol(dat)
  for (model in 1:2) {
    res <- call_estimate(dat, model, 1e-7)
    if (model == 1) {
      est <- res$z[1:n]
      objective <- function(par) -marginal_loglik(dat, rep(1, n), par, nodes = res$theta,
                                                  weights = res$weights)
    } else {
      est <- res$z[1:(2 * n)]
      objective <- function(par) {
        -marginal_loglik(dat, par[c(TRUE, FALSE)], par[c(FALSE, TRUE)],
                         nodes = res$theta, weights = res$weights)
      }
    }
    best <- optim(est, objective, method = "BFGS", control = list(reltol = 1e-14, maxit = 500))
    expect_lt(objective(est) - best$value, 1e-3)
    expect_equal(est, best$par, tolerance = 1e-2)
  }
})

test_that("the 3PL fits 3PL data at least as well as the 2PL", {
  a <- c(1, 1.5, 1.2, 0.9, 1.8, 1.1, 1.4, 1)
  b <- c(-1, -0.5, 0, 0.3, 0.6, 1, 1.3, -0.2)
  c <- rep(0.2, 8)
  dat <- simulate_responses(3000, a, b, c, seed = 11)
  fit2 <- call_estimate(dat, 2, 1e-5)
  fit3 <- call_estimate(dat, 3, 1e-5)
  ll <- function(res, k) {
    z <- matrix(res$z[1:(k * 8)], 8, k, byrow = TRUE)
    guess <- if (k == 3) z[, 3] else rep(0, 8)
    marginal_loglik(dat, z[, 1], z[, 2], guess, res$theta, res$weights)
  }
  expect_gte(ll(fit3, 3), ll(fit2, 2))
  guess <- matrix(fit3$z, 8, 3, byrow = TRUE)[, 3]
  expect_true(all(guess > 0 & guess < 1))
})

test_that("odd shapes and values never crash and give the documented results", {
  no_items <- matrix(numeric(0), 7, 0)
  res <- call_estimate(no_items, 2, 0)
  expect_length(res$z, 0)
  expect_length(res$r, 0)
  expect_identical(res$LL, 0)
  expect_identical(res$iterations, 2L)
  expect_equal(res$f, 7 * res$weights)

  no_rows <- matrix(numeric(0), 0, 3)
  res <- call_estimate(no_rows, 3, 0)
  expect_identical(res$iterations, 2L)
  expect_true(all(res$r == 0) && all(res$f == 0))
  z <- matrix(res$z, 3, 3, byrow = TRUE)
  expect_true(all(is.nan(z[, 1:2])))
  expect_equal(z[, 3], rep(0.2, 3))

  odd <- small
  odd[1, 1] <- NA
  odd[2, 2] <- Inf
  odd[3, 3] <- 1e308
  odd[4, 4] <- 2
  expect_type(call_estimate(odd, 2)$z, "double")
  expect_type(call_estimate(small[1, , drop = FALSE], 2)$z, "double")
})

test_that("arguments are converted as R users expect", {
  as_int <- small
  storage.mode(as_int) <- "integer"
  expect_identical(call_estimate(as_int, 2), call_estimate(small, 2))
  expect_identical(typeof(as_int), "integer")
  as_lgl <- small == 1
  expect_identical(call_estimate(as_lgl, 1), call_estimate(small, 1))
  expect_identical(call_estimate(small, 2.9), call_estimate(small, 2))

  err <- tryCatch(call_estimate(as.vector(small), 2), error = identity)
  expect_s3_class(err, "Rcpp::not_a_matrix")
  expect_s3_class(err, "C++Error")
  expect_match(conditionMessage(err), "^not a matrix$")
  expect_error(call_estimate(matrix("1", 2, 2), 2), "^not compatible with requested type$")
  expect_error(call_estimate(small, c(1, 2)), "^expecting a single value$")
  # The last argument is converted first.
  expect_error(call_estimate(as.vector(small), 2, c(1, 2)), "^expecting a single value$")
  expect_error(call_estimate(small, "2PL"), "^not compatible with requested type$")
  expect_error(call_estimate(small, NULL), "^expecting a single value$")
  expect_type(call_estimate(small, 2)$z, "double")  # R goes on normally
})

test_that("a 1,600-item test gives finite counts and estimates", {
  set.seed(3)
  n <- 1600
  theta <- rnorm(60)
  b <- rnorm(n)
  dat <- matrix(as.numeric(runif(60 * n) < plogis(outer(theta, b, "-"))), 60, n)
  res <- call_estimate(dat, 1, 1e-3)
  expect_true(all(is.finite(res$f)))
  expect_true(all(is.finite(res$r)))
  expect_true(all(is.finite(res$z[1:n])))
  expect_equal(sum(res$f), 60)
})

test_that("hard and easy items start on the right side, so large 2PL fits stay at the optimum", {
  # 10,000 examinees and items from b = -2.5 to 2.5: starting a hard item's intercept on the
  # easy side once threw its slope far out and left it there.
  set.seed(20)
  n <- 40
  a <- runif(n, 0.6, 2)
  b <- seq(-2.5, 2.5, length.out = n)
  dat <- simulate_responses(10000, a, b, seed = 21)
  res <- call_calibrate(dat, 2L, 1e-4)
  z <- matrix(res$z[1:(2 * n)], n, 2, byrow = TRUE)
  expect_true(res$converged)
  expect_true(all(z[, 1] < 3))
  # The maximum of the likelihood is at least as high as its value at the true parameters.
  at_truth <- marginal_loglik(dat, a, b, nodes = res$theta, weights = res$weights)
  expect_gte(res$loglik, at_truth)
  expect_equal(res$loglik, marginal_loglik(dat, z[, 1], z[, 2], nodes = res$theta,
                                           weights = res$weights), tolerance = 1e-10)
})
