# Fit statistics against direct computations written here: the full multinomial for M2,
# enumeration of all patterns for the score-group proportions, 2 x 2 tables for LD X2,
# residual correlations for Q3 and the lz formula (and ltm's person.fit numbers).

quiet_fit <- function(data, model) suppressWarnings(calibrate(data, model))

fit_rule <- Korvel:::fit_rule

# The fit as if its estimates had been made on `rule`: its nodes and weights in
# fit$quadrature, the rest in fit$rule.
on_rule <- function(fit, rule) {
  fit$quadrature <- data.frame(theta = rule$nodes, weight = rule$weights)
  fit$rule <- rule[c("type", "range")]
  fit
}

# Probability of every pattern of `patterns` (rows) under output-form items, over a
# quadrature rule (its nodes and weights).
pattern_probabilities <- function(items, patterns, rule) {
  p <- sapply(seq_len(nrow(items)), function(i) {
    items$c[i] + (1 - items$c[i]) * plogis(items$a[i] * (rule$nodes - items$b[i]))
  })
  like <- exp(patterns %*% t(log(p)) + (1 - patterns) %*% t(log(1 - p)))
  drop(like %*% rule$weights)
}

all_patterns <- function(n) as.matrix(expand.grid(rep(list(0:1), n)))

# First- and second-order margins of patterns: items, then pairs (1,2), (1,3), ...
margin_matrix <- function(patterns) {
  n <- ncol(patterns)
  pairs <- t(combn(n, 2))
  rbind(t(patterns), t(patterns[, pairs[, 1]] * patterns[, pairs[, 2]]))
}

# Signed LD X2 of items i and j from their observed 2 x 2 table and the model's, the
# latter summed over all patterns (probabilities pi_y of the rows of y).
direct_ld <- function(data, y, pi_y, i, j) {
  observed <- table(factor(data[, i], 0:1), factor(data[, j], 0:1))
  expected <- outer(0:1, 0:1, Vectorize(function(u, v) {
    nrow(data) * sum(pi_y[y[, i] == u & y[, j] == v])
  }))
  x2 <- sum((observed - expected)^2 / expected)
  if (observed[2, 2] >= expected[2, 2]) x2 else -x2
}

# M2 of a fit's items on `data` over `rule`, from the full multinomial of all patterns:
# "statistic" and "df". The margins' derivatives by central differences.
direct_m2 <- function(fit, data, rule) {
  n <- ncol(data)
  y <- all_patterns(n)
  tm <- margin_matrix(y)
  free <- switch(fit$model, "1PL" = "b", "2PL" = c("a", "b"), "3PL" = c("a", "b", "c"))
  margins_at <- function(theta) {
    items <- fit$items
    items[, free] <- matrix(theta, ncol = length(free))
    drop(tm %*% pattern_probabilities(items, y, rule))
  }
  theta0 <- unlist(fit$items[, free])
  pi_y <- pattern_probabilities(fit$items, y, rule)
  model_margins <- drop(tm %*% pi_y)
  xi2 <- tm %*% (diag(pi_y) - tcrossprod(pi_y)) %*% t(tm)
  delta <- central_differences(margins_at, theta0)
  e <- drop(tm %*% as.vector(table(factor(
    apply(data, 1, function(r) sum(r * 2^(seq_len(n) - 1))), levels = 0:(2^n - 1)))))
  e <- e / nrow(data) - model_margins
  list(statistic = nrow(data) * m2_form(e, xi2, delta), df = nrow(tm) - length(theta0))
}

test_that("M2 equals the statistic computed from the full multinomial", {
  cases <- list(
    list(model = "1PL", a = rep(1, 4), b = c(-1, 0, 0.5, 1), c = rep(0, 4)),
    list(model = "2PL", a = c(0.8, 1.2, 1.5, 0.6, 1), b = c(-1, -0.3, 0, 0.6, 1.2), c = rep(0, 5)),
    # The 3PL needs 6 items before the margins outnumber its parameters.
    list(model = "3PL", a = c(1.2, 1.5, 1, 1.8, 1.4, 2), b = c(-0.5, 0, 0.5, 1, -1, 0.2),
         c = rep(0.15, 6))
  )
  for (case in cases) {
    data <- simulate_responses(3000, case$a, case$b, case$c, seed = 11)
    # Lower asymptotes kept well above 0, where the finite differences below would step
    # out of the parameter space.
    fit <- suppressWarnings(calibrate(data, case$model,
                                      bounds = if (case$model == "3PL") list(c = c(0.005, NA))))
    reference <- direct_m2(fit, data, fit_rule(fit))
    direct <- reference$statistic

    m2 <- modelfit(fit)
    expect_equal(m2$M2, direct, tolerance = 1e-6, label = paste(case$model, "M2"))
    expect_equal(m2$df, reference$df)
    expect_equal(m2$p, pchisq(direct, m2$df, lower.tail = FALSE), tolerance = 1e-5)
    expect_equal(m2$RMSEA, sqrt(max(direct - m2$df, 0) / (nrow(data) * m2$df)),
                 tolerance = 1e-6)
    if (m2$RMSEA_5 > 0) {
      expect_equal(pchisq(direct, m2$df, ncp = m2$RMSEA_5^2 * nrow(data) * m2$df), 0.95,
                   tolerance = 1e-6)
    }
    expect_equal(pchisq(direct, m2$df, ncp = m2$RMSEA_95^2 * nrow(data) * m2$df), 0.05,
                 tolerance = 1e-6)
  }
})

test_that("M2 and SRMSR of LSAT-7 under the 2PL, and the printout with AIC and BIC", {
  fit <- calibrate(lsat7, "2PL")
  m2 <- modelfit(fit)
  expect_s3_class(m2, "data.frame")
  expect_equal(nrow(m2), 1)
  expect_equal(m2$df, 5L)
  # SRMSR from the correlations of the observed and the model-implied 2 x 2 margins.
  p <- colMeans(lsat7)
  y <- all_patterns(5)
  pi_y <- pattern_probabilities(fit$items, y, fit_rule(fit))
  model <- drop(margin_matrix(y) %*% pi_y)
  pairs <- t(combn(5, 2))
  obs_r <- cor(lsat7)[pairs]
  mp <- model[1:5]
  mod_r <- (model[-(1:5)] - mp[pairs[, 1]] * mp[pairs[, 2]]) /
    sqrt(mp[pairs[, 1]] * (1 - mp[pairs[, 1]]) * mp[pairs[, 2]] * (1 - mp[pairs[, 2]]))
  # cor() divides by N - 1 in both the covariance and the variances, so it is the same r.
  expect_equal(m2$SRMSR, sqrt(mean((obs_r - mod_r)^2)), tolerance = 1e-10)
  out <- capture.output(print(m2))
  expect_match(out[length(out)], sprintf("AIC %.3f, BIC %.3f", fit$AIC, fit$BIC), fixed = TRUE)
})

test_that("score-group proportions and S-X2 agree with enumeration of all patterns", {
  fit <- calibrate(lsat7, "2PL")
  n <- 5
  y <- all_patterns(n)
  pi_y <- pattern_probabilities(fit$items, y, fit_rule(fit))
  score <- rowSums(y)
  score_obs <- rowSums(lsat7)
  pdf(NULL)
  on.exit(dev.off())
  groups <- plot(fit, type = "fit", items = 1:n)
  expect_equal(sort(unique(groups$score)), 1:(n - 1))
  sx2 <- itemfit(fit)
  for (i in seq_len(n)) {
    s <- 1:(n - 1)
    expected <- sapply(s, function(k) sum(pi_y[score == k & y[, i] == 1]) / sum(pi_y[score == k]))
    size <- sapply(s, function(k) sum(score_obs == k))
    right <- sapply(s, function(k) sum(lsat7[score_obs == k, i]))
    g <- groups[groups$item == rownames(fit$items)[i], ]
    expect_equal(g$expected, expected, tolerance = 1e-12)
    expect_equal(g$observed, right / size)
    expect_equal(g$lower, qbeta(0.025, right, size - right + 1))
    # No group of LSAT-7 is sparse, so each score is its own group.
    direct <- sum(size * (right / size - expected)^2 / (expected * (1 - expected)))
    expect_equal(sx2$S_X2[i], direct, tolerance = 1e-10)
  }
  expect_equal(sx2$df, rep(n - 1 - 2, n))
  expect_equal(sx2$p, pchisq(sx2$S_X2, sx2$df, lower.tail = FALSE))
  expect_equal(sx2$item, colnames(lsat7))
})

test_that("S-X2 is NA with a warning naming the items left without degrees of freedom", {
  # Three items under the 3PL: two score groups at most, three parameters per item.
  data <- simulate_responses(500, c(1, 1.2, 0.8), c(-0.5, 0, 0.5), seed = 4)
  fit <- quiet_fit(data, "3PL")
  expect_warning(sx2 <- itemfit(fit), "Item1, Item2, Item3")
  expect_true(all(is.na(sx2$S_X2) & is.na(sx2$p)))
  expect_equal(nrow(sx2), 3)
})

test_that("LD X2 and Q3 agree with 2 x 2 tables and residual correlations", {
  data <- simulate_responses(800, c(1, 1.3, 0.7, 1.6), c(-0.8, 0, 0.4, 1), seed = 5)
  colnames(data) <- c("w", "x", "y", "z")
  fit <- calibrate(data, "2PL")
  ld <- residuals(fit)
  q3 <- residuals(fit, type = "Q3")
  expect_equal(dimnames(ld), list(colnames(data), colnames(data)))
  # An item's pair with itself has no statistic (NA, not NaN); Q3 is a correlation matrix.
  expect_identical(unname(diag(ld)), rep(NA_real_, 4))
  expect_identical(unname(diag(q3)), rep(1, 4))
  y <- all_patterns(4)
  pi_y <- pattern_probabilities(fit$items, y, fit_rule(fit))
  for (pair in list(c(1, 2), c(2, 4), c(3, 1))) {
    expect_equal(ld[pair[1], pair[2]], direct_ld(data, y, pi_y, pair[1], pair[2]),
                 tolerance = 1e-10)
  }
  theta <- score(fit)$theta
  p <- item_probs <- sapply(1:4, function(i) plogis(fit$items$a[i] * (theta - fit$items$b[i])))
  expect_equal(unname(q3), unname(cor(data - p)), tolerance = 1e-10)
})

test_that("S-X2, M2 and LD integrate over the fit's rule when it is not the 40-point one", {
  # Steep items, on which rules of different nodes give visibly different margins.
  data <- simulate_responses(3000, c(0.9, 2.5, 3.5, 1.4, 3), c(-0.8, -0.3, 0.1, 0.5, 0.9),
                             seed = 21)
  fit <- calibrate(data, "2PL", quadrature = 40)
  standard <- list(itemfit(fit), modelfit(fit), residuals(fit))
  n <- ncol(data)
  y <- all_patterns(n)
  score <- rowSums(y)
  score_obs <- rowSums(data)
  s <- 1:(n - 1)
  size <- sapply(s, function(k) sum(score_obs == k))
  pdf(NULL)
  on.exit(dev.off())
  # A fit put on a normal grid, and one calibrated on the 21-point rule.
  fits <- list(on_rule(fit, Korvel:::grid_rule(61)), calibrate(data, "2PL", quadrature = 21))
  for (fit in fits) {
    rule <- fit_rule(fit)
    label <- Korvel:::format_rule(rule)
    pi_y <- pattern_probabilities(fit$items, y, rule)

    groups <- plot(fit, type = "fit", items = 1:n)
    sx2 <- itemfit(fit)
    for (i in seq_len(n)) {
      expected <- sapply(s, function(k) sum(pi_y[score == k & y[, i] == 1]) / sum(pi_y[score == k]))
      right <- sapply(s, function(k) sum(data[score_obs == k, i]))
      expect_equal(groups$expected[groups$item == rownames(fit$items)[i]], expected,
                   tolerance = 1e-12, label = label)
      # Every score is its own group here: no expected count of right or wrong below 1.
      expect_true(all(pmin(size * expected, size * (1 - expected)) >= 1))
      direct <- sum(size * (right / size - expected)^2 / (expected * (1 - expected)))
      expect_equal(sx2$S_X2[i], direct, tolerance = 1e-10, label = label)
    }

    m2 <- modelfit(fit)
    expect_equal(m2$M2, direct_m2(fit, data, rule)$statistic, tolerance = 1e-6, label = label)

    ld <- residuals(fit)
    for (pair in list(c(1, 2), c(2, 3), c(3, 5), c(4, 1))) {
      expect_equal(ld[pair[1], pair[2]], direct_ld(data, y, pi_y, pair[1], pair[2]),
                   tolerance = 1e-10, label = label)
    }
    # The rule is not ignored: each statistic moves away from its 40-point value.
    changed <- c(max(abs(sx2$S_X2 - standard[[1]]$S_X2)), abs(m2$M2 - standard[[2]]$M2),
                 max(abs(ld - standard[[3]]), na.rm = TRUE))
    expect_true(all(changed > 1e-4), label = label)
  }
})

test_that("lz follows its formula and matches ltm's person.fit with the same items", {
  # ltm 1.2-0: m <- ltm(as.data.frame(lsat7) ~ z1, IRT.param = TRUE); person.fit(m) gives
  # Lz at the empirical Bayes (posterior mode) traits of factor.scores(m). Items and a few
  # of its patterns, copied from that run:
  ltm_items <- data.frame(a = c(0.9877085670, 1.0808415657, 1.7066396924, 0.7650036077,
                                0.7357207934),
                          b = c(-1.8791362659, -0.7475387646, -1.0573430687, -0.6353278470,
                                -2.5206726281))
  ltm_patterns <- rbind(c(0, 0, 0, 0, 0), c(0, 1, 0, 1, 0), c(1, 0, 1, 1, 1),
                        c(0, 1, 1, 1, 0), c(1, 1, 1, 1, 1))
  ltm_lz <- c(0.5274010591, -2.7401737596, 0.3152740650, -2.0131535241, 0.8091299166)
  ltm_theta <- c(-1.816452386569, -1.039041099905, 0.009388656354, -0.308351449732,
                 0.638184346092)

  fit <- calibrate(lsat7, "2PL")
  fit$items$a <- ltm_items$a
  fit$items$b <- ltm_items$b
  pf <- personfit(fit, "MAP")
  expect_equal(nrow(pf), nrow(lsat7))
  rows <- match(apply(ltm_patterns, 1, paste, collapse = ""),
                apply(lsat7, 1, paste, collapse = ""))
  expect_equal(pf$theta[rows], ltm_theta, tolerance = 1e-3)
  expect_equal(pf$lz[rows], ltm_lz, tolerance = 1e-3)

  # The formula at Korvel's own EAP estimates, every examinee.
  eap <- personfit(fit)
  expect_equal(eap$theta, score(fit)$theta)
  p <- sapply(1:5, function(i) plogis(ltm_items$a[i] * (eap$theta - ltm_items$b[i])))
  x <- lsat7
  l0 <- rowSums(x * log(p) + (1 - x) * log(1 - p))
  e <- rowSums(p * log(p) + (1 - p) * log(1 - p))
  v <- rowSums(p * (1 - p) * log(p / (1 - p))^2)
  expect_equal(eap$lz, (l0 - e) / sqrt(v), tolerance = 1e-10)
})

test_that("the fit functions check their arguments", {
  fit <- calibrate(lsat7, "2PL")
  expect_error(itemfit(lsat7), "`fit` must be a korvel_fit")
  expect_error(modelfit(list()), "`fit` must be a korvel_fit")
  expect_error(personfit(fit, method = "ML"), "`method` must be one of")
  expect_error(residuals(fit, type = "X2"), "`type` must be one of")
  expect_error(plot(fit, type = "fits"), "`type` must be one of")
  bad_items <- list(list(9, "`items` must be item names or numbers between 1 and 5"),
                    list(NA, "`items` must be item names or numbers between 1 and 5"),
                    list(c(1, 2.5), "`items` must be whole numbers; got 2.5"),
                    list(integer(0), "`items` must name at least one item"),
                    list(character(0), "`items` must name at least one item"),
                    list("Item9", "`items` names unknown items: Item9"),
                    list(c(2, 1, 2), "`items` chooses items more than once: Item2"),
                    list(c("Item3", "Item3"), "`items` chooses items more than once: Item3"))
  for (case in bad_items) {
    expect_error(plot(fit, type = "fit", items = case[[1]]), case[[2]], fixed = TRUE)
  }
  expect_error(plot(fit, type = "icc", items = c(1, 1)), "more than once", fixed = TRUE)
  empty <- fit
  empty$data <- NULL
  expect_error(itemfit(empty), "`fit` holds no response data")
  expect_error(residuals(empty), "`object` holds no response data")
  three <- quiet_fit(lsat7[, 1:4], "3PL")
  expect_warning(m2 <- modelfit(three), "no degrees of freedom")
  expect_true(is.na(m2$M2) && is.na(m2$p) && m2$df == -2L)
})

test_that("S-X2 and LD counted with the data check match the statistics' own pass", {
  # Without case weights the data check's counts and the statistic's come from one pass over
  # the data; data given to the call are counted by the statistic's own pass, so the two
  # must agree to the bit, on any number of threads, and with the data check's counts.
  x <- simulate_responses(3000, seq(0.6, 1.8, length.out = 12), seq(-1.5, 1.5, length.out = 12),
                          seed = 21)
  fit <- calibrate(x, "2PL", se = FALSE)
  fit40 <- calibrate(x, "2PL", quadrature = 40, se = FALSE)
  for (f in list(fit, fit40)) {
    sx2 <- suppressMessages(itemfit(f, data = f$data, threads = 1))
    ld <- suppressMessages(residuals(f, data = f$data, threads = 1))
    for (threads in c(1, 2, 8)) {
      expect_identical(itemfit(f, threads = threads), sx2, info = threads)
      expect_identical(itemfit(f, mincell = 4, threads = threads),
                       suppressMessages(itemfit(f, mincell = 4, data = f$data)), info = threads)
      expect_identical(residuals(f, threads = threads), ld, info = threads)
    }
  }
  # The first broken field is still the one named, the compiled rule check still speaks
  # when the rule passes the fit's checks, and a broken rule falls to its own check.
  both <- fit
  both$data[3, 2] <- 2
  both$tol <- -1
  rule_sum <- fit
  rule_sum$quadrature$weight <- 2 * rule_sum$quadrature$weight
  no_rule <- fit
  no_rule$quadrature <- fit$quadrature[0, ]
  cases <- list(list(both, "`%s$data` has values other than 0, 1 and NA in columns: Item2"),
                list(rule_sum, "quadrature weights must sum to 1"),
                list(no_rule, "`%s$quadrature` must be a data frame of finite quadrature nodes"))
  for (case in cases) {
    expect_error(itemfit(case[[1]]), sub("%s", "fit", case[[2]], fixed = TRUE), fixed = TRUE)
    expect_error(residuals(case[[1]]), sub("%s", "object", case[[2]], fixed = TRUE),
                 fixed = TRUE)
  }
})

test_that("with missing responses S-X2 uses the large booklets and M2 the observed margins", {
  data <- simulate_responses(1500, c(1, 1.3, 0.7, 1.6, 1.1), c(-0.8, 0, 0.4, 1, -0.2), seed = 8)
  set.seed(8)
  data[sample(length(data), 400)] <- NA
  fit <- calibrate(data, "2PL")
  complete <- complete.cases(data)
  # The same items over the complete rows only.
  cc <- fit
  cc$data <- fit$data[complete, ]
  cc$nobs <- sum(complete)
  # Only the complete rows form a booklet of 100 examinees or more.
  expect_message(sx2 <- itemfit(fit), sprintf("S-X2 within 1 of 16 booklets .* %d of 1500",
                                              sum(complete)))
  expect_equal(sx2[names(sx2) != "item"], itemfit(cc)[names(sx2) != "item"],
               ignore_attr = TRUE)
  expect_message(m2 <- modelfit(fit, threads = 1), "M2 from the 15 of 15 margins")
  expect_equal(m2$df, 5L)
  expect_true(is.finite(m2$M2) && m2$p > 0)
  expect_message(residuals(fit), "10 of 10 pairs answered together")

  # lz over the answered items of every examinee, at its EAP estimate.
  pf <- personfit(fit)
  p <- sapply(1:5, function(i) plogis(fit$items$a[i] * (pf$theta - fit$items$b[i])))
  x <- data
  terms <- function(v) ifelse(is.na(x), 0, v)
  l0 <- rowSums(terms(x * log(p) + (1 - x) * log(1 - p)))
  e <- rowSums(terms(p * log(p) + (1 - p) * log(1 - p)))
  v <- rowSums(terms(p * (1 - p) * log(p / (1 - p))^2))
  expect_equal(pf$lz, (l0 - e) / sqrt(v), tolerance = 1e-10)
})

test_that("the fit statistics work where nobody answered every item", {
  # Every examinee misses one item, as in a rotated booklet design.
  data <- lsat7
  data[cbind(seq_len(nrow(data)), rep(1:5, length.out = nrow(data)))] <- NA
  fit <- suppressWarnings(calibrate(data, "1PL", se = FALSE))
  expect_message(m2 <- modelfit(fit, threads = 1), "M2 from the 15 of 15 margins")
  expect_equal(m2$df, 10L)
  # Five booklets of four items and 200 examinees; every item is in four of them.
  sx2 <- suppressMessages(itemfit(fit))
  expect_equal(nrow(attr(sx2, "booklets")), 20)
  expect_true(all(is.finite(sx2$S_X2)))
  expect_true(all(is.finite(suppressMessages(residuals(fit, "LD")))[upper.tri(diag(5))]))
  expect_true(all(is.finite(suppressMessages(residuals(fit, "Q3")))))
  pdf(NULL)
  on.exit(dev.off())
  expect_message(plot(fit, type = "fit", items = 1), "within 5 booklets")
  expect_true(all(is.finite(personfit(fit)$lz)))
})

test_that("lz is NA for examinees without any answered item", {
  # Every third row: lsat7 is sorted by pattern, so its first rows give a diverging fit.
  data <- lsat7[seq(1, 1000, by = 3), ]
  data[c(3, 50), ] <- NA
  fit <- suppressMessages(calibrate(data, "2PL"))
  pf <- suppressMessages(personfit(fit))
  expect_identical(pf$lz[c(3, 50)], c(NA_real_, NA_real_))
  expect_true(all(is.finite(pf$lz[-c(3, 50)])))
})

test_that("the RMSEA interval stays finite and ordered for a very large M2", {
  # Noncentralities in the millions, where R's noncentral series does not converge.
  m2 <- 2e6
  df <- 4850
  n <- 1e5
  expect_silent(r <- Korvel:::rmsea_interval(m2, df, n))
  expect_equal(r[1], sqrt((m2 - df) / (n * df)))
  # There the noncentral chi-square is close to normal with mean df + ncp and variance
  # 2 (df + 2 ncp): the bounds put M2 at its 95th and 5th percentiles.
  normal_bound <- function(z) {
    uniroot(function(ncp) df + ncp + z * sqrt(2 * (df + 2 * ncp)) - m2, c(0, m2))$root
  }
  expect_equal(r[2:3], sqrt(c(normal_bound(qnorm(0.95)), normal_bound(qnorm(0.05))) / (n * df)),
               tolerance = 1e-5)
})
