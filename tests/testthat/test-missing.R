# Missing responses (na = "missing"): an NA drops out of its examinee's likelihood in
# calibration and in scoring.

lsat <- as.matrix(lsat7)

# Output-form parameters of a fit as one vector (a and b of each item in turn; 1PL: b).
fit_params <- function(fit) {
  if (fit$model == "1PL") fit$items$b else as.vector(t(as.matrix(fit$items[, c("a", "b")])))
}

# -log L of 2PL parameters (a1, b1, a2, b2, ...) on the fit's quadrature, computed in R.
neg_loglik_2pl <- function(dat, quadrature) {
  function(par) {
    -marginal_loglik(dat, par[c(TRUE, FALSE)], par[c(FALSE, TRUE)],
                     nodes = quadrature$theta, weights = quadrature$weight)
  }
}

test_that("2PL and 3PL estimates maximise the marginal likelihood of the answered responses", {
  a <- c(0.8, 1.2, 1.5, 1, 2, 0.7)
  b <- c(-1.5, -0.5, 0, 0.4, 1, 1.8)
  dat <- simulate_responses(2000, a, b, seed = 7)
  set.seed(8)
  dat[runif(length(dat)) < 0.3] <- NA

  fit <- calibrate(dat, "2PL", tol = 1e-7)
  objective <- neg_loglik_2pl(dat, fit$quadrature)
  est <- fit_params(fit)
  expect_equal(fit$loglik, -objective(est), tolerance = 1e-10)
  best <- optim(est, objective, method = "BFGS", control = list(reltol = 1e-14, maxit = 500))
  expect_lt(objective(est) - best$value, 1e-3)
  expect_equal(est, best$par, tolerance = 1e-2)

  guess <- c(0.2, 0.15, 0.25, 0.2, 0.1, 0.2)
  dat3 <- simulate_responses(3000, a, b, guess, seed = 9)
  dat3[runif(length(dat3)) < 0.3] <- NA
  fit3 <- suppressWarnings(calibrate(dat3, "3PL", tol = 1e-5))  # some c on their bound
  items <- fit3$items
  objective3 <- function(par) {
    k <- matrix(par, ncol = 3, byrow = TRUE)
    -marginal_loglik(dat3, k[, 1], k[, 2], plogis(k[, 3]), fit3$quadrature$theta,
                     fit3$quadrature$weight)
  }
  est3 <- as.vector(t(cbind(items$a, items$b, qlogis(items$c))))
  expect_equal(fit3$loglik, -objective3(est3), tolerance = 1e-10)
  # The lower asymptotes make the 3PL likelihood flat and a search by optim slow and
  # unreliable; at the optimum the direct likelihood's gradient vanishes, and at the EM's
  # estimates it is small against the ~2,100 answered responses per item.
  h <- 1e-5
  gradient <- vapply(seq_along(est3), function(i) {
    up <- down <- est3
    up[i] <- up[i] + h
    down[i] <- down[i] - h
    (objective3(up) - objective3(down)) / (2 * h)
  }, numeric(1))
  expect_lt(max(abs(gradient)), 0.25)
})

test_that("a booklet design recovers the parameters about as well as complete data", {
  set.seed(13)
  n <- 30
  a <- rlnorm(n, 0, 0.25)
  b <- runif(n, -2, 2)
  complete <- simulate_responses(3000, a, b, seed = 14)
  booklets <- booklet_design(complete, seed = 15)
  expect_equal(mean(is.na(booklets)), 1 / 3, tolerance = 0.02)

  fit <- calibrate(booklets)
  # The same number of responses without holes: two thirds of the examinees.
  same_size <- calibrate(complete[1:2000, ])
  rmse <- function(est, truth) sqrt(mean((est - truth)^2))
  for (par in c("a", "b")) {
    truth <- if (par == "a") a else b
    expect_lt(rmse(fit$items[[par]], truth), 1.5 * rmse(same_size$items[[par]], truth),
              label = par)
    expect_lt(rmse(fit$items[[par]], truth), 0.15, label = par)
  }
})

test_that("LSAT-7 with a few NAs moves slightly, in the direction of the direct optimum", {
  complete <- calibrate(lsat, tol = 1e-7)
  holed <- lsat
  set.seed(5)
  holed[sample(length(holed), 25)] <- NA
  fit <- calibrate(holed, tol = 1e-7)
  expect_identical(fit$nobs, 1000L)

  moved <- fit_params(fit) - fit_params(complete)
  expect_lt(max(abs(moved)), 0.05)
  expect_gt(max(abs(moved)), 1e-4)

  # The optimum of the marginal likelihood of the answered responses, found by optim from
  # the complete-data estimates.
  objective <- neg_loglik_2pl(holed, fit$quadrature)
  best <- optim(fit_params(complete), objective, method = "BFGS",
                control = list(reltol = 1e-15, maxit = 1000))
  expect_equal(fit_params(fit), best$par, tolerance = 1e-3)
  direct <- best$par - fit_params(complete)
  clear <- abs(direct) > 1e-3
  expect_true(any(clear))
  expect_identical(sign(moved[clear]), sign(direct[clear]))
})

test_that("EAP and MAP with missing responses equal the scores on the answered items alone", {
  dat <- booklet_design(simulate_responses(900, a = rep(c(0.8, 1.3, 1), 4),
                                           b = seq(-1.5, 1.5, length.out = 12), seed = 3),
                        seed = 4)
  for (model in c("2PL", "3PL")) {
    fit <- suppressWarnings(calibrate(dat, model))  # the 3PL puts some c on their bound
    for (method in c("EAP", "MAP")) {
      scores <- score(fit, dat, method = method)
      for (rows in split(seq_len(nrow(dat)), apply(is.na(dat), 1, paste, collapse = ""))) {
        answered <- !is.na(dat[rows[1], ])
        shorter <- score(fit$items[answered, ], dat[rows, answered, drop = FALSE],
                         method = method, model = model)
        expect_equal(scores[rows, , drop = FALSE], shorter, tolerance = 1e-12,
                     ignore_attr = TRUE, label = paste(model, method))
      }
    }
  }

  # Without any answered item only the prior is left.
  blank <- rbind(dat[1:3, ], NA, NA)
  expect_message(eap <- score(fit, blank), "^2 rows of `data` have no answered item")
  expect_identical(unname(unlist(eap[4:5, ])), c(0, 0, 1, 1))
  expect_message(map <- score(fit, blank[4, , drop = FALSE], method = "MAP"),
                 "^1 row of `data` has no answered item; scored by the prior alone")
  expect_identical(unlist(map, use.names = FALSE), c(0, 1))
  expect_silent(score(fit, dat[1:3, ]))
})

test_that("without missing responses every result is bit-identical to na = \"error\"", {
  dat <- simulate_responses(1500, a = c(1, 1.4, 0.7, 1.8, 1.1, 0.9, 1.2),
                            b = c(-1.2, -0.4, 0, 0.3, 0.8, 1.4, -2), c = rep(0.15, 7), seed = 21)
  for (model in c("1PL", "2PL", "3PL")) {
    for (x in list(lsat, dat)) {
      # (The 3PL puts some guessing parameters on their bound, and warns.)
      missing <- suppressWarnings(calibrate(x, model, na = "missing"))
      error <- suppressWarnings(calibrate(x, model, na = "error"))
      fields <- setdiff(names(missing), c("call", "na"))
      expect_identical(missing[fields], error[fields], label = model)
      # Korvel_uirtestimate builds its patterns its own way and runs the plain EM with its
      # parameter-change stop, which calibrate() goes beyond, to the maximum.
      raw <- .Call("Korvel_uirtestimate", unname(x), Korvel:::model_number(model), 1e-4,
                   PACKAGE = "Korvel")
      k <- Korvel:::params_per_item(model)
      z <- matrix(raw$z[seq_len(k * ncol(x))], ncol = k, byrow = TRUE)
      at_raw <- switch(model,
        "1PL" = marginal_loglik(x, rep(1, ncol(x)), z[, 1], nodes = raw$theta,
                                weights = raw$weights),
        "2PL" = marginal_loglik(x, z[, 1], z[, 2], nodes = raw$theta, weights = raw$weights),
        "3PL" = marginal_loglik(x, z[, 1], z[, 2], z[, 3], raw$theta, raw$weights))
      expect_gte(missing$loglik, at_raw - 1e-8)
      for (method in c("EAP", "MAP")) {
        expect_identical(score(missing, method = method),
                         score(error, method = method, na = "error"))
      }
      expect_identical(unname(missing$counts$f_item), matrix(missing$counts$f, 40, ncol(x)))
    }
  }
})

test_that("expected counts, nobs, print and summary count answered responses only", {
  x <- booklet_design(lsat, seed = 2)
  blank_rows <- matrix(NA_real_, 4, 5, dimnames = list(NULL, colnames(lsat)))
  fit <- calibrate(rbind(x, blank_rows))
  same <- calibrate(x)
  expect_identical(fit$items, same$items)
  expect_identical(fit$nobs, 1000L)
  expect_identical(fit$unanswered, 4L)

  answered <- colSums(!is.na(x))
  expect_equal(colSums(fit$counts$f_item), answered, tolerance = 1e-9)
  expect_equal(colSums(fit$counts$r), colSums(x, na.rm = TRUE), tolerance = 1e-9)
  expect_true(all(fit$counts$f_item >= fit$counts$r))
  expect_equal(sum(fit$counts$f), 1000, tolerance = 1e-9)

  share <- sprintf("%.1f%% of the responses are missing", 100 * mean(is.na(rbind(x, blank_rows))))
  expect_output(print(fit), paste0(share, "; 4 examinees without any answered item left out"))
  expect_output(print(same), "of the responses are missing\n")
  expect_false(any(grepl("missing", capture.output(print(calibrate(lsat))))))
  s <- summary(fit)
  expect_identical(s$items$n, unname(answered))
  expect_equal(s$items$p, unname(colMeans(x, na.rm = TRUE)))
  expect_output(print(s), "n: answered responses")

  # NaN and R's integer NA are missing responses too.
  as_int <- x
  storage.mode(as_int) <- "integer"
  with_nan <- x
  with_nan[is.na(with_nan)] <- NaN
  expect_identical(calibrate(as_int)$items, same$items)
  expect_identical(calibrate(with_nan)$items, same$items)
  expect_identical(score(same, with_nan), score(same, x))
})

test_that("the other scoring methods read NA as a response not given", {
  dat <- booklet_design(simulate_responses(800, a = rep(c(0.9, 1.4), 5),
                                           b = seq(-1.5, 1.5, length.out = 10), seed = 31),
                        seed = 32)
  fit <- calibrate(dat)
  booklet <- apply(is.na(dat), 1, paste, collapse = "")
  same_items <- which(booklet == booklet[1])
  answered <- !is.na(dat[1, ])
  for (method in c("ML", "WLE")) {
    expect_equal(score(fit, dat, method = method)[same_items, ],
                 score(fit$items[answered, ], dat[same_items, answered, drop = FALSE],
                       method = method), tolerance = 1e-8, ignore_attr = TRUE)
  }
  expect_error(score(fit, method = "EAPsum"), "needs every item answered.*missing responses")
  expect_error(score_table(fit), "^score_table\\(\\) needs every item answered")
  expect_identical(dim(plausible_values(fit, draws = 2, seed = 1)), c(800L, 2L))

  # Examinees without any answer are not part of the reliability.
  blank <- rbind(dat, matrix(NA, 5, 10))
  expect_equal(reliability(fit, data = blank)$marginal, reliability(fit)$marginal)
  expect_identical(reliability(fit, data = blank)$examinees, 800L)
})

test_that("standard errors with missing responses invert the Hessian of the direct likelihood", {
  holed <- lsat
  set.seed(6)
  holed[sample(length(holed), 600)] <- NA
  fit <- calibrate(holed, tol = 1e-7)
  par <- as.vector(t(as.matrix(fit$slope_intercept[, c("a", "d")])))
  objective <- function(p) {
    z <- matrix(p, ncol = 2, byrow = TRUE)
    -marginal_loglik(holed, z[, 1], -z[, 2] / z[, 1], nodes = fit$quadrature$theta,
                     weights = fit$quadrature$weight)
  }
  hessian <- stats::optimHess(par, objective)
  expect_equal(Korvel:::information_matrix(fit), hessian, tolerance = 1e-4, ignore_attr = TRUE)
  expect_equal(unname(vcov(fit, "slope-intercept")), solve(hessian), tolerance = 1e-4)
})

test_that("the compiled calibration does not call a fit with an unanswered item converged", {
  # calibrate() refuses such data; the routine itself must not report its NaN as success.
  x <- unname(as.matrix(lsat7)) + 0
  x[, 3] <- NA
  raw <- suppressWarnings(.Call("Korvel_calibrate", x, 2L, 1e-4, FALSE, TRUE, 1L, numeric(0),
                                Korvel:::prior_vector(list()), 40L, matrix(0, 0, 0), numeric(0),
                                PACKAGE = "Korvel"))
  expect_false(raw$converged)
})
