# ML, WLE and summed-score scoring, plausible values and reliability, checked against
# computations written here: root finding with uniroot() on the score equations, brute-force
# enumeration of response patterns, Monte Carlo moments, and recorded TAM results.

# Probabilities, their theta derivatives and the pattern score equations for items (a, b, c).
curve_terms <- function(items, theta) {
  l <- plogis(items$a * (theta - items$b))
  p <- items$c + (1 - items$c) * l
  log_q <- log1p(-items$c) + plogis(items$a * (theta - items$b), lower.tail = FALSE, log.p = TRUE)
  d1 <- (1 - items$c) * items$a * l * (1 - l)
  d2 <- items$a * (1 - 2 * l) * d1
  list(p = p, log_q = log_q, d1 = d1, d2 = d2, info = d1^2 / (p * (1 - p)))
}
ml_equation <- function(theta, x, items) {
  t <- curve_terms(items, theta)
  sum((x - t$p) * t$d1 / (t$p * (1 - t$p)))
}
# Warm (1989): the likelihood score plus J / (2 I), J = sum P' P'' / (P Q).
warm_equation <- function(theta, x, items) {
  t <- curve_terms(items, theta)
  j <- sum(t$d1 * t$d2 / (t$p * (1 - t$p)))
  ml_equation(theta, x, items) + j / (2 * sum(t$info))
}
# Log-likelihood of each pattern (rows of x) at each node.
pattern_lik_log <- function(x, items, nodes) {
  terms <- lapply(nodes, function(t) curve_terms(items, t))
  log_p <- sapply(terms, function(t) log(t$p))  # items x nodes
  log_q <- sapply(terms, function(t) t$log_q)
  x %*% log_p + (1 - x) %*% log_q
}
log_lik <- function(theta, x, items) {
  p <- curve_terms(items, theta)$p
  sum(x * log(p) + (1 - x) * log(1 - p))
}

# Largest absolute difference within tol.
expect_close <- function(actual, expected, tol, label = NULL) {
  expect_lt(max(abs(actual - expected)), tol, label = label)
}

set.seed(11)
n_items <- 8
tables <- list(
  "1PL" = data.frame(a = 1, b = rnorm(n_items), c = 0),
  "2PL" = data.frame(a = runif(n_items, 0.6, 2), b = rnorm(n_items), c = 0),
  "3PL" = data.frame(a = runif(n_items, 0.8, 2), b = rnorm(n_items), c = runif(n_items, 0.1, 0.25))
)
all_patterns <- as.matrix(expand.grid(rep(list(0:1), n_items)))
mixed <- all_patterns[rowSums(all_patterns) %in% 1:(n_items - 1), ]
some <- mixed[seq(1, nrow(mixed), by = 9), ]

test_that("ML and WLE solve their score equations, as uniroot finds their roots", {
  for (model in names(tables)) {
    items <- tables[[model]]
    ml <- score(items, some, method = "ML")
    wle <- score(items, some, method = "WLE")
    for (r in seq_len(nrow(some))) {
      x <- some[r, ]
      # Bracket the maximum that optimize() finds, so that with guessing the root found is
      # the one of the largest likelihood.
      top <- optimize(log_lik, c(-6, 6), x = x, items = items, maximum = TRUE)$maximum
      lo <- max(-6, top - 0.5)
      hi <- min(6, top + 0.5)
      if (ml_equation(lo, x, items) > 0 && ml_equation(hi, x, items) < 0) {
        root <- uniroot(ml_equation, c(lo, hi), x = x, items = items, tol = 1e-12)$root
        expect_close(ml$theta[r], root, 1e-6, label = model)
        expect_equal(ml$se[r], 1 / sqrt(sum(curve_terms(items, root)$info)), tolerance = 1e-6)
      } else {
        # The maximum lies beyond a bound of the search interval: the bound, flagged, unless
        # the likelihood keeps rising toward -Inf to its limit there (guessing), never
        # exceeding it: then ML is -Inf.
        limit <- sum(ifelse(x == 1, log(items$c), log1p(-items$c)))
        below <- vapply(seq(-6, -300, by = -0.25), log_lik, 0, x = x, items = items)
        rising <- top < 0 && max(below) <= limit + 1e-12
        expect_identical(ml$theta[r], if (rising) -Inf else if (top < 0) -6 else 6,
                         label = model)
        expect_identical(ml$at_bound[r], !rising, label = model)
      }
      root <- uniroot(warm_equation, c(-6, 6), x = x, items = items, tol = 1e-12)$root
      expect_close(wle$theta[r], root, 1e-6, label = model)
      expect_equal(wle$se[r], 1 / sqrt(sum(curve_terms(items, root)$info)), tolerance = 1e-6)
    }
  }
})

test_that("ML is infinite for all-wrong and all-right patterns; WLE is finite there", {
  extremes <- all_patterns[c(1, nrow(all_patterns)), ]
  for (model in names(tables)) {
    ml <- score(tables[[model]], extremes, method = "ML")
    expect_identical(ml$theta, c(-Inf, Inf))
    expect_identical(ml$se, c(NA_real_, NA_real_))
    wle <- score(tables[[model]], extremes, method = "WLE")
    expect_true(all(is.finite(wle$theta) & is.finite(wle$se)))
    expect_true(wle$theta[1] < wle$theta[2])
  }
})

test_that("ML and WLE flag estimates at the bounds, and ML is -Inf where the likelihood keeps rising", {
  # 3PL items with much guessing on the steeper ones: toward -Inf the likelihood tends to
  # the product of c (right) and 1 - c (wrong). A right answer to the flattest item makes
  # it fall again far out, so the maximum is finite; without one it keeps rising.
  items <- data.frame(a = c(0.8, 2, 2.5, 3), b = c(-1, 0, 0.5, 1), c = c(0.1, 0.3, 0.3, 0.3))
  x <- rbind(c(1, 0, 0, 0),   # finite maximum, below -0.5
             c(0, 1, 0, 0),   # rises to its limit at -Inf
             c(0, 0, 1, 1),   # the same
             c(1, 1, 1, 1),   # +Inf
             c(0, 0, 0, 0),   # -Inf
             c(NA, NA, NA, NA))
  # An independent look at the first three rows: the likelihood on a long grid.
  grid <- seq(-300, -0.5, by = 0.01)
  for (r in 1:3) {
    ll <- vapply(grid, log_lik, 0, x = x[r, ], items = items)
    limit <- sum(ifelse(x[r, ] == 1, log(items$c), log1p(-items$c)))
    expect_identical(max(ll) > limit + 1e-12, r == 1, label = r)
  }
  inner <- optimize(log_lik, c(-20, 6), x = x[1, ], items = items, maximum = TRUE,
                    tol = 1e-10)$maximum
  ml <- score(items, x, method = "ML")
  expect_equal(ml$theta[1], inner, tolerance = 1e-6)
  expect_identical(ml$theta[-1], c(-Inf, -Inf, Inf, -Inf, NA))
  expect_identical(ml$se[-1], rep(NA_real_, 5))
  expect_identical(ml$at_bound, c(rep(FALSE, 5), NA))
  # With the maximum beyond the bound: the bound, flagged, and one message.
  expect_message(cut <- score(items, x, method = "ML", bounds = c(-0.5, 6)),
                 "^1 row of `data` has ML estimates at the edge of `bounds` \\[-0.5, 6\\]")
  expect_identical(cut$theta[1:3], c(-0.5, -Inf, -Inf))
  expect_identical(cut$at_bound, c(TRUE, rep(FALSE, 4), NA))
  expect_true(is.finite(cut$se[1]))

  # 2PL: maxima beyond the upper bound; the wider interval finds them.
  two <- data.frame(a = c(1.5, 1.2, 1), b = c(2, 2.5, 3), c = 0)
  y <- rbind(c(1, 1, 0), c(1, 1, 0), c(1, 0, 0), c(1, 0, 1))
  top <- vapply(1:4, function(r) {
    optimize(log_lik, c(-20, 20), x = y[r, ], items = two, maximum = TRUE, tol = 1e-10)$maximum
  }, 0)
  expect_true(all(top[1:2] > 3) && all(top[3:4] < 3))
  expect_equal(score(two, y, method = "ML", bounds = c(-10, 10))$theta, top, tolerance = 1e-6)
  expect_message(cut <- score(two, y, method = "ML", bounds = c(-1, 3)),
                 "^2 rows of `data` have ML estimates at the edge of `bounds` \\[-1, 3\\]")
  expect_identical(cut$theta[1:2], c(3, 3))
  expect_identical(cut$at_bound, c(TRUE, TRUE, FALSE, FALSE))
  # WLE is finite for every right; on a narrow interval it reaches the bound, flagged.
  all_right <- rbind(c(1, 1, 1), c(1, 0, 0))
  expect_message(wle <- score(two, all_right, method = "WLE", bounds = c(-1, 3)),
                 "^1 row of `data` has WLE estimates")
  expect_identical(wle$theta[1], 3)
  expect_identical(wle$at_bound, c(TRUE, FALSE))
  expect_silent(inside <- score(two, all_right, method = "WLE", bounds = c(-10, 10)))
  expect_identical(inside$at_bound, c(FALSE, FALSE))
})

test_that("1PL ML depends on the summed score only and rises with it", {
  ml <- score(tables[["1PL"]], all_patterns, method = "ML")
  total <- rowSums(all_patterns)
  inner <- total > 0 & total < n_items
  by_score <- tapply(ml$theta[inner], total[inner], range)
  for (s in names(by_score)) expect_equal(diff(by_score[[s]]), 0, tolerance = 1e-8)
  expect_true(all(diff(vapply(by_score, `[`, 1, 1)) > 0))
})

test_that("ML and WLE keep to the bounds and score repeated rows alike", {
  hard <- data.frame(a = 1, b = rep(4, 5), c = 0)
  x <- rbind(c(1, 0, 0, 0, 0), c(1, 1, 1, 1, 0), c(1, 0, 0, 0, 0))
  expect_message(ml <- score(hard, x, method = "ML", bounds = c(-1, 3)),
                 "^1 row of `data` has ML estimates at the edge")
  expect_identical(ml$at_bound, c(FALSE, TRUE, FALSE))
  expect_identical(ml$theta[1], ml$theta[3])
  # theta - 4 = log(1/4) for one right answer of five: inside [-1, 3]; four right: above 3.
  expect_equal(ml$theta[1], 4 + log(1 / 4), tolerance = 1e-9)
  expect_identical(ml$theta[2], 3)
  # The widest interval allowed still finds the same interior root (and the upper one).
  wide <- score(hard, x, method = "ML", bounds = c(-50, 50))
  expect_equal(wide$theta[1], 4 + log(1 / 4), tolerance = 1e-9)
  expect_equal(wide$theta[2], 4 + log(4), tolerance = 1e-9)
})

test_that("the compiled ML/WLE give NaN, not a wrong number, on an absurdly wide interval", {
  # The grid cells of +-1e308 are far wider than the root finder can narrow in its budget.
  items <- cbind(a = c(1, 1.5, 0.7), b = c(-1, 0, 1), c = 0)
  x <- rbind(c(1, 0, 1), c(1, 1, 0))
  for (method in 0:1) {
    res <- .Call("Korvel_likelihoodtraits", unname(items), x, method, c(-1e308, 1e308),
                 PACKAGE = "Korvel")
    expect_true(all(is.nan(res$trait)) && all(is.nan(res$se)))
  }
})

test_that("WLE agrees with TAM's tam.wle for fixed 1PL and 2PL items", {
  # Recorded with TAM 4.3.25: resp = these 8 patterns, each 5 times;
  # 1PL: tam.mml(resp, xsi.fixed = cbind(1:6, b)); 2PL: B[, 2, 1] <- a and
  # tam.mml(resp, B = B, xsi.fixed = cbind(1:6, a * b)); then tam.wle(fit, convM = 1e-12).
  # TAM's "error" is 1 / sqrt(information) at the estimate.
  b <- c(-1.5, -0.8, -0.2, 0.3, 0.9, 1.6)
  a <- c(0.8, 1.2, 1.0, 1.5, 0.7, 1.3)
  x <- rbind(c(0, 0, 0, 0, 0, 0), c(1, 0, 0, 0, 0, 0), c(1, 1, 0, 0, 0, 0), c(1, 1, 1, 0, 0, 0),
             c(0, 1, 0, 1, 0, 1), c(1, 1, 1, 1, 0, 0), c(1, 1, 1, 1, 1, 0), c(1, 1, 1, 1, 1, 1))
  tam_1pl <- c(-3.044949466583, -1.610207945615, -0.719447766149, 0.05, 0.05,
               0.819447766149, 1.710207945615, 3.144949466583)
  tam_1pl_se <- c(1.704010963023, 1.091654181125, 0.947770731192, 0.912613934519,
                  0.912613934519, 0.947770731192, 1.091654181125, 1.704010963024)
  tam_2pl <- c(-2.979630317476, -1.630298258946, -0.607273660212, 0.026408990612,
               0.619537188711, 0.941009552579, 1.458556217434, 2.929480084962)
  tam_2pl_se <- c(1.794932374225, 1.120752029551, 0.883344678041, 0.825877662642,
                  0.837694065274, 0.870220476361, 0.957010977374, 1.564026930606)
  one <- score(data.frame(b = b), x, method = "WLE")
  two <- score(data.frame(a = a, b = b), x, method = "WLE")
  expect_close(one$theta, tam_1pl, 1e-8)
  expect_close(one$se, tam_1pl_se, 1e-8)
  expect_close(two$theta, tam_2pl, 1e-8)
  expect_close(two$se, tam_2pl_se, 1e-8)
})

test_that("the summed-score table equals enumeration of every response pattern", {
  x <- simulate_responses(400, a = c(1.2, 0.8, 1.5, 1, 2), b = c(-1, 0, 0.5, 1, -0.3),
                          c = c(0.2, 0.1, 0.15, 0.25, 0.1), seed = 5)
  fit <- suppressWarnings(calibrate(x, "3PL"))  # guessing on its bound
  table <- score_table(fit, quadrature = 40)
  patterns <- as.matrix(expand.grid(rep(list(0:1), 5)))
  nodes <- fit$quadrature$theta
  weights <- fit$quadrature$weight
  like <- exp(pattern_lik_log(patterns, fit$items, nodes))  # patterns x nodes
  by_score <- rowsum(like, rowSums(patterns))                # scores 0..5 x nodes
  mass <- as.vector(by_score %*% weights)
  eap <- as.vector(by_score %*% (nodes * weights)) / mass
  psd <- sqrt(as.vector(by_score %*% (nodes^2 * weights)) / mass - eap^2)
  expect_identical(table$score, 0:5)
  expect_equal(table$theta, eap, tolerance = 1e-12)
  expect_equal(table$se, psd, tolerance = 1e-10)
  expect_equal(table$expected, 400 * mass, tolerance = 1e-12)
  expect_identical(table$observed, tabulate(rowSums(x) + 1, 6))
  # EAPsum gives every examinee its score's entry.
  sums <- score(fit, method = "EAPsum", quadrature = 40)
  expect_identical(sums$theta, table$theta[rowSums(x) + 1])
  expect_identical(sums$se, table$se[rowSums(x) + 1])
})

test_that("MAP standard errors are 1 / sqrt(1 + the answered items' information at the mode)", {
  a <- c(0.8, 1.4, 1.1, 2, 0.6, 1.7)
  b <- c(-1.5, -0.5, 0, 0.4, 1, 2)
  x <- simulate_responses(400, a, b, c = rep(0.2, 6), seed = 31)
  x[cbind(1:40, rep(1:4, 10))] <- NA
  fit <- suppressWarnings(calibrate(x, "3PL", se = FALSE))
  map <- score(fit, method = "MAP", threads = 2)
  it <- fit$items
  # 3PL Fisher information a^2 (P - c)^2 (1 - P) / ((1 - c)^2 P), written out here.
  information <- sapply(seq_len(nrow(it)), function(j) {
    p <- it$c[j] + (1 - it$c[j]) * plogis(it$a[j] * (map$theta - it$b[j]))
    it$a[j]^2 * (p - it$c[j])^2 * (1 - p) / ((1 - it$c[j])^2 * p)
  })
  expected <- 1 / sqrt(rowSums(information * !is.na(x)) + 1)
  expect_equal(map$se, expected, tolerance = 1e-12)
  expect_error(.Call("Korvel_posteriormodeerrors", Korvel:::item_matrix(it), numeric(5), 0, 1L,
                     PACKAGE = "Korvel"), "one row of 6 responses per trait value")
})

test_that("plausible values have each pattern's posterior mean and variance", {
  items <- tables[["2PL"]]
  x <- some[c(1, 6, 11), ]
  eap <- score(items, x, method = "EAP")
  repeated <- x[rep(1:3, each = 2000), ]
  pv <- plausible_values(items, draws = 10, data = repeated, seed = 3)
  expect_identical(dim(pv), c(6000L, 10L))
  for (r in 1:3) {
    draws <- as.vector(pv[(r - 1) * 2000 + 1:2000, ])
    # 20,000 draws: the Monte Carlo SE of the mean is sd / 141, of the variance about 1%.
    expect_close(mean(draws), eap$theta[r], 4 * eap$se[r] / sqrt(20000))
    expect_equal(var(draws), eap$se[r]^2, tolerance = 0.05)
  }
})

test_that("plausible values of a long test follow its exact posterior", {
  # 40 steep items: the posterior is narrow (SD about 0.28). Evenly spread uniform numbers
  # through the compiled routine give the moments of the distribution the draws come from,
  # compared with the posterior integrated by integrate().
  set.seed(21)
  items <- data.frame(a = rlnorm(40, 0.3, 0.25), b = runif(40, -2, 2), c = 0)
  x <- rbind(as.numeric(runif(40) < 0.6), rep(0, 40))
  m <- 20000
  u <- matrix((seq_len(m) - 0.5) / m, 2, m, byrow = TRUE)
  rule <- gauss_hermite_rule(40)
  pv <- .Call("Korvel_plausiblevalues", unname(as.matrix(items)), x, u, 1L, rule$nodes,
              rule$weights, FALSE, PACKAGE = "Korvel")
  for (r in 1:2) {
    log_density <- function(t) {
      vapply(t, function(th) log_lik(th, x[r, ], items), 0) + dnorm(t, log = TRUE)
    }
    top <- optimize(log_density, c(-8, 8), maximum = TRUE)$objective
    moment <- function(f) {
      integrate(function(t) f(t) * exp(log_density(t) - top), -8, 8, subdivisions = 2000L,
                rel.tol = 1e-12)$value
    }
    mass <- moment(function(t) 1)
    mean_exact <- moment(identity) / mass
    sd_exact <- sqrt(moment(function(t) (t - mean_exact)^2) / mass)
    expect_close(mean(pv[r, ]), mean_exact, 1e-4)
    # The piecewise linear density adds about spacing^2 / 6 to the variance.
    expect_close(sd(pv[r, ]) / sd_exact, 1, 3e-3)
  }
})

test_that("plausible values of a pattern with missing answers follow the answered items", {
  items <- tables[["2PL"]]
  x <- rbind(c(1, NA, 0, 1, NA, 1, 0, 1))
  kept <- !is.na(x[1, ])
  m <- 20000
  u <- matrix((seq_len(m) - 0.5) / m, 1)
  rule <- gauss_hermite_rule(40)
  draw <- function(items, x) {
    .Call("Korvel_plausiblevalues", unname(as.matrix(items)), x, u, 1L, rule$nodes,
          rule$weights, FALSE, PACKAGE = "Korvel")
  }
  with_na <- draw(items, x)
  without <- draw(items[kept, ], x[, kept, drop = FALSE])
  # The two grids differ (their spacing follows the information of the items given).
  expect_close(mean(with_na), mean(without), 1e-4)
  expect_close(sd(with_na) / sd(without), 1, 1e-3)
})

test_that("plausible values are reproducible under set.seed() and under seed", {
  fit <- calibrate(lsat7, "2PL")
  set.seed(42)
  first <- plausible_values(fit)
  set.seed(42)
  expect_identical(plausible_values(fit), first)
  expect_identical(dimnames(first), list(NULL, paste0("PV", 1:5)))
  set.seed(1)
  before <- .Random.seed
  seeded <- plausible_values(fit, draws = 2, seed = 9)
  expect_identical(.Random.seed, before)  # a seeded call leaves the session's stream alone
  expect_identical(plausible_values(fit, draws = 2, seed = 9), seeded)
  expect_false(identical(plausible_values(fit, draws = 2, seed = 10), seeded))
})

test_that("the compiled plausible values refuse uniform numbers outside [0, 1]", {
  items <- unname(as.matrix(tables[["2PL"]]))
  x <- some[1:2, ]
  rule <- gauss_hermite_rule(40)
  for (bad in c(-0.1, 1.5, NaN, NA, Inf)) {
    expect_error(.Call("Korvel_plausiblevalues", items, x, matrix(c(0.5, bad), 2), 1L,
                       rule$nodes, rule$weights, TRUE, PACKAGE = "Korvel"),
                 "uniforms must be numbers in \\[0, 1\\]; value 2 is not", label = bad)
  }
  ends <- .Call("Korvel_plausiblevalues", items, x, matrix(c(0, 1), 2), 1L, rule$nodes,
                rule$weights, TRUE, PACKAGE = "Korvel")
  expect_true(all(is.finite(ends)) && ends[1] < ends[2])
})

test_that("reliability follows its formulas and summary() prints it", {
  fit <- calibrate(lsat7, "2PL")
  eap <- score(fit)
  wle <- score(fit, method = "WLE")
  rel <- reliability(fit, "WLE")
  expect_equal(rel$marginal, 1 - mean(eap$se^2))
  expect_equal(rel$empirical, var(wle$theta) / (var(wle$theta) + mean(wle$se^2)))
  ml <- reliability(fit, "ML")
  finite <- is.finite(score(fit, method = "ML")$theta)
  expect_identical(ml$used, sum(finite))
  expect_output(print(ml), "Empirical reliability \\(ML\\): .*finite estimates")
  expect_output(print(summary(fit)), "Reliability: marginal 0\\.[0-9]+, empirical 0\\.[0-9]+")
})

test_that("bad arguments of the scoring functions are refused by name", {
  fit <- calibrate(lsat7, "2PL")
  cases <- list(
    list(quote(score(fit, method = "MLE")), "`method` must be one of .*\"WLE\", \"EAPsum\""),
    list(quote(score(fit, method = "ML", bounds = 3)), "`bounds` must be two finite numbers"),
    list(quote(score(fit, method = "ML", bounds = c(2, -2))), "lower below upper"),
    list(quote(score(fit, method = "WLE", bounds = c(-Inf, 6))), "`bounds` must be two finite"),
    list(quote(score(fit, bounds = c("a", "b"))), "`bounds` must be two finite numbers"),
    list(quote(score(fit, method = "ML", bounds = c(-1e308, 1e308))),
         "`bounds` must lie within \\[-50, 50\\].*got -1e\\+308, 1e\\+308"),
    list(quote(reliability(fit, "WLE", bounds = c(-6, 51))), "`bounds` must lie within"),
    list(quote(plausible_values(fit, draws = 0)), "`draws` must be a positive whole number"),
    list(quote(plausible_values(fit, draws = 2.5)), "`draws` must be a positive whole number"),
    list(quote(plausible_values(fit, draws = NA)), "`draws` must be a positive whole number"),
    # 1000 rows x 3e6 draws overflow R's integers: refused before anything is drawn.
    list(quote(plausible_values(fit, draws = 3e6)),
         "`draws` = 3000000 for 1000 rows of `data` asks for 3000000000 values; at most"),
    list(quote(plausible_values(fit, draws = 3e9)), "`draws` must be at most 2147483647"),
    list(quote(plausible_values(fit, seed = "a")), "`seed` must be NULL or a single whole"),
    list(quote(plausible_values(fit, seed = c(1, 2))), "`seed` must be NULL or a single whole"),
    list(quote(reliability(fit, method = "BME")), "`method` must be one of \"EAP\", \"MAP\""),
    list(quote(score_table(data.frame(b = 0))), "`data` is needed")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
  expect_no_warning(try(plausible_values(fit, draws = 3e6), silent = TRUE))

  # A fit stripped of its data (an edited object) still scores data given to it.
  bare <- fit
  bare$data <- NULL
  for (f in list(score, reliability, plausible_values, score_table)) {
    expect_error(f(bare), "`object` holds no response data matching its items; give `data`")
  }
  expect_identical(score(bare, data = lsat7, method = "WLE"), score(fit, method = "WLE"))
})
