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
