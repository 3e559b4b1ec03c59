# Integer response matrices are read in place by the compiled code: the fit keeps them as
# integers and gives, bit for bit, the fit of the same numbers held as doubles.

fit_fields <- c("items", "iterations", "loglik", "counts", "responses", "nobs", "unanswered",
                "AIC", "BIC", "vcov")

# 1,200 examinees on 12 items (more than one row block of the pattern store), with NA
# responses and a few rows without any answer.
integer_fixture <- function() {
  a <- seq(0.7, 1.9, length.out = 12)
  b <- seq(-1.5, 1.5, length.out = 12)
  x <- simulate_responses(1200, a, b, seed = 31)
  set.seed(32)
  x[sample(length(x), 900)] <- NA
  x[c(5, 600), ] <- NA
  colnames(x) <- sprintf("Q%02d", 1:12)
  x
}

test_that("an integer matrix gives the fit of its doubles and stays integer in the fit", {
  doubles <- integer_fixture()
  whole <- doubles
  storage.mode(whole) <- "integer"
  weights <- rep_len(c(1, 2, 0.5), nrow(doubles))
  cases <- list(
    list(model = "2PL", na = "missing", weights = NULL, threads = 1),
    list(model = "2PL", na = "missing", weights = NULL, threads = 8),
    list(model = "2PL", na = "incorrect", weights = NULL, threads = 2),
    list(model = "1PL", na = "missing", weights = weights, threads = 2),
    list(model = "3PL", na = "missing", weights = NULL, threads = 2)
  )
  for (case in cases) {
    run <- function(x) {
      suppressWarnings(calibrate(x, case$model, na = case$na, weights = case$weights,
                                 threads = case$threads))
    }
    from_doubles <- run(doubles)
    from_integers <- run(whole)
    info <- paste(case$model, case$na, is.null(case$weights), case$threads)
    expect_identical(unclass(from_integers)[fit_fields], unclass(from_doubles)[fit_fields],
                     info = info)
    expect_identical(typeof(from_integers$data), "integer", info = info)
    expect_identical(unname(is.na(from_integers$data)), unname(is.na(from_doubles$data)),
                     info = info)
  }
  # A logical matrix is fitted as its 0/1 numbers.
  complete <- integer_fixture()[1:400, ]
  complete[is.na(complete)] <- 0
  expect_identical(unclass(calibrate(complete == 1, se = FALSE))[fit_fields[1:4]],
                   unclass(calibrate(complete, se = FALSE))[fit_fields[1:4]])
})

test_that("the methods give the same results on a fit of integer data", {
  doubles <- integer_fixture()
  whole <- doubles
  storage.mode(whole) <- "integer"
  from_doubles <- calibrate(doubles, threads = 2)
  from_integers <- calibrate(whole, threads = 2)
  # (Two rows without an answer are scored by the prior, and itemfit() says how it grouped.)
  quietly <- function(code) suppressMessages(code)
  expect_identical(quietly(score(from_integers, method = "EAP")),
                   quietly(score(from_doubles, method = "EAP")))
  expect_identical(quietly(score(from_integers, whole, method = "ML")),
                   quietly(score(from_doubles, doubles, method = "ML")))
  expect_identical(quietly(itemfit(from_integers)), quietly(itemfit(from_doubles)))
  expect_identical(personfit(from_integers), personfit(from_doubles))
  refit <- from_integers
  refit$vcov <- NULL
  expect_identical(vcov(refit), vcov(from_doubles))
})

test_that("integer data are checked as doubles are", {
  x <- integer_fixture()
  storage.mode(x) <- "integer"
  odd <- x
  odd[3, 4] <- 2L
  odd[7, 9] <- -1L
  expect_error(calibrate(odd), "values other than 0, 1 and NA in columns: Q04, Q09")
  expect_error(calibrate(x, na = "error"), "`data` has NA responses in columns")
  counts <- .Call("Korvel_responsecounts", odd, 2L, PACKAGE = "Korvel")
  as_doubles <- odd
  storage.mode(as_doubles) <- "double"
  expect_identical(counts, .Call("Korvel_responsecounts", as_doubles, 2L, PACKAGE = "Korvel"))
  expect_identical(counts$empty_rows, 2)
  for (missing in c(TRUE, FALSE)) {
    expect_identical(.Call("Korvel_patternrows", odd, missing, 2L, PACKAGE = "Korvel"),
                     .Call("Korvel_patternrows", as_doubles, missing, 2L, PACKAGE = "Korvel"))
  }
})

test_that("a matrix is named for the fit without copying it or changing the caller's", {
  x <- integer_fixture()
  dimnames(x) <- NULL
  storage.mode(x) <- "integer"
  kept <- x + 0L
  for (data in list(x, x + 0)) {
    if (capabilities("profmem")) {
      tracemem(data)
      copies <- capture.output(fit <- calibrate(data, se = FALSE))
      untracemem(data)
      expect_false(any(grepl("tracemem", copies)), info = typeof(data))
    } else {
      fit <- calibrate(data, se = FALSE)
    }
    expect_identical(colnames(fit$data), paste0("Item", 1:12))
    expect_null(dimnames(data))
    # Changing either one later leaves the other as it was.
    fit$data[1, ] <- 1L
    expect_identical(data[1, ], kept[1, ] + if (is.double(data)) 0 else 0L)
    data[2, ] <- 0L
    expect_identical(unname(fit$data[2, ]), kept[2, ] + if (is.double(data)) 0 else 0L)
  }
})

# Test information of every row at its trait value, item by item over the answered items:
# a^2 (Q / P) ((P - c) / (1 - c))^2, the 3PL's formula (the 2PL's a^2 P Q when c is 0).
direct_information <- function(x, items, theta) {
  info <- numeric(nrow(x))
  for (j in seq_len(nrow(items))) {
    a <- items$a[j]
    cj <- items$c[j]
    p <- cj + (1 - cj) * plogis(a * (theta - items$b[j]))
    term <- a^2 * ((1 - p) / p) * ((p - cj) / (1 - cj))^2
    info <- info + ifelse(is.na(x[, j]), 0, term)
  }
  info
}

test_that("scoring reads integer and logical data as their doubles, on any number of threads", {
  doubles <- integer_fixture()
  whole <- doubles
  storage.mode(whole) <- "integer"
  logical <- doubles == 1
  fit <- calibrate(doubles, threads = 2)
  quietly <- function(code) suppressMessages(code)
  for (method in c("EAP", "MAP", "ML", "WLE")) {
    one <- quietly(score(fit, doubles, method = method, threads = 1))
    for (case in list(list(whole, 1), list(whole, 8), list(logical, 3), list(doubles, 8))) {
      expect_identical(quietly(score(fit, case[[1]], method = method, threads = case[[2]])), one,
                       info = paste(method, typeof(case[[1]]), case[[2]]))
    }
  }
  # The fit's own data (kept as integers) score as the same numbers given as doubles.
  from_integers <- calibrate(whole, threads = 2)
  expect_identical(quietly(score(from_integers, method = "MAP", threads = 4)),
                   quietly(score(from_integers, doubles, method = "MAP", threads = 1)))
  pv <- plausible_values(fit, 3, doubles, seed = 9, threads = 1)
  expect_identical(plausible_values(fit, 3, whole, seed = 9, threads = 8), pv)
  expect_identical(plausible_values(fit, 3, logical, seed = 9, threads = 2), pv)
})

test_that("MAP standard errors are the prior's 1 plus the answered items' information", {
  x <- integer_fixture()
  storage.mode(x) <- "integer"
  for (model in c("2PL", "3PL")) {
    fit <- suppressWarnings(calibrate(x, model, se = FALSE, threads = 2))
    map <- suppressMessages(score(fit, method = "MAP", threads = 4))
    expect_equal(map$se, 1 / sqrt(1 + direct_information(x, fit$items, map$theta)),
                 tolerance = 1e-12, info = model)
    # The two rows without an answer keep the prior's mode and SD.
    expect_identical(map$theta[c(5, 600)], c(0, 0), info = model)
    expect_identical(map$se[c(5, 600)], c(1, 1), info = model)
  }
  expect_message(score(fit, method = "MAP"), "^2 rows of `data` have no answered item")
  expect_message(score(fit, x[-5, ], method = "EAP"), "^1 row of `data` has no answered item")
  expect_silent(score(fit, x[-c(5, 600), ], method = "EAP"))
})
