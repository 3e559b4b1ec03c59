# Fits that cannot be broken: the check of fit objects behind every method, the memory
# guard, plots at any finite trait value, the print methods' `digits`, and fits saved to a
# file and read back.

fit <- calibrate(lsat7)
fit3 <- suppressWarnings(calibrate(simulate_responses(500, rep(1.2, 6), seq(-1.5, 1.5, 0.6),
                                                      rep(0.2, 6), seed = 5),
                                   "3PL", prior = list(c = prior_beta(5, 17))))

edit <- function(x, ...) {
  changes <- list(...)
  for (name in names(changes)) x[name] <- list(changes[[name]])
  x
}

# Every function that takes a fit, called on `x`.
fit_calls <- list(
  print = function(x) capture.output(print(x)), summary = function(x) summary(x),
  coef = function(x) coef(x, se = TRUE), vcov = function(x) vcov(x),
  confint = function(x) confint(x), logLik = function(x) logLik(x),
  anova = function(x) anova(x, fit), plot = function(x) plot(x, type = "test"),
  score = function(x) score(x), score_table = function(x) score_table(x, na = "incorrect"),
  plausible_values = function(x) plausible_values(x, seed = 1),
  reliability = function(x) reliability(x), itemfit = function(x) itemfit(x),
  personfit = function(x) personfit(x), modelfit = function(x) modelfit(x),
  residuals = function(x) residuals(x), information = function(x) information(x),
  simulate = function(x) simulate(x, seed = 1), fitted = function(x) fitted(x),
  predict = function(x) predict(x)
)

test_that("edited and broken fits are refused by every function, naming the field", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  weights <- rep(1, nrow(lsat7))
  cases <- list(
    list(edit(fit, items = transform(fit$items, a = replace(a, 2, NaN))),
         "$items` has missing or infinite parameters for items: Item2"),
    list(edit(fit, items = transform(fit$items, a = replace(a, 3, 1e200))),
         "$items` has parameters too large for the trait computations (a^2 or a b overflows)"),
    list(edit(fit3, items = transform(fit3$items, c = replace(c, 3, 1.5))),
         "$items` has guessing parameters c outside [0, 1) for items: Item3"),
    list(edit(fit, items = transform(fit$items, c = replace(c, 4, 0.2))),
         "$items` has guessing parameters c other than 0 for items: Item4; the 2PL"),
    list(edit(fit, model = "1PL"), "$items` has slopes a other than 1 for items: Item1"),
    list(edit(fit, model = "4PL"), "$model` must be one of \"1PL\", \"2PL\", \"3PL\""),
    list(edit(fit, weights = c(weights, 1)), "$weights` must hold one weight per row of the"),
    list(edit(fit, weights = replace(weights, 7, -1)),
         "$weights` must be finite and non-negative; rows: 7"),
    list(edit(fit, weights = 2 * weights),
         "$nobs` is 1000, but the fit's data and weights hold 2000 examinees"),
    list(edit(fit, data = fit$data[-1, ]),
         "$nobs` is 1000, but the fit's data and weights hold 999 examinees"),
    list(edit(fit, data = replace(fit$data, 3, 2)),
         "$data` has values other than 0, 1 and NA in columns: Item1"),
    list(edit(fit, data = fit$data[, -1]), "$data` must be the numeric response matrix"),
    list(edit(fit, na = "error", data = replace(fit$data, 3, NA)),
         "$na` is \"error\", but the fit's data hold NA responses"),
    list(edit(fit, vcov = 1:3), "$vcov` must be a 10 x 10 numeric matrix"),
    list(edit(fit, df = 4), "$df` must be 10, the free parameters of 5 2PL items"),
    list(edit(fit, prior = list(d = prior_norm())), "$prior` is not a set of item priors"),
    list(edit(fit, model = NULL), "is not a fit from calibrate(): it has no field `model`"),
    list(structure(list(), class = "korvel_fit"), "it has no field `model`"),
    list(structure(1:3, class = "korvel_fit"), "has the class korvel_fit but is not a fit")
  )
  for (case in cases) {
    for (name in names(fit_calls)) {
      expect_error(fit_calls[[name]](case[[1]]), case[[2]], fixed = TRUE, class = "korvel_error",
                   label = paste(name, "of a fit with", case[[2]]))
    }
  }
})

test_that("sound fits pass: saved and read back, with extra fields, or lacking later ones", {
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file))
  saveRDS(fit, file)
  restored <- readRDS(file)
  expect_identical(score(restored), score(fit))
  expect_identical(capture.output(print(restored)), capture.output(print(fit)))
  expect_identical(vcov(restored), vcov(fit))
  expect_identical(coef(restored, se = TRUE), coef(fit, se = TRUE))
  # Without its stored covariance matrix the fit computes the same one again.
  expect_equal(vcov(edit(restored, vcov = NULL)), vcov(fit), tolerance = 1e-10)

  extended <- edit(fit, group = rep("A", 1000), quadrature_rule = "gauss-hermite")
  expect_identical(score(extended, method = "MAP"), score(fit, method = "MAP"))
  older <- fit[setdiff(names(fit), c("responses", "unanswered", "weight_scale", "at_bound",
                                     "max_gradient", "vcov"))]
  class(older) <- "korvel_fit"
  expect_identical(itemfit(older), itemfit(fit))
  expect_output(print(older), "Korvel 2PL calibration: 5 items, 1000 examinees")
})

test_that("a failed estimation is printed as it came back but not used", {
  failed <- edit(fit, converged = FALSE, loglik = NaN,
                 items = transform(fit$items, b = replace(b, 5, -Inf)))
  expect_output(print(failed), "-Inf")
  expect_true(is.nan(logLik(failed)))
  expect_identical(coef(failed)[5, "b"], -Inf)
  expect_error(score(failed),
               "has missing or infinite parameters for items: Item5 (the estimation failed)",
               fixed = TRUE)
  expect_error(coef(failed, se = TRUE), "(the estimation failed)", fixed = TRUE)
})

test_that("a slope below zero is reported and checked, but not scored with", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  negative <- edit(fit, items = transform(fit$items, a = replace(a, 2, -0.5)))
  scoring <- c("score", "score_table", "plausible_values", "reliability", "predict")
  for (name in setdiff(names(fit_calls), scoring)) {
    expect_error(fit_calls[[name]](negative), NA, label = name)
  }
  expect_output(print(summary(negative)),
                "Reliability: not computed, the fit has slopes a <= 0 for items: Item2")
  for (name in scoring) {
    expect_error(fit_calls[[name]](negative),
                 "`object$items` has slopes a <= 0 for items: Item2; the 2PL needs a > 0",
                 fixed = TRUE, label = name)
  }
})

test_that("calibrate() warns of slopes that scoring refuses", {
  # lsat7 is sorted by pattern: its first 300 rows drive two slopes below zero.
  warnings <- character(0)
  diverging <- withCallingHandlers(calibrate(lsat7[1:300, ], se = FALSE), warning = function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  negative <- rownames(diverging$items)[diverging$items$a <= 0]
  expect_true(length(negative) > 0)
  expect_true(any(startsWith(warnings, paste0("slopes a <= 0 for items ",
                                              paste(negative, collapse = ", ")))))
  expect_error(score(diverging), "slopes a <= 0")
})

test_that("requests sized by an argument are refused up front beyond the memory limit", {
  withr::local_options(Korvel.max_memory = 2000)
  bare <- edit(fit, vcov = NULL)
  cases <- list(
    # 1000 rows x 100 draws, 24 bytes apiece.
    list(quote(plausible_values(fit, draws = 100)),
         "`draws` = 100 for 1000 rows of `data` needs about 2.29 MB of memory, more than the limit of 1.95 kB"),
    # 10 parameters: 100 entries of 48 bytes.
    list(quote(vcov(bare)), "the information matrix of 10 parameters needs about 4.69 kB"),
    list(quote(coef(bare, se = TRUE)), "the information matrix of 10 parameters"),
    # 15 margins: 225 pairs of 16 bytes.
    list(quote(modelfit(fit)), "M2 for 5 items (15 margins) needs about 3.52 kB"),
    list(quote(plot(fit, theta = seq(-4, 4, length.out = 20))),
         "plotting 5 items at 20 trait values needs about 4.69 kB"),
    list(quote(information(fit, theta = seq(-4, 4, length.out = 20))),
         "the information of 5 items at 20 trait values needs about 4.69 kB"),
    # 100 matrices of 1000 x 5 and two more for the one being drawn, 8 bytes a response.
    list(quote(simulate(fit, nsim = 100)),
         "`nsim` = 100 response matrices of 1000 x 5 needs about 3.89 MB")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "korvel_error",
                 label = deparse(case[[1]]))
  }
  withr::local_options(Korvel.max_memory = 500)
  expect_error(itemfit(fit), "itemfit() for 5 items needs about 800 bytes", fixed = TRUE)
  expect_error(residuals(fit, "Q3"), "residuals(type = \"Q3\") for 5 items", fixed = TRUE)

  # The request of the report that took a shared machine down: 1e9 values for one row.
  withr::local_options(Korvel.max_memory = 16 * 2^30)
  expect_error(plausible_values(fit, draws = 1e9, data = lsat7[1, , drop = FALSE]),
               "needs about 22.4 GB of memory, more than the limit of 16 GB", fixed = TRUE)
  expect_identical(dim(plausible_values(fit, draws = 3, seed = 1)), c(1000L, 3L))

  for (bad in list("8GB", -1, NA, c(1, 2))) {
    withr::local_options(Korvel.max_memory = bad)
    expect_error(score_table(fit), NA)
    expect_error(plausible_values(fit), "`options(Korvel.max_memory)` must be a positive",
                 fixed = TRUE)
  }
})

test_that("a calibration over the memory limit for its standard errors is kept without them", {
  withr::local_options(Korvel.max_memory = 1000)
  expect_warning(limited <- calibrate(lsat7),
                 "the information matrix of 10 parameters needs about 4.69 kB of memory")
  expect_null(limited$vcov)
  expect_identical(limited$items, fit$items)
})

test_that("the default memory limit is half of the machine's physical memory", {
  withr::local_options(Korvel.max_memory = NULL)
  skip_if_not(file.exists("/proc/meminfo"))
  total <- grep("^MemTotal:", readLines("/proc/meminfo"), value = TRUE)
  kernel <- as.numeric(gsub("[^0-9]", "", total)) * 1024
  # The kernel's total leaves out what it reserves for itself at boot.
  expect_gte(Korvel:::memory_limit(), kernel / 2)
  expect_lte(Korvel:::memory_limit(), kernel / 2 * 1.1)
})

test_that("information curves and standard errors are finite at any finite trait value", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  direct <- function(items, theta) {
    sapply(seq_len(nrow(items)), function(j) {
      p <- items$c[j] + (1 - items$c[j]) * plogis(items$a[j] * (theta - items$b[j]))
      items$a[j]^2 * (p - items$c[j])^2 * (1 - p) / ((1 - items$c[j])^2 * p)
    })
  }
  for (f in list(fit, fit3)) {
    theta <- seq(-4, 4, by = 0.5)
    info <- plot(f, type = "info", theta = theta)
    expect_equal(unname(as.matrix(info[, -1])), direct(f$items, theta), tolerance = 1e-12)
    for (range in list(c(-1000, 1000), c(-1e300, 0, 1e300), c(-1e308, 1e308))) {
      for (type in c("info", "test")) {
        values <- as.matrix(plot(f, type = type, theta = range)[, -1])
        expect_true(all(is.finite(values) & values >= 0))
        expect_identical(unname(values[1, ]), rep(0, ncol(values)))
      }
      sem <- plot(f, type = "sem", theta = range)$sem
      expect_true(all(sem > 0) && !anyNA(sem))
      expect_silent(plot(f, type = "icc", theta = range))
    }
  }
})

test_that("every print method checks `digits`", {
  prints <- list(fit = fit, summary = summary(fit), modelfit = modelfit(fit),
                 reliability = reliability(fit))
  for (name in names(prints)) {
    for (bad in list("x", NULL, 1:3, NA, -1, 23, 2.5, Inf)) {
      expect_error(print(prints[[name]], digits = bad), "`digits` must be a single whole number",
                   label = paste(name, deparse(bad)))
    }
    expect_output(print(prints[[name]], digits = 5))
  }
  expect_output(print(fit, digits = 1), "Item3 1.7 -1.1")
})

test_that("a data frame without columns is refused like a matrix without them", {
  message <- "`data` has no columns (items)"
  for (empty in list(data.frame(), data.frame(row.names = 1:3), matrix(0, 3, 0))) {
    expect_error(calibrate(empty), message, fixed = TRUE)
    expect_error(score(fit, data = empty), message, fixed = TRUE)
    expect_error(score_table(fit, data = empty), message, fixed = TRUE)
    expect_error(plausible_values(fit, data = empty), message, fixed = TRUE)
    expect_error(reliability(fit, data = empty), message, fixed = TRUE)
  }
})

test_that("anova() takes the same fit twice", {
  table <- anova(fit, fit)
  expect_identical(rownames(table), c("fit (2PL)", "fit.1 (2PL)"))
  expect_identical(table$Chisq[2], 0)
})
