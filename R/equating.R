# Equating the number-correct scores of two forms whose items are on one scale: IRT
# true-score equating through the test characteristic curves, and IRT observed-score
# equating through the forms' summed-score distributions in a synthetic population.

equating_methods <- c("true", "observed")

# Newton's method on a test characteristic curve stops when the curve is this close to the
# score, or the step this short.
true_score_tolerance <- 1e-12
max_newton_steps <- 200L

equate <- function(x, y, method = c("true", "observed"), synthetic = 0.5) {
  method <- check_choice(method, equating_methods, "method")
  if (!is.numeric(synthetic) || length(synthetic) != 1 || !is.finite(synthetic) ||
      synthetic < 0 || synthetic > 1) {
    stop_input("`synthetic` must be a single number between 0 and 1 (the weight of the ",
               "population of `x`)")
  }
  form_x <- form_items(x, "x")
  form_y <- form_items(y, "y")
  equivalent <- if (method == "true") {
    true_score_equivalents(form_x$items, form_y$items)
  } else {
    observed_score_equivalents(form_x$items, form_y$items, latent_moments(x), latent_moments(y),
                               synthetic)
  }
  structure(data.frame(score = 0:nrow(form_x$items), equivalent = equivalent),
            class = c("korvel_equating", "data.frame"), method = method,
            synthetic = if (method == "observed") synthetic,
            items = c(x = nrow(form_x$items), y = nrow(form_y$items)))
}

print.korvel_equating <- function(x, digits = 4, ...) {
  digits <- check_digits(digits, lowest = 1)
  method <- attr(x, "method")
  items <- attr(x, "items")
  if (!is.null(method) && !is.null(items)) {
    cat(sprintf("Korvel IRT %s-score equating: form x (%d items) to form y (%d items)%s\n\n",
                method, items[["x"]], items[["y"]],
                if (method == "observed") {
                  sprintf(", synthetic weight %s on x's population", format(attr(x, "synthetic")))
                } else ""))
  }
  print(as.data.frame(unclass(x), stringsAsFactors = FALSE), digits = digits, row.names = FALSE,
        ...)
  invisible(x)
}

# Test characteristic curve and its derivative at one trait value.
characteristic_curve <- function(items, theta) {
  curves <- item_curves(items, theta)
  c(value = sum(curves$p), slope = sum(curves$slope))
}

# True-score equivalents of the scores 0 .. n of x: the trait at which x's test
# characteristic curve equals the score, read on y's curve. Scores at or below the sum of
# x's guessing parameters, which no trait reaches, map linearly onto [0, sum of y's c];
# the highest score maps to y's highest.
true_score_equivalents <- function(x, y) {
  n <- nrow(x)
  floor_x <- sum(x$c)
  floor_y <- sum(y$c)
  vapply(0:n, function(s) {
    if (s >= n) return(nrow(y))
    if (s <= floor_x) return(if (floor_x > 0) s * floor_y / floor_x else 0)
    characteristic_curve(y, true_score_trait(x, s))[["value"]]
  }, numeric(1))
}

# The trait at which the test characteristic curve equals `score` (strictly between the sum
# of the guessing parameters and the number of items): Newton's method inside a bracket that
# is widened until it holds the root and shrunk at every step, with bisection where a
# Newton step would leave it.
true_score_trait <- function(items, score) {
  lower <- -1
  upper <- 1
  while (characteristic_curve(items, lower)[["value"]] > score) lower <- 2 * lower
  while (characteristic_curve(items, upper)[["value"]] < score) upper <- 2 * upper
  theta <- (lower + upper) / 2
  for (step in seq_len(max_newton_steps)) {
    curve <- characteristic_curve(items, theta)
    gap <- curve[["value"]] - score
    if (abs(gap) <= true_score_tolerance * max(1, score)) break
    if (gap > 0) upper <- theta else lower <- theta
    proposal <- theta - gap / curve[["slope"]]
    if (!is.finite(proposal) || proposal <= lower || proposal >= upper) {
      proposal <- (lower + upper) / 2
    }
    if (abs(proposal - theta) <= true_score_tolerance) {
      theta <- proposal
      break
    }
    theta <- proposal
  }
  theta
}

# P(summed score = 0 .. n) of a form in a normal population with the given mean and SD, by
# the compiled Lord-Wingersky recursion over the standard normal quadrature: the trait
# theta = mean + sd z enters the curves as a slope a sd and difficulty (b - mean) / sd.
summed_score_distribution <- function(items, latent) {
  standard <- items
  standard$a <- items$a * latent[["sd"]]
  standard$b <- (items$b - latent[["mean"]]) / latent[["sd"]]
  summed_score_table(standard, score_rules(40L))$probability
}

# Observed-score equivalents of the scores of x: both forms' summed-score distributions in
# the synthetic population (weight `synthetic` on x's population, the rest on y's), then
# equipercentile equating of the discrete distributions continued as uniform on
# [score - 1/2, score + 1/2].
observed_score_equivalents <- function(x, y, latent_x, latent_y, synthetic) {
  mix <- function(items) {
    synthetic * summed_score_distribution(items, latent_x) +
      (1 - synthetic) * summed_score_distribution(items, latent_y)
  }
  equipercentile(mix(x), mix(y))
}

# Equivalents on y of the scores of x: each score's percentile rank under f (the cumulative
# share below it plus half its own) mapped through the inverse of y's continued
# distribution function under g.
equipercentile <- function(f, g) {
  below <- c(0, cumsum(f)[-length(f)])
  rank <- below + f / 2
  cumulative <- cumsum(g)
  vapply(rank, function(p) {
    upper <- which(cumulative > p)[1]
    if (is.na(upper)) upper <- length(g)
    before <- if (upper > 1) cumulative[upper - 1] else 0
    (p - before) / g[upper] + (upper - 1) - 0.5
  }, numeric(1))
}
