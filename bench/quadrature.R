# Accuracy of the quadrature: for simulated 2PL tests of 10 to 200 items at slope levels 0.5
# to 4 (N = 1000), the error against the exact marginal likelihood of
#  - the reported log-likelihood (at the fit's own estimates),
#  - the estimates (against the exact maximum, found by BFGS on the exact likelihood with its
#    analytic gradient, from the fit's estimates) and how far the exact log-likelihood at the
#    fit's estimates lies below that maximum (which stays meaningful where a short test of
#    steep items leaves a slope nearly unidentified and the maximum is flat),
#  - the standard errors (against those of the exact observed information, by central
#    differences of the exact gradient at the exact maximum; up to 50 items),
#  - EAP and posterior SD (against the exact posterior at the fit's own estimates),
# for calibrate(quadrature = 40) with score(quadrature = 40) and for the defaults, with the
# time each takes. "Exact" is a normal grid of 801 nodes on [-8, 8] (spacing 0.02), computed
# here in R.
# Usage: Rscript bench/quadrature.R [report.md]   (BENCH_QUICK=1: a small grid)
args <- commandArgs(trailingOnly = TRUE)
lib <- Sys.getenv("KORVEL_BENCH_LIB", "build/rlib")
suppressMessages(library(Korvel, lib.loc = lib))
report <- if (length(args) > 0) args[1] else "bench/results/quadrature.md"
quick <- identical(Sys.getenv("BENCH_QUICK"), "1")
options(Korvel.threads = 1)

examinees <- 1000L
lengths <- if (quick) c(10L, 50L) else c(10L, 20L, 50L, 100L, 200L)
slope_levels <- if (quick) c(1, 4) else c(0.5, 1, 2, 4)
se_max_items <- 50L

exact_nodes <- seq(-8, 8, length.out = 801)
exact_weights <- dnorm(exact_nodes) / sum(dnorm(exact_nodes))

# Distinct patterns with their counts: the likelihood needs each pattern once.
patterns_of <- function(x) {
  key <- apply(x, 1, paste, collapse = "")
  first <- !duplicated(key)
  list(x = x[first, , drop = FALSE], n = as.vector(table(key)[key[first]]))
}

# The exact log-likelihood, its gradient in (a, d) and the posterior of every pattern.
exact <- function(p, pat) {
  n <- ncol(pat$x)
  a <- p[seq_len(n)]
  d <- p[n + seq_len(n)]
  logit <- outer(exact_nodes, a) + rep(d, each = length(exact_nodes))  # nodes x items
  log_p <- plogis(logit, log.p = TRUE)
  log_q <- plogis(logit, lower.tail = FALSE, log.p = TRUE)
  ll <- pat$x %*% t(log_p) + (1 - pat$x) %*% t(log_q)  # patterns x nodes
  top <- apply(ll, 1, max)
  like <- exp(ll - top) * rep(exact_weights, each = nrow(ll))
  marginal <- rowSums(like)
  post <- like / marginal
  weighted <- post * pat$n
  expected_right <- t(weighted) %*% pat$x  # nodes x items
  examinees_at <- colSums(weighted)
  resid <- expected_right - examinees_at * plogis(logit)
  list(loglik = sum(pat$n * (top + log(marginal))),
       gradient = c(colSums(resid * exact_nodes), colSums(resid)), post = post)
}

exact_maximum <- function(start, pat) {
  fit <- optim(start, function(p) -exact(p, pat)$loglik, function(p) -exact(p, pat)$gradient,
               method = "BFGS", control = list(reltol = 1e-13, maxit = 2000))
  fit$par
}

exact_se <- function(p, pat) {
  h <- 1e-5
  hessian <- sapply(seq_along(p), function(j) {
    e <- replace(numeric(length(p)), j, h)
    (exact(p + e, pat)$gradient - exact(p - e, pat)$gradient) / (2 * h)
  })
  sqrt(diag(solve(-(hessian + t(hessian)) / 2)))
}

timed <- function(expr) {
  t <- system.time(value <- expr)[["elapsed"]]
  list(value = value, seconds = t)
}

score_on <- function(fit, rule) {
  if (identical(rule, 40) && "quadrature" %in% names(formals(score))) {
    score(fit, method = "EAP", quadrature = 40)
  } else {
    score(fit, method = "EAP")
  }
}

one_case <- function(n, level, seed) {
  set.seed(seed)
  a <- level * rlnorm(n, 0, 0.15)
  b <- rnorm(n)
  theta <- rnorm(examinees)
  x <- 1 * (matrix(runif(examinees * n), examinees) < plogis(outer(theta, a) - rep(a * b, each = examinees)))
  colnames(x) <- sprintf("i%03d", seq_len(n))
  # Very steep items far from the population can be answered alike by everyone.
  x <- x[, colMeans(x) > 0 & colMeans(x) < 1, drop = FALSE]
  n <- ncol(x)
  pat <- patterns_of(x)
  rows <- lapply(list(`40 points` = 40, defaults = "auto"), function(rule) {
    fitted <- timed(suppressWarnings(calibrate(x, "2PL", quadrature = rule, se = n <= se_max_items)))
    fit <- fitted$value
    p <- c(fit$items$a, -fit$items$a * fit$items$b)
    at_fit <- exact(p, pat)
    best <- exact_maximum(p, pat)
    scored <- timed(score_on(fit, rule))
    # Exact EAP and SD of each distinct pattern at the fit's estimates.
    eap <- drop(at_fit$post %*% exact_nodes)
    sd <- sqrt(pmax(drop(at_fit$post %*% exact_nodes^2) - eap^2, 0))
    key <- apply(x, 1, paste, collapse = "")
    which_pattern <- match(key, apply(pat$x, 1, paste, collapse = ""))
    se_error <- NA_real_
    if (n <= se_max_items && !is.null(fit$vcov)) {
      truth <- exact_se(best, pat)
      got <- sqrt(diag(fit$vcov))[c(seq(1, 2 * n, 2), seq(2, 2 * n, 2))]
      se_error <- max(abs(got / truth - 1))
    }
    data.frame(items = n, slopes = level, rule = names(which(c(`40 points` = 40, defaults = "auto") == rule)),
               used = format_used(fit), calibrate_s = fitted$seconds, score_s = scored$seconds,
               loglik_error = abs(fit$loglik - at_fit$loglik),
               estimate_error = max(abs(best - p)), se_rel_error = se_error,
               loglik_gap = exact(best, pat)$loglik - at_fit$loglik,
               eap_error = max(abs(scored$value$theta - eap[which_pattern])),
               sd_error = max(abs(scored$value$se - sd[which_pattern])))
  })
  do.call(rbind, rows)
}

format_used <- function(fit) {
  rule <- fit$rule
  if (identical(rule$type, "grid")) sprintf("grid %d", nrow(fit$quadrature)) else sprintf("GH %d", nrow(fit$quadrature))
}

write_report <- function(table) {

fmt <- function(x) ifelse(is.na(x), "", formatC(x, format = "g", digits = 2))
lines <- c(
  "# Quadrature accuracy",
  "",
  sprintf("Generated by `bench/quadrature.R` on %s (%s), R %s, one thread.", format(Sys.Date()),
          Sys.info()[["nodename"]], getRversion()),
  "",
  "Simulated 2PL tests, N = 1000, slopes level x lognormal(0, 0.15), b ~ N(0, 1). Errors are the largest",
  "absolute differences from the exact values (an 801-node normal grid on [-8, 8]): the log-likelihood at",
  "the fit's estimates, the estimates (a, d) against the exact maximum, the SEs of (a, d) relative to those of",
  "the exact observed information (up to 50 items), EAP and posterior SD at the fit's estimates.",
  "\"40 points\" is calibrate(quadrature = 40) with score(quadrature = 40); \"defaults\" are calibrate() and",
  "score() as they come.",
  "",
  "| items | slopes | rule | used | calibrate (s) | score (s) | logLik error | logLik below exact max | estimate error | SE rel. error | EAP error | SD error |",
  "|---|---|---|---|---|---|---|---|---|---|---|---|",
  sprintf("| %d | %.1f | %s | %s | %.3f | %.3f | %s | %s | %s | %s | %s | %s |", table$items, table$slopes,
          table$rule, table$used, table$calibrate_s, table$score_s, fmt(table$loglik_error),
          fmt(table$loglik_gap), fmt(table$estimate_error), fmt(table$se_rel_error),
          fmt(table$eap_error), fmt(table$sd_error))
)
writeLines(lines, report)
}

# The report is rewritten after every case, so a long run leaves what it has measured.
results <- list()
seed <- 100L
for (n in lengths) {
  for (level in slope_levels) {
    seed <- seed + 1L
    message(sprintf("n = %d, slopes %.1f", n, level))
    results[[length(results) + 1]] <- one_case(n, level, seed)
    write_report(do.call(rbind, results))
  }
}
message("wrote ", report)
