# One large calibration in a fresh R process, for the peak-memory and time figures of the
# 1,000,000 x 100 2PL: prints "LARGE <storage> <se> <quadrature> <names> <seconds>
# <peak RSS MiB> <matrix MiB> <RSS before MiB> <passes> <call>". The peak is the process's own
# high-water mark (VmHWM, reset just before the measured call), so it counts R, the matrix and
# everything the call makes.
# Usage: Rscript bench/memory_large.R STORAGE(integer|double) SE(TRUE|FALSE) QUADRATURE
#        [N] [n] [threads] [named|unnamed] [calibrate|score|vcov|itemfit]
# With "unnamed" the matrix has no column names, which calibrate() then gives it. With a call
# other than calibrate, the fit is made first and the call on it (score() is EAP, each with
# its defaults) is what is measured; the peak then also holds the fit and whatever heap the
# fit's own allocations left mapped. With KORVEL_LOAD_FIT naming a file saved by an earlier
# run's KORVEL_SAVE_FIT (the fit without its data, made on the same arguments), that fit is
# read and given this process's matrix instead, so that the peak shows the call's own need.
source("bench/common.R")  # loads Korvel from KORVEL_BENCH_LIB (default build/rlib)
args <- commandArgs(trailingOnly = TRUE)
storage <- args[1]
se <- as.logical(args[2])
quadrature <- if (args[3] == "auto") "auto" else as.integer(args[3])
N <- if (length(args) >= 4) as.integer(args[4]) else 1000000L
n <- if (length(args) >= 5) as.integer(args[5]) else 100L
threads <- if (length(args) >= 6) as.integer(args[6]) else parallel::detectCores()
named <- length(args) < 7 || args[7] != "unnamed"
call <- if (length(args) >= 8) args[8] else "calibrate"
fit_calls <- list(
  score = function(fit) score(fit, method = "EAP", threads = threads),
  vcov = function(fit) vcov(fit, threads = threads),
  itemfit = function(fit) itemfit(fit, threads = threads)
)
stopifnot(call == "calibrate" || call %in% names(fit_calls))

# The responses are simulated column by column into a matrix of the storage asked for, so
# that no temporary as large as the matrix exists before the measurement.
set.seed(18)
a <- rlnorm(n, 0, 0.25)
b <- runif(n, -2, 2)
theta <- rnorm(N)
x <- matrix(if (storage == "integer") 0L else 0, N, n,
            dimnames = if (named) list(NULL, sprintf("I%03d", seq_len(n))))
for (j in seq_len(n)) {
  right <- runif(N) < plogis(a[j] * (theta - b[j]))
  x[, j] <- if (storage == "integer") as.integer(right) else as.numeric(right)
}
rm(right, theta)
invisible(gc())
fit_large <- function() calibrate(x, "2PL", se = se, quadrature = quadrature, threads = threads)
saved_fit <- Sys.getenv("KORVEL_LOAD_FIT")
measured <- if (call == "calibrate") fit_large else {
  fit <- if (nzchar(saved_fit)) readRDS(saved_fit) else fit_large()
  fit$data <- x
  function() fit_calls[[call]](fit)
}
# Warm-up on a small slice loads every routine the measured call runs.
small <- calibrate(x[1:2000, ], "2PL", se = se, quadrature = quadrature, threads = threads)
if (call != "calibrate") invisible(fit_calls[[call]](small))
rm(small)
invisible(gc())
before <- proc_status_kb("VmRSS") / 1024
invisible(reset_peak_rss())
timed <- elapsed(measured())
seconds <- timed$seconds
result <- timed$value
peak <- proc_status_kb("VmHWM") / 1024
if (call == "calibrate") fit <- result
cat(sprintf("LARGE %s %s %s %s %.3f %.1f %.1f %.1f %d %s\n", storage, se, args[3],
            if (named) "named" else "unnamed", seconds, peak,
            as.numeric(object.size(x)) / 2^20, before, fit$iterations, call))
if (nzchar(Sys.getenv("KORVEL_SAVE_FIT"))) {
  fit$data <- NULL
  saveRDS(fit, Sys.getenv("KORVEL_SAVE_FIT"))
}
