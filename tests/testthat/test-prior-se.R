# Standard errors of fits with item priors: the information of the log-posterior at its
# mode is the likelihood's plus minus the Hessian of the log prior density.

test_that("with priors, vcov() inverts the likelihood information plus the prior's", {
  lp <- list(a = prior_lnorm(0.1, 0.5), an = prior_norm(1, 0.7), b = prior_norm(0.2, 2),
             c = prior_beta(5, 17))
  cases <- list(
    list(model = "3PL", prior = list(a = lp$a, b = lp$b, c = lp$c)),
    list(model = "2PL", prior = list(a = lp$an, b = lp$b)),
    list(model = "1PL", prior = list(b = lp$b))
  )
  # The log prior density of every item's a, b and c, as a function of the estimation
  # parameters: (b) for the 1PL, (a, d) for the 2PL, (a, d, g) for the 3PL.
  log_prior <- function(x, model) {
    k <- switch(model, "1PL" = 1, "2PL" = 2, 3)
    m <- matrix(x, ncol = k, byrow = TRUE)
    if (model == "1PL") return(sum(dnorm(m[, 1], 0.2, 2, log = TRUE)))
    a <- m[, 1]
    b <- -m[, 2] / a
    if (model == "2PL") {
      return(sum(dnorm(a, 1, 0.7, log = TRUE) + dnorm(b, 0.2, 2, log = TRUE)))
    }
    sum(dlnorm(a, 0.1, 0.5, log = TRUE) + dnorm(b, 0.2, 2, log = TRUE) +
          dbeta(plogis(m[, 3]), 5, 17, log = TRUE))
  }
  central_hessian <- function(f, x, h = 1e-4) {
    p <- length(x)
    out <- matrix(0, p, p)
    for (i in seq_len(p)) for (j in seq_len(p)) {
      ei <- replace(numeric(p), i, h)
      ej <- replace(numeric(p), j, h)
      out[i, j] <- (f(x + ei + ej) - f(x + ei - ej) - f(x - ei + ej) + f(x - ei - ej)) / (4 * h^2)
    }
    out
  }
  for (case in cases) {
    fit <- calibrate(lsat7, case$model, prior = case$prior)
    x <- as.vector(t(unname(map_params(fit$items, fit$model))))
    rule <- fit_rule(fit)
    likelihood_info <- .Call("Korvel_information", fit$data, model_number(fit$model),
                             unname(map_params(fit$items, fit$model)), numeric(0),
                             numeric(0), 1L, rule$nodes, rule$weights, PACKAGE = "Korvel")
    prior_hessian <- central_hessian(function(x) log_prior(x, case$model), x)
    expected <- solve(likelihood_info - prior_hessian)
    expect_equal(unname(vcov(fit, form = "slope-intercept")), expected, tolerance = 1e-5,
                 info = case$model)
  }
})

test_that("a prior on guessing gives standard errors where the likelihood alone has none", {
  fit <- suppressWarnings(calibrate(booklets[, -20], "3PL", prior = list(c = prior_beta(5, 17))))
  expect_true(all(is.finite(coef(fit, se = TRUE))))
})
