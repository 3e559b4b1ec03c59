# How many threads the compiled routines are given: argument, option, cores, OMP_THREAD_LIMIT.

resolve_threads <- Korvel:::resolve_threads
cores <- Korvel:::available_cores()

test_that("the cores of the process are counted", {
  expect_true(is.integer(cores) && length(cores) == 1 && cores >= 1)
})

test_that("threads come from the argument, the option or the cores, capped by both limits", {
  with_limit <- function(limit, code) {
    old <- Sys.getenv("OMP_THREAD_LIMIT", NA)
    on.exit(if (is.na(old)) Sys.unsetenv("OMP_THREAD_LIMIT") else
      Sys.setenv(OMP_THREAD_LIMIT = old))
    if (is.na(limit)) Sys.unsetenv("OMP_THREAD_LIMIT") else Sys.setenv(OMP_THREAD_LIMIT = limit)
    code
  }
  old_option <- options(Korvel.threads = NULL)
  on.exit(options(old_option))
  with_limit(NA, {
    expect_identical(resolve_threads(), cores)
    expect_identical(resolve_threads(1), 1L)
    expect_identical(resolve_threads(cores + 100), cores)  # more than the cores: capped
    expect_identical(resolve_threads(1e12), cores)
    options(Korvel.threads = 1L)
    expect_identical(resolve_threads(), 1L)
    expect_identical(resolve_threads(2), min(2L, cores))  # the argument wins over the option
    options(Korvel.threads = NULL)
  })
  with_limit("1", expect_identical(resolve_threads(8), 1L))
  with_limit("1", expect_identical(resolve_threads(), 1L))
  with_limit("not a number", expect_identical(resolve_threads(), cores))
})

test_that("bad thread counts are refused with a message naming the argument", {
  bad <- list(0, -1, NA, NA_integer_, 1.5, Inf, NaN, "2", TRUE, c(1, 2), numeric(0), list(2))
  for (threads in bad) {
    expect_error(resolve_threads(threads), "`threads` must be a positive whole number",
                 info = deparse(threads))
  }
  old_option <- options(Korvel.threads = 0)
  on.exit(options(old_option))
  expect_error(resolve_threads(), "`options\\(Korvel.threads\\)` must be a positive whole number")
})

test_that("small data run on one thread per 100,000 response entries, at most the cores", {
  team_size <- function(threads, entries, per_thread = 1e5) {
    .Call("Korvel_teamsize", as.integer(threads), entries, per_thread, PACKAGE = "Korvel")
  }
  cases <- data.frame(
    threads = c(15, 15, 15, 15, 2, 1, 15, 15, 0),
    entries = c(4e5, 1e7, 99999, 0, 4e5, 1e7, 4e5, 1e14, 1e7),
    per_thread = c(1e5, 1e5, 1e5, 1e5, 1e5, 1e5, 0, 1e5, 1e5),
    expected = c(4, 15, 1, 1, 2, 1, 15, 15, 1))
  for (k in seq_len(nrow(cases))) {
    with(cases[k, ], expect_identical(team_size(threads, entries, per_thread),
                                      as.integer(min(expected, cores)), info = k))
  }
})

test_that("calibrate() and score() give the same bits on any number of threads", {
  # 1,500 examinees on 16 items: more distinct patterns than one block of the E-step.
  a <- seq(0.7, 1.9, length.out = 16)
  b <- seq(-1.5, 1.5, length.out = 16)
  x <- simulate_responses(1500, a, b, c = rep(0.15, 16), seed = 5)
  fields <- c("items", "iterations", "loglik", "counts", "AIC", "BIC", "vcov")
  for (model in c("1PL", "3PL")) {
    # (The 3PL puts some guessing parameters on their bound, and warns.)
    one <- suppressWarnings(calibrate(x, model, threads = 1))
    for (threads in c(2, 8)) {
      expect_identical(unclass(suppressWarnings(calibrate(x, model, threads = threads)))[fields],
                       unclass(one)[fields], info = paste(model, threads))
    }
    for (method in c("EAP", "MAP")) {
      expect_identical(score(one, method = method, threads = 8),
                       score(one, method = method, threads = 1), info = method)
    }
  }
  expect_error(calibrate(x, threads = 0), "`threads` must be a positive whole number")
  expect_error(score(one, threads = 2.5), "`threads` must be a positive whole number")
})

test_that("EAP on a fixed rule scores long tests' rows in place to their patterns' bits", {
  # 60 items: the rows of 3,000 examinees are scored one by one, without a pattern store;
  # the store's per-pattern results spread over the rows must be the same bits. Repeated
  # rows, rows without any answer (with their message) and integer data are among the cases.
  x <- simulate_responses(3000, seq(0.6, 2, length.out = 60), seq(-2, 2, length.out = 60),
                          seed = 8)
  x <- rbind(x, x[1:50, ], matrix(0, 5, 60))
  gaps <- x
  set.seed(3)
  gaps[sample(length(gaps), 4000)] <- NA
  gaps[c(2, 9), ] <- NA
  whole <- gaps
  storage.mode(whole) <- "integer"
  fit <- calibrate(x, "2PL", quadrature = 21)
  by_patterns <- function(data, na, points) {
    missing <- na == "missing"
    res <- Korvel:::pattern_posterior(fit$items, "2PL", data, "EAP", missing, 1L,
                                      Korvel:::score_rules(points))
    data.frame(theta = res$trait[res$row], se = res$sd[res$row])
  }
  cases <- list(list(data = x, na = "missing", points = 21L),
                list(data = gaps, na = "missing", points = 40L),
                list(data = whole, na = "missing", points = 40L),
                list(data = gaps, na = "incorrect", points = 61L))
  for (case in cases) {
    dat <- if (case$na == "incorrect") {
      replace(case$data, is.na(case$data), 0)
    } else {
      case$data
    }
    expected <- by_patterns(dat, case$na, case$points)
    for (threads in c(1, 4)) {
      got <- suppressMessages(score(fit, data = case$data, na = case$na,
                                    quadrature = case$points, threads = threads))
      expect_identical(unname(as.list(got)), unname(as.list(expected)),
                       info = paste(case$na, case$points, threads, typeof(case$data)))
    }
  }
  expect_message(score(fit, data = gaps, quadrature = 40L),
                 "^2 rows of `data` have no answered item")
})

test_that("the checks count the responses alike on any number of threads", {
  # Columns shared out among the threads, rows in several blocks, NA, NaN, a value that is
  # not a response, and rows without any answer.
  set.seed(3)
  x <- matrix(as.numeric(runif(20000 * 9) < 0.5), 20000, 9)
  x[sample(length(x), 5000)] <- NA
  x[17, 2] <- NaN
  x[c(5, 9000, 19999), ] <- NA
  x[3, 4] <- 2
  direct <- list(invalid = colSums(!is.na(x) & x != 0 & x != 1),
                 missing = colSums(is.na(x)), correct = colSums(x == 1, na.rm = TRUE),
                 empty_rows = sum(rowSums(!is.na(x)) == 0))
  for (threads in c(1L, 2L, 8L)) {
    counts <- Korvel:::response_counts(x, threads)
    expect_equal(counts[names(direct)], lapply(direct, as.double), info = threads)
  }
})

test_that("standard errors computed on demand give the same bits on any number of threads", {
  # More distinct patterns than one block of the information, with responses left missing.
  a <- seq(0.8, 1.6, length.out = 14)
  x <- simulate_responses(2500, a, seq(-1.2, 1.2, length.out = 14), seed = 8)
  x[sample(length(x), 0.1 * length(x))] <- NA
  fit <- calibrate(x, "2PL", se = FALSE, threads = 1)
  old <- options(Korvel.threads = 1)
  on.exit(options(old))
  one <- vcov(fit)
  expect_true(all(is.finite(one)))
  for (threads in c(2, 8)) {
    options(Korvel.threads = threads)
    expect_identical(vcov(fit), one, info = threads)
  }
  expect_identical(vcov(calibrate(x, "2PL", threads = 8)), one)
})

test_that("fit statistics, ML/WLE, plausible values and on-demand SEs match on any threads", {
  # 3,000 examinees on 20 items, so every split is real: several pieces of items and of
  # score-group halves, more than one block of Q3 residuals and many pieces of patterns.
  # One fit has missing responses, the other case weights (the weighted pair counts).
  a <- seq(0.7, 1.8, length.out = 20)
  b <- seq(-1.6, 1.6, length.out = 20)
  x <- simulate_responses(3000, a, b, seed = 11)
  set.seed(12)
  w <- runif(3000, 0.5, 2)
  gaps <- x
  gaps[sample(length(gaps), 0.02 * length(gaps))] <- NA
  fits <- list(weighted = calibrate(x, "2PL", weights = w, se = FALSE, threads = 1),
               missing = calibrate(gaps, "2PL", se = FALSE, threads = 1))
  run <- function(fit, threads) {
    quiet <- function(code) suppressMessages(code)
    list(itemfit = quiet(itemfit(fit, threads = threads)),
         personfit = personfit(fit, threads = threads),
         ld = quiet(residuals(fit, "LD", threads = threads)),
         q3 = quiet(residuals(fit, "Q3", threads = threads)),
         ml = score(fit, method = "ML", threads = threads),
         wle = score(fit, method = "WLE", threads = threads),
         pv = plausible_values(fit, draws = 2, seed = 3, threads = threads),
         vcov = vcov(fit, threads = threads),
         confint = confint(fit, threads = threads),
         coef = coef(fit, se = TRUE, threads = threads))
  }
  for (kind in names(fits)) {
    one <- run(fits[[kind]], 1)
    expect_true(all(is.finite(one$q3)) && all(is.finite(one$vcov)), info = kind)
    for (threads in c(2, 8)) {
      expect_identical(run(fits[[kind]], threads), one, info = paste(kind, threads))
    }
  }
  # The draws are those of the same uniform numbers on one thread.
  set.seed(4)
  drawn <- plausible_values(fits$missing, draws = 3, threads = 8)
  set.seed(4)
  expect_identical(drawn, plausible_values(fits$missing, draws = 3, threads = 1))
})

test_that("the threaded statistics refuse a bad thread count, naming `threads`", {
  fit <- calibrate(lsat7, "2PL", se = FALSE)
  calls <- list(
    itemfit = function(t) itemfit(fit, threads = t),
    personfit = function(t) personfit(fit, threads = t),
    residuals = function(t) residuals(fit, "Q3", threads = t),
    ml = function(t) score(fit, method = "WLE", threads = t),
    plausible_values = function(t) plausible_values(fit, threads = t),
    vcov = function(t) vcov(fit, threads = t),
    confint = function(t) confint(fit, threads = t),
    coef = function(t) coef(fit, se = TRUE, threads = t)
  )
  for (name in names(calls)) {
    expect_error(calls[[name]](0), "`threads` must be a positive whole number", info = name)
  }
})
