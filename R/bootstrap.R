# Parametric bootstrap p-values of the fit statistics: response matrices are drawn from the
# fitted model (with the fit's pattern of missing responses), each is calibrated again with
# the fit's settings, and the statistic of every refit is compared with the observed one.

# The most replications one call runs.
max_boot <- 1e5

check_boot <- function(boot) {
  if (!is.numeric(boot) || length(boot) != 1 || !is.finite(boot) || boot < 0 ||
      boot != round(boot) || boot > max_boot) {
    stop_input(sprintf("`boot` must be a whole number of replications between 0 and %d",
                       max_boot))
  }
  as.integer(boot)
}

# (1 + #{replications at least as large}) / (1 + replications that gave a value), per
# element of `observed`; `statistic(refit)` gives the replication's values. The refits run
# on `threads` threads; the draws come from `seed` (NULL: the session's stream).
bootstrap_p <- function(fit, observed, boot, seed, threads, statistic) {
  if (!is.null(fit$weights)) {
    stop_input("`boot` needs a fit without case weights: a weighted row does not stand for ",
               "one examinee whose responses could be drawn")
  }
  missing <- if (anyNA(fit$data)) is.na(fit$data)
  replicated <- with_seed(seed, lapply(seq_len(boot), function(b) {
    data <- simulated_responses(fit$items, nrow(fit$data), missing)
    dimnames(data) <- dimnames(fit$data)
    refit <- refit_quietly(fit, data, threads)
    if (is.null(refit)) return(rep(NA_real_, length(observed)))
    value <- tryCatch(suppressWarnings(suppressMessages(statistic(refit))),
                      error = function(e) rep(NA_real_, length(observed)))
    if (length(value) != length(observed)) rep(NA_real_, length(observed)) else value
  }))
  values <- matrix(unlist(replicated), nrow = length(observed))
  valid <- rowSums(is.finite(values))
  failed <- boot - min(valid)
  if (failed > 0) {
    message(sprintf("bootstrap: %d of %d replications gave no value (their refit failed or ",
                    failed, boot), "the statistic was undefined) and are left out")
  }
  exceed <- rowSums(values >= observed, na.rm = TRUE)
  p <- (1 + exceed) / (1 + valid)
  p[!is.finite(observed)] <- NA_real_
  p
}

# The fit's calibration repeated on `data`, or NULL when it fails; a replication's warnings
# (a slow convergence, an estimate at a bound) belong to it and are not shown.
refit_quietly <- function(fit, data, threads) {
  refit <- tryCatch(
    suppressWarnings(suppressMessages(
      calibrate(data, model = fit$model, tol = fit$tol, na = fit$na, se = FALSE,
                threads = threads, prior = if (length(fit$prior) > 0) fit$prior)
    )),
    error = function(e) NULL)
  if (is.null(refit) || !refit$converged) NULL else refit
}
