# Fit statistics on incomplete data: S-X2 booklet by booklet against S-X2 of each booklet's
# rows alone, LD X2 of each pair against the 2 x 2 table of the examinees who answered
# both (and against the complete-data statistic), Q3 against residual correlations
# computed here.

# A 2PL fit of a design in three booklets of four items each out of six, 300 examinees per
# booklet, with a few examinees not reaching their last item.
booklet_fit <- function() {
  data <- simulate_responses(900, c(0.8, 1.2, 1.5, 1, 1.3, 0.9), c(-1, -0.4, 0, 0.3, 0.8, 1.2),
                             seed = 41)
  given <- list(1:4, 3:6, c(1, 2, 5, 6))
  for (k in 1:3) data[(k - 1) * 300 + 1:300, -given[[k]]] <- NA
  data[c(10, 20, 30), 4] <- NA
  colnames(data) <- paste0("I", 1:6)
  list(fit = calibrate(data, "2PL", se = FALSE), data = data, given = given)
}

# The fit restricted to some items and rows, as calibrate() would hold complete data.
restricted <- function(fit, rows, items) {
  part <- fit
  part$items <- fit$items[items, , drop = FALSE]
  part$data <- fit$data[rows, items, drop = FALSE]
  part$nobs <- length(rows)
  # A fit of these items alone: their free parameters, and none of the full fit's tables.
  part$df <- length(items) * Korvel:::params_per_item(fit$model)
  part[c("vcov", "responses", "unanswered", "at_bound")] <- NULL
  part
}

test_that("S-X2 of a booklet design is taken booklet by booklet and summed per item", {
  design <- booklet_fit()
  fit <- design$fit
  expect_message(sx2 <- itemfit(fit), "S-X2 within 3 of 4 booklets .* 897 of 900 examinees")
  booklets <- attr(sx2, "booklets")
  expect_equal(sort(unique(booklets$booklet)), 1:3)
  for (k in 1:3) {
    rows <- which(rowSums(!is.na(design$data)) == 4 &
                    apply(!is.na(design$data[, design$given[[k]]]), 1, all))
    alone <- itemfit(restricted(fit, rows, design$given[[k]]))
    same <- Filter(function(id) setequal(booklets$item[booklets$booklet == id], alone$item),
                   unique(booklets$booklet[booklets$examinees == length(rows)]))
    mine <- booklets[booklets$booklet == same, ]
    expect_equal(mine$S_X2, alone$S_X2)
    expect_equal(mine$df, alone$df)
  }
  defined <- booklets[!is.na(booklets$S_X2), ]
  expect_equal(sx2$S_X2, as.vector(tapply(defined$S_X2, factor(defined$item, sx2$item), sum)))
  # The two parameters of each item are subtracted once, not once per booklet.
  expect_equal(sx2$df,
               as.vector(tapply(defined$groups, factor(defined$item, sx2$item), sum)) - 2L)
  expect_equal(defined$df, defined$groups - 2L)
  expect_equal(sx2$p, pchisq(sx2$S_X2, sx2$df, lower.tail = FALSE))
  expect_error(suppressMessages(itemfit(fit, min_booklet = 1000)), "lower `min_booklet`")
  # Complete data keep the one statistic over every examinee, without booklets.
  complete <- calibrate(lsat7, "2PL", se = FALSE)
  expect_silent(plain <- itemfit(complete))
  expect_null(attr(plain, "booklets"))
})

test_that("LD X2 and Q3 of incomplete data use the examinees who answered both items", {
  design <- booklet_fit()
  fit <- design$fit
  data <- design$data
  expect_message(ld <- residuals(fit), "15 of 15 pairs answered together by at least 50")
  q <- fit$quadrature
  p <- sapply(1:6, function(i) plogis(fit$items$a[i] * (q$theta - fit$items$b[i])))
  for (pair in list(c(1, 2), c(3, 4), c(1, 6), c(2, 5))) {
    both <- !is.na(data[, pair[1]]) & !is.na(data[, pair[2]])
    x <- data[both, pair]
    pi <- colSums(p[, pair] * q$weight)
    pij <- sum(p[, pair[1]] * p[, pair[2]] * q$weight)
    expected <- sum(both) * c(pij, pi[1] - pij, pi[2] - pij, 1 - pi[1] - pi[2] + pij)
    observed <- c(sum(x[, 1] == 1 & x[, 2] == 1), sum(x[, 1] == 1 & x[, 2] == 0),
                  sum(x[, 1] == 0 & x[, 2] == 1), sum(x[, 1] == 0 & x[, 2] == 0))
    x2 <- sum((observed - expected)^2 / expected)
    expect_equal(ld[pair[1], pair[2]], x2 * sign(observed[1] - expected[1]), tolerance = 1e-10)
    expect_equal(ld[pair[2], pair[1]], ld[pair[1], pair[2]])
  }
  expect_true(all(is.na(diag(ld))))
  # Pairs of too few examinees are NA.
  # Pairs within a block share two booklets (about 600 examinees), the others one (300).
  expect_message(sparse <- residuals(fit, min_pair = 400), "3 of 15 pairs")
  expect_true(is.na(sparse[1, 3]) && is.finite(sparse[3, 4]))

  theta <- suppressMessages(score(fit))$theta
  residual <- data - sapply(1:6, function(i) plogis(fit$items$a[i] * (theta - fit$items$b[i])))
  expect_message(q3 <- residuals(fit, "Q3"), "pairs answered together")
  expect_equal(unname(q3), unname(cor(residual, use = "pairwise.complete.obs")),
               tolerance = 1e-10)
})

test_that("pairwise LD and Q3 equal the complete-data statistics on complete data", {
  fit <- calibrate(lsat7, "3PL", se = FALSE) |> suppressWarnings()
  input <- Korvel:::statistic_input(fit)
  expect_message(ld <- Korvel:::pairwise_local_dependence(fit, input, 50, 1L), "10 of 10")
  expect_equal(ld, unname(residuals(fit)), tolerance = 1e-12)
  expect_message(q3 <- Korvel:::pairwise_residual_correlation(fit, input, 50, 1L))
  expect_equal(q3, unname(residuals(fit, "Q3")), tolerance = 1e-10)
  # With case weights as well.
  counts <- aggregate(rep(1, 1000), as.data.frame(lsat7), sum)
  weighted <- calibrate(as.matrix(counts[1:5]), "2PL", weights = counts$x, se = FALSE)
  input <- Korvel:::statistic_input(weighted)
  expect_equal(suppressMessages(Korvel:::pairwise_local_dependence(weighted, input, 50, 1L)),
               unname(residuals(weighted)), tolerance = 1e-12)
  expect_equal(suppressMessages(Korvel:::pairwise_residual_correlation(weighted, input, 50, 1L)),
               unname(residuals(weighted, "Q3")), tolerance = 1e-10)
})

test_that("the fit plot of a booklet design groups within a booklet or pools the booklets", {
  design <- booklet_fit()
  fit <- design$fit
  pdf(NULL)
  on.exit(dev.off())
  table <- attr(suppressMessages(itemfit(fit)), "booklets")
  k <- intersect(table$booklet[table$item == "I1"], table$booklet[table$item == "I6"])
  one <- suppressMessages(plot(fit, type = "fit", items = 1:6, booklet = k))
  rows <- which(rowSums(!is.na(design$data)) == 4 & !is.na(design$data[, 1]) &
                  !is.na(design$data[, 2]) & !is.na(design$data[, 5]))
  alone <- plot(restricted(fit, rows, design$given[[3]]), type = "fit", items = 1:4)
  expect_equal(one[names(alone)][, -1], alone[, -1])
  expect_equal(unique(one$item), paste0("I", c(1, 2, 5, 6)))
  expect_message(pooled <- plot(fit, type = "fit", items = 1), "pooled by summed score")
  parts <- lapply(1:3, function(k) suppressMessages(plot(fit, type = "fit", items = 1,
                                                          booklet = k)))
  parts <- do.call(rbind, parts)
  at2 <- parts[parts$score == 2, ]
  expect_equal(pooled$examinees[pooled$score == 2], sum(at2$examinees))
  expect_equal(pooled$observed[pooled$score == 2],
               sum(at2$observed * at2$examinees) / sum(at2$examinees))
  expect_error(suppressMessages(plot(fit, type = "fit", booklet = 4)),
               "`booklet` must be a booklet number between 1 and 3")
})

test_that("M2 of incomplete data equals the statistic built from enumerated patterns", {
  data <- simulate_responses(1200, c(0.8, 1.3, 1, 1.6, 1.2), c(-0.8, -0.2, 0.2, 0.6, 1), seed = 44)
  data[1:400, 5] <- NA
  data[401:800, 1] <- NA
  data[801:1200, c(2, 4, 5)] <- NA
  data[sample(1200, 60) + 0, 3] <- NA
  fit <- calibrate(data, "2PL", se = FALSE)
  expect_message(m2 <- modelfit(fit), "M2 from the 14 of 15 margins")
  # Margins in the module's order; items 1 and 5 are never answered together.
  pairs <- t(combn(5, 2))
  sets <- c(as.list(1:5), lapply(seq_len(nrow(pairs)), function(k) pairs[k, ]))
  seen <- sapply(sets, function(s) rowSums(is.na(data[, s, drop = FALSE])) == 0)
  keep <- colSums(seen) > 0
  n_r <- colSums(seen)
  n_rs <- crossprod(seen * 1)
  observed <- sapply(seq_along(sets), function(r) {
    mean(apply(data[seen[, r], sets[[r]], drop = FALSE], 1, prod))
  })
  y <- as.matrix(expand.grid(rep(list(0:1), 5)))
  tm <- t(sapply(sets, function(s) apply(y[, s, drop = FALSE], 1, prod)))
  q <- fit$quadrature
  margins_at <- function(a, b) {
    p <- sapply(1:5, function(i) plogis(a[i] * (q$theta - b[i])))
    like <- exp(y %*% t(log(p)) + (1 - y) %*% t(log(1 - p)))
    pi_y <- drop(like %*% q$weight)
    list(margins = drop(tm %*% pi_y), pi_y = pi_y)
  }
  at <- margins_at(fit$items$a, fit$items$b)
  cov_full <- tm %*% (diag(at$pi_y) - tcrossprod(at$pi_y)) %*% t(tm)
  xi <- (n_rs / outer(n_r, n_r) * cov_full)[keep, keep]
  delta <- central_differences(function(t) margins_at(t[1:5], t[6:10])$margins,
                               c(fit$items$a, fit$items$b))[keep, ]
  e <- (observed - at$margins)[keep]
  expect_equal(m2$M2, m2_form(e, xi, delta), tolerance = 1e-6)
  expect_equal(m2$df, 14L - 10L)
  expect_equal(m2$p, pchisq(m2$M2, 4, lower.tail = FALSE))
})

test_that("M2 from observed margins is the usual M2 on complete data", {
  cases <- list(list(calibrate(lsat7, "2PL", se = FALSE), 1e-8),
                list(suppressWarnings(calibrate(
                  simulate_responses(2000, c(1.2, 1.5, 1, 1.8, 1.4, 2), c(-0.5, 0, 0.5, 1, -1, 0.2),
                                     c = rep(0.15, 6), seed = 11), "3PL", se = FALSE)), 1e-7))
  for (case in cases) {
    fit <- case[[1]]
    mine <- Korvel:::observed_margin_m2(fit, Korvel:::statistic_input(fit), 1L)
    expect_equal(mine$M2, modelfit(fit, threads = 1)$M2, tolerance = case[[2]])
    expect_equal(mine$margins, mine$all_margins)
  }
})

test_that("M2 of incomplete data refuses parameters whose margins overflow", {
  fit <- booklet_fit()$fit
  fit$items$b[2] <- 1e10
  expect_error(modelfit(fit), class = "korvel_error")
})
