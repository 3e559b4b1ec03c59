# Shared fixtures for the R tests: a seeded response simulator and the marginal
# log-likelihood written directly in R.

simulate_responses <- function(n_persons, a, b, c = rep(0, length(a)), seed = 1) {
  set.seed(seed)
  theta <- rnorm(n_persons)
  p <- sapply(seq_along(a), function(j) c[j] + (1 - c[j]) * plogis(a[j] * (theta - b[j])))
  matrix(as.numeric(runif(length(p)) < p), n_persons, length(a))
}

# Marginal log-likelihood of 0/1 data on a quadrature rule, for output-form parameters;
# rows may carry frequencies (distinct patterns). An NA response is not part of its
# examinee's likelihood (factor 1 at every node).
marginal_loglik <- function(dat, a, b, c = rep(0, length(a)), nodes, weights,
                            freq = rep(1, nrow(dat))) {
  # Logarithms taken in the stable forms, so saturated curves give no 0 * -Inf.
  t <- sapply(seq_along(a), function(j) a[j] * (nodes - b[j]))  # nodes x items
  guess <- matrix(c, nrow(t), ncol(t), byrow = TRUE)
  log_p <- log(guess + (1 - guess) * plogis(t))
  log_q <- log1p(-guess) + plogis(t, lower.tail = FALSE, log.p = TRUE)
  right <- dat
  wrong <- 1 - dat
  right[is.na(dat)] <- 0
  wrong[is.na(dat)] <- 0
  log_like <- right %*% t(log_p) + wrong %*% t(log_q)  # persons x nodes
  top <- apply(log_like, 1, max)
  sum(freq * (top + log(exp(log_like - top) %*% weights)))
}

call_estimate <- function(dat, model_type, epsilon = 1e-4) {
  .Call("Korvel_uirtestimate", dat, model_type, epsilon, PACKAGE = "Korvel")
}

# Responses to three blocks of items where every examinee takes two of the three blocks
# (booklet k leaves block k out), so a third of the matrix is missing by design.
booklet_design <- function(complete, blocks = 3, seed = 1) {
  set.seed(seed)
  block <- rep(seq_len(blocks), length.out = ncol(complete))
  block <- sort(block)
  booklet <- sample(seq_len(blocks), nrow(complete), replace = TRUE)
  out <- complete
  for (k in seq_len(blocks)) out[booklet == k, block == k] <- NA
  out
}
