# Fit statistics: timing at N = 100,000 and n = 100 beside the calibration, and replication
# studies of S-X2 and M2 (rejection rate at 0.05 under the fitted model; power against an
# item with a lower asymptote fitted by the 2PL). Writes $BENCH_REPORT (default
# bench/results/fit_statistics.md).
#   Rscript bench/fit_statistics.R            (BENCH_REPS=300 replications by default)
# Korvel is read from KORVEL_BENCH_LIB (default build/rlib); install it there first.

source("bench/common.R")
reps <- as.integer(Sys.getenv("BENCH_REPS", "300"))
report <- Sys.getenv("BENCH_REPORT", "bench/results/fit_statistics.md")
lines <- character(0)
say <- function(...) {
  line <- sprintf(...)
  cat(line, "\n", sep = "")
  lines <<- c(lines, line)
}

# ---- Timing -------------------------------------------------------------------------------

case <- simulate_case("2PL", 100000L, 100L)
fit <- elapsed(calibrate(case$data, "2PL"))
timings <- list(
  "calibrate(data, \"2PL\")" = fit$seconds,
  "itemfit(fit)" = elapsed(itemfit(fit$value))$seconds,
  "residuals(fit, type = \"LD\")" = elapsed(residuals(fit$value))$seconds,
  "residuals(fit, type = \"Q3\")" = elapsed(residuals(fit$value, type = "Q3"))$seconds,
  "personfit(fit)" = elapsed(personfit(fit$value))$seconds,
  "modelfit(fit, threads = 1)" = elapsed(modelfit(fit$value, threads = 1))$seconds,
  "modelfit(fit, threads = 4)" = elapsed(modelfit(fit$value, threads = 4))$seconds,
  "modelfit(fit, threads = 8)" = elapsed(modelfit(fit$value, threads = 8))$seconds
)

say("# Fit statistics benchmark, %s", format(Sys.time(), "%Y-%m-%d %H:%M %Z"))
say("")
say("Korvel %s; R %s; BLAS %s; %d cores available.", packageVersion("Korvel"),
    getRversion(), basename(extSoftVersion()[["BLAS"]]), parallel::detectCores())
say("")
say("## Time at N = 100,000 examinees, n = 100 items (2PL, simulated)")
say("")
say("| call | seconds |")
say("|---|---:|")
for (name in names(timings)) say("| `%s` | %.2f |", name, timings[[name]])
say("")
say(paste("modelfit factors the 5,050 x 5,050 weight matrix of the margins (about 4.3e10",
          "floating-point operations with the border of 201 right-hand columns); with R's",
          "reference BLAS this is the whole cost, and `threads` share its column panels."))
say("")

# ---- Replications -------------------------------------------------------------------------

replicate_fit <- function(reps, N, a, b, c, seed) {
  set.seed(seed)
  n <- length(a)
  out <- vector("list", reps)
  for (r in seq_len(reps)) {
    theta <- rnorm(N)
    p <- sapply(seq_len(n), function(j) c[j] + (1 - c[j]) * plogis(a[j] * (theta - b[j])))
    data <- matrix(as.numeric(runif(N * n) < p), N, n)
    fit <- suppressWarnings(calibrate(data, "2PL"))
    sx2 <- suppressWarnings(itemfit(fit))
    m2 <- suppressWarnings(modelfit(fit, threads = 1))
    out[[r]] <- list(item_p = sx2$p, m2_p = m2$p)
  }
  item_p <- do.call(rbind, lapply(out, `[[`, "item_p"))
  m2_p <- vapply(out, `[[`, numeric(1), "m2_p")
  list(item_reject = colMeans(item_p < 0.05, na.rm = TRUE),
       m2_reject = mean(m2_p < 0.05, na.rm = TRUE))
}

n <- 10L
set.seed(77)
a <- round(rlnorm(n, 0, 0.25), 2)
b <- round(seq(-1.8, 1.8, length.out = n), 2)
null <- replicate_fit(reps, 1000L, a, b, rep(0, n), seed = 101)
misfit_c <- c(rep(0, n - 1), 0.3)
misfit_a <- a
misfit_a[n] <- 2
misfit_b <- b
misfit_b[n] <- 1
power <- replicate_fit(reps, 3000L, misfit_a, misfit_b, misfit_c, seed = 202)
# Three items with lower asymptotes: misfit spread over several items' margins.
several <- c(4L, 7L, 10L)
several_c <- replace(rep(0, n), several, 0.25)
several_a <- replace(a, several, 1.8)
power_several <- replicate_fit(reps, 3000L, several_a, b, several_c, seed = 303)

say("## Rejection rates at the 0.05 level over %d replications", reps)
say("")
say(paste("Null: %d 2PL items (a = %s; b from -1.8 to 1.8), N = 1,000, data generated and",
          "fitted as 2PL. Power: item %d replaced by a 3PL item (a = 2, b = 1, c = 0.3),",
          "N = 3,000, every item fitted as 2PL."), n, paste(a, collapse = ", "), n)
say("")
say(paste("Power, several: items %s replaced by 3PL items (a = 1.8, their b, c = 0.25),",
          "N = 3,000, every item fitted as 2PL."), paste(several, collapse = ", "))
say("")
say("| statistic | null | power: one 3PL item | power: three 3PL items |")
say("|---|---:|---:|---:|")
say("| S-X2, mean over the items that fit | %.3f | %.3f | %.3f |", mean(null$item_reject),
    mean(power$item_reject[-n]), mean(power_several$item_reject[-several]))
say("| S-X2, range over the items that fit | %.3f to %.3f | %.3f to %.3f | %.3f to %.3f |",
    min(null$item_reject), max(null$item_reject), min(power$item_reject[-n]),
    max(power$item_reject[-n]), min(power_several$item_reject[-several]),
    max(power_several$item_reject[-several]))
say("| S-X2 of the 3PL items | | %.3f | %s |", power$item_reject[n],
    paste(sprintf("%.3f", power_several$item_reject[several]), collapse = ", "))
say("| M2 | %.3f | %.3f | %.3f |", null$m2_reject, power$m2_reject, power_several$m2_reject)
say("")
say(paste("With %d replications the binomial standard error of a rate near 0.05 is %.3f."),
    reps, sqrt(0.05 * 0.95 / reps))

dir.create(dirname(report), showWarnings = FALSE, recursive = TRUE)
writeLines(lines, report)
cat("written:", report, "\n")
