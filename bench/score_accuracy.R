# Accuracy and speed of EAP and its posterior SD on the fixed 40-point rule and with
# score()'s default quadrature = "auto", against the exact integral (each pattern's
# posterior on 20,001 points of [-10, 10], computed here in R), for test lengths 10 to 200
# and slope levels 0.5 to 4 (2PL, difficulties uniform on [-2, 2], 1,000 examinees scored
# with the generating parameters). Largest absolute errors over the examinees; seconds
# are medians of BENCH_REPS runs of score() on one thread. Writes $BENCH_REPORT (default
# bench/results/score_accuracy.md).
#
# Rscript bench/score_accuracy.R   (after installing Korvel into build/rlib)
source("bench/common.R")

report <- Sys.getenv("BENCH_REPORT", "bench/results/score_accuracy.md")
reps <- as.integer(Sys.getenv("BENCH_REPS", "3"))
lengths <- c(10L, 20L, 50L, 100L, 200L)
slopes <- c(0.5, 1, 2, 4)
examinees <- 1000L
fine <- seq(-10, 10, length.out = 20001)

# Exact posterior mean and SD of every row of x.
exact_moments <- function(x, items) {
  t <- sapply(seq_len(nrow(items)), function(i) items$a[i] * (fine - items$b[i]))
  log_like <- x %*% t(plogis(t, log.p = TRUE)) +
    (1 - x) %*% t(plogis(t, lower.tail = FALSE, log.p = TRUE))
  log_post <- sweep(log_like, 2, dnorm(fine, log = TRUE), `+`)
  post <- exp(log_post - apply(log_post, 1, max))
  mass <- rowSums(post)
  mean <- as.vector(post %*% fine) / mass
  list(mean = mean, sd = sqrt(pmax(as.vector(post %*% fine^2) / mass - mean^2, 0)))
}

rows <- list()
for (n in lengths) {
  for (slope in slopes) {
    set.seed(1000L * n + round(100 * slope))
    items <- data.frame(a = slope * exp(rnorm(n, 0, 0.1)), b = runif(n, -2, 2), c = 0)
    theta <- rnorm(examinees)
    p <- plogis(outer(theta, items$a) - rep(items$a * items$b, each = examinees))
    x <- matrix(as.numeric(runif(length(p)) < p), examinees, n)
    exact <- exact_moments(x, items)
    for (quadrature in list(40, "auto")) {
      got <- score(items, x, quadrature = quadrature)
      seconds <- median(vapply(seq_len(reps), function(r) {
        elapsed(score(items, x, quadrature = quadrature))$seconds
      }, numeric(1)))
      rows[[length(rows) + 1]] <- data.frame(
        n = n, slope = slope, rule = if (identical(quadrature, "auto")) "auto" else "40 GH",
        eap_error = max(abs(got$theta - exact$mean)), sd_error = max(abs(got$se - exact$sd)),
        smallest_sd = min(exact$sd), seconds = seconds)
      message(sprintf("n = %3d slope %.1f %-5s EAP error %.2e SD error %.2e  %.3f s", n, slope,
                      rows[[length(rows)]]$rule, rows[[length(rows)]]$eap_error,
                      rows[[length(rows)]]$sd_error, seconds))
    }
  }
}

result <- do.call(rbind, rows)
version <- tryCatch(system("git rev-parse --short HEAD", intern = TRUE), error = function(e) "?")
cpu <- tryCatch(sub(".*: ", "", grep("model name", readLines("/proc/cpuinfo"), value = TRUE)[1]),
                error = function(e) "unknown")
lines <- c(
  "# EAP and posterior SD: the 40-point rule and quadrature = \"auto\" against the exact integral",
  "",
  sprintf("Korvel %s, %s, R %s, %s; one thread; median of %d runs of score().",
          version, format(Sys.time(), "%F %H:%M UTC", tz = "UTC"), getRversion(), cpu, reps),
  sprintf(paste("2PL, %d examinees, slopes the level times exp(N(0, 0.1)), difficulties",
                "uniform on [-2, 2]. Errors: largest absolute difference from the exact",
                "posterior moments (20,001 points on [-10, 10])."), examinees),
  "",
  md_table(data.frame(
    n = result$n, Slope = result$slope, Rule = result$rule,
    `EAP error` = sprintf("%.1e", result$eap_error), `SD error` = sprintf("%.1e", result$sd_error),
    `Smallest SD` = sprintf("%.3f", result$smallest_sd), Seconds = sprintf("%.3f", result$seconds),
    check.names = FALSE
  ))
)
dir.create(dirname(report), showWarnings = FALSE, recursive = TRUE)
writeLines(lines, report)
message("written ", report)
