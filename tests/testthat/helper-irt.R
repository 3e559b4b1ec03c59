# Shared fixtures for the R tests: a seeded response simulator and the marginal
# log-likelihood written directly in R.

# Small data normally run on fewer threads than asked for (one per 100,000 response
# entries); the tests give them the whole team, so that the threaded paths run on them.
Sys.setenv(KORVEL_ENTRIES_PER_THREAD = "0")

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
  log_like <- response_loglik(dat, a, b, c, nodes)
  top <- apply(log_like, 1, max)
  sum(freq * (top + log(exp(log_like - top) %*% weights)))
}

call_estimate <- function(dat, model_type, epsilon = 1e-4) {
  .Call("Korvel_uirtestimate", dat, model_type, epsilon, PACKAGE = "Korvel")
}

# calibrate()'s compiled routine without priors, in the default box.
call_calibrate <- function(dat, model_type, epsilon = 1e-4, prior = rep(c(0, 0, 1), 3),
                           missing = FALSE, threads = 1L, weights = numeric(0)) {
  .Call("Korvel_calibrate", dat, as.integer(model_type), epsilon, FALSE, missing, threads,
        weights, prior, 40L, matrix(0, 0, 0), numeric(0), PACKAGE = "Korvel")
}

# Minus the Hessian of f at par by central differences of step h.
fd_information <- function(f, par, h = 1e-4) {
  p <- length(par)
  out <- matrix(0, p, p)
  at <- function(i, di, j, dj) {
    y <- par
    y[i] <- y[i] + di
    y[j] <- y[j] + dj
    f(y)
  }
  for (i in seq_len(p)) {
    for (j in i:p) {
      out[i, j] <- out[j, i] <- -(at(i, h, j, h) - at(i, h, j, -h) - at(i, -h, j, h) +
                                    at(i, -h, j, -h)) / (4 * h^2)
    }
  }
  out
}

# The highest marginal log-likelihood (plus log prior) that optim's L-BFGS-B reaches from
# output-form parameters (a, b, c), within the default bounds of calibrate(): 1PL |b| <= 10;
# 3PL 0 <= a <= 5, |b| <= 5, logit(1e-6) <= logit c <= 5 (the lower one `c_lower`, which
# may be -Inf); the 2PL is unbounded. The 3PL is searched in
# (a, b, logit c), the others in their own parameters. The gradient is that of the
# marginal log-likelihood through the posterior expected counts (Fisher's identity),
# computed here over examinees in plain R. `log_prior(a, b, c)` returns list(value, a, b, c)
# with the log density and its derivatives in a, b and c (NULL: no prior).
best_marginal_fit <- function(dat, model, a, b, c, nodes, weights, log_prior = NULL,
                              c_lower = qlogis(1e-6)) {
  n <- ncol(dat)
  unpack <- function(p) {
    switch(model,
      "1PL" = list(a = rep(1, n), b = p, c = rep(0, n)),
      "2PL" = list(a = p[1:n], b = p[n + 1:n], c = rep(0, n)),
      "3PL" = list(a = p[1:n], b = p[n + 1:n], c = plogis(p[2 * n + 1:n])))
  }
  start <- switch(model, "1PL" = b, "2PL" = c(a, b), "3PL" = c(a, b, qlogis(c)))
  lower <- switch(model, "1PL" = rep(-10, n), "2PL" = rep(-Inf, 2 * n),
                  "3PL" = c(rep(0, n), rep(-5, n), rep(c_lower, n)))
  upper <- switch(model, "1PL" = rep(10, n), "2PL" = rep(Inf, 2 * n),
                  "3PL" = c(rep(5, n), rep(5, 2 * n)))
  start <- pmin(upper, pmax(lower, start))
  cache <- new.env()
  evaluate <- function(p) {
    if (identical(cache$p, p)) return(cache$out)
    q <- unpack(p)
    t <- outer(nodes, q$b, "-") * rep(q$a, each = length(nodes))  # nodes x items
    L <- plogis(t)
    guess <- matrix(q$c, length(nodes), n, byrow = TRUE)
    P <- guess + (1 - guess) * L
    log_p <- log(P)
    log_q <- log1p(-guess) + plogis(t, lower.tail = FALSE, log.p = TRUE)
    log_like <- dat %*% t(log_p) + (1 - dat) %*% t(log_q)
    top <- apply(log_like, 1, max)
    like <- exp(log_like - top) * rep(weights, each = nrow(dat))
    total <- rowSums(like)
    value <- sum(top + log(total))
    post <- like / total
    f <- colSums(post)
    r <- t(post) %*% dat  # nodes x items
    # d loglik / dP = (r - f P) / (P (1 - P)) with 1 - P = (1 - c)(1 - L), times dP / dt
    # and dP / dc, written so that no factor P (1 - P) is divided by.
    residual <- r - f * P
    e <- residual * L / P
    ga <- colSums(e * outer(nodes, q$b, "-"))
    gb <- colSums(e) * -q$a
    gc <- colSums(residual / (P * (1 - guess)))
    if (!is.null(log_prior)) {
      lp <- log_prior(q$a, q$b, q$c)
      value <- value + lp$value
      ga <- ga + lp$a
      gb <- gb + lp$b
      gc <- gc + lp$c
    }
    grad <- switch(model, "1PL" = gb, "2PL" = c(ga, gb), "3PL" = c(ga, gb, gc * q$c * (1 - q$c)))
    cache$p <- p
    cache$out <- list(value = value, grad = grad)
    cache$out
  }
  o <- optim(start, function(p) -evaluate(p)$value, function(p) -evaluate(p)$grad,
             method = "L-BFGS-B", lower = lower, upper = upper,
             control = list(maxit = 5000, factr = 10, pgtol = 0))
  list(value = -o$value, at_start = evaluate(start)$value, par = unpack(o$par),
       convergence = o$convergence)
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

# Log-likelihood of every row of 0/1 data at every node (persons x nodes), for output-form
# parameters; an NA response is left out of its row.
response_loglik <- function(dat, a, b, c = rep(0, length(a)), nodes) {
  # Logarithms taken in the stable forms, so saturated curves give no 0 * -Inf.
  t <- sapply(seq_along(a), function(j) a[j] * (nodes - b[j]))  # nodes x items
  guess <- matrix(c, nrow(t), ncol(t), byrow = TRUE)
  log_p <- log(guess + (1 - guess) * plogis(t))
  log_q <- log1p(-guess) + plogis(t, lower.tail = FALSE, log.p = TRUE)
  right <- dat
  wrong <- 1 - dat
  right[is.na(dat)] <- 0
  wrong[is.na(dat)] <- 0
  right %*% t(log_p) + wrong %*% t(log_q)
}

# Central finite differences of a vector function f at x: one column per coordinate.
central_differences <- function(f, x, h = 1e-5) {
  sapply(seq_along(x), function(u) {
    up <- x
    down <- x
    up[u] <- up[u] + h
    down[u] <- down[u] - h
    (f(up) - f(down)) / (2 * h)
  })
}

# The M2 quadratic form e' (W - W D (D' W D)^-1 D' W) e with W = xi^-1.
m2_form <- function(e, xi, delta) {
  w <- solve(xi)
  c2 <- w - w %*% delta %*% solve(t(delta) %*% w %*% delta) %*% t(delta) %*% w
  drop(t(e) %*% c2 %*% e)
}
