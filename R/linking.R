# Linking two separate calibrations through their common items: the constants A and B of
# theta_to = A theta_from + B (so a_to = a / A, b_to = A b + B, c unchanged) by the
# Stocking-Lord or Haebara criterion or by the moments of the parameters, their standard
# errors by the delta method, and apply_link(), which carries item tables, fits and other
# links onto the `to` scale.

link_methods <- c("Stocking-Lord", "Haebara", "mean/sigma", "mean/mean")
criterion_methods <- c("Stocking-Lord", "Haebara")

# The smallest ratio of scale units the criterion search may reach; A stays positive.
min_scale_ratio <- 1e-6
# Relative step of the central differences of the delta method: about the cube root of the
# double precision, which balances truncation against rounding.
derivative_step <- 1e-5
# A criterion search counts as converged when its gradient is this small relative to the
# criterion's scale (the sum of the weights times the squared number of common items).
gradient_tolerance <- 1e-7
max_polish_steps <- 5L

link <- function(from, to, method = c("Stocking-Lord", "Haebara", "mean/sigma", "mean/mean"),
                 items = NULL, theta = seq(-4, 4, by = 0.05), weights = dnorm(theta),
                 symmetric = FALSE) {
  call <- match.call()
  method <- check_choice(method, link_methods, "method")
  symmetric <- check_flag(symmetric, "symmetric")
  if (symmetric && !(method %in% criterion_methods)) {
    stop_input("`symmetric` applies to the \"Stocking-Lord\" and \"Haebara\" criteria only")
  }
  source <- form_items(from, "from")
  target <- form_items(to, "to")
  common <- common_items(rownames(source$items), rownames(target$items), items)
  problem <- list(
    from = source$items[common$from, , drop = FALSE],
    to = target$items[common$to, , drop = FALSE],
    grid = if (method %in% criterion_methods) check_link_grid(theta, weights),
    method = method,
    symmetric = symmetric,
    # Two forms of the 1PL both fix the scale unit by their slopes of 1: only B is free.
    free = if (source$model == "1PL" && target$model == "1PL") 2L else 1:2
  )
  check_common_spread(problem)
  solution <- solve_link(problem)
  covariance <- link_covariance(problem, solution$constants, source, target, common)
  structure(list(
    A = solution$constants[["A"]],
    B = solution$constants[["B"]],
    se = stats::setNames(sqrt(diag(covariance)), c("A", "B")),
    vcov = covariance,
    criterion = solution$criterion,
    method = method,
    symmetric = symmetric,
    items = common,
    converged = solution$converged,
    iterations = solution$iterations,
    from = problem$from,
    to = problem$to,
    theta = if (!is.null(problem$grid)) problem$grid$theta,
    weights = if (!is.null(problem$grid)) problem$grid$weights,
    call = call
  ), class = "korvel_link")
}

# The item table (a, b, c), model and fit (NULL for a table) of a form given as a fit or as
# an item parameter table.
form_items <- function(x, arg) {
  if (inherits(x, "korvel_fit")) {
    # Linking and equating read the items, the model and the latent distribution only.
    validate_fit(x, arg, fields = c("model", "items", "latent"))
    items <- x$items
    if (!is.data.frame(items) || !all(c("a", "b", "c") %in% names(items)) ||
        nrow(items) == 0) {
      stop_input(sprintf("`%s` is a korvel_fit without an item table", arg))
    }
    items <- items[, c("a", "b", "c")]
    bad <- rowSums(!is.finite(as.matrix(items))) > 0
    if (any(bad)) {
      stop_input(sprintf("`%s` has non-finite estimates (a failed calibration) for items: ",
                         arg), name_list(rownames(items)[bad]))
    }
    return(list(items = items, model = x$model, fit = x))
  }
  items <- check_item_table(x, arg)
  list(items = items, model = infer_model(items), fit = NULL)
}

# The common items as a data frame of their names in `from` and in `to`, row by row: the
# names both forms share (in the order of `from`), the names given in `items`, or the pairs
# of a two-column `items` whose first column names items of `from` and second of `to`.
common_items <- function(from_names, to_names, items) {
  if (is.null(items)) {
    shared <- intersect(from_names, to_names)
    if (length(shared) < 2) {
      stop_input("`from` and `to` share ", length(shared), " item name",
                 if (length(shared) == 1) "" else "s",
                 "; linking needs at least two common items (name them in `items`)")
    }
    return(data.frame(from = shared, to = shared, stringsAsFactors = FALSE))
  }
  if (is.character(items) && is.null(dim(items))) {
    pairs <- data.frame(from = items, to = items, stringsAsFactors = FALSE)
  } else if ((is.matrix(items) || is.data.frame(items)) && ncol(items) == 2) {
    pairs <- data.frame(from = as.character(items[, 1]), to = as.character(items[, 2]),
                        stringsAsFactors = FALSE)
  } else {
    stop_input("`items` must be a character vector of item names found in both forms, or a ",
               "two-column table of names in `from` and in `to`")
  }
  if (nrow(pairs) < 2 || anyNA(pairs$from) || anyNA(pairs$to)) {
    stop_input("`items` must name at least two common items, without NA")
  }
  for (side in c("from", "to")) {
    known <- if (side == "from") from_names else to_names
    unknown <- setdiff(pairs[[side]], known)
    if (length(unknown) > 0) {
      stop_input(sprintf("`items` names items that `%s` does not have: ", side),
                 name_list(unknown))
    }
    repeated <- unique(pairs[[side]][duplicated(pairs[[side]])])
    if (length(repeated) > 0) {
      stop_input(sprintf("`items` names items of `%s` more than once: ", side),
                 name_list(repeated))
    }
  }
  pairs
}

# The points of the criteria with their weights normalised to sum 1.
check_link_grid <- function(theta, weights) {
  if (!is.numeric(theta) || length(theta) == 0 || !all(is.finite(theta))) {
    stop_input("`theta` must be a vector of finite trait values")
  }
  if (!is.numeric(weights) || length(weights) != length(theta) || !all(is.finite(weights)) ||
      any(weights < 0) || sum(weights) <= 0) {
    stop_input(sprintf(paste0("`weights` must be %d finite non-negative numbers (one per ",
                              "value of `theta`), not all zero"), length(theta)))
  }
  list(theta = as.numeric(theta), weights = as.numeric(weights) / sum(weights))
}

# The moment methods divide by the spread of the common items' parameters.
check_common_spread <- function(problem) {
  if (problem$method == "mean/sigma" && 1L %in% problem$free &&
      (stats::sd(problem$from$b) == 0 || stats::sd(problem$to$b) == 0)) {
    stop_input("method \"mean/sigma\" needs common items whose difficulties b differ ",
               "within each form")
  }
}

# The constants of the moment methods, from the common items' tables.
moment_constants <- function(from, to, method, free) {
  A <- if (!(1L %in% free)) {
    1
  } else if (method == "mean/sigma") {
    stats::sd(to$b) / stats::sd(from$b)
  } else {
    mean(from$a) / mean(to$a)
  }
  c(A = A, B = mean(to$b) - A * mean(from$b))
}

# Probabilities of a right answer (points x items) at trait values `theta`, and their
# derivatives in the trait.
item_curves <- function(items, theta) {
  points <- length(theta)
  logistic <- stats::plogis(outer(theta, items$a) - rep(items$a * items$b, each = points))
  guess <- rep(items$c, each = points)
  list(p = guess + (1 - guess) * logistic,
       slope = rep((1 - items$c) * items$a, each = points) * logistic * (1 - logistic))
}

# One direction of a criterion: the curves of `fixed` at the points `theta` against those
# of `moved` at the points u = u(theta; A, B) that stand for them on its own scale, with the
# derivatives of u in A and B. Returns the criterion and its gradient in (A, B).
criterion_direction <- function(fixed, moved, theta, weights, u, du_dA, du_dB, method) {
  target <- item_curves(fixed, theta)$p
  curves <- item_curves(moved, u)
  if (method == "Haebara") {
    # Every item's curve on its own.
    residual <- target - curves$p
    value <- sum(weights * residual^2)
    slope <- -2 * weights * rowSums(residual * curves$slope)
  } else {
    # The test characteristic curves of the common items.
    residual <- rowSums(target) - rowSums(curves$p)
    value <- sum(weights * residual^2)
    slope <- -2 * weights * residual * rowSums(curves$slope)
  }
  c(value = value, A = sum(slope * du_dA), B = sum(slope * du_dB))
}

# The criterion at constants (A, B) with its gradient, as c(value, A, B). On the `to` scale
# the `from` items are read at u = (theta - B) / A; the symmetric criterion adds the
# `from` scale, where the `to` items are read at u = A theta + B. `from` and `to` default
# to the problem's tables; the delta method passes perturbed ones.
link_criterion <- function(constants, problem, from = problem$from, to = problem$to) {
  A <- constants[[1]]
  B <- constants[[2]]
  theta <- problem$grid$theta
  weights <- problem$grid$weights
  u <- (theta - B) / A
  out <- criterion_direction(to, from, theta, weights, u, -u / A, -1 / A, problem$method)
  if (problem$symmetric) {
    out <- out + criterion_direction(from, to, theta, weights, A * theta + B, theta, 1,
                                     problem$method)
  }
  out
}

# The constants that minimise the criterion, searched by nlminb from the moment constants
# with the analytic gradient; the moment methods need no search.
solve_link <- function(problem) {
  start <- moment_constants(problem$from, problem$to, "mean/sigma", problem$free)
  if (!(problem$method %in% criterion_methods)) {
    constants <- moment_constants(problem$from, problem$to, problem$method, problem$free)
    return(list(constants = constants, criterion = NA_real_, converged = TRUE,
                iterations = 0L))
  }
  if (!is.finite(start[["A"]]) || start[["A"]] <= 0) start[["A"]] <- 1
  free <- problem$free
  full <- function(x) replace(c(A = 1, B = 0), free, x)
  search <- stats::nlminb(
    start[free],
    objective = function(x) link_criterion(full(x), problem)[["value"]],
    gradient = function(x) link_criterion(full(x), problem)[c("A", "B")][free],
    lower = c(min_scale_ratio, -Inf)[free],
    control = list(eval.max = 1000, iter.max = 500, rel.tol = 1e-15, x.tol = 1e-12)
  )
  constants <- polish_constants(full(search$par), problem)
  at_end <- link_criterion(constants, problem)
  scale <- nrow(problem$from)^2 * (1 + problem$symmetric)
  converged <- max(abs(at_end[c("A", "B")][free])) <= gradient_tolerance * scale
  if (!converged) {
    warning(sprintf(paste0("the %s search stopped (%s) with gradient %s; the constants may ",
                           "not minimise the criterion"), problem$method, search$message,
                    paste(format(at_end[c("A", "B")][free], digits = 3), collapse = ", ")),
            call. = FALSE)
  }
  list(constants = constants, criterion = at_end[["value"]], converged = converged,
       iterations = search$iterations)
}

# Newton steps from the end of the search, with the Hessian from differences of the
# analytic gradient: the quasi-Newton search stops on the criterion's relative change,
# which near a minimum leaves the constants less accurate than the gradient can make them.
# A step is kept only while it shrinks the gradient, which near the minimum is resolved
# far better than the flat criterion itself.
polish_constants <- function(constants, problem) {
  free <- problem$free
  gradient_at <- function(x) link_criterion(x, problem)[c("A", "B")]
  gradient <- gradient_at(constants)[free]
  for (step in seq_len(max_polish_steps)) {
    hessian <- central_jacobian(gradient_at, constants, 2)[free, free, drop = FALSE]
    move <- tryCatch(solve(hessian, gradient), error = function(e) NULL)
    if (is.null(move) || !all(is.finite(move))) break
    proposal <- constants
    proposal[free] <- constants[free] - move
    if (proposal[["A"]] <= min_scale_ratio) break
    proposed <- gradient_at(proposal)[free]
    if (!(max(abs(proposed)) < max(abs(gradient)))) break
    constants <- proposal
    gradient <- proposed
  }
  constants
}

# Central-difference derivatives of the vector function `fun` at `x`: one column per
# coordinate of x.
central_jacobian <- function(fun, x, rows) {
  steps <- derivative_step * pmax(1, abs(x))
  vapply(seq_along(x), function(k) {
    h <- replace(numeric(length(x)), k, steps[k])
    (fun(x + h) - fun(x - h)) / (2 * steps[k])
  }, numeric(rows))
}

# The free parameters of a table's items as one vector, items in turn (the order of vcov()),
# and the table with such a vector put back.
table_parameters <- function(items, model) {
  as.vector(t(as.matrix(items[, free_columns(model), drop = FALSE])))
}
with_table_parameters <- function(items, model, values) {
  columns <- free_columns(model)
  items[, columns] <- matrix(values, ncol = length(columns), byrow = TRUE)
  items
}

# Derivatives of the constants in the free parameters of one side's common items
# (2 x parameters). For the criteria, by the implicit function theorem at the minimum:
# -H^-1 times the derivative of the gradient in those parameters, H its derivative in the
# constants; both from central differences of the analytic gradient.
constants_jacobian <- function(problem, constants, side, model) {
  perturbed <- function(values) {
    tables <- problem[c("from", "to")]
    tables[[side]] <- with_table_parameters(tables[[side]], model, values)
    tables
  }
  values <- table_parameters(problem[[side]], model)
  free <- problem$free
  if (!(problem$method %in% criterion_methods)) {
    return(central_jacobian(function(v) {
      tables <- perturbed(v)
      moment_constants(tables$from, tables$to, problem$method, free)
    }, values, 2))
  }
  gradient_at <- function(x, tables = problem[c("from", "to")]) {
    link_criterion(x, problem, tables$from, tables$to)[c("A", "B")]
  }
  hessian <- central_jacobian(gradient_at, constants, 2)
  hessian <- (hessian + t(hessian)) / 2
  mixed <- central_jacobian(function(v) gradient_at(constants, perturbed(v)), values, 2)
  jacobian <- matrix(0, 2, length(values))
  jacobian[free, ] <- -solve(hessian[free, free, drop = FALSE], mixed[free, , drop = FALSE])
  jacobian
}

# Covariance of (A, B): the two calibrations are independent, so each side's covariance of
# its common items' estimates is carried through that side's derivatives and the two are
# added. NA unless both forms are fits with covariances.
link_covariance <- function(problem, constants, source, target, common) {
  names <- list(c("A", "B"), c("A", "B"))
  if (is.null(source$fit) || is.null(target$fit)) return(matrix(NA_real_, 2, 2, dimnames = names))
  total <- matrix(0, 2, 2)
  sides <- list(from = list(form = source, items = common$from),
                to = list(form = target, items = common$to))
  for (side in names(sides)) {
    form <- sides[[side]]$form
    chosen <- parameter_names(sides[[side]]$items, form$model, "irt")
    covariance <- vcov(form$fit, form = "irt")[chosen, chosen, drop = FALSE]
    jacobian <- constants_jacobian(problem, constants, side, form$model)
    total <- total + jacobian %*% covariance %*% t(jacobian)
  }
  dimnames(total) <- names
  total
}

coef.korvel_link <- function(object, ...) c(A = object$A, B = object$B)

vcov.korvel_link <- function(object, ...) object$vcov

print.korvel_link <- function(x, digits = 4, ...) {
  digits <- check_digits(digits, lowest = 1)
  cat(sprintf("Korvel link (%s%s): theta_to = A theta_from + B\n", x$method,
              if (isTRUE(x$symmetric)) ", symmetric" else ""))
  table <- cbind(estimate = c(x$A, x$B), se = x$se)
  rownames(table) <- c("A", "B")
  print(signif(table, digits))
  if (!is.null(x$chain)) {
    cat(sprintf("\nA chain of %d links; its standard errors are not available\n",
                length(x$chain)))
    return(invisible(x))
  }
  common <- x$items
  same <- identical(common$from, common$to)
  cat(sprintf("\n%d common items: %s\n", nrow(common),
              name_list(if (same) common$from else paste(common$from, common$to, sep = "="))))
  if (!is.na(x$criterion)) {
    cat(sprintf("Criterion %s at %d points%s\n", format(signif(x$criterion, digits)),
                length(x$theta), if (isTRUE(x$converged)) "" else " (not converged)"))
  }
  invisible(x)
}

# The test characteristic curve of the common items of `to`, with that of the `from`
# items as calibrated (before) and put on the `to` scale (after).
plot.korvel_link <- function(x, theta = seq(-4, 4, length.out = 201), ...) {
  if (is.null(x$from)) stop_input("`x` is a chain of links, which keeps no item tables to plot")
  if (!is.numeric(theta) || length(theta) < 2 || !all(is.finite(theta))) {
    stop_input("`theta` must be at least two finite trait values")
  }
  theta <- sort(theta)
  curves <- data.frame(
    theta = theta,
    to = rowSums(item_probabilities(x$to, theta)),
    before = rowSums(item_probabilities(x$from, theta)),
    after = rowSums(item_probabilities(linked_table(x$from, x$A, x$B), theta))
  )
  colours <- item_colours(3)
  graphics::matplot(theta, as.matrix(curves[, -1]), type = "l", lty = c(1, 2, 1),
                    lwd = c(2, 1, 1), col = colours, ylim = c(0, nrow(x$to)),
                    xlab = expression(theta ~ "(to scale)"), ylab = "Expected common-item score",
                    main = sprintf("Test characteristic curves (%s)", x$method), ...)
  graphics::legend("topleft", legend = c("to", "from, before", "from, after"), col = colours,
                   lty = c(1, 2, 1), lwd = c(2, 1, 1), bty = "n", cex = 0.8)
  invisible(curves)
}

# An item table on the `to` scale of constants A and B.
linked_table <- function(items, A, B) {
  items$a <- items$a / A
  items$b <- A * items$b + B
  items
}

apply_link <- function(x, link) {
  links <- if (inherits(link, "korvel_link")) list(link) else link
  if (!is.list(links) || length(links) == 0 ||
      !all(vapply(links, inherits, logical(1), "korvel_link"))) {
    stop_input("`link` must be a korvel_link from link(), or a list of them applied in turn")
  }
  for (step in links) x <- apply_one_link(x, step)
  x
}

apply_one_link <- function(x, link) {
  A <- link$A
  B <- link$B
  if (inherits(x, "korvel_link")) return(composed_link(x, link))
  if (!inherits(x, "korvel_fit")) return(linked_table(check_item_table(x, "x"), A, B))
  validate_fit(x, "x")
  if (x$model == "1PL" && A != 1) {
    stop_input(sprintf(paste0("`x` is a 1PL fit, whose slopes stay 1, but `link` has A = %s; ",
                              "apply it to the item table coef(x) instead"), format(A)))
  }
  x$items[, c("a", "b", "c")] <- linked_table(x$items[, c("a", "b", "c")], A, B)
  x$slope_intercept <- slope_intercept(x$items, x$model)
  if (!is.null(x$vcov)) x$vcov <- linked_vcov(x$vcov, x$model, nrow(x$items), A, B)
  x$quadrature$theta <- A * x$quadrature$theta + B
  x$latent <- linked_latent(x, A, B)
  x$linked <- c(x$linked, list(link))
  x
}

# The covariance of the slope-intercept form on the new scale: a' = a / A and
# d' = -a' b' = d - (B / A) a per item, g unchanged (the 1PL's b only shifts).
linked_vcov <- function(vcov, model, n, A, B) {
  if (model == "1PL") return(vcov)
  k <- params_per_item(model)
  block <- diag(k)
  block[1, 1] <- 1 / A
  block[2, 1] <- -B / A
  map <- kronecker(diag(n), block)
  out <- map %*% vcov %*% t(map)
  dimnames(out) <- dimnames(vcov)
  out
}

# The latent means and SDs of a fit on the new scale: every row of its `latent` table, or
# the standard normal of a fit without one. Their standard-error columns scale with A.
linked_latent <- function(fit, A, B) {
  latent <- if (is.data.frame(fit$latent) && all(c("mean", "sd") %in% names(fit$latent))) {
    fit$latent
  } else {
    data.frame(mean = 0, sd = 1)
  }
  latent$mean <- A * latent$mean + B
  latent$sd <- A * latent$sd
  for (column in intersect(c("mean.se", "sd.se", "mean_se", "sd_se"), names(latent))) {
    latent[[column]] <- A * latent[[column]]
  }
  latent
}

# first then second: theta_to = A2 (A1 theta + B1) + B2. The two links share the middle
# form's estimates, whose covariance across their common items neither keeps, so the
# chain's standard errors are NA.
composed_link <- function(first, second) {
  A <- second$A * first$A
  B <- second$A * first$B + second$B
  structure(list(
    A = A, B = B,
    se = c(A = NA_real_, B = NA_real_),
    vcov = matrix(NA_real_, 2, 2, dimnames = list(c("A", "B"), c("A", "B"))),
    criterion = NA_real_,
    method = paste(unique(c(first$method, second$method)), collapse = " + "),
    symmetric = FALSE,
    items = data.frame(from = character(0), to = character(0)),
    converged = isTRUE(first$converged) && isTRUE(second$converged),
    chain = c(if (is.null(first$chain)) list(first) else first$chain,
              if (is.null(second$chain)) list(second) else second$chain),
    call = match.call()
  ), class = "korvel_link")
}
