# Fit statistics, reliability, summed-score tables and plausible values taken directly on
# multiple-group fits: per-group statistics against group_fit(), examinee statistics against
# direct computations under each examinee's group density, in data order.

stat_a <- c(0.8, 1.2, 1.5, 1.0, 2.0, 0.7)
stat_b <- c(-1.5, -0.8, -0.3, 0, 0.4, 0.9)
# The groups' rows interleaved, so that results put back in the wrong order show.
interleaved <- local({
  sim <- simulate_groups(c(300, 250), c(0, -0.5), c(1, 1.3), stat_a, stat_b, seed = 5)
  set.seed(6)
  order <- sample(nrow(sim$data))
  list(data = sim$data[order, ], group = sim$group[order])
})
stat_fit <- calibrate(interleaved$data, group = interleaved$group, free = "I3")

test_that("per-group statistics are those of group_fit(), stacked with a group column", {
  views <- list(A = group_fit(stat_fit, "A"), B = group_fit(stat_fit, "B"))
  stacked <- function(f) {
    out <- do.call(rbind, lapply(names(views), function(g) {
      cbind(group = g, f(views[[g]]))
    }))
    rownames(out) <- NULL
    out
  }
  item_stats <- c("S_X2", "infit", "outfit")
  expect_equal(itemfit(stat_fit, stats = item_stats),
               stacked(function(v) itemfit(v, stats = item_stats)))
  expect_equal(itemfit(stat_fit, group = "B"), cbind(group = "B", itemfit(views$B)))
  m2 <- modelfit(stat_fit)
  expect_s3_class(m2, "korvel_modelfit")
  expect_equal(as.data.frame(unclass(m2))[-1], stacked(function(v) {
    as.data.frame(unclass(modelfit(v)))
  })[-1], ignore_attr = TRUE)
  expect_equal(attr(m2, "AIC"), AIC(stat_fit))
  expect_output(print(m2), "AIC")
  expect_equal(reliability(stat_fit, method = "WLE"),
               lapply(views, reliability, method = "WLE"))
  for (type in c("LD", "Q3")) {
    expect_equal(residuals(stat_fit, type = type), lapply(views, residuals, type = type))
  }
  expect_named(residuals(stat_fit, group = "A"), "A")
})

test_that("summed-score tables are each group's, with traits on the fit's scale", {
  table <- score_table(stat_fit)
  expect_equal(table$group, rep(c("A", "B"), each = 7))
  for (g in c("A", "B")) {
    rows <- interleaved$group == g
    part <- table[table$group == g, ]
    expect_equal(sum(part$observed), sum(rows))
    expect_equal(sum(part$expected), sum(rows), tolerance = 1e-10)
    # EAP given the summed score under the group's density, from score() of the fit.
    scores <- rowSums(interleaved$data[rows, ])
    eapsum <- score(stat_fit, method = "EAPsum")[rows, ]
    expect_equal(part$theta[scores + 1], eapsum$theta, tolerance = 1e-8)
    expect_equal(part$se[scores + 1], eapsum$se, tolerance = 1e-8)
  }
})

# lz of a response pattern at theta, written out.
direct_lz <- function(x, a, b, theta) {
  p <- plogis(a * (theta - b))
  l0 <- sum(x * log(p) + (1 - x) * log(1 - p))
  e <- sum(p * log(p) + (1 - p) * log(1 - p))
  v <- sum(p * (1 - p) * log(p / (1 - p))^2)
  (l0 - e) / sqrt(v)
}

test_that("person fit: every row in data order under its own group's density", {
  pf <- personfit(stat_fit, stats = c("lz", "infit"))
  expect_equal(nrow(pf), nrow(interleaved$data))
  expect_equal(pf$group, factor(interleaved$group))
  eap <- score(stat_fit)
  expect_equal(pf$theta, eap$theta, tolerance = 1e-6)
  expect_equal(pf$theta_WLE, score(stat_fit, method = "WLE")$theta, tolerance = 1e-6)
  for (row in c(1, 2, 3, 500)) {
    items <- coef(stat_fit, group = interleaved$group[row])
    expect_equal(pf$lz[row], direct_lz(interleaved$data[row, ], items$a, items$b, pf$theta[row]),
                 tolerance = 1e-6)
  }
  # The per-group computation put back in data order.
  for (g in c("A", "B")) {
    rows <- which(interleaved$group == g)
    view <- personfit(group_fit(stat_fit, g), stats = c("lz", "infit"))
    scale <- unlist(stat_fit$latent[stat_fit$latent$group == g, c("mean", "sd")])
    expect_equal(pf$lz[rows], view$lz)
    expect_equal(pf$infit[rows], view$infit)
    expect_equal(pf$theta[rows], scale[[1]] + scale[[2]] * view$theta)
  }
  only_b <- personfit(stat_fit, group = "B")
  expect_equal(rownames(only_b), as.character(which(interleaved$group == "B")))
  expect_equal(only_b$lz, pf$lz[interleaved$group == "B"])
})

test_that("plausible values follow each examinee's posterior on the fit's scale", {
  pv <- plausible_values(stat_fit, draws = 3, seed = 2)
  expect_equal(dim(pv), c(nrow(interleaved$data), 3))
  expect_identical(pv, plausible_values(stat_fit, draws = 3, seed = 2))
  # New data with their groups; many draws of a few rows match the EAP and posterior SD.
  rows <- c(which(interleaved$group == "A")[1], which(interleaved$group == "B")[1:2])
  many <- plausible_values(stat_fit, draws = 4000, data = interleaved$data[rows, ],
                           group = interleaved$group[rows], seed = 3)
  eap <- score(stat_fit)[rows, ]
  expect_equal(rowMeans(many), eap$theta, tolerance = 0.03, ignore_attr = TRUE)
  expect_equal(apply(many, 1, sd), eap$se, tolerance = 0.03, ignore_attr = TRUE)
  # The groups draw from one stream: no two rows of different groups share their numbers.
  expect_false(any(duplicated(as.vector(pv))))
})

test_that("one group gives the statistics of the single-group fit", {
  single <- calibrate(interleaved$data, tol = 1e-7)
  one <- calibrate(interleaved$data, group = rep("all", nrow(interleaved$data)), tol = 1e-7)
  expect_equal(itemfit(one, stats = c("S_X2", "outfit"))[-1],
               itemfit(single, stats = c("S_X2", "outfit")), tolerance = 1e-3)
  expect_equal(personfit(one)[c("theta", "lz")], personfit(single), tolerance = 1e-3)
  expect_equal(modelfit(one)$M2, modelfit(single)$M2, tolerance = 1e-3)
  expect_equal(reliability(one)$all$marginal, reliability(single)$marginal, tolerance = 1e-4)
  expect_equal(score_table(one)[-1], score_table(single), tolerance = 1e-3)
})

test_that("group fits' statistics check their arguments and name the group in messages", {
  expect_error(itemfit(stat_fit, group = "C"), "`group` must be one of the fit's groups")
  expect_error(itemfit(stat_fit, boot = 10), "`boot` is not available")
  expect_error(modelfit(stat_fit, boot = 10), "`boot` is not available")
  expect_error(score_table(stat_fit, data = interleaved$data), "`group` is needed")
  expect_error(reliability(stat_fit, data = interleaved$data, group = c("A", "B")),
               "`group` is needed")
  # A single-group fit has no groups to pick.
  single <- calibrate(interleaved$data, se = FALSE)
  for (f in list(itemfit, personfit, modelfit, reliability, score_table, plausible_values,
                 residuals)) {
    expect_error(f(single, group = "A"), "`group` is for a multiple-group fit")
  }
  histogram <- calibrate(interleaved$data, group = interleaved$group, latent = "histogram")
  expect_error(personfit(histogram), "normal latent densities")
  # New data of one group only: that group's statistics alone.
  fresh <- itemfit(stat_fit, data = interleaved$data[1:200, ], group = "A")
  expect_equal(fresh, cbind(group = "A", itemfit(group_fit(stat_fit, "A"),
                                                 data = interleaved$data[1:200, ])))
  holes <- interleaved$data
  holes[1:3, 1] <- NA
  said <- character(0)
  withCallingHandlers(modelfit(stat_fit, data = holes, group = interleaved$group),
                      message = function(m) {
                        said <<- c(said, conditionMessage(m))
                        invokeRestart("muffleMessage")
                      })
  expect_match(said, "^group [AB]: modelfit: M2 from")
  expect_length(said, 2)
})
