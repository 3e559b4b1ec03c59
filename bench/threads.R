# Scaling with threads: calibrate() (2PL) and score() (EAP) on 1, 2, 4, 8 and all cores,
# the large case on all cores, and calibration from a weighted table of distinct patterns.
# Calibrations run with se = FALSE: the observed information behind the standard errors is
# computed on one thread (its time is reported apart).
# Writes build/bench/threads.rds and the speedup plot bench/results/threads-<date>.png.
# BENCH_QUICK=1 runs smaller data. The machine is shared, so times are the best of a few
# runs and still move with the load of others.

source("bench/common.R")
out_dir <- Sys.getenv("BENCH_OUT", "build/bench")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
quick <- Sys.getenv("BENCH_QUICK", "0") == "1"
cores <- Korvel:::available_cores()
team_sizes <- unique(c(1L, 2L, 4L, 8L, cores))
team_sizes <- team_sizes[team_sizes <= cores]
repeats <- if (quick) 1L else 3L

best_of <- function(run) min(vapply(seq_len(repeats), function(i) elapsed(run())$seconds, 0))

simulate_2pl <- function(N, n, seed) {
  set.seed(seed)
  a <- rlnorm(n, 0, 0.25)
  b <- runif(n, -2, 2)
  theta <- rnorm(N)
  x <- matrix(0, N, n, dimnames = list(NULL, sprintf("I%03d", seq_len(n))))
  for (j in seq_len(n)) x[, j] <- as.numeric(runif(N) < plogis(a[j] * (theta - b[j])))
  x
}

# ---- 2PL, N x 100 items, on each team size --------------------------------------------------
N <- if (quick) 20000L else 100000L
x <- simulate_2pl(N, 100L, 17L)
fit <- calibrate(x, "2PL", se = FALSE, threads = cores)
curve <- do.call(rbind, lapply(team_sizes, function(threads) {
  data.frame(threads = threads,
             calibrate = best_of(function() calibrate(x, "2PL", se = FALSE, threads = threads)),
             score = best_of(function() score(fit, threads = threads)))
}))
same <- identical(calibrate(x, "2PL", se = FALSE, threads = 1)$items, fit$items)
information <- best_of(function() Korvel:::slope_intercept_vcov(fit))

# ---- 1,000,000 x 100 on all cores ------------------------------------------------------------
big_N <- if (quick) 200000L else 1000000L
big <- simulate_2pl(big_N, 100L, 18L)
big_fit <- NULL
big_seconds <- elapsed(big_fit <- calibrate(big, "2PL", se = FALSE, threads = cores))$seconds
big_passes <- big_fit$iterations
rm(big, big_fit)
invisible(gc())

# ---- A weighted table of patterns of a 1,000,000-row data set ------------------------------
# 1,000,000 examinees on 20 items have far fewer distinct patterns than rows.
rows <- simulate_2pl(big_N, 20L, 19L)
key <- do.call(paste0, as.data.frame(rows))
first <- !duplicated(key)
table_rows <- rows[first, , drop = FALSE]
counts <- as.vector(table(factor(key, levels = key[first])))
weighted <- list(
  rows = nrow(rows), patterns = nrow(table_rows),
  expanded = best_of(function() calibrate(rows, "2PL", se = FALSE, threads = cores)),
  table = best_of(function() {
    calibrate(table_rows, "2PL", se = FALSE, weights = counts, threads = cores)
  }),
  distinct = best_of(function() calibrate(table_rows, "2PL", se = FALSE, threads = cores))
)
weighted$same <- isTRUE(all.equal(
  calibrate(table_rows, "2PL", se = FALSE, weights = counts)$items,
  calibrate(rows, "2PL", se = FALSE)$items, tolerance = 1e-8))

result <- list(cores = cores, N = N, curve = curve, same = same, information = information,
               big_N = big_N,
               big_seconds = big_seconds, big_passes = big_passes, weighted = weighted,
               load = readLines("/proc/loadavg"))
saveRDS(result, file.path(out_dir, "threads.rds"))

png_path <- file.path("bench", "results", sprintf("threads-%s.png", Sys.Date()))
grDevices::png(png_path, width = 720, height = 480)
graphics::plot(curve$threads, curve$calibrate[1] / curve$calibrate, type = "b", pch = 19,
               xlab = "threads", ylab = "speedup over 1 thread", ylim = c(1, max(team_sizes)),
               xlim = c(1, max(team_sizes)),
               main = sprintf("2PL, %s examinees x 100 items (%d cores, shared machine)",
                              format(N, big.mark = ","), cores))
graphics::lines(curve$threads, curve$score[1] / curve$score, type = "b", pch = 17, col = 4)
graphics::abline(0, 1, lty = 3)
graphics::legend("topleft", c("calibrate()", "score(), EAP", "linear"), pch = c(19, 17, NA),
                 lty = c(1, 1, 3), col = c(1, 4, 1))
grDevices::dev.off()
cat("threads benchmark: plot", png_path, "\n")
print(curve)
