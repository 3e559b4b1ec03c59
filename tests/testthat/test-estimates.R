# calibrate() stops only at the maximum: each fit is compared with what an independent
# optimiser (optim's L-BFGS-B on the marginal likelihood written in R, helper-irt.R) reaches
# when started from the fit's own estimates. The full table of cases runs in
# bench/estimates.R; these are representative ones.

simulated_case <- function(model, N, n, seed, guessing = c(0.1, 0.25)) {
  set.seed(seed)
  a <- if (model == "1PL") rep(1, n) else rlnorm(n, 0, 0.3)
  b <- rnorm(n)
  c <- if (model == "3PL") runif(n, guessing[1], guessing[2]) else rep(0, n)
  simulate_responses(N, a, b, c, seed = seed + 1)
}

gap_to_best <- function(fit, dat, log_prior = NULL) {
  best <- best_marginal_fit(dat, fit$model, fit$items$a, fit$items$b, fit$items$c,
                            fit$quadrature$theta, fit$quadrature$weight, log_prior)
  best$value - (fit$loglik + fit$log_prior)
}

test_that("converged fits are within 0.05 of the local maximum", {
  cases <- data.frame(model = c("1PL", "2PL", "2PL", "3PL", "3PL", "3PL"),
                      N = c(20000, 500, 2000, 500, 3000, 1000),
                      n = c(10, 5, 100, 5, 20, 40), seed = c(1, 2, 3, 103, 5, 6))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    dat <- simulated_case(cs$model, cs$N, cs$n, cs$seed)
    fit <- suppressWarnings(calibrate(dat, cs$model), classes = "warning")
    label <- sprintf("%s N = %d n = %d", cs$model, cs$N, cs$n)
    expect_true(fit$converged, label = label)
    expect_lt(gap_to_best(fit, dat), 0.05, label = label)
    expect_lte(fit$max_change, fit$tol)
  }
})

test_that("a parameter at a bound stays there while the others are optimised", {
  # Five items and 500 examinees: several guessing parameters run onto their lower bound,
  # and one item's difficulty onto b = 5, where the old reset threw the search away.
  dat <- simulated_case("3PL", 500, 5, 103)
  expect_warning(fit <- calibrate(dat, "3PL"), "on or next to a bound.*Item1 \\(c = 1e-06\\)")
  expect_true(fit$converged)
  expect_true(all(c("c", "b") %in% fit$at_bound$parameter))
  expect_equal(fit$at_bound$value[fit$at_bound$parameter == "c"], rep(1e-6, 4),
               tolerance = 1e-12)
  expect_equal(fit$at_bound$value[fit$at_bound$parameter == "b"], 5)
  expect_named(fit$at_bound, c("item", "parameter", "value", "bound", "held"))
  expect_identical(fit$at_bound$bound, c("lower", "lower", "upper", "lower", "lower"))
  expect_output(print(fit), "On or next to a bound: Item1 \\(c = 1e-06\\)")
  expect_lt(fit$max_gradient, 0.01)
})

# Log prior densities of the output-form parameters and their derivatives, written here from
# the textbook densities.
test_log_prior <- function(ml, sl, mb, sb, s1, s2) {
  function(a, b, c) {
    list(value = sum(dlnorm(a, ml, sl, log = TRUE) + dnorm(b, mb, sb, log = TRUE) +
                       dbeta(c, s1, s2, log = TRUE)),
         a = -(1 + (log(a) - ml) / sl^2) / a,
         b = -(b - mb) / sb^2,
         c = (s1 - 1) / c - (s2 - 1) / (1 - c))
  }
}

test_that("with priors the estimates maximise the marginal log-posterior", {
  dat <- simulated_case("3PL", 800, 12, 8)
  prior <- list(a = prior_lnorm(0, 0.5), b = prior_norm(0, 2), c = prior_beta(5, 17))
  fit <- calibrate(dat, "3PL", prior = prior, se = FALSE)
  expect_true(fit$converged)
  expect_identical(fit$prior, prior)
  lp <- test_log_prior(0, 0.5, 0, 2, 5, 17)
  expect_equal(fit$log_prior, lp(fit$items$a, fit$items$b, fit$items$c)$value, tolerance = 1e-10)
  expect_lt(gap_to_best(fit, dat, lp), 0.05)
  # logLik stays the marginal log-likelihood, without the prior.
  direct <- marginal_loglik(dat, fit$items$a, fit$items$b, fit$items$c,
                            fit$quadrature$theta, fit$quadrature$weight)
  expect_equal(as.numeric(logLik(fit)), direct, tolerance = 1e-10)
  # The guessing parameters no longer run onto their bound.
  expect_equal(nrow(fit$at_bound), 0)
  expect_output(print(fit), "Priors: a ~ lognormal\\(0, 0\\.5\\), b ~ normal\\(0, 2\\), c ~ beta\\(5, 17\\)")
  expect_output(print(summary(fit)), "Priors: a ~ lognormal")
})

test_that("a very tight prior puts the estimates at its mode", {
  dat <- simulated_case("3PL", 600, 6, 9)
  fit <- calibrate(dat, "3PL", se = FALSE, prior = list(a = prior_lnorm(0.2, 0.001),
                                            b = prior_norm(-0.4, 0.001),
                                            c = prior_beta(200001, 800001)))
  expect_equal(fit$items$a, rep(exp(0.2 - 0.001^2), 6), tolerance = 1e-3)
  expect_equal(fit$items$b, rep(-0.4, 6), tolerance = 1e-3)
  expect_equal(fit$items$c, rep(2000 / 10000, 6), tolerance = 1e-3)
  fit1 <- calibrate(dat, "1PL", se = FALSE, prior = list(b = prior_norm(1, 1e-4)))
  expect_equal(fit1$items$b, rep(1, 6), tolerance = 1e-4)
  fit2 <- calibrate(dat, "2PL", se = FALSE, prior = list(a = prior_norm(1.5, 1e-4)))
  expect_equal(fit2$items$a, rep(1.5, 6), tolerance = 1e-4)
})

test_that("priors and their constructors refuse bad input, naming the argument", {
  expect_error(prior_norm(0, 0), "`sd` must be a single positive finite number")
  expect_error(prior_norm(NA, 1), "`mean` must be a single finite number")
  expect_error(prior_lnorm(0, Inf), "`sdlog` must be a single positive finite number")
  expect_error(prior_lnorm(c(0, 1), 1), "`meanlog` must be a single finite number")
  expect_error(prior_beta(-1, 2), "`shape1` must be a single positive finite number")
  expect_error(prior_beta(2, "3"), "`shape2` must be a single positive finite number")
  expect_output(print(prior_beta(5, 17)), "Item prior: beta\\(5, 17\\)")

  x <- lsat7
  expect_error(calibrate(x, prior = prior_norm()), "`prior` must be a list")
  expect_error(calibrate(x, prior = "normal"), "`prior` must be a list")
  expect_error(calibrate(x, prior = list(prior_norm())), "must be named a, b or c")
  expect_error(calibrate(x, prior = list(a = prior_lnorm(), slope = prior_norm())),
               "`prior` has unknown names: slope")
  expect_error(calibrate(x, prior = list(b = prior_norm(), b = prior_norm())), "more than once")
  expect_error(calibrate(x, prior = list(a = 1)), "`prior\\$a` must be made by prior_lnorm\\(\\)")
  expect_error(calibrate(x, "3PL", prior = list(c = prior_norm())),
               "`prior\\$c` must be made by prior_beta\\(\\)")
  expect_error(calibrate(x, prior = list(b = prior_lnorm())), "`prior\\$b` must be made by prior_norm")
  expect_error(calibrate(x, "1PL", prior = list(a = prior_lnorm())),
               "`prior\\$a` is given, but the 1PL has no free slopes")
  expect_error(calibrate(x, "2PL", prior = list(c = prior_beta(2, 8))),
               "`prior\\$c` is given, but the 2PL has no guessing parameter")
  # No prior, in all the ways it can be said.
  plain <- coef(calibrate(x))
  expect_identical(coef(calibrate(x, prior = list())), plain)
  expect_identical(coef(calibrate(x, prior = list(a = NULL))), plain)
})
