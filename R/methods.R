# Methods for "korvel_fit": printing, summaries and the accessors of R's modelling
# functions (coef, logLik, nobs), so that AIC() and BIC() work as for other fits.

model_descriptions <- c(
  "1PL" = "P(x = 1 | theta) = 1 / (1 + exp(-(theta - b))), slopes fixed at 1",
  "2PL" = "P(x = 1 | theta) = 1 / (1 + exp(-a (theta - b)))",
  "3PL" = "P(x = 1 | theta) = c + (1 - c) / (1 + exp(-a (theta - b)))"
)

# The columns that carry free parameters in each model.
free_columns <- function(model) switch(model, "1PL" = "b", "2PL" = c("a", "b"), c("a", "b", "c"))

fit_line <- function(x) {
  sprintf("log-likelihood %.2f, AIC %.2f, BIC %.2f, N = %s, passes %d%s",
          x$loglik, x$AIC, x$BIC, format_count(x$nobs), x$iterations,
          if (x$converged) "" else " (not converged)")
}

# How close the estimates are to the maximum: the last pass's largest parameter change and
# the largest gradient component left.
convergence_line <- function(x) {
  sprintf("Largest parameter change in the last pass %.3g, largest |gradient| %.3g",
          x$max_change, x$max_gradient)
}

prior_line <- function(prior) {
  if (length(prior) == 0) return(NULL)
  paste0("Priors: ", paste(sprintf("%s ~ %s", names(prior), vapply(prior, format, "")),
                           collapse = ", "))
}

bound_line <- function(at_bound) {
  if (is.null(at_bound) || nrow(at_bound) == 0) return(NULL)
  paste0("On or next to a bound: ", name_list(format_bound_items(at_bound)))
}

# Share of the fitted data's responses that are missing, from the per-item counts (0 for
# fits made before those were kept). The examinees, with or without an answer, are those
# of the fit and those left out (their weights, with case weights).
missing_share <- function(x) {
  answered <- x$responses$answered
  if (is.null(answered)) return(0)
  unanswered <- if (is.null(x$unanswered)) 0 else x$unanswered
  total <- (x$nobs + unanswered) * length(answered)
  (total - sum(answered)) / total
}

# "12.5% of the responses are missing", and the examinees left out, or NULL when complete.
missing_line <- function(x) {
  share <- missing_share(x)
  # Sums of weights leave rounding behind where nothing is missing.
  if (share <= 1e-12) return(NULL)
  unanswered <- if (is.null(x$unanswered)) 0L else x$unanswered
  sprintf("%s%% of the responses are missing%s", format(round(100 * share, 1), nsmall = 1),
          if (unanswered > 0) {
            sprintf("; %s without any answered item left out", examinees_phrase(unanswered))
          } else "")
}

print.korvel_fit <- function(x, digits = 3, ...) {
  validate_fit(x, "x", "report")
  digits <- check_digits(digits)
  cat(sprintf("Korvel %s calibration: %d items, %s\n", x$model, nrow(x$items),
              examinees_phrase(x$nobs)))
  line <- missing_line(x)
  if (!is.null(line)) cat(line, "\n", sep = "")
  cat("\n")
  print(round(x$items[, free_columns(x$model), drop = FALSE], digits))
  cat("\n", fit_line(x), "\n", sep = "")
  cat(convergence_line(x), "\n", sep = "")
  cat(quadrature_line(fit_rule(x)), "\n", sep = "")
  for (line in c(prior_line(x$prior), bound_line(x$at_bound))) cat(line, "\n", sep = "")
  invisible(x)
}

# The rule the estimates were made on and what is left of its error.
quadrature_line <- function(rule) {
  error <- if (is.null(rule$error) || is.na(rule$error)) {
    ""
  } else {
    sprintf(" (quadrature error of the log-likelihood %.2g)", rule$error)
  }
  paste0("Quadrature: ", format_rule(rule), error)
}

summary.korvel_fit <- function(object, ...) {
  validate_fit(object, "object")
  require_fit_data(object, "object")
  items <- object$items
  counts <- object$responses
  if (is.null(counts)) counts <- response_counts(object$data)
  items$n <- counts$answered
  items$p <- counts$correct / counts$answered
  si <- slope_intercept(items, object$model)
  structure(list(
    call = object$call,
    model = object$model,
    items = items,
    slope_intercept = si,
    loglik = object$loglik,
    df = object$df,
    AIC = object$AIC,
    BIC = object$BIC,
    nobs = object$nobs,
    # Distinct response patterns: the highest pattern position any row maps to.
    patterns = max(.Call("Korvel_patternrows", object$data, identical(object$na, "missing"),
                         resolve_threads(), PACKAGE = "Korvel")),
    missing = missing_line(object),
    iterations = object$iterations,
    converged = object$converged,
    max_change = object$max_change,
    max_gradient = object$max_gradient,
    at_bound = object$at_bound,
    prior = object$prior,
    tol = object$tol,
    nodes = nrow(object$quadrature),
    rule = fit_rule(object),
    # Scoring takes positive slopes, and the trait scale of the calibration.
    reliability = if (length(object$linked) == 0 && all(items$a > 0)) reliability(object),
    latent = latent_moments(object),
    # Standard errors of the IRT form, when the fit has them.
    se = if (!is.null(object$vcov)) {
      add_se_columns(as.matrix(items[, free_columns(object$model), drop = FALSE]), object,
                     "irt")
    }
  ), class = "summary.korvel_fit")
}

print.summary.korvel_fit <- function(x, digits = 3, ...) {
  digits <- check_digits(digits)
  cat("Call:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(sprintf("Model: %s, %s\n", x$model, model_descriptions[[x$model]]))
  latent <- if (is.null(x$latent)) c(0, 1) else x$latent
  trait <- if (all(latent == c(0, 1))) {
    "standard normal"
  } else {
    sprintf("normal with mean %.4g and SD %.4g", latent[1], latent[2])
  }
  cat("Trait: ", trait, "; ", quadrature_line(x$rule), "\n", sep = "")
  cat(sprintf("Data: %s, %d items, %d distinct response patterns\n",
              examinees_phrase(x$nobs), nrow(x$items), x$patterns))
  if (!is.null(x$missing)) cat(x$missing, "\n", sep = "")
  estimates <- if (is.null(x$se)) x$items[, free_columns(x$model), drop = FALSE] else x$se
  cat(if (is.null(x$se)) {
    paste0("\nItem parameters (n: answered responses, p: proportion correct of those; ",
           "no standard errors, fitted with se = FALSE):\n")
  } else {
    paste0("\nItem parameters (.se: standard errors; n: answered responses, ",
           "p: proportion correct of those):\n")
  })
  table <- cbind(estimates, n = x$items$n, p = x$items$p,
                 x$slope_intercept[, setdiff(names(x$slope_intercept), "a"), drop = FALSE])
  print(round(table, digits))
  cat(sprintf("\nLog-likelihood %.3f (df = %d)\n", x$loglik, x$df))
  cat(sprintf("AIC %.3f, BIC %.3f\n", x$AIC, x$BIC))
  if (is.null(x$reliability) && any(x$items$a <= 0)) {
    cat("Reliability: not computed, the fit has slopes a <= 0 for items: ",
        name_list(rownames(x$items)[x$items$a <= 0]), "\n", sep = "")
  } else if (!is.null(x$reliability)) {
    cat(sprintf("Reliability: marginal %.3f, empirical %.3f (EAP scores)\n",
                x$reliability$marginal, x$reliability$empirical))
  }
  cat(sprintf("Estimation: %d passes, %s (tol = %s)\n", x$iterations,
              if (x$converged) "converged" else "stopped at the pass limit without converging",
              format(x$tol)))
  cat(convergence_line(x), "\n", sep = "")
  for (line in c(prior_line(x$prior), bound_line(x$at_bound), if (!is.null(x$se)) held_line(x))) {
    cat(line, "\n", sep = "")
  }
  invisible(x)
}

coef.korvel_fit <- function(object, form = c("irt", "slope-intercept"), se = FALSE,
                            threads = NULL, ...) {
  form <- check_choice(form, c("irt", "slope-intercept"), "form")
  se <- check_flag(se, "se")
  validate_fit(object, "object", if (se) "compute" else "report")
  threads <- resolve_threads(threads)
  items <- object$items
  table <- as.matrix(if (form == "irt") items else slope_intercept(items, object$model))
  if (se) table <- add_se_columns(table, object, form, threads)
  table
}

logLik.korvel_fit <- function(object, ...) {
  validate_fit(object, "object", "report")
  structure(object$loglik, df = object$df, nobs = object$nobs, class = "logLik")
}

nobs.korvel_fit <- function(object, ...) {
  validate_fit(object, "object", "report")
  object$nobs
}
