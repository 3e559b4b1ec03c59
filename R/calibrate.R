# Item calibration: checks the arguments, runs the compiled estimation and gathers its
# result into a "korvel_fit" object.

calibrate <- function(data, model = c("2PL", "1PL", "3PL"), tol = 1e-4,
                      na = c("missing", "error", "incorrect"), se = TRUE, verbose = FALSE,
                      weights = NULL, threads = NULL, prior = NULL) {
  call <- match.call()
  model <- check_model(model, default = eval(formals(calibrate)$model))
  tol <- check_tol(tol)
  na <- check_choice(na, na_choices, "na")
  se <- check_flag(se, "se")
  verbose <- check_flag(verbose, "verbose")
  threads <- resolve_threads(threads)
  prior <- check_prior(prior, model)
  responses <- check_responses(data, na)
  counts <- response_counts(responses)
  weights <- check_weights(weights, nrow(responses))
  # Rows of weight zero contribute nothing, so they do not count in the item checks either.
  if (is.null(weights)) {
    check_items_vary(responses, counts)
  } else {
    weighted <- responses[weights > 0, , drop = FALSE]
    check_items_vary(weighted, response_counts(weighted))
  }

  # Rows without any answered item are left out of the estimation by the compiled code.
  raw <- .Call("Korvel_calibrate", responses, model_number(model), tol, verbose,
               na == "missing", threads, if (is.null(weights)) numeric(0) else weights,
               prior_vector(prior), PACKAGE = "Korvel")
  fit <- new_korvel_fit(raw, responses, counts, model, tol, na, prior, call, weights)
  if (se && fit$df > max_information_parameters) {
    warning(sprintf("standard errors are not computed for more than %d parameters (%s)",
                    max_information_parameters, sprintf("this fit has %d", fit$df)),
            call. = FALSE)
  } else if (se) {
    fit$vcov <- slope_intercept_vcov(fit, threads)
  }
  fit
}

new_korvel_fit <- function(raw, responses, counts, model, tol, na, prior, call,
                           weights = NULL) {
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

  if (!raw$converged) {
    warning(sprintf(paste0("the estimation stopped after %d passes without reaching tol = %s; ",
                           "the estimates may not be at the maximum of the likelihood"),
                    raw$passes, format(tol)), call. = FALSE)
  }
  at_bound <- bound_table(raw$near_bound, items, model)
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
  nobs <- if (is.null(weights)) {
    nrow(responses) - as.integer(counts$empty_rows)
  } else if (counts$empty_rows > 0) {
    sum(weights[rowSums(!is.na(responses)) > 0])
  } else {
    sum(weights)
  }
  structure(list(
    items = items,
    slope_intercept = slope_intercept(items, model),
    iterations = raw$passes,
    converged = raw$converged,
    max_change = raw$max_change,
    max_gradient = raw$max_gradient,
    at_bound = at_bound,
    loglik = raw$loglik,
    prior = prior,
    log_prior = raw$log_prior,
    df = df,
    nobs = nobs,
    AIC = -2 * raw$loglik + 2 * df,
    BIC = -2 * raw$loglik + log(nobs) * df,
    counts = list(r = r, f = raw$f, f_item = f_item),
    responses = data.frame(answered = counts$answered, correct = counts$correct,
                           row.names = names),
    unanswered = as.integer(counts$empty_rows),
    quadrature = data.frame(theta = raw$theta, weight = raw$weights),
    model = model,
    tol = tol,
    na = na,
    data = responses,
    weights = weights,
    call = call
  ), class = "korvel_fit")
}

# The estimates on or next to a bound, one row per item and parameter. The module flags the
# coordinates it bounds: b for the 1PL; a, b and g = logit(c) for the 3PL (the 2PL has no
# bounds).
bound_table <- function(flags, items, model) {
  k <- params_per_item(model)
  flags <- matrix(flags, ncol = k, byrow = TRUE)
  which <- which(flags, arr.ind = TRUE)
  which <- which[order(which[, "row"], which[, "col"]), , drop = FALSE]
  parameter <- free_columns(model)[which[, "col"]]
  data.frame(
    item = rownames(items)[which[, "row"]],
    parameter = parameter,
    value = items[cbind(which[, "row"], match(parameter, names(items)))],
    stringsAsFactors = FALSE
  )
}

format_bound_items <- function(at_bound) {
  sprintf("%s (%s = %.4g)", at_bound$item, at_bound$parameter, at_bound$value)
}
