# The box calibrate() searches the item parameters in. Slopes (2PL, 3PL) and lower
# asymptotes (3PL) take the bounds given in calibrate(bounds = ...); the difficulties keep
# fixed ones. An estimate held on a bound has no standard error: vcov() and confint() give
# NA for it and take the information of the others with it fixed.

# The default box of each model. The 3PL's lower asymptote may come down to 1e-6: an item
# nobody guesses on then reaches the maximum at c = 0 to within N * 1e-6 of log-likelihood,
# while logit(c) stays finite.
default_bounds <- function(model) {
  switch(model,
    "1PL" = list(b = c(-10, 10)),
    "2PL" = list(a = c(-Inf, Inf)),
    list(a = c(0, 5), b = c(-5, 5), c = c(1e-6, stats::plogis(5)))
  )
}

# Checks `bounds` for the model. Returns the box of the fit (the defaults with the limits
# given in their place) and the four numbers the compiled routine reads (a lower, a upper,
# c lower, c upper; NA keeps the default; numeric(0) when nothing is given).
check_item_bounds <- function(bounds, model) {
  box <- default_bounds(model)
  if (is.null(bounds) || (is.list(bounds) && length(bounds) == 0)) {
    return(list(box = box, vector = numeric(0)))
  }
  names <- names(bounds)
  if (!is.list(bounds) || is.null(names) || any(is.na(names) | names == "")) {
    stop_input("`bounds` must be a named list such as list(a = c(0, 5), c = c(1e-6, 0.5))")
  }
  unknown <- setdiff(names, c("a", "c"))
  if (length(unknown) > 0) {
    stop_input("`bounds` has unknown names: ", name_list(unknown), "; use a or c")
  }
  if (anyDuplicated(names)) stop_input("`bounds` names a parameter more than once")
  given <- c(a = NA_real_, c = NA_real_)
  vector <- rep(NA_real_, 4)
  for (name in names) {
    if (!(name %in% names(box))) {
      what <- if (name == "a") "free slopes (they are fixed at 1)" else "guessing parameter"
      stop_input(sprintf("`bounds$%s` is given, but the %s has no %s", name, model, what))
    }
    limits <- bounds[[name]]
    if (!is.numeric(limits) || length(limits) != 2 || any(is.nan(limits))) {
      stop_input(sprintf("`bounds$%s` must be two numbers c(lower, upper); NA keeps a default",
                         name))
    }
    limits <- ifelse(is.na(limits), box[[name]], as.double(limits))
    if (!(limits[1] < limits[2])) {
      stop_input(sprintf("`bounds$%s` needs lower < upper, got c(%s, %s)", name,
                         format(limits[1]), format(limits[2])))
    }
    if (name == "c" && !(limits[1] > 0 && limits[2] < 1)) {
      stop_input("`bounds$c` must lie strictly between 0 and 1 (a lower bound such as 1e-6 ",
                 "lets c come as close to 0 as the data ask)")
    }
    box[[name]] <- limits
    at <- if (name == "a") 1:2 else 3:4
    vector[at] <- ifelse(is.na(bounds[[name]]), NA_real_, limits)
  }
  list(box = box, vector = vector)
}

# The box a fit was made in (the default box for fits made before boxes were kept).
fit_bounds <- function(fit) if (is.null(fit$bounds)) default_bounds(fit$model) else fit$bounds

# "lower" or "upper": the end of the box each value of `parameter` lies next to. The lower
# asymptotes are compared on the logit scale the search uses.
bound_side <- function(parameter, value, box) {
  vapply(seq_along(parameter), function(j) {
    limits <- box[[parameter[j]]]
    x <- value[j]
    # A failed estimation can leave a non-finite estimate on a coordinate the box does not
    # bound (the 2PL's difficulty); it lies next to neither end.
    if (is.null(limits) || !is.finite(x)) return(NA_character_)
    if (parameter[j] == "c") {
      limits <- stats::qlogis(limits)
      x <- stats::qlogis(x)
    }
    if (abs(x - limits[1]) <= abs(x - limits[2])) "lower" else "upper"
  }, "")
}

# The estimates held on a bound, as a logical vector in the order of parameter_names(form).
# In the 3PL a slope held at 0 also leaves the difficulty undetermined (d = -a b = 0 for any
# b), so b counts as held with it; d then counts as held, and a d whose b alone is held is
# free (it moves with a).
held_parameters <- function(fit, form) {
  items <- rownames(fit$items)
  k <- params_per_item(fit$model)
  held <- matrix(FALSE, length(items), k)
  table <- fit$at_bound
  if (!is.null(table$held) && any(table$held)) {
    table <- table[table$held, , drop = FALSE]
    held[cbind(match(table$item, items), match(table$parameter, free_columns(fit$model)))] <- TRUE
  }
  held_in_form(held, fit$model, fit$items$a, form)
}

# The parameters held, item by item, from the search coordinates held on a bound (`held`,
# items x k, IRT form) and the slopes `a`.
held_in_form <- function(held, model, a, form) {
  if (model == "3PL") {
    held[, 2] <- held[, 2] | (held[, 1] & a == 0)
    if (form == "slope-intercept") held[, 2] <- held[, 1] & held[, 2]
  }
  as.vector(t(held))
}

# Covariance matrix of the slope-intercept form when some estimates are held on a bound:
# the information of the free parameters, with the held ones fixed, is inverted. A held
# 3PL difficulty is a constraint d = -a b between a and d, so those items' information is
# first carried to (a, b, g); the inverse comes back through d = -a b, which gives d the
# variance that its free slope carries. Rows and columns of held parameters are NA.
held_vcov <- function(info, fit, invert) {
  held_covariance(info, held_parameters(fit, "irt"), held_parameters(fit, "slope-intercept"),
                  fit$items$a, fit$items$b, fit$model, invert)
}

# The same for any information whose first length(a) x k rows are items in turn (k per
# item, slope-intercept form) and whose further rows, if any, are other parameters: `held`
# and `fixed` flag the rows held in the IRT and the slope-intercept form, and `a` and `b`
# are the items' estimates.
held_covariance <- function(info, held, fixed, a, b, model, invert) {
  p <- nrow(info)
  jacobian <- diag(p)
  if (model == "3PL") {
    first <- (which(held[seq(2, 3 * length(a), by = 3)]) - 1) * 3
    jacobian[cbind(first + 2, first + 1)] <- -b[first / 3 + 1]  # d d / d a at fixed b
    jacobian[cbind(first + 2, first + 2)] <- -a[first / 3 + 1]  # d d / d b
  }
  search_info <- crossprod(jacobian, info %*% jacobian)
  free <- !held
  search_vcov <- matrix(0, p, p)
  if (any(free)) search_vcov[free, free] <- invert(search_info[free, free, drop = FALSE], free)
  out <- jacobian %*% search_vcov %*% t(jacobian)
  out[fixed, ] <- NA_real_
  out[, fixed] <- NA_real_
  out
}

# One line for summary(): which standard errors are NA because their estimate is held on a
# bound, or NULL.
held_line <- function(fit) {
  table <- fit$at_bound
  if (is.null(table$held) || !any(table$held)) return(NULL)
  table <- table[table$held, , drop = FALSE]
  paste0("Standard errors NA for estimates held on a bound (the others' are computed with ",
         "them fixed): ", name_list(sprintf("%s (%s on its %s bound %.4g)", table$item,
                                           table$parameter, table$bound, table$value)))
}
