# The pattern store alone, in a fresh R process: building the distinct patterns of a
# 1,000,000 x 100 integer and double matrix with the row positions of their patterns
# (Korvel_patternrows, which builds the store calibrate() and score() build), on 1 thread
# and on all cores; the best of 3 runs. Prints "STORE <storage> <threads> <elapsed s>
# <CPU s>" per case. Usage: Rscript bench/memory_store.R [N]
source("bench/common.R")  # loads Korvel from KORVEL_BENCH_LIB (default build/rlib)
args <- commandArgs(trailingOnly = TRUE)
N <- if (length(args) >= 1) as.integer(args[1]) else 1000000L
n <- 100L
set.seed(18)
a <- rlnorm(n, 0, 0.25)
b <- runif(n, -2, 2)
theta <- rnorm(N)
x <- matrix(0L, N, n)
for (j in seq_len(n)) x[, j] <- as.integer(runif(N) < plogis(a[j] * (theta - b[j])))
rm(theta)
for (storage in c("integer", "double")) {
  if (storage == "double") storage.mode(x) <- "double"
  for (threads in unique(c(1L, parallel::detectCores()))) {
    times <- replicate(3, system.time(
      .Call("Korvel_patternrows", x, TRUE, threads, PACKAGE = "Korvel"))[c("elapsed", "user.self")])
    best <- which.min(times["elapsed", ])
    cat(sprintf("STORE %s %d %.3f %.3f\n", storage, threads, times["elapsed", best],
                times["user.self", best]))
  }
}
