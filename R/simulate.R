# R's model methods that draw from or evaluate a calibration: simulate() draws response
# matrices from the fitted model, fitted() gives each examinee's model probabilities at the
# EAP, and predict() estimates traits for new (or the fit's own) responses as score() does.

simulate.korvel_fit <- function(object, nsim = 1, seed = NULL, keep_missing = TRUE, ...) {
  check_fit(object)
  nsim <- check_nsim(nsim)
  # The matrices drawn, and the probabilities and uniform numbers behind the one in hand.
  check_memory(bytes_per[["response"]] * (nsim + 2) * nrow(object$data) * nrow(object$items),
               sprintf("`nsim` = %d response matrices of %d x %d", nsim, nrow(object$data),
                       nrow(object$items)), "draw fewer at a time")
  seed <- check_seed(seed)
  keep_missing <- check_flag(keep_missing, "keep_missing")
  missing <- if (keep_missing && anyNA(object$data)) is.na(object$data)
  draws <- with_seed(seed, lapply(seq_len(nsim), function(s) {
    simulated_responses(object$items, nrow(object$data), missing)
  }))
  names(draws) <- paste0("sim_", seq_len(nsim))
  draws <- lapply(draws, function(x) {
    dimnames(x) <- dimnames(object$data)
    x
  })
  attr(draws, "seed") <- seed
  draws
}

# One response matrix of `rows` examinees drawn from the standard normal trait of the
# calibration and the items' curves; responses flagged in `missing` (NULL: none) stay NA.
# The traits are drawn first, then the responses row by row, so a seed fixes both.
simulated_responses <- function(items, rows, missing = NULL) {
  theta <- stats::rnorm(rows)
  p <- item_probabilities(items, theta)
  x <- matrix(as.numeric(stats::runif(length(p)) < p), rows, nrow(items))
  if (!is.null(missing)) x[missing] <- NA_real_
  x
}

check_nsim <- function(nsim) {
  if (!is.numeric(nsim) || length(nsim) != 1 || !is.finite(nsim) || nsim < 1 ||
      nsim != round(nsim) || nsim > .Machine$integer.max) {
    stop_input("`nsim` must be a positive whole number (at most ", .Machine$integer.max, ")")
  }
  as.integer(nsim)
}

fitted.korvel_fit <- function(object, threads = NULL, ...) {
  check_fit(object)
  threads <- resolve_threads(threads)
  traits <- pattern_scores(object, "EAP", threads = threads)
  probabilities <- item_probabilities(object$items, traits$trait)[traits$row, , drop = FALSE]
  dimnames(probabilities) <- list(rownames(object$data), rownames(object$items))
  probabilities
}

predict.korvel_fit <- function(object, newdata = NULL, method = c("EAP", "MAP", "ML", "WLE",
                                                                  "EAPsum"), ...) {
  score(object, newdata, method = method, ...)
}
