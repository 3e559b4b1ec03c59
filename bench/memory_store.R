# The pattern store alone, in a fresh R process: building the distinct patterns of a
# 1,000,000 x 100 integer or double matrix with the row positions of their patterns
# (Korvel_patternrows, which builds the store calibrate() and score() build) on the given
# threads; the best of 3 runs, and the rise of the resident set's peak over the resident set
# before them (the store's transient and kept memory together; a fresh process per case, so
# that no heap an earlier case left mapped hides it). Prints
# "STORE <storage> <threads> <elapsed s> <CPU s> <peak rise MiB>".
# Usage: Rscript bench/memory_store.R [N] [integer|double] [threads]
source("bench/common.R")  # loads Korvel from KORVEL_BENCH_LIB (default build/rlib)
args <- commandArgs(trailingOnly = TRUE)
N <- if (length(args) >= 1) as.integer(args[1]) else 1000000L
storage <- if (length(args) >= 2) args[2] else "integer"
threads <- if (length(args) >= 3) as.integer(args[3]) else parallel::detectCores()
n <- 100L
set.seed(18)
a <- rlnorm(n, 0, 0.25)
b <- runif(n, -2, 2)
theta <- rnorm(N)
x <- matrix(if (storage == "integer") 0L else 0, N, n)
for (j in seq_len(n)) {
  right <- runif(N) < plogis(a[j] * (theta - b[j]))
  x[, j] <- if (storage == "integer") as.integer(right) else as.numeric(right)
}
rm(right, theta)
# Warm-up on a small slice loads the routine and starts nothing large.
invisible(.Call("Korvel_patternrows", x[1:1000, ], TRUE, threads, PACKAGE = "Korvel"))
invisible(gc())
before <- proc_status_kb("VmRSS")
invisible(reset_peak_rss())
times <- replicate(3, system.time(
  .Call("Korvel_patternrows", x, TRUE, threads, PACKAGE = "Korvel"))[c("elapsed", "user.self")])
rise <- (proc_status_kb("VmHWM") - before) / 1024
best <- which.min(times["elapsed", ])
cat(sprintf("STORE %s %d %.3f %.3f %.1f\n", storage, threads, times["elapsed", best],
            times["user.self", best], rise))
