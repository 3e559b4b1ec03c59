# The R functions users type: calibrate(), score() and the methods of "korvel_fit".

lsat <- as.matrix(lsat7)
# The LSAT-7 3PL puts most guessing parameters on their lower bound, and says so.
fits <- list("1PL" = calibrate(lsat7, "1PL"), "2PL" = calibrate(lsat7, "2PL"),
             "3PL" = suppressWarnings(calibrate(lsat7, "3PL"), classes = "warning"))

# All 32 patterns occur in LSAT-7, so in lexicographic order (first item slowest) a row's
# pattern index is its responses read as a binary number, plus one.
pattern_index <- function(x) as.vector(x %*% 2^((ncol(x) - 1):0)) + 1

# Output-form parameters of a fit as the module's EAP routine reads them.
eap_form <- function(fit) {
  as.matrix(fit$items[, switch(fit$model, "1PL" = "b", "2PL" = c("a", "b"), c("a", "b", "c")),
                      drop = FALSE])
}

# Estimation-form parameters of a fit as the module's MAP routine reads them.
map_form <- function(fit) {
  si <- fit$slope_intercept
  switch(fit$model, "1PL" = fit$items["b"], "2PL" = si[c("a", "d")], si[c("a", "d", "g")])
}

# Log of each pattern's likelihood at each node (patterns x nodes).
pattern_log_lik <- function(x, items, nodes) {
  p <- matrix(sapply(seq_len(nrow(items)), function(j) {
    items$c[j] + (1 - items$c[j]) / (1 + exp(-items$a[j] * (nodes - items$b[j])))
  }), nrow = length(nodes))
  x %*% t(log(p)) + (1 - x) %*% t(log(1 - p))
}

test_that("bad arguments stop with a message that names the argument and the place", {
  with_value <- function(col, value, rows = 1) {
    x <- lsat
    x[rows, col] <- value
    x
  }
  alike <- with_value("Item2", 1, rows = seq_len(nrow(lsat)))
  alike[, "Item4"] <- 0
  factor_frame <- data.frame(Item1 = lsat[, 1], Item2 = factor(lsat[, 2]))
  table5 <- fits[["2PL"]]$items
  cases <- list(
    list(quote(calibrate("101")), "^`data` must be a numeric matrix or data frame of 0/1 resp"),
    list(quote(calibrate(list(1, 0))), "`data` must be a numeric matrix or data frame"),
    list(quote(calibrate(matrix("1", 4, 2))), "`data` must be a numeric matrix or data frame"),
    list(quote(calibrate(factor_frame)), "not numeric or logical: Item2$"),
    list(quote(calibrate(with_value(c("Item3", "Item5"), c(2, -1)))),
         "`data` has values other than 0, 1 and NA in columns: Item3, Item5$"),
    list(quote(calibrate(with_value("Item4", Inf))), "other than 0, 1 and NA in columns: Item4$"),
    list(quote(calibrate(with_value("Item2", NA), na = "error")),
         paste0("`data` has NA responses in columns: Item2; use na = \"missing\" to leave ",
                "them out of the likelihood or na = \"incorrect\" to score them as wrong")),
    list(quote(calibrate(with_value(c("Item3", "Item5"), NA, rows = seq_len(nrow(lsat))))),
         "items that nobody answered \\(every response NA\\): Item3, Item5; remove them"),
    list(quote(calibrate(data.frame(lsat, Blank = NA))),
         "items that nobody answered \\(every response NA\\): Blank;"),
    list(quote(calibrate(with_value("Item2", NA, rows = lsat[, "Item2"] == 0))),
         "items answered alike by every examinee: Item2 \\(all 1\\)"),
    list(quote(calibrate(lsat7[0, ])), "`data` has no rows"),
    list(quote(calibrate(matrix(numeric(0), 5, 0))), "`data` has no columns"),
    list(quote(calibrate(alike)),
         "items answered alike by every examinee: Item2 \\(all 1\\), Item4 \\(all 0\\)"),
    list(quote(calibrate(lsat7, model = "4PL")),
         "`model` must be one of \"1PL\", \"2PL\", \"3PL\", \"Rasch\""),
    list(quote(calibrate(lsat7, model = 2)), "`model` must be one of"),
    list(quote(calibrate(lsat7, tol = -1)), "`tol` must be a single positive number"),
    list(quote(calibrate(lsat7, tol = 0)), "`tol` must be a single positive number"),
    list(quote(calibrate(lsat7, tol = c(1e-3, 1e-4))), "`tol` must be a single positive"),
    list(quote(calibrate(lsat7, tol = NA_real_)), "`tol` must be a single positive number"),
    list(quote(calibrate(lsat7, tol = "1e-4")), "`tol` must be a single positive number"),
    list(quote(calibrate(lsat7, na = "skip")),
         "`na` must be one of \"missing\", \"error\", \"incorrect\""),
    list(quote(calibrate(lsat7, verbose = NA)), "`verbose` must be TRUE or FALSE"),
    list(quote(score("x", lsat)), "`object` must be a korvel_fit or an item parameter table"),
    list(quote(score(data.frame(a = rep(1, 5)), lsat)), "table.*; it has no column b$"),
    list(quote(score(data.frame(a = letters[1:5], b = 0), lsat)),
         "`object` has non-numeric parameter columns: a$"),
    list(quote(score(table5[0, ], lsat)), "`object` has no rows"),
    list(quote(score(transform(table5, b = c(0, NA, 0, 0, 0)), lsat)),
         "`object` has missing or infinite parameters for items: Item2$"),
    list(quote(score(transform(table5, a = c(1, 1, 0, -1, 1)), lsat)),
         "`object` has slopes a <= 0 for items: Item3, Item4$"),
    list(quote(score(transform(table5, c = c(0, 1, 0, 0, 0)), lsat)),
         "`object` has guessing parameters c outside \\[0, 1\\) for items: Item2$"),
    list(quote(score(transform(table5, c = c(0, 0, 0, 0, -0.1)), lsat)),
         "c outside \\[0, 1\\) for items: Item5$"),
    list(quote(score(transform(table5, a = c(1e200, 1, 1, 1, 1)), lsat)),
         "`object` has parameters too large .* for items: Item1$"),
    list(quote(score(table5[1:4, ], lsat)), "`object` has 4 items \\(rows\\) but `data` has 5"),
    list(quote(score(fits[["2PL"]], lsat[, 1:4])), "`data` has 4 columns but the fit has 5"),
    list(quote(score(table5)), "`data` is needed when `object` is an item parameter table"),
    list(quote(score(fits[["2PL"]], method = "BME")), "`method` must be one of \"EAP\", \"MAP\", \"ML\""),
    list(quote(score(fits[["2PL"]], model = "1PL")),
         "`model` \"1PL\" fixes every slope at 1, but these items have other slopes a: Item1"),
    list(quote(score(fits[["3PL"]], model = "2PL")), "`model` \"2PL\" has no guessing"),
    list(quote(score(fits[["2PL"]], with_value("Item1", NA), na = "error")),
         "`data` has NA responses in columns: Item1"),
    list(quote(coef(fits[["2PL"]], form = "ab")), "`form` must be one of \"irt\""),
    list(quote(plot(fits[["2PL"]], type = "pie")), "`type` must be one of \"icc\""),
    list(quote(plot(fits[["2PL"]], items = "Item9")), "`items` names unknown items: Item9"),
    list(quote(plot(fits[["2PL"]], items = 6)), "`items` must be item names or numbers"),
    list(quote(plot(fits[["2PL"]], theta = 0)), "`theta` must be at least two finite")
  )
  pdf(NULL)
  on.exit(dev.off())
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
  }
})

test_that("the fit holds the estimates in both forms with its counts and quadrature", {
  for (model in names(fits)) {
    fit <- fits[[model]]
    expect_s3_class(fit, "korvel_fit")
    expect_identical(fit$model, model)
    expect_identical(rownames(fit$items), paste0("Item", 1:5))
    expect_named(fit$items, c("a", "b", "c"))
    if (model == "1PL") expect_equal(fit$items$a, rep(1, 5))
    if (model != "3PL") expect_equal(fit$items$c, rep(0, 5))
    expect_equal(fit$slope_intercept$d, -fit$items$a * fit$items$b)
    if (model == "3PL") expect_equal(plogis(fit$slope_intercept$g), fit$items$c)
    expect_identical(fit$df, c("1PL" = 5L, "2PL" = 10L, "3PL" = 15L)[[model]])
    expect_identical(fit$nobs, 1000L)
    expect_true(fit$converged)
    expect_equal(dim(fit$counts$r), c(40L, 5L))
    expect_equal(colSums(fit$counts$r), colSums(lsat), ignore_attr = TRUE)
    expect_equal(sum(fit$counts$f), 1000)
    expect_named(fit$quadrature, c("theta", "weight"))
    expect_equal(sum(fit$quadrature$weight), 1)
  }
  # The module's raw output agrees.
  raw <- call_calibrate(unname(lsat), 2L, 1e-4)
  expect_equal(fits[["2PL"]]$iterations, raw$passes)
  expect_equal(c(t(coef(fits[["2PL"]])[, c("a", "b")])), raw$z[1:10])
  # Published LSAT-7 2PL estimates (logistic metric), to the precision a 40-point rule gives.
  expect_equal(fits[["2PL"]]$items$a, c(0.99, 1.08, 1.71, 0.77, 0.74), tolerance = 0.02)
  expect_equal(fits[["2PL"]]$items$b, c(-1.87, -0.75, -1.06, -0.63, -2.52), tolerance = 0.02)
})

test_that("logLik at the estimates is the marginal log-likelihood computed directly", {
  patterns <- unique(lsat)
  freq <- as.vector(table(factor(pattern_index(lsat), levels = pattern_index(patterns))))
  for (fit in fits) {
    log_lik <- pattern_log_lik(patterns, fit$items, fit$quadrature$theta)
    direct <- sum(freq * log(exp(log_lik) %*% fit$quadrature$weight))
    ll <- logLik(fit)
    expect_s3_class(ll, "logLik")
    expect_equal(as.numeric(ll), direct, tolerance = 1e-10)
    expect_identical(attr(ll, "df"), fit$df)
    expect_identical(attr(ll, "nobs"), 1000L)
    expect_equal(AIC(fit), -2 * direct + 2 * fit$df, tolerance = 1e-10)
    expect_equal(BIC(fit), -2 * direct + log(1000) * fit$df, tolerance = 1e-10)
    expect_equal(c(fit$AIC, fit$BIC), c(AIC(fit), BIC(fit)))
    expect_identical(nobs(fit), 1000L)
  }
  # Nested models: the richer model never fits worse.
  expect_gte(fits[["2PL"]]$loglik, fits[["1PL"]]$loglik)
  expect_gte(fits[["3PL"]]$loglik, fits[["2PL"]]$loglik - 1e-6)
  expect_equal(AIC(fits[["1PL"]], fits[["2PL"]])$df, c(5, 10))
})

test_that("per-examinee scores are the per-pattern traits mapped through the rows", {
  set.seed(5)
  shuffled <- lsat[sample(nrow(lsat)), ]
  index <- pattern_index(shuffled)
  for (fit in fits) {
    type <- match(fit$model, c("1PL", "2PL", "3PL"))
    eap <- .Call("Korvel_eapinterface", eap_form(fit), shuffled, type, FALSE, numeric(0),
                 PACKAGE = "Korvel")
    map <- .Call("Korvel_mapinterface", as.matrix(map_form(fit)), shuffled, type, FALSE,
                 numeric(0), PACKAGE = "Korvel")
    expect_equal(pattern_index(matrix(eap$patterns, ncol = 5, byrow = TRUE)), 1:32)
    # On the 40-point rule score() gives the specified entry point's EAP, bit for bit.
    scores <- score(fit, shuffled, quadrature = 40)
    expect_named(scores, c("theta", "se"))
    expect_identical(nrow(scores), 1000L)
    expect_identical(scores$theta, eap$trait[index])
    expect_equal(score(fit, shuffled, method = "MAP")$theta, map$trait[index])
    # The default data are the calibration data, in their order.
    expect_identical(score(fit, quadrature = 40)$theta, eap$trait[pattern_index(lsat)])
  }
})

test_that("EAP gives the posterior mean and standard deviation on the 40 nodes", {
  fit <- fits[["3PL"]]
  rows <- c(1, 150, 400, 1000)
  nodes <- fit$quadrature$theta
  post <- exp(pattern_log_lik(lsat[rows, ], fit$items, nodes)) *
    matrix(fit$quadrature$weight, length(rows), 40, byrow = TRUE)
  post <- post / rowSums(post)
  mean <- as.vector(post %*% nodes)
  sd <- sqrt(as.vector(post %*% nodes^2) - mean^2)
  scores <- score(fit, quadrature = 40)[rows, ]
  expect_equal(scores$theta, mean, tolerance = 1e-8)
  expect_equal(scores$se, sd, tolerance = 1e-8)
})

test_that("a parameter table scores like the fit it came from", {
  for (fit in fits) {
    table <- fit$items
    for (method in c("EAP", "MAP")) {
      expect_equal(score(table, lsat7, method = method), score(fit, method = method))
    }
  }
  # A table with only b is a 1PL; as a matrix it works alike.
  b_only <- data.frame(b = fits[["1PL"]]$items$b)
  expect_equal(score(b_only, lsat), score(fits[["1PL"]]))
  expect_equal(score(as.matrix(fits[["2PL"]]$items), lsat), score(fits[["2PL"]]))
})

test_that("MAP from a table hands the routine the estimation form of the parameters", {
  items <- data.frame(a = c(0.8, 1.5, 1.2, 2), b = c(-1, 0.3, 0, 1.1), c = c(0.1, 0.25, 0, 0.2))
  x <- as.matrix(expand.grid(rep(list(0:1), 4)))[, 4:1]
  x <- x[c(16:1, 3, 3, 9), ]
  internal <- cbind(items$a, -items$a * items$b, log(items$c / (1 - items$c)))
  mapped <- .Call("Korvel_mapinterface", internal, x, 3L, FALSE, numeric(0), PACKAGE = "Korvel")
  keys <- apply(matrix(mapped$patterns, ncol = 4, byrow = TRUE), 1, paste, collapse = "")
  expected <- mapped$trait[match(apply(x, 1, paste, collapse = ""), keys)]
  ours <- score(items, x, method = "MAP")$theta
  expect_equal(ours, expected)
  # The same modes found by another optimiser on the log posterior.
  log_post <- function(t, row) {
    as.numeric(pattern_log_lik(x[row, , drop = FALSE], items, t)) + dnorm(t, log = TRUE)
  }
  modes <- vapply(seq_len(nrow(x)), function(row) {
    optimize(log_post, c(-5, 5), row = row, maximum = TRUE, tol = 1e-8)$maximum
  }, numeric(1))
  expect_equal(ours, modes, tolerance = 1e-3)

  two <- items[c("a", "b")]
  mapped2 <- .Call("Korvel_mapinterface", internal[, 1:2], x, 2L, FALSE, numeric(0),
                   PACKAGE = "Korvel")
  keys2 <- apply(matrix(mapped2$patterns, ncol = 4, byrow = TRUE), 1, paste, collapse = "")
  expect_equal(score(two, x, method = "MAP")$theta,
               mapped2$trait[match(apply(x, 1, paste, collapse = ""), keys2)])
})

test_that("responses come in as matrices, data frames, integers or logicals", {
  fit <- fits[["2PL"]]
  named <- lsat
  colnames(named) <- c("q1", "q2", "", "q4", "q1")
  expect_identical(rownames(calibrate(named)$items), c("q1", "q2", "Item3", "q4", "q1.1"))
  expect_identical(rownames(calibrate(unname(lsat))$items), paste0("Item", 1:5))
  expect_equal(coef(calibrate(lsat == 1)), coef(fit))
  as_frame <- as.data.frame(lsat == 1)
  as_frame$Item2 <- as.integer(as_frame$Item2)
  expect_equal(coef(calibrate(as_frame)), coef(fit))
  # Row names of the scored data are kept.
  labelled <- lsat[1:3, ]
  rownames(labelled) <- c("ann", "bob", "cy")
  expect_identical(rownames(score(fit, labelled)), c("ann", "bob", "cy"))
})

test_that("na = \"incorrect\" scores missing responses as wrong", {
  x <- lsat
  x[c(3, 500, 900), 2] <- NA
  x[10, 5] <- NaN
  zeroed <- x
  zeroed[is.na(zeroed)] <- 0
  fit <- calibrate(x, na = "incorrect")
  expect_equal(coef(fit), coef(calibrate(zeroed)))
  expect_equal(score(fit), score(fit, zeroed))
  expect_equal(score(fit, x), score(fit, zeroed))
  expect_equal(score(fit$items, x, na = "incorrect"), score(fit, zeroed))
})

test_that("hitting the pass limit warns and is recorded", {
  expect_warning(fit <- calibrate(lsat7, "2PL", tol = 1e-300),
                 "stopped after 501 passes without reaching tol = 1e-300")
  expect_identical(fit$iterations, 501L)
  expect_false(fit$converged)
  expect_output(print(fit), "passes 501 \\(not converged\\)")
  expect_output(print(summary(fit)), "without converging")
})

test_that("print, summary, coef and verbose show what they promise", {
  fit <- fits[["2PL"]]
  expect_output(print(fit), "Korvel 2PL calibration: 5 items, 1000 examinees")
  expect_output(print(fit),
                "log-likelihood -2658\\.81, AIC 5337\\.61, BIC 5386\\.69, N = 1000, passes")
  expect_output(print(fits[["3PL"]]), "Item5 +0\\.[0-9]+ +-2\\.[0-9]+ +0\\.[0-9]+")
  expect_output(print(summary(fit)), "proportion correct")
  expect_output(print(summary(fits[["1PL"]])), "slopes fixed at 1")
  expect_s3_class(summary(fit), "summary.korvel_fit")
  for (model in names(fits)) {
    expect_identical(dim(coef(fits[[model]])), c(5L, 3L))
    expect_identical(dimnames(coef(fits[[model]])), list(paste0("Item", 1:5), c("a", "b", "c")))
  }
  expect_identical(colnames(coef(fits[["3PL"]], "slope-intercept")), c("a", "d", "g"))
  expect_identical(colnames(coef(fit, "slope-intercept")), c("a", "d"))
  expect_output(calibrate(lsat7, verbose = TRUE), "pass +1 ")
  expect_silent(calibrate(lsat7))
})

test_that("plot draws every type and returns the curves", {
  pdf(NULL)
  on.exit(dev.off())
  fit <- fits[["3PL"]]
  icc <- plot(fit)
  expect_identical(names(icc), c("theta", paste0("Item", 1:5)))
  expect_true(all(icc[-1] > 0 & icc[-1] < 1))
  info <- plot(fit, type = "info", items = c("Item2", "Item4"))
  test <- plot(fit, type = "test", theta = c(-1, 0, 1))
  # Information of the 3PL by finite differences: P'(theta)^2 / (P (1 - P)).
  item <- fit$items["Item2", ]
  prob <- function(t) item$c + (1 - item$c) * plogis(item$a * (t - item$b))
  h <- 1e-5
  slope <- (prob(info$theta + h) - prob(info$theta - h)) / (2 * h)
  expected <- slope^2 / (prob(info$theta) * (1 - prob(info$theta)))
  expect_equal(info$Item2, expected, tolerance = 1e-6)
  expect_equal(test$test, rowSums(plot(fit, type = "info", theta = c(-1, 0, 1))[-1]))
  for (f in fits) for (type in c("icc", "info", "test")) expect_no_error(plot(f, type = type))
})

test_that("score() matches data columns to the fit's items by name", {
  fit <- calibrate(lsat7, "2PL")
  shuffled <- lsat7[, c(3, 1, 5, 2, 4)]
  expect_equal(score(fit, shuffled), score(fit, lsat7))
  renamed <- lsat7
  names(renamed)[2] <- "Other"
  expect_error(score(fit, renamed), "`data` has columns that are not items of the fit: Other")
  expect_equal(score(fit, unname(as.matrix(lsat7))), score(fit, lsat7), ignore_attr = TRUE)
})
