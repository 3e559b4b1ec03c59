# Standard errors: coverage of the 95% Wald intervals over simulated replications of a
# small 2PL design, and the cost of the information matrix against the fit itself.
# Writes bench/results/standard-errors.md (or the file named by the first argument).
#   Rscript bench/standard_errors.R [report] [baseline library]
# With a baseline library (a Korvel built from the code before standard errors), the time
# of calibrate(se = FALSE) is compared with that of the baseline's calibrate().
source("bench/common.R")
args <- commandArgs(trailingOnly = TRUE)
report <- if (length(args) >= 1) args[1] else "bench/results/standard-errors.md"
baseline_lib <- if (length(args) >= 2) args[2] else ""

lines <- c("# Standard errors: coverage and cost", "",
           sprintf("Korvel %s, %s, %s; single thread.", packageVersion("Korvel"),
                   R.version.string, format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC")),
           "")

# ---- Coverage ----------------------------------------------------------------------------
replications <- 400L
design <- list(N = 1000L, a = c(0.6, 0.8, 1, 1.2, 1.5, 0.9, 1.1, 1.3, 0.7, 2),
               b = c(-2, -1.5, -1, -0.5, 0, 0.3, 0.6, 1, 1.5, 2))
n <- length(design$a)
hits <- matrix(NA, replications, 2 * n)
hits_si <- matrix(NA, replications, 2 * n)
si_true <- as.vector(rbind(design$a, -design$a * design$b))
irt_true <- as.vector(rbind(design$a, design$b))
failed <- 0L
for (r in seq_len(replications)) {
  set.seed(7000L + r)
  theta <- rnorm(design$N)
  p <- plogis(outer(theta, design$a) - rep(design$a * design$b, each = design$N))
  dat <- matrix(as.numeric(runif(length(p)) < p), design$N, n)
  fit <- tryCatch(calibrate(dat, model = "2PL", tol = 1e-6),
                  warning = function(w) NULL)
  if (is.null(fit)) {
    failed <- failed + 1L
    next
  }
  ci <- confint(fit)
  hits[r, ] <- ci[, 1] <= irt_true & irt_true <= ci[, 2]
  ci <- confint(fit, form = "slope-intercept")
  hits_si[r, ] <- ci[, 1] <= si_true & si_true <= ci[, 2]
}
ok <- !is.na(hits[, 1])
coverage <- function(h, cols) mean(h[ok, cols])
a_cols <- seq(1, 2 * n, by = 2)
b_cols <- seq(2, 2 * n, by = 2)
se_binomial <- sqrt(0.95 * 0.05 / (sum(ok) * n))
lines <- c(lines, "## Coverage of 95% Wald intervals", "",
           sprintf(paste("2PL, %d items (a from %.1f to %.1f, b from %.0f to %.0f), N = %d,",
                         "%d replications with seeds 7001..%d, tol = 1e-6; %d replications",
                         "warned (not converged or singular information) and are left out."),
                   n, min(design$a), max(design$a), min(design$b), max(design$b), design$N,
                   replications, 7000L + replications, failed),
           sprintf("Monte Carlo standard error of one figure over its %d intervals: about %.3f",
                   sum(ok) * n, se_binomial), "",
           "| Form | a | b (or d) | all |", "| --- | --- | --- | --- |",
           sprintf("| IRT (a, b) | %.3f | %.3f | %.3f |", coverage(hits, a_cols),
                   coverage(hits, b_cols), coverage(hits, seq_len(2 * n))),
           sprintf("| slope-intercept (a, d) | %.3f | %.3f | %.3f |", coverage(hits_si, a_cols),
                   coverage(hits_si, b_cols), coverage(hits_si, seq_len(2 * n))),
           "", "Per item (IRT form, a / b):", "",
           paste0("| ", paste(sprintf("%.3f / %.3f", colMeans(hits[ok, a_cols]),
                                      colMeans(hits[ok, b_cols])), collapse = " | "), " |"),
           "")

# ---- Cost ----------------------------------------------------------------------------------
median_time <- function(expr_fn, reps = 3L) {
  median(vapply(seq_len(reps), function(i) system.time(expr_fn())[["elapsed"]], numeric(1)))
}
cases <- list(list(model = "2PL", N = 10000L, n = 40L), list(model = "3PL", N = 10000L, n = 40L),
              list(model = "2PL", N = 10000L, n = 100L), list(model = "3PL", N = 10000L, n = 100L),
              list(model = "2PL", N = 100000L, n = 40L))
lines <- c(lines, "## Cost of the information matrix", "",
           paste("Median wall-clock seconds of 3 runs, everything on one thread (the",
                 "information has no threads; calibrate() runs with threads = 1).",
                 "*fit*: calibrate(se = FALSE);",
                 "*information*: the compiled observed information at the estimates;",
                 "*inverse*: its Cholesky inverse with the condition check (R);",
                 "*se = TRUE*: calibrate() with standard errors, end to end. Data from",
                 "bench/common.R's simulate_case()."), "",
           "| Model | N | n | parameters | distinct patterns | fit s | information s | inverse s | information / fit | se = TRUE s |",
           "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |")
for (case in cases) {
  sim <- simulate_case(case$model, case$N, case$n)
  fit <- suppressWarnings(calibrate(sim$data, model = case$model, se = FALSE, threads = 1))
  t_fit <- median_time(function() suppressWarnings(calibrate(sim$data, model = case$model,
                                                             se = FALSE, threads = 1)))
  t_info <- median_time(function() Korvel:::information_matrix(fit))
  info <- Korvel:::information_matrix(fit)
  k <- match(case$model, c("1PL", "2PL", "3PL"))
  t_inv <- median_time(function() suppressWarnings(
    Korvel:::invert_information(info, rownames(fit$items), k, TRUE)))
  t_all <- median_time(function() suppressWarnings(calibrate(sim$data, model = case$model,
                                                             threads = 1)))
  patterns <- max(.Call("Korvel_patternrows", sim$data, TRUE, PACKAGE = "Korvel"))
  lines <- c(lines, sprintf("| %s | %s | %d | %d | %s | %.3f | %.3f | %.3f | %.2f | %.3f |",
                            case$model, format(case$N, big.mark = ","), case$n, nrow(info),
                            format(patterns, big.mark = ","), t_fit, t_info, t_inv,
                            t_info / t_fit, t_all))
  cat(tail(lines, 1), "\n")
}

# ---- se = FALSE against the code before standard errors ------------------------------------
if (nzchar(baseline_lib)) {
  child <- function(lib, se_arg) {
    code <- sprintf(paste0(
      "suppressPackageStartupMessages(library(Korvel, lib.loc = '%s'));",
      "e <- new.env(); sys.source('bench/common.R', envir = e);",
      "t <- sapply(list(c('2PL', 40), c('3PL', 40)), function(x) {",
      "  s <- e$simulate_case(x[1], 10000L, as.integer(x[2]));",
      "  median(replicate(5, system.time(suppressWarnings(calibrate(s$data, model = x[1]%s)))[['elapsed']]))});",
      "cat(t)"), lib, se_arg)
    as.numeric(strsplit(system2("Rscript", c("-e", shQuote(code)), stdout = TRUE,
                                env = paste0("KORVEL_BENCH_LIB=", lib)), " ")[[1]])
  }
  before <- child(baseline_lib, "")
  after <- child(bench_lib, ", se = FALSE, threads = 1")
  lines <- c(lines, "", "## calibrate(se = FALSE) against the code before standard errors", "",
             paste("Median of 5 runs each, N = 10,000, n = 40, each in its own R process;",
                   "the code before standard errors had no threads, so se = FALSE runs with",
                   "threads = 1."), "",
             "| Model | before s | se = FALSE s |", "| --- | --- | --- |",
             sprintf("| 2PL | %.3f | %.3f |", before[1], after[1]),
             sprintf("| 3PL | %.3f | %.3f |", before[2], after[2]))
}
writeLines(lines, report)
cat(lines, sep = "\n")
