# Case weights in calibrate() and score(): frequency weights of a pattern table and
# sampling weights, against the expanded data and a direct weighted maximum likelihood.

a_true <- c(0.8, 1.2, 1.6, 1.0, 1.4)
b_true <- c(-1, -0.3, 0.2, 0.7, 1.3)
dat <- simulate_responses(600, a_true, b_true, seed = 3)

# The distinct rows of dat with their counts, in an order unlike the module's.
pattern_table <- function(x) {
  key <- apply(x, 1, paste, collapse = "")
  counts <- table(key)
  rows <- do.call(rbind, lapply(strsplit(names(counts), ""), as.numeric))
  list(rows = rows[rev(seq_len(nrow(rows))), ], counts = as.vector(rev(counts)))
}

same_fit <- function(x, y) {
  # nobs is the sum of the weights, a double, where it is nrow(data) without them.
  fields <- c("items", "iterations", "converged", "loglik", "counts", "AIC", "BIC")
  identical(unclass(x)[fields], unclass(y)[fields])
}

test_that("weights all 1 and a table of counts give the fit of the plain data", {
  plain <- calibrate(dat)
  expect_true(same_fit(calibrate(dat, weights = rep(1, nrow(dat))), plain))
  expect_true(same_fit(calibrate(dat, weights = rep(1L, nrow(dat))), plain))

  tab <- pattern_table(dat)
  from_table <- calibrate(tab$rows, weights = tab$counts)
  # The counts add up to the frequencies exactly, so the estimates are the same bits.
  expect_identical(from_table$items$b, plain$items$b)
  expect_identical(from_table$loglik, plain$loglik)
  expect_identical(from_table$nobs, as.numeric(nrow(dat)))
  expect_identical(from_table$BIC, plain$BIC)
  # The observed information weighs each pattern by its count as well.
  expect_equal(from_table$vcov, plain$vcov, tolerance = 1e-12)

  # Rows of weight zero are as good as absent.
  w <- rep(c(1, 0, 1), length.out = nrow(dat))
  expect_true(same_fit(calibrate(dat, weights = w)[c("items", "loglik")],
                       calibrate(dat[w > 0, ])[c("items", "loglik")]))
})

test_that("sampling weights maximise the weighted marginal likelihood", {
  set.seed(8)
  w <- runif(nrow(dat), 0.2, 3)
  fit <- calibrate(dat, weights = w, tol = 1e-7)
  q <- fit$quadrature
  objective <- function(par) {
    -marginal_loglik(dat, par[1:5], par[6:10], nodes = q$theta, weights = q$weight,
                     freq = w)
  }
  direct <- optim(c(rep(1, 5), rep(0, 5)), objective, method = "BFGS",
                  control = list(reltol = 1e-12, maxit = 500))
  expect_equal(fit$items$a, direct$par[1:5], tolerance = 1e-3)
  expect_equal(fit$items$b, direct$par[6:10], tolerance = 1e-3)
  expect_equal(fit$loglik, -objective(c(fit$items$a, fit$items$b)), tolerance = 1e-8)
  expect_equal(fit$nobs, sum(w))
  expect_equal(fit$BIC, -2 * fit$loglik + log(sum(w)) * 10)
  # Doubling every weight doubles the log-likelihood and leaves the estimates alone.
  doubled <- calibrate(dat, weights = 2 * w, tol = 1e-7)
  expect_equal(doubled$items, fit$items, tolerance = 1e-4)
  expect_equal(doubled$loglik, 2 * fit$loglik, tolerance = 1e-10)
})

test_that("score() carries weights along and refuses bad ones", {
  fit <- calibrate(dat)
  w <- seq_len(nrow(dat)) / 100
  s <- score(fit, dat, weights = w)
  expect_identical(s$theta, score(fit, dat)$theta)
  expect_identical(s$weight, w)
  expect_identical(score(calibrate(dat, weights = w))$weight, w)  # the fit's own weights
  expect_error(score(fit, dat, weights = w[-1]), "`weights` must be a numeric vector")
})

test_that("bad weights are refused with a message naming them", {
  n <- nrow(dat)
  bad <- list(
    list(rep(1, n - 1), "one weight per row of `data` \\(600\\)"),
    list(c(-1, rep(1, n - 1)), "finite and non-negative; rows: 1"),
    list(c(1, NA, rep(1, n - 2)), "finite and non-negative; rows: 2"),
    list(c(Inf, rep(1, n - 1)), "finite and non-negative"),
    list(rep(0, n), "all zero"),
    list(as.character(rep(1, n)), "must be a numeric vector"),
    list(matrix(1, n, 1), "must be a numeric vector")
  )
  for (case in bad) {
    expect_error(calibrate(dat, weights = case[[1]]), paste0("`weights`.*", case[[2]]))
  }
  # An item that varies only in rows of weight zero is constant where it counts.
  x <- dat
  x[, 2] <- 1
  x[1, 2] <- 0
  expect_error(calibrate(x, weights = c(0, rep(1, n - 1))), "answered alike")
})

test_that("the estimates do not depend on a common scale of the weights", {
  plain <- calibrate(lsat7)
  for (scale in c(1e-300, 1e-3, 1e3, 1e200)) {
    fit <- calibrate(lsat7, weights = rep(scale, nrow(lsat7)))
    expect_true(fit$converged)
    expect_equal(fit$items, plain$items, tolerance = 1e-6)
    expect_equal(fit$loglik, scale * plain$loglik, tolerance = 1e-10)
    expect_equal(fit$nobs, scale * nrow(lsat7))
    expect_equal(fit$vcov, plain$vcov / scale, tolerance = 1e-6)
  }
  set.seed(2)
  w <- runif(nrow(dat), 0.5, 2)
  fit <- calibrate(dat, weights = w)
  normalised <- calibrate(dat, weights = w / sum(w))
  expect_equal(normalised$items, fit$items, tolerance = 1e-6)
  # A table of counts with a common factor is the table without it, on another scale.
  tab <- pattern_table(dat)
  expect_equal(calibrate(tab$rows, weights = 2 * tab$counts)$items, calibrate(dat)$items,
               tolerance = 1e-10)
  expect_error(calibrate(dat, weights = rep(1e306, nrow(dat))), "`weights` add up to more")
})

test_that("fits with fractional weights print their sum of weights", {
  set.seed(4)
  fit <- calibrate(lsat7, weights = runif(nrow(lsat7), 0.5, 2))
  total <- formatC(sum(fit$weights), format = "f", digits = 1)
  expect_output(print(fit), paste0(total, " examinees \\(sum of the case weights\\)"))
  expect_output(print(fit), paste0("N = ", total, ","))
  expect_output(print(summary(fit)), paste0("Data: ", total, " examinees \\(sum"))
  expect_output(print(calibrate(lsat7, weights = rep(2, nrow(lsat7)))), "2000 examinees\n")
})

test_that("a fit whose estimates are not finite is not converged", {
  m <- as.matrix(lsat7)
  prior <- Korvel:::check_prior(NULL, "2PL")
  raw <- .Call("Korvel_calibrate", m, 2L, 1e-4, FALSE, TRUE, 1L, numeric(0),
               Korvel:::prior_vector(prior), 40L, matrix(0, 0, 0), numeric(0),
               PACKAGE = "Korvel")
  raw$z[3] <- NaN
  expect_warning(fit <- Korvel:::new_korvel_fit(raw, m, Korvel:::response_counts(m), "2PL",
                                                1e-4, "missing", prior, quote(calibrate())),
                 "estimation failed: non-finite estimates for items Item2")
  expect_false(fit$converged)
})

test_that("summaries of a weighted fit weigh its rows as the expanded data do", {
  tab <- pattern_table(dat)
  plain <- calibrate(dat)
  from_table <- calibrate(tab$rows, weights = tab$counts)
  expect_equal(summary(from_table)$items[c("n", "p")], summary(plain)$items[c("n", "p")],
               ignore_attr = TRUE)
  expect_equal(score_table(from_table), score_table(plain))
  expect_equal(unclass(reliability(from_table)), unclass(reliability(plain)), tolerance = 1e-10)
})

test_that("the fit statistics of a table of counts are those of the expanded data", {
  x <- dat
  x[1:30, 2] <- NA
  key <- apply(x, 1, paste, collapse = " ")
  first <- !duplicated(key)
  plain <- calibrate(x)
  from_table <- calibrate(x[first, ], weights = as.vector(table(key)[key[first]]))
  same <- function(f) {
    # Each statistic says which examinees, booklets or margins it used.
    expect_message(expected <- f(plain), "examinees")
    expect_message(got <- f(from_table), "examinees")
    expect_equal(got, expected, tolerance = 1e-10)
  }
  same(itemfit)
  same(modelfit)
  same(function(fit) residuals(fit, "LD"))
  same(function(fit) residuals(fit, "Q3"))
  same(function(fit) Korvel:::score_group_table(fit, 1:5))
  expect_equal(summary(from_table)$items[c("n", "p")], summary(plain)$items[c("n", "p")])

  # Rows of weight zero are as good as absent.
  w <- rep(c(1, 0, 1), length.out = nrow(dat))
  expect_equal(modelfit(calibrate(dat, weights = w)), modelfit(calibrate(dat[w > 0, ])),
               tolerance = 1e-10)
  expect_equal(residuals(calibrate(dat, weights = w), "Q3"),
               residuals(calibrate(dat[w > 0, ]), "Q3"), tolerance = 1e-10)
})
