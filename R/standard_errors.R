# Standard errors of the item parameters. The compiled core gives the observed information
# of the marginal log-likelihood at the estimates, in the estimation parameters (b), (a, d)
# or (a, d, g); its inverse is the covariance matrix of that slope-intercept form, and the
# delta method carries it to the IRT form (a, b, c). vcov(), confint() and the standard-error
# columns of coef() and summary() read it from here.

forms <- c("irt", "slope-intercept")

# The free parameters of each model in each form, in their order within an item.
form_parameters <- function(model, form) {
  if (form == "irt") free_columns(model) else switch(model, "1PL" = "d", "2PL" = c("a", "d"),
                                                     c("a", "d", "g"))
}

# "Item1.a", "Item1.b", ...: items in turn, each with its parameters in order.
parameter_names <- function(items, model, form) {
  labels <- form_parameters(model, form)
  paste(rep(items, each = length(labels)), rep(labels, times = length(items)), sep = ".")
}

# The estimates as one vector in the order of parameter_names().
parameter_vector <- function(fit, form) {
  table <- if (form == "irt") fit$items else slope_intercept(fit$items, fit$model)
  values <- as.matrix(table[, form_parameters(fit$model, form), drop = FALSE])
  stats::setNames(as.vector(t(values)), parameter_names(rownames(table), fit$model, form))
}

# Observed information in the estimation parameters, for the fit's data and estimates, on
# the quadrature rule the estimates were made on; with item priors that of the log
# posterior, which the estimates then maximise. It runs on `threads` threads (resolved
# already); the result does not depend on their number.
information_matrix <- function(fit, threads = resolve_threads()) {
  check_unlinked(fit, "object")
  params <- unname(map_params(fit$items, fit$model))
  rule <- fit_rule(fit)
  # On the estimation's scale of the weights (a fit with priors keeps the weights given);
  # slope_intercept_vcov() carries the inverse back to the scale of the weights given.
  weights <- if (is.null(fit$weights)) numeric(0) else fit$weights / fit_weight_scale(fit)
  prior <- if (length(fit$prior) == 0) numeric(0) else prior_vector(fit$prior)
  .Call("Korvel_information", fit$data, model_number(fit$model), params, weights, prior,
        threads, rule$nodes, rule$weights, PACKAGE = "Korvel")
}

# The factor calibrate() divided the fit's weights by (1 for fits made before it did).
fit_weight_scale <- function(fit) if (is.null(fit$weight_scale)) 1 else fit$weight_scale

# Above this condition number the information counts as singular: a direction known
# 10^8 times worse than the best is a runaway parameter (a slope growing without bound),
# not a measurement. Well-determined fits stay below about 10^6.
max_condition <- 1e8
# An item is named as involved when it carries this share of the weakest directions.
involved_item_share <- 0.05

# The most parameters the compiled information takes (its matrix alone is then 800 MB).
max_information_parameters <- 10000

# Covariance matrix of the slope-intercept form with dimnames, or a matrix of NA with a
# warning naming the items involved when the information is not positive definite. The
# estimates held on a bound are fixed in the information of the others (held_vcov) and
# have NA rows and columns.
slope_intercept_vcov <- function(fit, threads = resolve_threads()) {
  p <- nrow(fit$items) * params_per_item(fit$model)
  if (p > max_information_parameters) {
    stop_input(sprintf("standard errors are available for at most %d parameters; %s",
                       max_information_parameters, sprintf("this fit has %d", p)))
  }
  check_memory(bytes_per[["information_entry"]] * as.numeric(p)^2,
               sprintf("the information matrix of %d parameters", p))
  info <- information_matrix(fit, threads)
  items <- rownames(fit$items)
  names <- parameter_names(items, fit$model, "slope-intercept")
  k <- length(form_parameters(fit$model, "irt"))
  # n right/wrong items have 2^n - 1 free pattern probabilities: a model with more
  # parameters (a 2PL of one or two items) is not identified, and its information is
  # singular at the maximum whatever rounding makes of it.
  identified <- length(items) > 60 || k * length(items) <= 2^length(items) - 1
  owner <- rep(seq_along(items), each = k)
  invert <- function(m, free) invert_information(m, items, owner[free], identified)
  inverse <- if (any(held_parameters(fit, "irt"))) {
    held_vcov(info, fit, invert)
  } else {
    invert(info, rep(TRUE, nrow(info)))
  }
  inverse <- inverse / fit_weight_scale(fit)
  # d = -b in the 1PL: the sign change leaves every variance and covariance as it is.
  dimnames(inverse) <- list(names, names)
  inverse
}

# `owner`: the item (its position in `items`) of each row of `info`.
invert_information <- function(info, items, owner, identified) {
  p <- nrow(info)
  if (identified && all(is.finite(info))) {
    root <- tryCatch(chol(info), error = function(e) NULL)
    # rcond() of the Cholesky factor estimates the square root of the information's.
    if (!is.null(root) && rcond(root, triangular = TRUE)^2 > 1 / max_condition) {
      return(chol2inv(root))
    }
  }
  warn_singular_information(info, items, owner, identified)
  matrix(NA_real_, p, p)
}

warn_singular_information <- function(info, items, owner, identified) {
  if (!all(is.finite(info))) {
    bad <- unique(owner[rowSums(!is.finite(info)) > 0])
    warning("the information matrix has non-finite entries for items ", name_list(items[bad]),
            "; standard errors are NA", call. = FALSE)
    return(invisible())
  }
  eig <- eigen(info, symmetric = TRUE)
  top <- max(eig$values)
  low <- min(eig$values)
  condition <- if (low <= 0) Inf else top / low
  if (!identified) {
    warning(sprintf(paste0("the information matrix is singular: the model has %d parameters ",
                           "for %d free pattern probabilities (condition number %.3g); ",
                           "standard errors are NA. Items involved: %s"),
                    nrow(info), 2^length(items) - 1, condition, name_list(items)), call. = FALSE)
    return(invisible())
  }
  # The directions that are (nearly) flat, at least the flattest one.
  weak <- eig$values <= top / max_condition | seq_along(eig$values) == length(eig$values)
  loadings <- rowSums(eig$vectors[, weak, drop = FALSE]^2)
  share <- as.vector(rowsum(loadings, owner)) / sum(loadings)
  involved <- items[sort(unique(owner))][share >= involved_item_share]
  warning(sprintf(paste0("the information matrix is not positive definite (condition number ",
                         "%.3g); standard errors are NA. Items involved: %s"),
                  condition, name_list(involved)), call. = FALSE)
}

# The stored covariance matrix, or one computed now (on `threads` threads, resolved already)
# for a fit made with se = FALSE.
fit_vcov <- function(fit, threads = resolve_threads()) {
  if (!is.null(fit$vcov)) return(fit$vcov)
  require_fit_data(fit, "object", "; its standard errors are computed from them")
  slope_intercept_vcov(fit, threads)
}

# Delta method from (a, d, g) to (a, b, c): b = -d / a, c = plogis(g). Applied to the rows
# of a matrix whose rows follow the slope-intercept parameter order.
to_irt_rows <- function(m, fit) {
  if (fit$model == "1PL") return(m)
  k <- params_per_item(fit$model)
  n <- nrow(fit$items)
  si <- slope_intercept(fit$items, fit$model)
  first <- (seq_len(n) - 1) * k
  a_rows <- first + 1
  d_rows <- first + 2
  out <- m
  out[d_rows, ] <- (si$d / si$a^2) * m[a_rows, , drop = FALSE] -
    (1 / si$a) * m[d_rows, , drop = FALSE]
  if (k == 3) {
    guess <- fit$items$c
    out[first + 3, ] <- (guess * (1 - guess)) * m[first + 3, , drop = FALSE]
  }
  out
}

vcov.korvel_fit <- function(object, form = c("irt", "slope-intercept"), threads = NULL, ...) {
  threads <- resolve_threads(threads)
  # The check of the response data reads every entry: on the threads too.
  validate_fit(object, "object", threads = threads)
  form <- check_choice(form, forms, "form")
  v <- unname(fit_vcov(object, threads))
  if (form == "irt") {
    # Held estimates vary by nothing: zeros carry them through the delta method, which then
    # leaves the parameters they fix alone (a b whose a is held), and NA marks them after.
    fixed <- held_parameters(object, "slope-intercept")
    v[fixed, ] <- 0
    v[, fixed] <- 0
    v <- to_irt_rows(t(to_irt_rows(v, object)), object)
    held <- held_parameters(object, "irt")
    v[held, ] <- NA_real_
    v[, held] <- NA_real_
  }
  names <- parameter_names(rownames(object$items), object$model, form)
  dimnames(v) <- list(names, names)
  v
}

# The table of coef() with a standard-error column after each free parameter.
add_se_columns <- function(table, fit, form, threads = NULL) {
  free <- form_parameters(fit$model, form)
  se <- matrix(sqrt(diag(vcov(fit, form, threads = threads))), ncol = length(free), byrow = TRUE)
  out <- NULL
  for (col in colnames(table)) {
    out <- cbind(out, table[, col, drop = FALSE])
    j <- match(col, free)
    if (!is.na(j)) out <- cbind(out, matrix(se[, j], dimnames = list(NULL, paste0(col, ".se"))))
  }
  out
}

confint.korvel_fit <- function(object, parm, level = 0.95, form = c("irt", "slope-intercept"),
                               threads = NULL, ...) {
  validate_fit(object, "object")
  form <- check_choice(form, forms, "form")
  threads <- resolve_threads(threads)
  if (!is.numeric(level) || length(level) != 1 || !is.finite(level) || level <= 0 ||
      level >= 1) {
    stop_input("`level` must be a single number between 0 and 1")
  }
  estimates <- parameter_vector(object, form)
  chosen <- if (missing(parm)) names(estimates) else select_parameters(parm, object, form)
  se <- sqrt(diag(vcov(object, form, threads = threads)))[chosen]
  tail <- (1 - level) / 2
  z <- stats::qnorm(1 - tail)
  scale <- interval_scales(object, form)[match(chosen, names(estimates))]
  limits <- wald_limits(estimates[chosen], se, z, scale)
  percent <- paste(format(100 * c(tail, 1 - tail), trim = TRUE, scientific = FALSE,
                          digits = 3), "%")
  dimnames(limits) <- list(chosen, percent)
  limits
}

# The scale each parameter's interval is taken on, in the order of parameter_names():
# "log" for slopes whose box keeps them non-negative (the 3PL's, or a 2PL's given such a
# box), "logit" for the lower asymptotes c, "identity" for the rest (difficulties,
# intercepts, guessing logits and slopes free to take any sign).
interval_scales <- function(fit, form) {
  labels <- form_parameters(fit$model, form)
  positive_slopes <- isTRUE(fit_bounds(fit)$a[1] >= 0)
  scale <- ifelse(labels == "a" & positive_slopes, "log",
                  ifelse(labels == "c", "logit", "identity"))
  rep(scale, times = nrow(fit$items))
}

# Wald limits estimate -/+ z se on each parameter's scale, carried back: on the log scale
# the standard error of log(a) is se / a, on the logit scale that of logit(c) is
# se / (c (1 - c)). So the intervals of a stay above 0 and those of c inside (0, 1).
wald_limits <- function(estimate, se, z, scale) {
  forward <- list(identity = identity, log = log, logit = stats::qlogis)
  back <- list(identity = identity, log = exp, logit = stats::plogis)
  slope <- list(identity = function(x) 1, log = function(x) 1 / x,
                logit = function(x) 1 / (x * (1 - x)))
  limits <- matrix(NA_real_, length(estimate), 2)
  for (s in unique(scale)) {
    at <- scale == s
    centre <- forward[[s]](estimate[at])
    spread <- z * se[at] * slope[[s]](estimate[at])
    limits[at, ] <- cbind(back[[s]](centre - spread), back[[s]](centre + spread))
  }
  limits
}

# `parm` of confint(): parameter names ("Item1.a"), item names (all of that item's
# parameters) or positions in the parameter vector.
select_parameters <- function(parm, fit, form) {
  names <- parameter_names(rownames(fit$items), fit$model, form)
  if (is.numeric(parm)) {
    if (length(parm) == 0 || anyNA(parm) || any(parm < 1 | parm > length(names) |
                                                parm != round(parm))) {
      stop_input("`parm` must be parameter or item names, or positions between 1 and ",
                 length(names))
    }
    return(names[parm])
  }
  if (!is.character(parm) || length(parm) == 0 || anyNA(parm)) {
    stop_input("`parm` must be parameter or item names, or positions between 1 and ",
               length(names))
  }
  owner <- rep(rownames(fit$items), each = length(form_parameters(fit$model, form)))
  known <- parm %in% names | parm %in% owner
  if (!all(known)) {
    stop_input("`parm` names unknown parameters or items: ", name_list(parm[!known]),
               sprintf(" (parameters look like \"%s\")", names[1]))
  }
  unique(unlist(lapply(parm, function(x) if (x %in% names) x else names[owner == x])))
}
