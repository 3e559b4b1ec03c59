# anova() on calibrations: likelihood-ratio tests between nested fits of the same data.

test_that("anova() orders fits by size and tests each against the one before", {
  # (The LSAT-7 3PL puts guessing parameters on their bound, and warns.)
  fits <- lapply(c("1PL", "2PL", "3PL"), function(m) suppressWarnings(calibrate(lsat7, m)))
  table <- anova(fits[[3]], fits[[1]], fits[[2]])
  expect_s3_class(table, "anova")
  expect_identical(table$npar, c(5, 10, 15))
  ll <- vapply(fits, function(f) as.numeric(logLik(f)), numeric(1))
  expect_equal(table$logLik, ll)
  expect_equal(table$Chisq, c(NA, 2 * (ll[2] - ll[1]), 2 * (ll[3] - ll[2])))
  expect_equal(table$Df, c(NA, 5, 5))
  expect_equal(table[["Pr(>Chisq)"]][2], 1 - pchisq(2 * (ll[2] - ll[1]), 5))
  expect_equal(table$AIC, vapply(fits, AIC, numeric(1)))
  expect_equal(table$BIC, vapply(fits, BIC, numeric(1)))
  expect_match(rownames(table)[1], "(1PL)", fixed = TRUE)
})

test_that("anova() refuses a single fit, other objects and fits of other data", {
  fit <- calibrate(lsat7, "1PL")
  expect_error(anova(fit), "two or more fits")
  expect_error(anova(fit, lm(Item1 ~ Item2, lsat7)), "must be a korvel_fit")
  expect_error(anova(fit, calibrate(lsat7[-1, ], "2PL")), "same responses")
})
