# Item calibration: checks the arguments, runs the compiled estimation and gathers its
# result into a "korvel_fit" object.

calibrate <- function(data, model = c("2PL", "1PL", "3PL", "Rasch"), tol = 1e-4,
                      na = c("missing", "error", "incorrect"), se = TRUE, verbose = FALSE,
                      weights = NULL, threads = NULL, prior = NULL, key = NULL,
                      quadrature = "auto", bounds = NULL, group = NULL, free = NULL,
                      fixed = NULL, latent = c("normal", "histogram")) {
  call <- match.call()
  # The Rasch model is the 1PL with the latent SD estimated.
  rasch <- is.character(model) && length(model) == 1 && identical(toupper(model), "RASCH")
  if (rasch) model <- "1PL"
  model <- check_model(model, default = eval(formals(calibrate)$model), also = "Rasch")
  tol <- check_tol(tol)
  quadrature <- check_quadrature(quadrature)
  na <- check_choice(na, na_choices, "na")
  se <- check_flag(se, "se")
  verbose <- check_flag(verbose, "verbose")
  threads <- resolve_threads(threads)
  prior <- check_prior(prior, model)
  box <- check_item_bounds(bounds, model)
  # A database table is counted into its patterns there; the counts are frequency weights.
  counted <- database_input(data, weights, key)
  data <- counted$data
  weights <- counted$weights
  keyed <- if (!is.null(key)) score_choices(data, key)
  if (!is.null(keyed)) data <- keyed$scored
  checked <- checked_responses(data, na, threads)
  responses <- checked$responses
  counts <- checked$counts
  weights <- check_weights(weights, nrow(responses))
  # Rows of weight zero contribute nothing, so they do not count in the item checks either.
  if (is.null(weights)) {
    check_items_vary(responses, counts)
  } else {
    weighted <- responses[weights > 0, , drop = FALSE]
    check_items_vary(weighted, response_counts(weighted, threads))
  }
  if (!is.null(group) || !is.null(fixed) || rasch || !is.null(free)) {
    fit <- calibrate_groups(responses, weights, model, rasch, group, free, fixed, latent, tol,
                            na, prior, se, verbose, threads, quadrature, call, box)
    if (!is.null(keyed)) {
      fit$key <- keyed$key
      fit$choices <- keyed$choices
    }
    return(fit)
  }

  # Rows without any answered item are left out of the estimation by the compiled code.
  # Without priors the estimation sees the weights divided by a common factor, so that
  # their scale does not matter; its sums are carried back to the scale of the weights
  # given. With priors the scale of the weights sets how much the data weigh against the
  # priors, so the weights are used as they are.
  scale <- if (length(prior) == 0) weight_scale(weights) else 1
  raw <- .Call("Korvel_calibrate", responses, model_number(model), tol, verbose,
               na == "missing", threads, if (is.null(weights)) numeric(0) else weights / scale,
               prior_vector(prior), quadrature, matrix(0, 0, 0), box$vector,
               PACKAGE = "Korvel")
  for (field in c("loglik", "max_gradient", "r", "f", "f_item", "quadrature_error")) {
    raw[[field]] <- raw[[field]] * scale
  }
  fit <- new_korvel_fit(raw, responses, counts, model, tol, na, prior, call, weights, box$box)
  fit$weight_scale <- scale
  if (isFALSE(raw$accurate)) {
    warning(sprintf(paste0("the finest quadrature rule still changes the log-likelihood by %.3g; ",
                           "the estimates may be inaccurate"), fit$rule$error), call. = FALSE)
  }
  if (!is.null(keyed)) {
    fit$key <- keyed$key
    fit$choices <- keyed$choices
  }
  if (se && fit$df > max_information_parameters) {
    warning(sprintf("standard errors are not computed for more than %d parameters (%s)",
                    max_information_parameters, sprintf("this fit has %d", fit$df)),
            call. = FALSE)
  } else if (se) {
    # A fit whose standard errors cannot be had (over the memory limit) is still returned.
    fit$vcov <- tryCatch(slope_intercept_vcov(fit, threads), korvel_error = function(e) {
      warning(conditionMessage(e), "; the fit is returned without standard errors",
              call. = FALSE)
      NULL
    })
  }
  fit
}

new_korvel_fit <- function(raw, responses, counts, model, tol, na, prior, call,
                           weights = NULL, bounds = default_bounds(model)) {
  n <- ncol(responses)
  names <- colnames(responses)
  k <- params_per_item(model)
  # The module lists each item's k output parameters in turn.
  z <- matrix(raw$z[seq_len(k * n)], nrow = n, ncol = k, byrow = TRUE)
  items <- data.frame(
    a = if (model == "1PL") rep(1, n) else z[, 1],
    b = if (model == "1PL") z[, 1] else z[, 2],
    c = if (model == "3PL") z[, 3] else rep(0, n),
    row.names = names
  )

  # The compiled fit is never converged with non-finite internal estimates; the output form
  # can still overflow (b = -d / a at a slope of 0), and such a fit has failed too.
  bad_items <- rowSums(!is.finite(as.matrix(items))) > 0
  if (any(bad_items) || !is.finite(raw$loglik)) {
    raw$converged <- FALSE
    warning("the estimation failed: ",
            if (any(bad_items)) {
              paste0("non-finite estimates for items ", name_list(rownames(items)[bad_items]))
            } else "non-finite log-likelihood",
            "; the fit is marked as not converged and its estimates are not usable",
            call. = FALSE)
  } else if (!raw$converged) {
    warning(sprintf(paste0("the estimation stopped after %d passes without reaching tol = %s; ",
                           "the estimates may not be at the maximum of the likelihood"),
                    raw$passes, format(tol)), call. = FALSE)
  }
  negative <- model != "1PL" & is.finite(items$a) & items$a <= 0
  if (any(negative)) {
    warning("slopes a <= 0 for items ", name_list(names[negative]), ", which scoring ",
            "refuses; an item with a negative slope is often miskeyed: rescore or remove it ",
            "and calibrate again", call. = FALSE)
  }
  at_bound <- bound_table(raw$near_bound, raw$on_bound, items, model, bounds)
  if (nrow(at_bound) > 0) {
    warning(paste0("estimates on or next to a bound of the parameter space: ",
                   name_list(format_bound_items(at_bound))), call. = FALSE)
  }

  nodes <- length(raw$theta)
  r <- matrix(raw$r, nrow = nodes, ncol = n, byrow = TRUE, dimnames = list(NULL, names))
  f_item <- matrix(raw$f_item, nrow = nodes, ncol = n, byrow = TRUE,
                   dimnames = list(NULL, names))
  df <- k * n
  # Examinees who answered no item carry no information and are not part of the fit. With
  # case weights the number of observations is the sum of the weights of the others: the
  # examinees a table of counts stands for, or the population size sampling weights
  # estimate.
  # `unanswered` is what they weigh (their number without weights).
  if (is.null(weights)) {
    unanswered <- as.integer(counts$empty_rows)
    nobs <- nrow(responses) - unanswered
  } else if (counts$empty_rows > 0) {
    answered <- rowSums(!is.na(responses)) > 0
    unanswered <- sum(weights[!answered])
    nobs <- sum(weights[answered])
  } else {
    unanswered <- 0
    nobs <- sum(weights)
  }
  structure(list(
    items = items,
    slope_intercept = slope_intercept(items, model),
    iterations = raw$passes,
    converged = raw$converged,
    max_change = raw$max_change,
    max_gradient = raw$max_gradient,
    at_bound = at_bound,
    bounds = bounds,
    loglik = raw$loglik,
    prior = prior,
    log_prior = raw$log_prior,
    df = df,
    nobs = nobs,
    AIC = -2 * raw$loglik + 2 * df,
    BIC = -2 * raw$loglik + log(nobs) * df,
    counts = list(r = r, f = raw$f, f_item = f_item),
    responses = item_counts(responses, counts, weights),
    unanswered = unanswered,
    quadrature = data.frame(theta = raw$theta, weight = raw$weights),
    rule = rule_of_fit(raw),
    model = model,
    tol = tol,
    na = na,
    data = responses,
    weights = weights,
    call = call
  ), class = "korvel_fit")
}

# The estimates on or next to a bound, one row per item and parameter. The module flags the
# coordinates it bounds: b for the 1PL; a for the 2PL; a, b and g = logit(c) for the 3PL;
# `held` (may be NULL) flags those on the bound itself, where the search holds them.
bound_table <- function(flags, held, items, model, bounds) {
  k <- params_per_item(model)
  flags <- matrix(flags, ncol = k, byrow = TRUE)
  held <- if (is.null(held)) flags & FALSE else matrix(held, ncol = k, byrow = TRUE)
  which <- which(flags, arr.ind = TRUE)
  which <- which[order(which[, "row"], which[, "col"]), , drop = FALSE]
  parameter <- free_columns(model)[which[, "col"]]
  value <- items[cbind(which[, "row"], match(parameter, names(items)))]
  data.frame(
    item = rownames(items)[which[, "row"]],
    parameter = parameter,
    value = value,
    bound = bound_side(parameter, value, bounds),
    held = held[which],
    stringsAsFactors = FALSE
  )
}

format_bound_items <- function(at_bound) {
  sprintf("%s (%s = %.4g)", at_bound$item, at_bound$parameter, at_bound$value)
}

# The common factor the case weights are divided by before the estimation. Whole numbers
# (counts) are divided by their greatest common divisor, which leaves a table of counts
# without a common factor as it is, so that it is fitted exactly as the data it stands
# for; any other weights by their mean over the rows that carry weight. Either way weights
# c * w give the EM the same numbers for every c > 0. 1 without weights.
weight_scale <- function(weights) {
  if (is.null(weights)) return(1)
  positive <- weights[weights > 0]
  if (all(positive == round(positive)) && max(positive) <= 2^53) {
    whole_divisor(positive)
  } else {
    mean(positive)
  }
}

# Greatest common divisor of positive whole numbers held as doubles (exact up to 2^53):
# Euclid's algorithm on the whole vector at once, whose remainders shrink the divisor.
whole_divisor <- function(x) {
  divisor <- min(x)
  repeat {
    rest <- x %% divisor
    rest <- rest[rest > 0]
    if (length(rest) == 0) return(divisor)
    x <- c(divisor, rest)
    divisor <- min(rest)
  }
}

# Answered responses and right answers per item: counts, or sums of the case weights.
item_counts <- function(responses, counts, weights = NULL) {
  if (is.null(weights)) {
    return(data.frame(answered = counts$answered, correct = counts$correct,
                      row.names = colnames(responses)))
  }
  answered <- !is.na(responses)
  right <- responses
  right[!answered] <- 0
  data.frame(answered = as.vector(crossprod(answered, weights)),
             correct = as.vector(crossprod(right, weights)), row.names = colnames(responses))
}
