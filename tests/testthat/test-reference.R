# Reference estimates for LSAT-7 (Bock & Lieberman, 1970; 1,000 examinees x 5 items) from
# the ltm package, version 1.2.0 on R 4.2.2, with the same 40-point Gauss-Hermite rule:
#   ltm(lsat7 ~ z1, control = list(GHk = 40))
#   rasch(lsat7, constraint = cbind(6, 1), control = list(GHk = 40))
# ltm reports (difficulty, discrimination) on the logistic scale without 1.7, as Korvel
# does. ltm is not needed to run these tests.
ltm_2pl <- data.frame(
  a = c(0.9875458914, 1.0808371410, 1.7074775574, 0.7649898821, 0.7356727129),
  b = c(-1.8792601537, -0.7475405515, -1.0572356501, -0.6353022633, -2.5207644077)
)
ltm_2pl_loglik <- -2658.805114
ltm_1pl_b <- c(-1.8630875146, -0.7885898830, -1.4567780113, -0.5198567994, -1.9875202716)
ltm_1pl_loglik <- -2664.915999

test_that("LSAT-7 2PL estimates agree with a general IRT package", {
  res <- call_calibrate(as.matrix(lsat7), 2L, 1e-6)
  z <- matrix(res$z[1:10], 5, 2, byrow = TRUE)
  # Both programs stop near the same optimum of the same likelihood; the differences are
  # what their stopping rules leave.
  expect_equal(z[, 1], ltm_2pl$a, tolerance = 2e-3)
  expect_equal(z[, 2], ltm_2pl$b, tolerance = 2e-3)
  expect_equal(res$loglik, ltm_2pl_loglik, tolerance = 1e-4 / 2658)
})

test_that("LSAT-7 1PL estimates agree with a general IRT package", {
  res <- call_calibrate(as.matrix(lsat7), 1L, 1e-6)
  expect_equal(res$z[1:5], ltm_1pl_b, tolerance = 1e-4)
  expect_equal(res$loglik, ltm_1pl_loglik, tolerance = 1e-4 / 2664)
})
