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
# each group's N(mean, sd); `items` is a list of per-group (a, b, c) tables.
group_loglik <- function(data, group, items, mean, sd, nodes, weights) {
  levels <- unique(group)
  total <- 0
  for (g in seq_along(levels)) {
    rows <- group == levels[g]
    it <- items[[g]]
    total <- total + marginal_loglik(data[rows, , drop = FALSE], it$a, it$b, it$c,
                                     mean[g] + sd[g] * nodes, weights)
  }
  total
}
