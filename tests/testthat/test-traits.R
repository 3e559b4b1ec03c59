# Latent trait scoring through the .Call entry points, checked against posterior means,
# modes and standard deviations computed directly in R.

eap_call <- function(item_params, dat, model_type, matrix_flag = FALSE, prob = numeric(0)) {
  .Call("Korvel_eapinterface", item_params, dat, model_type, matrix_flag, prob,
        PACKAGE = "Korvel")
}

map_call <- function(item_params, dat, model_type, matrix_flag = FALSE, prob = numeric(0)) {
  .Call("Korvel_mapinterface", item_params, dat, model_type, matrix_flag, prob,
        PACKAGE = "Korvel")
}

ability_call <- function(item_params, dat, model_type, method, matrix_flag = FALSE,
                         prob = numeric(0)) {
  .Call("Korvel_abilityinterface", item_params, dat, model_type, method, matrix_flag, prob,
        PACKAGE = "Korvel")
}

# The 40-point Gauss-Hermite rule for the standard normal, from the eigenvalues of the
# Hermite Jacobi matrix polished by Newton steps; weights from the Christoffel formula.
hermite_rule <- function(n = 40) {
  jacobi <- matrix(0, n, n)
  off <- sqrt(seq_len(n - 1))
  jacobi[cbind(1:(n - 1), 2:n)] <- off
  jacobi[cbind(2:n, 1:(n - 1))] <- off
  x <- sort(eigen(jacobi, symmetric = TRUE, only.values = TRUE)$values)
  hermite <- function(x) {
    prev <- rep(1, length(x))
    cur <- x
    for (k in 1:(n - 1)) {
      nxt <- x * cur - k * prev
      prev <- cur
      cur <- nxt
    }
    list(hn = cur, hn1 = prev)
  }
  for (step in 1:3) {
    h <- hermite(x)
    x <- x - h$hn / (n * h$hn1)
  }
  h <- hermite(x)
  list(nodes = x, weights = factorial(n - 1) / (n * h$hn1^2))
}
rule <- hermite_rule()

# Probabilities of a correct response, items x thetas, for output-form parameters.
output_prob <- function(item_params, theta) {
  k <- ncol(item_params)
  a <- if (k > 1) item_params[, 1] else rep(1, nrow(item_params))
  b <- if (k > 1) item_params[, 2] else item_params[, 1]
  g <- if (k > 2) item_params[, 3] else rep(0, nrow(item_params))
  sapply(theta, function(t) g + (1 - g) * plogis(a * (t - b)))
}

# The same for internal parameters: (b), (a, d), (a, d, logit c).
internal_prob <- function(item_params, theta) {
  k <- ncol(item_params)
  if (k == 1) {
    return(sapply(theta, function(t) plogis(t - item_params[, 1])))
  }
  g <- if (k > 2) plogis(item_params[, 3]) else rep(0, nrow(item_params))
  sapply(theta, function(t) g + (1 - g) * plogis(item_params[, 1] * t + item_params[, 2]))
}

# Posterior mean and sd over the rule, one row of `patterns` at a time, in log space.
r_posterior <- function(item_params, patterns) {
  p <- output_prob(item_params, rule$nodes)
  t(apply(patterns, 1, function(x) {
    log_like <- colSums(x * log(p) + (1 - x) * log(1 - p))
    post <- rule$weights * exp(log_like - max(log_like))
    mean <- sum(rule$nodes * post) / sum(post)
    c(mean = mean, sd = sqrt(sum((rule$nodes - mean)^2 * post) / sum(post)))
  }))
}

r_map <- function(item_params, x) {
  objective <- function(t) {
    p <- internal_prob(item_params, t)
    t^2 / 2 - sum(x * log(p) + (1 - x) * log(1 - p))
  }
  optimize(objective, c(-5, 5), tol = 1e-10)$minimum
}

pattern_matrix <- function(res, n) matrix(res$patterns, ncol = n, byrow = TRUE)

dat5 <- rbind(
  c(1, 0, 1, 1, 0), c(0, 0, 0, 0, 0), c(1, 1, 1, 1, 1), c(0, 1, 0, 1, 1),
  c(1, 0, 1, 1, 0), c(1, 1, 0, 0, 0), c(0, 0, 1, 0, 1)
)
output_params <- list(
  `1` = cbind(c(-1, -0.3, 0, 0.8, 1.5)),
  `2` = cbind(c(0.7, 1.2, 1, 1.8, 0.9), c(-1, -0.3, 0, 0.8, 1.5)),
  `3` = cbind(c(0.7, 1.2, 1, 1.8, 0.9), c(-1, -0.3, 0, 0.8, 1.5), c(0.1, 0.25, 0.2, 0.05, 0.3))
)
# Internal rows; the 3PL row (1, 0, 0) is slope 1, intercept 0 and guessing 0.5.
internal_params <- list(
  `1` = cbind(c(-1, -0.3, 0, 0.8, 1.5)),
  `2` = cbind(c(0.7, 1.2, 1, 1.8, 0.9), c(1, -1, 0, -1.4, 0.5)),
  `3` = cbind(c(1, 1.2, 1, 1.8, 0.9), c(0, -1, 0, -1.4, 0.5), c(0, -1.5, -2, -3, -1))
)

test_that("EAP from output parameters agrees with a direct posterior mean", {
  for (model in names(output_params)) {
    res <- eap_call(output_params[[model]], dat5, as.integer(model))
    expected <- r_posterior(output_params[[model]], pattern_matrix(res, 5))
    expect_equal(res$trait, unname(expected[, "mean"]), tolerance = 1e-9, info = model)
  }
})

test_that("EAP with posterior sd agrees with the direct posterior", {
  for (model in names(output_params)) {
    res <- .Call("Korvel_eapposterior", output_params[[model]], dat5, as.integer(model),
                 PACKAGE = "Korvel")
    expect_named(res, c("patterns", "trait", "sd"))
    expected <- r_posterior(output_params[[model]], pattern_matrix(res, 5))
    expect_equal(res$trait, unname(expected[, "mean"]), tolerance = 1e-9, info = model)
    expect_equal(res$sd, unname(expected[, "sd"]), tolerance = 1e-9, info = model)
    expect_identical(res$trait, eap_call(output_params[[model]], dat5, as.integer(model))$trait)
  }
})

test_that("MAP agrees with optimize() on the internal-parameter objective", {
  for (model in names(internal_params)) {
    res <- map_call(internal_params[[model]], dat5, as.integer(model))
    patterns <- pattern_matrix(res, 5)
    expected <- apply(patterns, 1, function(x) r_map(internal_params[[model]], x))
    expect_lt(max(abs(res$trait - expected)), 5e-4)
    expect_true(all(res$trait >= -5 & res$trait <= 5))
  }
})

test_that("precomputed probabilities are read node by node and replace itemParams in EAP", {
  n <- 5
  params <- output_params[["3"]]
  prob <- as.vector(output_prob(params, rule$nodes))  # items fastest: element k * n + i
  from_params <- eap_call(params, dat5, 3L)
  precomputed <- eap_call(params, dat5, 3L, TRUE, prob)
  expect_equal(precomputed$trait, from_params$trait, tolerance = 1e-9)

  other_params <- params
  other_params[] <- 0.3
  expect_identical(eap_call(other_params, dat5, 3L, TRUE, prob), precomputed)

  map_a <- map_call(internal_params[["3"]], dat5, 3L, TRUE, prob)
  map_b <- map_call(internal_params[["3"]], dat5, 3L, TRUE, rev(prob))
  expect_identical(map_a, map_b)
  expect_identical(map_a, map_call(internal_params[["3"]], dat5, 3L))
})

test_that("result lists distinct patterns in order, row by row, without dim", {
  dat <- rbind(c(1, 0, 1), c(0, 1, 1), c(1, 0, 1))
  params <- cbind(c(1, 1.5, 0.8), c(-0.5, 0, 0.5))
  for (method in 0:1) {
    res <- ability_call(params, dat, 2L, method)
    expect_named(res, c("patterns", "trait", "path"))
    expect_identical(names(attributes(res)), "names")
    expect_null(dim(res$patterns))
    expect_identical(res$patterns, c(0, 1, 1, 1, 0, 1))
    expect_length(res$trait, 2)
    expect_identical(res$path, "No path")
    singles <- vapply(1:2, function(p) {
      ability_call(params, rbind(pattern_matrix(res, 3)[p, ]), 2L, method)$trait
    }, numeric(1))
    expect_identical(res$trait, singles)
  }
})

test_that("response values other than 0 count as correct and an empty matrix gives empty vectors", {
  params <- output_params[["2"]]
  recoded <- dat5
  recoded[recoded == 1] <- 3
  expect_identical(eap_call(params, recoded, 2L), eap_call(params, dat5, 2L))

  empty <- eap_call(params, dat5[0, , drop = FALSE], 2L)
  expect_identical(empty$patterns, numeric(0))
  expect_identical(empty$trait, numeric(0))
  expect_identical(map_call(params, dat5[0, , drop = FALSE], 2L)$trait, numeric(0))
})

test_that("method and model numbers select as documented", {
  params2 <- output_params[["2"]]
  params3 <- output_params[["3"]]
  expect_identical(ability_call(params2, dat5, 2L, 7L), ability_call(params2, dat5, 2L, 1L))
  expect_identical(ability_call(params2, dat5, 2L, 0L), eap_call(params2, dat5, 2L))
  expect_identical(ability_call(params2, dat5, 2L, 1L), map_call(params2, dat5, 2L))
  prob <- as.vector(output_prob(params3, rule$nodes))
  expect_identical(ability_call(params3, dat5, 3L, 0L, TRUE, prob),
                   eap_call(params3, dat5, 3L, TRUE, prob))
  expect_identical(ability_call(params3, dat5, 3L, 1L, TRUE, prob),
                   map_call(params3, dat5, 3L, TRUE, prob))
  for (model in c(0L, 4L, -2L)) {
    expect_identical(eap_call(params3, dat5, model), eap_call(params3, dat5, 3L))
    expect_identical(map_call(params3, dat5, model), map_call(params3, dat5, 3L))
  }
  expect_identical(eap_call(params2, dat5, 2.9), eap_call(params2, dat5, 2L))
})

test_that("item parameters and probability vectors of the wrong shape are rejected", {
  params2 <- output_params[["2"]]
  cases <- list(
    list(call = function() eap_call(params2[1:4, ], dat5, 2L),
         msg = "itemParams must have 5 rows \\(one per item\\) and 2 columns for the 2PL model; got 4 x 2"),
    list(call = function() map_call(params2, dat5, 1L),
         msg = "itemParams must have 5 rows \\(one per item\\) and 1 column for the 1PL model; got 5 x 2"),
    list(call = function() ability_call(params2, dat5, 3L, 0L),
         msg = "and 3 columns for the 3PL model; got 5 x 2"),
    list(call = function() eap_call(params2, dat5, 2L, TRUE, numeric(199)),
         msg = "prob_matrix must hold at least 200 values \\(40 quadrature nodes x 5 items\\) when matrix_flag is TRUE; got 199"),
    list(call = function() map_call(params2, dat5, 2L, TRUE, numeric(0)),
         msg = "prob_matrix must hold at least 200 values")
  )
  for (case in cases) {
    expect_error(case$call(), case$msg, class = "std::invalid_argument")
  }
  # A short vector is fine when it is not read.
  expect_silent(eap_call(params2, dat5, 2L, FALSE, numeric(0)))
  expect_length(eap_call(params2, dat5, 2L, TRUE, numeric(201))$trait, 6)
})

test_that("arguments are converted last to first with Rcpp's errors", {
  params <- output_params[["2"]]
  expect_error(eap_call(params, as.vector(dat5), 2L), "^not a matrix$", class = "Rcpp::not_a_matrix")
  expect_error(eap_call(as.vector(params), dat5, 2L), "^not a matrix$", class = "Rcpp::not_a_matrix")
  char_dat <- matrix(as.character(dat5), nrow(dat5))
  expect_error(eap_call(params, char_dat, 2L), "^not compatible with requested type$", class = "Rcpp::not_compatible")
  expect_error(eap_call(params, dat5, 2L, FALSE, "x"), "^not compatible with requested type$")
  expect_error(eap_call(params, dat5, c(1, 2)), "^expecting a single value$")
  expect_error(ability_call(params, dat5, 2L, integer(0)), "^expecting a single value$")
  expect_error(map_call(params, dat5, 2L, c(TRUE, FALSE)), "^expecting a single value$")
  # Several bad arguments: the one nearest the end is reported.
  expect_error(ability_call("p", as.vector(dat5), c(1, 2), 0L), "^expecting a single value$")
  expect_error(eap_call("p", as.vector(dat5), 2L, FALSE, list()),
               "^not compatible with requested type$")
  expect_error(eap_call("p", as.vector(dat5), 2L), "^not a matrix$")
  expect_error(.Call("Korvel_eapposterior", params, as.vector(dat5), "2", PACKAGE = "Korvel"),
               "^not compatible with requested type$")

  prob <- as.vector(output_prob(params, rule$nodes))
  expect_identical(eap_call(params, dat5, 2L, NA, prob), eap_call(params, dat5, 2L, TRUE, prob))

  int_dat <- matrix(as.integer(dat5), nrow(dat5))
  lgl_dat <- int_dat == 1L
  expect_identical(eap_call(params, int_dat, 2L), eap_call(params, dat5, 2L))
  expect_identical(map_call(params, lgl_dat, 2L), map_call(params, dat5, 2L))
  expect_type(int_dat, "integer")
  expect_type(lgl_dat, "logical")
})

test_that("no R value in any argument position crashes the session", {
  good <- list(output_params[["2"]], dat5, 2L, 0L, TRUE, as.vector(output_prob(
    output_params[["2"]], rule$nodes
  )))
  odd <- list(NULL, list(1), sum, new.env(), NA, NA_real_, "a", 1i, as.raw(1), numeric(0),
              matrix(numeric(0), 0, 0), matrix(NA_real_, 5, 2), c(NaN, Inf), quote(x))
  for (position in seq_along(good)) {
    for (value in odd) {
      args <- good
      args[position] <- list(value)
      res <- tryCatch(
        suppressWarnings(do.call(ability_call, args, quote = TRUE)),
        error = function(e) e
      )
      if (inherits(res, "error")) {
        expect_s3_class(res, "C++Error")
      } else {
        expect_named(res, c("patterns", "trait", "path"))
      }
    }
  }
  expect_length(eap_call(output_params[["2"]], dat5, 2L)$trait, 6)
})
