# simulate(), fitted(), predict() and information() against direct computations: parameter
# recovery from simulated data, the item response function at the EAP, score(), and the
# information formulas.

test_that("simulate() draws data from which the fit's parameters are recovered", {
  items <- data.frame(a = c(0.8, 1.2, 1.6, 1, 1.4, 2), b = c(-1.2, -0.5, 0, 0.3, 0.8, 1.5),
                      c = 0)
  fit <- calibrate(simulate_responses(500, items$a, items$b, seed = 3), "2PL", se = FALSE)
  big <- fit
  big$data <- matrix(0, 40000, nrow(items), dimnames = list(NULL, colnames(fit$data)))
  big$nobs <- 40000
  refit <- calibrate(simulate(big, seed = 9)$sim_1, "2PL", se = FALSE)
  # 40000 examinees: standard errors of about 0.02 for a and b.
  expect_equal(refit$items$a, fit$items$a, tolerance = 0.1)
  expect_lt(max(abs(refit$items$b - fit$items$b)), 0.1)
})

test_that("simulate() is reproducible, keeps missing responses and leaves the stream alone", {
  data <- simulate_responses(200, c(1, 1.5, 0.7), c(-0.5, 0, 0.5), seed = 8)
  data[c(3, 10, 50), 2] <- NA
  fit <- calibrate(data, "2PL")
  set.seed(1)
  before <- runif(1)
  set.seed(1)
  one <- simulate(fit, nsim = 3, seed = 42)
  expect_identical(runif(1), before)
  expect_identical(one, simulate(fit, nsim = 3, seed = 42))
  expect_named(one, c("sim_1", "sim_2", "sim_3"))
  expect_false(identical(one$sim_1, one$sim_2))
  expect_identical(unname(is.na(one$sim_2)), is.na(data))
  expect_true(all(one$sim_1 %in% c(0, 1, NA)))
  expect_false(anyNA(simulate(fit, seed = 42, keep_missing = FALSE)$sim_1))
  expect_identical(colnames(one$sim_1), colnames(fit$data))
  expect_error(simulate(fit, nsim = 0), "`nsim` must be a positive whole number")
  expect_error(simulate(fit, seed = "a"), "`seed` must be NULL")
})

test_that("fitted() is each examinee's model probability at the EAP and predict() is score()", {
  fit <- suppressWarnings(calibrate(lsat7, "3PL", se = FALSE))
  theta <- score(fit)$theta
  expected <- sapply(seq_len(5), function(i) {
    fit$items$c[i] + (1 - fit$items$c[i]) * plogis(fit$items$a[i] * (theta - fit$items$b[i]))
  })
  probabilities <- fitted(fit)
  expect_equal(unname(probabilities), expected, tolerance = 1e-12)
  expect_identical(colnames(probabilities), colnames(lsat7))
  expect_identical(predict(fit), score(fit))
  new <- lsat7[1:20, 5:1]
  expect_identical(predict(fit, new, method = "WLE"), score(fit, new, method = "WLE"))
})

test_that("information() holds the item, test and SEM curves the plots draw", {
  fit <- suppressWarnings(calibrate(lsat7, "3PL", se = FALSE))
  info <- information(fit)
  theta <- seq(-4, 4, by = 0.1)
  expect_equal(info$theta, theta)
  expect_named(info, c("theta", colnames(lsat7), "test", "sem"))
  items <- fit$items
  # The 3PL information written out: a^2 (1 - P) (P - c)^2 / ((1 - c)^2 P).
  direct <- sapply(seq_len(5), function(i) {
    p <- items$c[i] + (1 - items$c[i]) * plogis(items$a[i] * (theta - items$b[i]))
    items$a[i]^2 * (1 - p) * (p - items$c[i])^2 / ((1 - items$c[i])^2 * p)
  })
  expect_equal(unname(as.matrix(info[2:6])), direct, tolerance = 1e-12)
  expect_equal(info$test, rowSums(direct), tolerance = 1e-12)
  expect_equal(info$sem, 1 / sqrt(rowSums(direct)), tolerance = 1e-12)
  some <- information(fit, theta = c(-1, 2), items = c("Item4", "Item2"))
  expect_named(some, c("theta", "Item4", "Item2", "test", "sem"))
  expect_equal(some$test, rowSums(direct[theta %in% c(-1, 2), c(4, 2)]), tolerance = 1e-12)
  pdf(NULL)
  on.exit(dev.off())
  drawn <- plot(fit, type = "sem", theta = theta, items = c(4, 2))
  expect_equal(drawn$sem, information(fit, theta, c(4, 2))$sem)
  expect_error(information(fit, theta = c(0, NA)), "`theta` must be finite")
  expect_error(information(fit, items = "Item9"), "`items` names unknown items: Item9")
  expect_error(information(lsat7), "`fit` must be a korvel_fit")
})
