# Comparison of nested calibrations of the same responses: a likelihood-ratio test between
# each fit and the one before it, in the order of their numbers of free parameters.

anova.korvel_fit <- function(object, ...) {
  fits <- c(list(object), list(...))
  # A fit given twice still makes one row per argument.
  labels <- make.unique(vapply(as.list(match.call())[-1],
                               function(arg) paste(deparse(arg), collapse = ""), character(1)))
  is_fit <- vapply(fits, inherits, logical(1), c("korvel_fit", "korvel_groups"))
  if (!all(is_fit)) {
    stop_input("every argument must be a korvel_fit or korvel_groups fit from calibrate(); ",
               "not: ",
               name_list(labels[!is_fit]))
  }
  if (length(fits) < 2) stop_input("anova() compares two or more fits of the same data")
  for (i in seq_along(fits)) {
    if (inherits(fits[[i]], "korvel_fit")) validate_fit(fits[[i]], labels[i], "report")
  }
  same_data <- vapply(fits[-1], function(fit) identical(fit$data, object$data), logical(1))
  if (!all(same_data)) {
    stop_input("the fits must be calibrations of the same responses; these differ from ",
               labels[1], ": ", name_list(labels[-1][!same_data]))
  }

  field <- function(name) vapply(fits, function(fit) as.numeric(fit[[name]]), numeric(1))
  order <- order(field("df"))
  fits <- fits[order]
  loglik <- field("loglik")
  npar <- field("df")
  chisq <- c(NA, 2 * diff(loglik))
  df <- c(NA, diff(npar))
  p <- ifelse(is.na(df) | df <= 0, NA_real_, stats::pchisq(chisq, df, lower.tail = FALSE))
  models <- vapply(fits, `[[`, character(1), "model")
  table <- data.frame(
    npar = npar,
    logLik = loglik,
    AIC = field("AIC"),
    BIC = field("BIC"),
    Chisq = chisq,
    Df = df,
    "Pr(>Chisq)" = p,
    row.names = sprintf("%s (%s)", labels[order], models),
    check.names = FALSE
  )
  structure(table, heading = "Likelihood-ratio tests of nested calibrations\n",
            class = c("anova", "data.frame"))
}
