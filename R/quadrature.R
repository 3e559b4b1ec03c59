# Quadrature rules of the trait distribution. A rule is a list with the type ("Gauss-Hermite"
# or "grid"), the number of points, and its nodes and weights (summing to 1). A fit keeps the
# nodes and weights its estimates were made on in fit$quadrature (a data frame of theta and
# weight) and the rest of the rule in fit$rule; every compiled call that integrates over the
# trait is handed that rule's nodes and weights (fit_rule()).

# The n-point Gauss-Hermite rule of the standard normal trait.
gauss_hermite_rule <- function(points) {
  raw <- .Call("Korvel_quadraturerule", "gauss-hermite", as.integer(points), 0, 0,
               PACKAGE = "Korvel")
  new_quadrature_rule("Gauss-Hermite", raw)
}

# `points` equally spaced nodes on [lower, upper] with weights proportional to the standard
# normal density.
grid_rule <- function(points, lower = -grid_half_width, upper = grid_half_width) {
  raw <- .Call("Korvel_quadraturerule", "grid", as.integer(points), as.double(lower),
               as.double(upper), PACKAGE = "Korvel")
  new_quadrature_rule("grid", raw, range = c(lower, upper))
}

# The normal grids reach this far on either side of the mean: the standard normal density
# there is below 2e-14 of its peak.
grid_half_width <- 8

new_quadrature_rule <- function(type, raw, range = NULL) {
  list(type = type, points = length(raw$nodes), nodes = raw$nodes, weights = raw$weights,
       range = range)
}

# The rule a fit was made on; fits made before rules were kept used the 40-point rule.
fit_rule <- function(fit) {
  rule <- if (is.list(fit$rule)) fit$rule else list(type = "Gauss-Hermite")
  rule$nodes <- fit$quadrature$theta
  rule$weights <- fit$quadrature$weight
  rule$points <- length(rule$nodes)
  rule
}

# One line naming a rule, as print() and summary() show it.
format_rule <- function(rule) {
  if (identical(rule$type, "grid")) {
    sprintf("%d-point normal grid on [%g, %g]", rule$points, rule$range[1], rule$range[2])
  } else {
    sprintf("%d-point Gauss-Hermite", rule$points)
  }
}

# The quadrature argument of calibrate() and score(): "auto" (0 for the compiled code) or a
# whole number of Gauss-Hermite points.
check_quadrature <- function(quadrature, arg = "quadrature") {
  if (identical(quadrature, "auto")) return(0L)
  if (!is.numeric(quadrature) || length(quadrature) != 1 || is.na(quadrature) ||
      quadrature != round(quadrature) || quadrature < 2 || quadrature > max_quadrature_points) {
    stop(sprintf("'%s' must be \"auto\" or a whole number of points from 2 to %d", arg,
                 max_quadrature_points), call. = FALSE)
  }
  as.integer(quadrature)
}

# The largest rule the compiled kernels take, padding included.
max_quadrature_points <- 1000L

# What a fit keeps of the rule its estimates were made on, besides the nodes and weights:
# its type, the grid's range, the remaining quadrature error (the change of the
# log-likelihood at the estimates on the next finer rule; NA when no check was made) and the
# number of refinements made.
rule_of_fit <- function(raw) {
  grid <- identical(raw$rule_type, "grid")
  list(type = raw$rule_type,
       range = if (grid) range(raw$theta) else NULL,
       error = if (is.null(raw$quadrature_error)) NA_real_ else raw$quadrature_error,
       refinements = if (is.null(raw$refinements)) 0L else raw$refinements)
}
