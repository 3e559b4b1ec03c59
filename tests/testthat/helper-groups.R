# Fixtures for the multiple-group tests (also read by tools/groups_reference.R): responses
# of several groups with their own normal trait distributions, and the multiple-group
# marginal log-likelihood written directly in R.

simulate_groups <- function(n, mean, sd, a, b, c = rep(0, length(a)), seed = 1) {
  set.seed(seed)
  rows <- lapply(seq_along(n), function(g) {
    theta <- rnorm(n[g], mean[g], sd[g])
    p <- sapply(seq_along(a), function(j) c[j] + (1 - c[j]) * plogis(a[j] * (theta - b[j])))
    matrix(as.numeric(runif(length(p)) < p), n[g], length(a))
  })
  data <- do.call(rbind, rows)
  colnames(data) <- paste0("I", seq_along(a))
  list(data = data, group = rep(LETTERS[seq_along(n)], n))
}

# Sum over groups of the marginal log-likelihood on the rule `nodes`, `weights` mapped to
# each group's N(mean, sd); `items` is a list of per-group (a, b, c) tables; `freq` case
# weights of the rows or NULL.
group_loglik <- function(data, group, items, mean, sd, nodes, weights, freq = NULL) {
  if (is.null(freq)) freq <- rep(1, nrow(data))
  levels <- unique(group)
  total <- 0
  for (g in seq_along(levels)) {
    rows <- group == levels[g]
    it <- items[[g]]
    total <- total + marginal_loglik(data[rows, , drop = FALSE], it$a, it$b, it$c,
                                     mean[g] + sd[g] * nodes, weights, freq[rows])
  }
  total
}

# The free parameters of a group fit as the compiled gradient orders them, in the internal
# form, and a design holding given values of them.
free_vector <- function(fit, design = fit$design) {
  k <- ncol(design$start)
  values <- design$start[!design$held, , drop = FALSE]
  if (k > 1) values[, 2] <- -values[, 1] * values[, 2]
  if (k == 3) values[, 3] <- qlogis(values[, 3])
  latent <- unlist(lapply(seq_along(design$mean), function(g) {
    c(if (design$mean_free[g]) design$mean[g], if (design$sd_free[g]) design$sd[g])
  }))
  c(as.vector(t(values)), latent)
}

design_at <- function(fit, x) {
  design <- fit$design
  k <- ncol(design$start)
  free <- which(!design$held)
  values <- matrix(x[seq_len(length(free) * k)], ncol = k, byrow = TRUE)
  if (k > 1) values[, 2] <- -values[, 2] / values[, 1]
  if (k == 3) values[, 3] <- plogis(values[, 3])
  design$start[free, ] <- values
  at <- length(free) * k
  for (g in seq_along(design$mean)) {
    if (design$mean_free[g]) design$mean[g] <- x[at <- at + 1]
    if (design$sd_free[g]) design$sd[g] <- x[at <- at + 1]
  }
  design
}

# The R likelihood of a fit's data (with its case weights) at a design's values.
loglik_at <- function(fit, design) {
  k <- ncol(design$start)
  items <- lapply(seq_along(design$mean), function(g) {
    s <- fit$slots$slot[g, ]
    v <- design$start[s, , drop = FALSE]
    data.frame(a = if (k == 1) 1 else v[, 1], b = if (k == 1) v[, 1] else v[, 2],
               c = if (k == 3) v[, 3] else 0)
  })
  group_loglik(fit$data, as.character(fit$groups), items, design$mean, design$sd,
               fit$quadrature$theta, fit$quadrature$weight, fit$weights)
}
