# S-X2's pooling of sparse score groups at a chosen minimum, against the pooling written
# here from the score-group table; the bootstrap p-values' reproducibility and bounds.

# S-X2 of one item from its score-group rows (score, examinees, observed, expected), pooling
# upwards until the expected right and wrong counts both reach `mincell`; a last short group
# joins the one before.
pooled_sx2 <- function(g, mincell, free) {
  n <- g$examinees
  right <- n * g$observed
  expected <- n * g$expected
  groups <- list()
  pending <- c(0, 0, 0)
  for (s in seq_along(n)) {
    pending <- pending + c(n[s], right[s], expected[s])
    if (pending[3] >= mincell && pending[1] - pending[3] >= mincell) {
      groups[[length(groups) + 1]] <- pending
      pending <- c(0, 0, 0)
    }
  }
  if (pending[1] > 0) {
    last <- length(groups)
    if (last == 0) groups[[1]] <- pending else groups[[last]] <- groups[[last]] + pending
  }
  stat <- sum(vapply(groups, function(x) {
    e <- x[3] / x[1]
    x[1] * (x[2] / x[1] - e)^2 / (e * (1 - e))
  }, 0))
  c(stat, length(groups) - free)
}

test_that("S-X2 pools sparse score groups at the minimum expected count mincell", {
  data <- simulate_responses(300, seq(0.6, 2, length.out = 10), seq(-2, 2, length.out = 10),
                             seed = 31)
  fit <- calibrate(data, "2PL")
  pdf(NULL)
  on.exit(dev.off())
  table <- plot(fit, type = "fit", items = 1:10)
  expect_identical(itemfit(fit), itemfit(fit, mincell = 1))
  for (mincell in c(1, 3, 10)) {
    got <- suppressWarnings(itemfit(fit, mincell = mincell))
    for (i in 1:10) {
      direct <- pooled_sx2(table[table$item == got$item[i], ], mincell, 2)
      expect_equal(got$df[i], direct[2])
      if (direct[2] >= 1) expect_equal(got$S_X2[i], direct[1], tolerance = 1e-10)
    }
  }
  expect_true(all(suppressWarnings(itemfit(fit, mincell = 10))$df <= itemfit(fit)$df))
  expect_error(itemfit(fit, mincell = 0), "`mincell` must be a single positive number")
})

test_that("bootstrap p-values are reproducible with the seed and lie in (0, 1]", {
  fit <- calibrate(lsat7, "2PL", se = FALSE)
  items <- itemfit(fit, stats = c("S_X2", "infit"), boot = 19, seed = 5, threads = 1)
  expect_named(items, c("item", "S_X2", "df", "p", "p_boot", "infit", "infit_t"))
  expect_identical(items, itemfit(fit, stats = c("S_X2", "infit"), boot = 19, seed = 5,
                                  threads = 4))
  # (1 + replications at least as large) / 20.
  expect_true(all(items$p_boot * 20 == round(items$p_boot * 20)))
  expect_true(all(items$p_boot > 0 & items$p_boot <= 1))
  model <- modelfit(fit, boot = 19, seed = 5)
  expect_identical(model$p_boot, modelfit(fit, boot = 19, seed = 5)$p_boot)
  expect_false(identical(model$p_boot, modelfit(fit, boot = 19, seed = 6)$p_boot) &&
                 identical(items$p_boot, itemfit(fit, boot = 19, seed = 6)$p_boot))
  expect_null(itemfit(fit)$p_boot)
  expect_error(itemfit(fit, boot = -1), "`boot` must be a whole number of replications")
  expect_error(modelfit(fit, boot = 2, seed = 1.5), "`seed` must be NULL")
  weighted <- calibrate(lsat7, weights = rep(2, 1000), se = FALSE)
  expect_error(modelfit(weighted, boot = 2), "`boot` needs a fit without case weights")
})
