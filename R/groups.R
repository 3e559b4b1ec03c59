# Several groups on one scale: multiple-group calibration (groups with their own latent
# normal mean and SD, anchored and freely estimated items), the free-variance Rasch model
# and fixed item parameters, the "korvel_groups" fit with its methods, and scoring under
# each examinee's group density.

latent_choices <- c("normal", "histogram")

# The row groups as a factor without unused levels; the first level is the reference.
check_group <- function(group, rows) {
  if (is.null(group)) return(factor(rep("all", rows)))
  if (!is.null(dim(group)) || !(is.factor(group) || is.character(group) || is.numeric(group)) ||
      length(group) != rows) {
    stop_input(sprintf(paste0("`group` must be a factor, character or integer vector with one ",
                              "value per row of `data` (%d)"), rows))
  }
  if (anyNA(group)) {
    stop_input("`group` must not contain NA; rows: ", name_list(which(is.na(group))))
  }
  if (is.numeric(group) && any(group != round(group))) {
    stop_input("a numeric `group` must hold whole numbers")
  }
  droplevels(as.factor(group))
}

check_free <- function(free, items) {
  if (is.null(free)) return(character(0))
  if (!is.character(free) || anyNA(free)) {
    stop_input("`free` must be a character vector of item names")
  }
  unknown <- setdiff(free, items)
  if (length(unknown) > 0) stop_input("`free` names items not in `data`: ", name_list(unknown))
  unique(free)
}

# The fixed item table as a data frame with columns a, b, c for the named items.
check_fixed <- function(fixed, items, model) {
  if (is.null(fixed)) return(NULL)
  if (!(is.data.frame(fixed) || is.matrix(fixed)) || is.null(rownames(fixed)) ||
      nrow(fixed) == 0) {
    stop_input("`fixed` must be a data frame or matrix of item parameters with the item names ",
               "as row names")
  }
  fixed <- as.data.frame(fixed)
  unknown <- setdiff(rownames(fixed), items)
  if (length(unknown) > 0) stop_input("`fixed` names items not in `data`: ", name_list(unknown))
  needed <- free_columns(model)
  absent <- setdiff(needed, names(fixed))
  if (length(absent) > 0) {
    stop_input(sprintf("`fixed` needs the columns %s for the %s model", name_list(needed), model))
  }
  value <- function(col, default) {
    if (col %in% names(fixed)) fixed[[col]] else rep(default, nrow(fixed))
  }
  out <- data.frame(a = value("a", 1), b = value("b", 0), c = value("c", 0),
                    row.names = rownames(fixed))
  if (!all(vapply(out, is.numeric, logical(1))) || !all(is.finite(as.matrix(out)))) {
    stop_input("`fixed` must hold finite numbers")
  }
  if (model == "1PL" && any(out$a != 1)) stop_input("`fixed` slopes must be 1 in this model")
  if (model == "2PL" && any(out$c != 0)) stop_input("`fixed` c must be 0 in the 2PL")
  if (any(out$a <= 0) || any(out$c < 0 | out$c >= 1)) {
    stop_input("`fixed` needs slopes a > 0 and 0 <= c < 1")
  }
  out
}

# Items free in some group must vary among that group's examinees (who carry weight).
check_group_items_vary <- function(responses, groups, free, weights) {
  for (level in levels(groups)) {
    rows <- groups == level
    if (!is.null(weights)) rows <- rows & weights > 0
    sub <- responses[rows, free, drop = FALSE]
    p <- colMeans(sub, na.rm = TRUE)
    bad <- free[!is.finite(p) | p == 0 | p == 1]
    if (length(bad) > 0) {
      stop_input(sprintf("items in `free` need right and wrong answers in every group; in group %s not: %s",
                         level, name_list(bad)))
    }
  }
}

# The parameter slots: an anchored item has one for every group, an item in `free` one per
# group. Returns the slot of each item in each group (groups x items, 1-based) and the
# owner item and group (NA for anchors) of each slot.
group_slots <- function(items, free, levels) {
  slot <- matrix(0L, length(levels), length(items))
  owner <- integer(0)
  owner_group <- character(0)
  for (j in seq_along(items)) {
    if (items[j] %in% free) {
      slot[, j] <- length(owner) + seq_along(levels)
      owner <- c(owner, rep(j, length(levels)))
      owner_group <- c(owner_group, levels)
    } else {
      slot[, j] <- length(owner) + 1L
      owner <- c(owner, j)
      owner_group <- c(owner_group, NA_character_)
    }
  }
  list(slot = slot, item = owner, group = owner_group)
}

calibrate_groups <- function(responses, weights, model, rasch, group, free, fixed, latent, tol,
                             na, prior, se, verbose, threads, quadrature, call,
                             box = check_item_bounds(NULL, model)) {
  items <- colnames(responses)
  groups <- check_group(group, nrow(responses))
  levels <- levels(groups)
  free <- check_free(free, items)
  fixed <- check_fixed(fixed, items, model)
  latent <- check_choice(latent, latent_choices, "latent")
  histogram <- latent == "histogram"
  if (length(intersect(free, rownames(fixed))) > 0) {
    stop_input("items cannot be both fixed and free: ",
               name_list(intersect(free, rownames(fixed))))
  }
  if (length(levels) > 1 && length(setdiff(items, free)) == 0) {
    stop_input("at least one item must be anchored (not in `free`) for the groups to share a scale")
  }
  if (length(free) > 0) check_group_items_vary(responses, groups, free, weights)

  # With quadrature = "auto" normal traits start on the standard rule, which the group fit
  # refines on its own log-likelihood.
  refine <- quadrature == 0L && !histogram
  # Start values (and the rule of a histogram) from a quick calibration of all groups
  # together.
  scale <- if (length(prior) == 0) weight_scale(weights) else 1
  scaled <- if (is.null(weights)) numeric(0) else weights / scale
  pooled <- .Call("Korvel_calibrate", responses, model_number(model), max(tol, 1e-2), FALSE,
                  na == "missing", threads, scaled, prior_vector(prior),
                  if (refine) standard_points else quadrature, matrix(0, 0, 0), box$vector,
                  PACKAGE = "Korvel")
  k <- params_per_item(model)
  start_items <- matrix(pooled$z[seq_len(k * length(items))], ncol = k, byrow = TRUE)
  slots <- group_slots(items, free, levels)
  start <- start_items[slots$item, , drop = FALSE]
  held <- items[slots$item] %in% rownames(fixed)
  if (any(held)) {
    start[held, ] <- as.matrix(fixed[items[slots$item[held]], free_columns(model), drop = FALSE])
  }
  reference_free <- !is.null(fixed)
  design <- list(
    slot = as.integer(t(slots$slot) - 1L),
    held = held,
    start = start,
    mean_free = c(reference_free, rep(TRUE, length(levels) - 1)),
    sd_free = c(reference_free || rasch, rep(TRUE, length(levels) - 1)),
    mean = rep(0, length(levels)),
    sd = rep(1, length(levels)),
    histogram = histogram,
    bounds = box$vector,
    refine = refine
  )
  # A histogram lives on an equally spaced grid; a normal trait on the rule given (or the
  # standard rule that the refinement starts on).
  rule <- if (histogram) {
    grid <- grid_rule(if (quadrature == 0L) histogram_points else quadrature,
                      -histogram_half_width, histogram_half_width)
    list(theta = grid$nodes, weight = grid$weights, type = "grid")
  } else {
    list(theta = pooled$theta, weight = pooled$weights, type = pooled$rule_type)
  }
  raw <- .Call("Korvel_calibrategroups", responses, as.integer(groups) - 1L, model_number(model),
               tol, na == "missing", threads, scaled, prior_vector(prior), rule$theta,
               rule$weight, design, verbose, PACKAGE = "Korvel")
  if (refine) {
    rule <- list(theta = raw$theta, weight = raw$weights, type = raw$rule_type)
    pooled <- raw
    pooled$quadrature_error <- raw$quadrature_error * scale
    if (!raw$accurate) {
      warning(sprintf(paste0("the finest quadrature rule still changes the log-likelihood by ",
                             "%.3g; the estimates may be inaccurate"),
                      pooled$quadrature_error), call. = FALSE)
    }
  }
  if (!raw$converged) {
    warning(sprintf(paste0("the estimation stopped after %d passes without reaching tol = %s; ",
                           "the estimates may not be at the maximum of the likelihood"),
                    raw$passes, format(tol)), call. = FALSE)
  }
  fit <- new_group_fit(raw, responses, weights, model, rasch, groups, free, fixed, slots, design,
                       rule, pooled, tol, na, prior, call, scale, threads)
  fit$bounds <- box$box
  fit$at_bound <- bound_table(raw$near_bound, raw$on_bound, slot_items(fit), model, box$box)
  if (nrow(fit$at_bound) > 0) {
    warning("estimates on or next to a bound of the parameter space: ",
            name_list(format_bound_items(fit$at_bound)), call. = FALSE)
  }
  if (se) fit <- add_group_vcov(fit, threads)
  fit
}

# The points of the standard Gauss-Hermite rule.
standard_points <- 40L

# The grid of latent = "histogram" with quadrature = "auto": spacing 0.2 over 6 SDs of the
# reference group each way.
histogram_points <- 61L
histogram_half_width <- 6

# "Item" for an anchored item's slot, "B.Item" for the slot of an item free in group B.
slot_labels <- function(fit) {
  items <- rownames(fit$items)[fit$slots$item]
  ifelse(is.na(fit$slots$group), items, paste(fit$slots$group, items, sep = "."))
}

# The item table of the parameter slots (a, b, c), one row per slot named by its label.
slot_items <- function(fit) {
  k <- params_per_item(fit$core_model)
  z <- fit$design$start
  data.frame(a = if (k == 1) rep(1, nrow(z)) else z[, 1], b = if (k == 1) z[, 1] else z[, 2],
             c = if (k == 3) z[, 3] else rep(0, nrow(z)), row.names = slot_labels(fit))
}

new_group_fit <- function(raw, responses, weights, model, rasch, groups, free, fixed, slots,
                          design, rule, pooled, tol, na, prior, call, scale, threads) {
  items <- colnames(responses)
  levels <- levels(groups)
  k <- params_per_item(model)
  z <- matrix(raw$z, ncol = k, byrow = TRUE)
  tables <- lapply(seq_along(levels), function(g) {
    at <- slots$slot[g, ]
    data.frame(a = if (k == 1) rep(1, length(items)) else z[at, 1],
               b = if (k == 1) z[at, 1] else z[at, 2],
               c = if (k == 3) z[at, 3] else rep(0, length(items)),
               row.names = items)
  })
  # Fixed items keep the values given, not their round trip through the internal form.
  if (!is.null(fixed)) {
    tables <- lapply(tables, function(t) {
      t[rownames(fixed), ] <- fixed
      t
    })
  }
  names(tables) <- levels
  answered <- rowSums(!is.na(responses)) > 0 | na != "missing"
  w <- if (is.null(weights)) rep(1, nrow(responses)) else weights
  n <- vapply(levels, function(l) sum(w[groups == l & answered]), numeric(1))
  design$start <- matrix(raw$z, ncol = k, byrow = TRUE)
  design$mean <- raw$mean
  design$sd <- raw$sd
  histogram <- isTRUE(design$histogram)
  if (histogram) {
    # The shared map of the rule's nodes and each group's weights on them.
    design$node_mean <- raw$node_mean
    design$node_sd <- raw$node_sd
    design$weights <- raw$histogram
  }
  # A histogram has a free weight at every node but one; the reference group's loses one
  # more for each moment the scale fixes.
  latent_df <- if (histogram) {
    length(levels) * (length(rule$theta) - 1) - (!design$mean_free[1]) - (!design$sd_free[1])
  } else {
    sum(design$mean_free) + sum(design$sd_free)
  }
  df <- sum(!design$held) * k + latent_df
  loglik <- raw$loglik * scale
  nobs <- sum(n)
  f <- matrix(raw$f * scale, ncol = length(levels), dimnames = list(NULL, levels))
  structure(list(
    items = tables[[1]],
    group_items = tables,
    latent = data.frame(group = levels, n = unname(n), mean = raw$mean, sd = raw$sd,
                        stringsAsFactors = FALSE),
    model = if (rasch) "Rasch" else model,
    core_model = model,
    groups = groups,
    free = free,
    fixed = fixed,
    slots = slots,
    design = design,
    loglik = loglik,
    loglik_group = stats::setNames(raw$loglik_group * scale, levels),
    log_prior = raw$log_prior,
    df = df,
    nobs = nobs,
    AIC = -2 * loglik + 2 * df,
    BIC = -2 * loglik + log(nobs) * df,
    iterations = raw$passes,
    converged = raw$converged,
    max_change = raw$max_change,
    # Histograms have no quasi-Newton finish, and no gradient is taken.
    max_gradient = if (histogram) NA_real_ else raw$max_gradient * scale,
    near_bound = raw$near_bound,
    on_bound = raw$on_bound,
    counts = list(f = f),
    latent_type = if (histogram) "histogram" else "normal",
    # Each group's distribution: its nodes (the rule's nodes mapped) and their weights.
    densities = lapply(stats::setNames(seq_along(levels), levels), function(g) {
      data.frame(theta = raw$node_mean[g] + raw$node_sd[g] * rule$theta,
                 weight = matrix(raw$histogram, ncol = length(levels))[, g])
    }),
    quadrature = data.frame(theta = rule$theta, weight = rule$weight),
    rule = rule_of_fit(if (histogram) list(rule_type = "grid", theta = rule$theta) else pooled),
    tol = tol,
    na = na,
    prior = prior,
    data = responses,
    weights = weights,
    weight_scale = scale,
    call = call
  ), class = "korvel_groups")
}

# The free parameters' names in the order of the compiled gradient: the slots not held
# ("Item.a", or "B.Item.a" for an item free in group B), then each group's free mean and
# SD ("B.mean", "B.sd"); histogram traits have no latent parameters in the covariance.
group_parameter_names <- function(fit, form = "slope-intercept") {
  items <- rownames(fit$items)
  labels <- form_parameters(fit$core_model, form)
  free_slots <- slot_labels(fit)[!fit$design$held]
  levels <- fit$latent$group
  histogram <- identical(fit$latent_type, "histogram")
  latent <- unlist(lapply(seq_along(levels), function(g) {
    c(if (fit$design$mean_free[g] && !histogram) paste0(levels[g], ".mean"),
      if (fit$design$sd_free[g] && !histogram) paste0(levels[g], ".sd"))
  }))
  c(paste(rep(free_slots, each = length(labels)), rep(labels, length(free_slots)), sep = "."),
    latent)
}

# The compiled derivatives of the marginal log-likelihood (plus log prior) at the fit's
# estimates, or at the design's values `design` (internal use and tests).
group_derivatives <- function(fit, design = fit$design, threads = resolve_threads()) {
  group_call("Korvel_groupderivatives", fit, design, threads)
}

# The analytic observed information of the free parameters at the design's values (the
# fit's estimates by default), on the estimation's scale of the weights.
group_information <- function(fit, design = fit$design, threads = resolve_threads()) {
  group_call("Korvel_groupinformation", fit, design, threads)
}

group_call <- function(entry, fit, design, threads) {
  weights <- if (is.null(fit$weights)) numeric(0) else fit$weights / fit$weight_scale
  .Call(entry, fit$data, as.integer(fit$groups) - 1L, model_number(fit$core_model),
        fit$na == "missing", threads, weights, prior_vector(fit$prior), fit$quadrature$theta,
        fit$quadrature$weight, design, PACKAGE = "Korvel")
}

# The covariance matrix of the free parameters (slope-intercept form, and the latent means
# and SDs of normal traits): the inverse of the exact observed information at the
# estimates. With histograms it is that of the items given the estimated histograms.
add_group_vcov <- function(fit, threads) {
  k <- params_per_item(fit$core_model)
  histogram <- identical(fit$latent_type, "histogram")
  p <- nrow(fit$items) * (k + if (histogram) 0 else 2)
  if (p > max_information_parameters) {
    stop_input(sprintf("standard errors are available for at most %d parameters per group; %s",
                       max_information_parameters, sprintf("this fit has %d", p)))
  }
  check_memory(bytes_per[["information_entry"]] * as.numeric(p)^2,
               sprintf("the information matrix of %d parameters", p))
  design <- fit$design
  if (histogram) {
    if (is.null(design$node_mean)) {
      stop_input("this histogram fit was made without the map of its nodes; refit it for ",
                 "standard errors")
    }
    design$mean <- design$node_mean
    design$sd <- design$node_sd
  }
  info <- group_information(fit, design, threads) * fit$weight_scale
  names <- group_parameter_names(fit)
  # Estimates held on a bound have no variance; the others' is that with them fixed.
  invert <- function(m, free) {
    root <- if (all(is.finite(m))) tryCatch(chol(m), error = function(e) NULL)
    if (is.null(root) || rcond(root, triangular = TRUE)^2 <= 1 / max_condition) {
      warning("the information matrix is not positive definite; standard errors are NA",
              call. = FALSE)
      return(matrix(NA_real_, nrow(m), ncol(m)))
    }
    chol2inv(root)
  }
  slots <- free_slot_values(fit)
  v <- held_covariance(info, group_held(fit, "irt"), group_held(fit, "slope-intercept"),
                       slots$a, slots$b, fit$core_model, invert)
  dimnames(v) <- list(names, names)
  fit$vcov <- v
  se <- sqrt(diag(v))
  at <- function(label) unname(ifelse(label %in% names, se[label], NA_real_))
  fit$latent$mean_se <- at(paste0(fit$latent$group, ".mean"))
  fit$latent$sd_se <- at(paste0(fit$latent$group, ".sd"))
  fit
}

# The free parameters held on a bound, in the order of group_parameter_names(fit, form):
# slots as held_parameters() has them, no latent ones: the search coordinates on their
# bound itself, where the search holds them (for fits made before those were flagged, the
# ones next to a bound).
group_held <- function(fit, form) {
  k <- params_per_item(fit$core_model)
  free <- !fit$design$held
  flags <- if (is.null(fit$on_bound)) fit$near_bound else fit$on_bound
  on <- matrix(flags, ncol = k, byrow = TRUE)[free, , drop = FALSE]
  slots <- held_in_form(on, fit$core_model, free_slot_values(fit)$a, form)
  c(slots, rep(FALSE, length(group_parameter_names(fit, form)) - length(slots)))
}

# The slopes and difficulties of the free slots.
free_slot_values <- function(fit) {
  values <- fit$design$start[!fit$design$held, , drop = FALSE]
  if (ncol(values) == 1) return(list(a = rep(1, nrow(values)), b = values[, 1]))
  list(a = values[, 1], b = values[, 2])
}

# Jacobian of the IRT form (a, b, c) with respect to the slope-intercept form (a, d, g) at
# the fit's free slots, the latent parameters unchanged.
group_irt_jacobian <- function(fit) {
  k <- params_per_item(fit$core_model)
  values <- fit$design$start[!fit$design$held, , drop = FALSE]
  p <- nrow(fit$vcov)
  jac <- diag(p)
  if (k == 1) return(jac)
  for (s in seq_len(nrow(values))) {
    a <- values[s, 1]
    d <- -values[s, 1] * values[s, 2]
    first <- (s - 1) * k
    jac[first + 2, first + 1] <- d / a^2
    jac[first + 2, first + 2] <- -1 / a
    if (k == 3) {
      guess <- values[s, 3]
      jac[first + 3, first + 3] <- guess * (1 - guess)
    }
  }
  jac
}

vcov.korvel_groups <- function(object, form = c("irt", "slope-intercept"), threads = NULL, ...) {
  form <- check_choice(form, forms, "form")
  if (is.null(object$vcov)) object <- add_group_vcov(object, resolve_threads(threads))
  v <- object$vcov
  if (form == "irt") {
    # Parameters held on a bound stay NA; the Jacobian does not mix them into the others.
    held <- is.na(diag(v)) | group_held(object, "irt")
    jac <- group_irt_jacobian(object)
    v[is.na(v)] <- 0
    v <- jac %*% v %*% t(jac)
    v[held, ] <- NA_real_
    v[, held] <- NA_real_
  }
  names <- group_parameter_names(object, form)
  dimnames(v) <- list(names, names)
  v
}

coef.korvel_groups <- function(object, group = NULL, ...) {
  levels <- object$latent$group
  if (is.null(group)) group <- levels[1]
  if (length(group) != 1 || !(as.character(group) %in% levels)) {
    stop_input("`group` must be one of the fit's groups: ", name_list(levels))
  }
  object$group_items[[as.character(group)]]
}

logLik.korvel_groups <- function(object, ...) {
  structure(object$loglik, df = object$df, nobs = object$nobs, class = "logLik")
}

nobs.korvel_groups <- function(object, ...) object$nobs

group_header <- function(x) {
  sprintf("Korvel %s calibration of %d group%s: %d items, %s", x$model, nrow(x$latent),
          if (nrow(x$latent) == 1) "" else "s", nrow(x$items), examinees_phrase(x$nobs))
}

print.korvel_groups <- function(x, digits = 3, ...) {
  cat(group_header(x), "\n", sep = "")
  if (length(x$free) > 0) cat("Free in each group: ", name_list(x$free), "\n", sep = "")
  if (!is.null(x$fixed)) cat("Fixed: ", name_list(rownames(x$fixed)), "\n", sep = "")
  cat("\nLatent distributions:\n")
  latent <- x$latent
  latent[-(1:2)] <- lapply(latent[-(1:2)], round, digits)
  print(latent, row.names = FALSE)
  cat(sprintf("\nItems (group %s):\n", x$latent$group[1]))
  print(round(x$items[, free_columns(x$core_model), drop = FALSE], digits))
  cat("\n", fit_line(x), "\n", sep = "")
  cat(quadrature_line(fit_rule(x)), "\n", sep = "")
  line <- bound_line(x$at_bound)
  if (!is.null(line)) cat(line, "\n", sep = "")
  invisible(x)
}

summary.korvel_groups <- function(object, ...) {
  structure(list(fit = object, per_group = object$loglik_group), class = "summary.korvel_groups")
}

print.summary.korvel_groups <- function(x, digits = 3, ...) {
  fit <- x$fit
  cat(group_header(fit), "\n", sep = "")
  cat("Call: ", paste(deparse(fit$call), collapse = "\n"), "\n\n", sep = "")
  latent <- fit$latent
  latent$loglik <- unname(x$per_group)
  latent[-(1:2)] <- lapply(latent[-(1:2)], round, digits)
  cat("Latent distributions (log-likelihood per group):\n")
  print(latent, row.names = FALSE)
  for (level in fit$latent$group) {
    if (length(fit$free) == 0 && level != fit$latent$group[1]) next
    cat(sprintf("\nItems (group %s):\n", level))
    print(round(coef(fit, group = level)[, free_columns(fit$core_model), drop = FALSE], digits))
  }
  cat("\n", fit_line(fit), "\n", sep = "")
  cat(sprintf("Free parameters %d (latent means and SDs included)\n", fit$df))
  for (line in c(bound_line(fit$at_bound), if (!is.null(fit$vcov)) held_line(fit))) {
    cat(line, "\n", sep = "")
  }
  invisible(x)
}

# Scores under each examinee's group density. A normal N(mean, sd): theta = mean + sd z,
# where z is scored under N(0, 1) with the items rescaled to a* = a sd, b* = (b - mean) / sd;
# every method is equivariant under this change of scale, so the scores are exact. A
# histogram: EAP and EAPsum integrate over the group's own nodes and weights; ML and WLE
# need no density.
score_groups <- function(object, data, method, na, bounds, weights, threads, group,
                         quadrature) {
  method <- check_choice(method, score_methods, "method")
  bounds <- check_bounds(bounds)
  histogram <- identical(object$latent_type, "histogram")
  if (histogram && method == "MAP") {
    stop_input("`method` \"MAP\" needs a normal latent density; use \"EAP\" with a histogram")
  }
  if (is.null(data)) {
    if (!is.null(group)) {
      stop_input("`group` is for new `data`; the fit's own data keep their groups")
    }
    data <- object$data
    groups <- object$groups
    if (is.null(weights)) weights <- object$weights
  } else {
    if (is.null(group)) {
      stop_input("`group` is needed to score new `data` with a multiple-group fit")
    }
    if (length(group) != NROW(data) || anyNA(group) ||
        !all(as.character(group) %in% object$latent$group)) {
      stop_input("`group` needs one value per row of `data`, each one of the fit's groups: ",
                 name_list(object$latent$group))
    }
    groups <- factor(as.character(group), levels = object$latent$group)
  }
  weights <- check_weights(weights, NROW(data))
  model <- if (object$core_model == "3PL") "3PL" else "2PL"
  out <- NULL
  for (g in seq_len(nrow(object$latent))) {
    rows <- which(as.integer(groups) == g)
    if (length(rows) == 0) next
    items <- coef(object, group = object$latent$group[g])
    part <- if (histogram) {
      score_on_density(items, model, data[rows, , drop = FALSE], method, na, bounds,
                       weights[rows], threads, object$densities[[g]])
    } else {
      mu <- object$latent$mean[g]
      sigma <- object$latent$sd[g]
      scaled <- data.frame(a = items$a * sigma, b = (items$b - mu) / sigma, c = items$c,
                           row.names = rownames(items))
      rescaled <- score(scaled, data = data[rows, , drop = FALSE], method = method,
                        model = model, na = na, bounds = (bounds - mu) / sigma,
                        weights = weights[rows], threads = threads, quadrature = quadrature)
      rescaled$theta <- mu + sigma * rescaled$theta
      rescaled$se <- sigma * rescaled$se
      rescaled
    }
    if (is.null(out)) out <- part[rep(NA_integer_, NROW(data)), , drop = FALSE]
    out[rows, ] <- part
  }
  out$group <- groups
  rownames(out) <- rownames(data)
  out
}

# EAP, EAPsum, ML or WLE of the rows of `data` with the trait distributed as `density` (nodes
# theta with their weights).
score_on_density <- function(items, model, data, method, na, bounds, weights, threads,
                             density) {
  if (method %in% c("ML", "WLE")) {
    return(score(items, data = data, method = method, model = model, na = na, bounds = bounds,
                 weights = weights, threads = threads))
  }
  input <- scoring_input(items, data, model, na, FALSE)
  dat <- input$responses
  rules <- rule_sequence(list(list(nodes = density$theta, weights = density$weight,
                                   points = nrow(density))))
  out <- if (method == "EAPsum") {
    check_complete_for_summed_scores(dat, "`method` \"EAPsum\"")
    table <- summed_score_table(items, rules)
    summed <- rowSums(dat) + 1
    data.frame(theta = table$theta[summed], se = table$se[summed])
  } else {
    res <- pattern_posterior(items, model, dat, "EAP", input$na == "missing", threads, rules)
    if (input$na == "missing") report_unanswered(res$empty_rows)
    data.frame(theta = res$trait[res$row], se = res$sd[res$row])
  }
  if (!is.null(weights)) out$weight <- weights
  out
}

# Nested multiple-group fits compare as single-group fits do.
anova.korvel_groups <- anova.korvel_fit

# Each group's trait density: the normal N(mean, sd^2), or the histogram (weight over node
# spacing) drawn against the normal with the same mean and SD.
plot.korvel_groups <- function(x, type = "latent", ...) {
  type <- check_choice(type, "latent", "type")
  latent <- x$latent
  colours <- grDevices::hcl.colors(max(nrow(latent), 2), "Dark 3")[seq_len(nrow(latent))]
  low <- min(latent$mean - 4 * latent$sd)
  high <- max(latent$mean + 4 * latent$sd)
  theta <- seq(low, high, length.out = 401)
  normal <- vapply(seq_len(nrow(latent)), function(g) {
    stats::dnorm(theta, latent$mean[g], latent$sd[g])
  }, numeric(length(theta)))
  histogram <- identical(x$latent_type, "histogram")
  heights <- if (histogram) {
    lapply(x$densities, function(d) d$weight / mean(diff(d$theta)))
  }
  top <- max(normal, unlist(heights))
  graphics::plot(NA, xlim = c(low, high), ylim = c(0, top), xlab = expression(theta),
                 ylab = "density", main = sprintf("Latent densities (%s)", x$latent_type), ...)
  for (g in seq_len(nrow(latent))) {
    graphics::lines(theta, normal[, g], col = colours[g], lty = if (histogram) 2 else 1)
    if (histogram) {
      graphics::lines(x$densities[[g]]$theta, heights[[g]], col = colours[g], type = "s")
    }
  }
  graphics::legend("topright", legend = latent$group, col = colours, lty = 1, bty = "n")
  invisible(x)
}

# One group of a multiple-group fit as a single-group "korvel_fit" on that group's own
# standard scale: its examinees, and its items rescaled to a sd and (b - mean) / sd, so
# that its trait is N(0, 1). The fit statistics, reliability(), score_table() and
# plausible_values() then work per group. Normal latent densities only.
group_fit <- function(fit, group) {
  if (!inherits(fit, "korvel_groups")) {
    stop_input("`fit` must be a multiple-group fit from calibrate(group = ...)")
  }
  levels <- fit$latent$group
  if (length(group) != 1 || is.na(group) || !(as.character(group) %in% levels)) {
    stop_input("`group` must be one of the fit's groups: ", name_list(levels))
  }
  if (identical(fit$latent_type, "histogram")) {
    stop_input("`group_fit()` needs normal latent densities; this fit has histograms")
  }
  g <- match(as.character(group), levels)
  mu <- fit$latent$mean[g]
  sigma <- fit$latent$sd[g]
  items <- coef(fit, group = levels[g])
  scaled <- data.frame(a = items$a * sigma, b = (items$b - mu) / sigma, c = items$c,
                       row.names = rownames(items))
  rows <- as.integer(fit$groups) == g
  # The 1PL keeps its form only where the group's SD is 1; otherwise slopes of sd are a
  # 2PL's, with one common value.
  model <- if (fit$core_model == "1PL" && sigma == 1) "1PL" else
    if (fit$core_model == "3PL") "3PL" else "2PL"
  structure(list(
    items = scaled,
    model = model,
    data = fit$data[rows, , drop = FALSE],
    weights = if (!is.null(fit$weights)) fit$weights[rows],
    na = fit$na,
    prior = fit$prior,
    tol = fit$tol,
    converged = fit$converged,
    nobs = fit$latent$n[g],
    loglik = fit$loglik_group[[g]],
    df = nrow(scaled) * params_per_item(model),
    # As if the group's items had been estimated in it alone.
    AIC = -2 * fit$loglik_group[[g]] + 2 * nrow(scaled) * params_per_item(model),
    BIC = -2 * fit$loglik_group[[g]] + log(fit$latent$n[g]) * nrow(scaled) *
      params_per_item(model),
    iterations = fit$iterations,
    max_change = fit$max_change,
    max_gradient = NA_real_,
    at_bound = data.frame(item = character(0), parameter = character(0), value = numeric(0)),
    quadrature = fit$quadrature,
    rule = fit$rule,
    group = levels[g],
    scale = c(mean = mu, sd = sigma),
    call = fit$call
  ), class = "korvel_fit")
}
