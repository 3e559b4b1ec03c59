# Scaling with threads, on 2PL data of 100,000 examinees x 100 items: calibrate(), score()
# (EAP and ML), itemfit(), personfit() and vcov() on 1, 2, 4, 8 and all cores; calibrate()
# on 1,000,000 x 100; and calibration from a weighted table of distinct patterns.
# Calibrations run with se = FALSE; vcov() times the observed information on its own.
#
# BENCH_THREADS_PART=two-cores (run under `taskset -c 0,1`, as bench/run.sh does) times
# only calibrate() and score() on 1 and 2 threads, as on a 2-core machine, and saves
# build/bench/threads-two-cores.rds. Otherwise the script saves build/bench/threads.rds, the
# speedup plot bench/results/threads-<date>.png and the report bench/results/threads.md
# (with the 2-core run and the C++ E-step runs of build/bench/cpp_O2.csv when they exist).
# BENCH_QUICK=1 runs smaller data. Times are the best of a few runs.

source("bench/common.R")
out_dir <- Sys.getenv("BENCH_OUT", "build/bench")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
quick <- Sys.getenv("BENCH_QUICK", "0") == "1"
part <- Sys.getenv("BENCH_THREADS_PART", "all")
cores <- Korvel:::available_cores()
team_sizes <- unique(c(1L, 2L, 4L, 8L, cores))
team_sizes <- team_sizes[team_sizes <= cores]
repeats <- if (quick) 1L else 3L

best_of <- function(run) min(vapply(seq_len(repeats), function(i) elapsed(run())$seconds, 0))

# 2PL responses drawn item by item, so that 1,000,000 x 100 needs no N x n table of
# probabilities beside the data (simulate_case() in bench/common.R builds one).
simulate_2pl <- function(N, n, seed) {
  set.seed(seed)
  a <- rlnorm(n, 0, 0.25)
  b <- runif(n, -2, 2)
  theta <- rnorm(N)
  x <- matrix(0, N, n, dimnames = list(NULL, sprintf("I%03d", seq_len(n))))
  for (j in seq_len(n)) x[, j] <- as.numeric(runif(N) < plogis(a[j] * (theta - b[j])))
  x
}

N <- if (quick) 20000L else 100000L
x <- simulate_2pl(N, 100L, 17L)
fit <- calibrate(x, "2PL", se = FALSE, threads = cores)

# Every threaded call, timed on `threads` threads.
calls <- list(
  calibrate = function(threads) calibrate(x, "2PL", se = FALSE, threads = threads),
  `score EAP` = function(threads) score(fit, threads = threads),
  `score ML` = function(threads) score(fit, method = "ML", threads = threads),
  itemfit = function(threads) itemfit(fit, threads = threads),
  personfit = function(threads) personfit(fit, threads = threads),
  vcov = function(threads) vcov(fit, threads = threads)
)
if (part == "two-cores") calls <- calls[c("calibrate", "score EAP")]

curve <- do.call(rbind, lapply(team_sizes, function(threads) {
  times <- vapply(calls, function(call) best_of(function() call(threads)), 0)
  data.frame(threads = threads, t(times), check.names = FALSE)
}))

if (part == "two-cores") {
  saveRDS(list(cores = cores, N = N, curve = curve, load = readLines("/proc/loadavg")),
          file.path(out_dir, "threads-two-cores.rds"))
  print(curve)
  quit(save = "no")
}

same <- identical(calibrate(x, "2PL", se = FALSE, threads = 1)$items, fit$items)

# ---- 1,000,000 x 100 on all cores ------------------------------------------------------------
big_N <- if (quick) 200000L else 1000000L
big <- simulate_2pl(big_N, 100L, 18L)
big_fit <- NULL
big_seconds <- best_of(function() big_fit <<- calibrate(big, "2PL", se = FALSE, threads = cores))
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

result <- list(cores = cores, N = N, curve = curve, same = same, big_N = big_N,
               big_seconds = big_seconds, big_passes = big_passes, weighted = weighted,
               load = readLines("/proc/loadavg"))
saveRDS(result, file.path(out_dir, "threads.rds"))

# ---- The speedup plot ----------------------------------------------------------------------
png_name <- sprintf("threads-%s.png", Sys.Date())
grDevices::png(file.path("bench", "results", png_name), width = 760, height = 500)
shapes <- c(19, 17, 15, 18, 1, 2)
colours <- c(1, 4, 2, 3, 6, 8)
graphics::plot(NA, xlim = c(1, max(team_sizes)), ylim = c(1, max(team_sizes)),
               xlab = "threads", ylab = "speedup over 1 thread",
               main = sprintf("2PL, %s examinees x 100 items (%d cores)",
                              format(N, big.mark = ","), cores))
for (i in seq_along(calls)) {
  column <- names(calls)[i]
  graphics::lines(curve$threads, curve[[column]][1] / curve[[column]], type = "b",
                  pch = shapes[i], col = colours[i])
}
graphics::abline(0, 1, lty = 3)
graphics::legend("topleft", c(names(calls), "linear"), pch = c(shapes, NA),
                 lty = c(rep(1, length(calls)), 3), col = c(colours, 1))
grDevices::dev.off()

# ---- The report ----------------------------------------------------------------------------
# md_table() and fmt_num() come from bench/common.R.
speedup_table <- function(curve) {
  columns <- setdiff(names(curve), "threads")
  out <- data.frame(threads = as.character(curve$threads))
  for (column in columns) {
    out[[paste(column, "s")]] <- fmt_num(curve[[column]])
    out[[paste(column, "x")]] <- sprintf("%.2f", curve[[column]][1] / curve[[column]])
  }
  out
}
version <- tryCatch(suppressWarnings(readLines(file.path(out_dir, "korvel_version.txt")))[1],
                    error = function(e) as.character(utils::packageVersion("Korvel")))
lines <- c(
  sprintf("# Threads benchmark, %s", format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC")), "",
  sprintf(paste("Korvel %s; %d cores; load average %s at the end of the run. Times are the",
                "best of %d runs (bench/threads.R); `x` is the speedup over 1 thread."),
          version, cores, result$load, repeats), "",
  sprintf("## 2PL, %s examinees x 100 items", format(N, big.mark = ",")), "",
  paste("calibrate(se = FALSE) end to end (R checks, building the patterns, EM);",
        "score() with EAP and with ML; itemfit() (S-X2); personfit() (lz at EAP);",
        "vcov() (the observed information, computed on demand)."), "",
  md_table(speedup_table(curve)), "",
  sprintf("![speedup](%s)", png_name), "",
  sprintf("Estimates on 1 thread and on all %d: %s.", cores,
          if (same) "identical, bit for bit" else "DIFFERENT"), "")

two <- tryCatch(readRDS(file.path(out_dir, "threads-two-cores.rds")), error = function(e) NULL)
if (!is.null(two)) {
  lines <- c(lines, "## As on a 2-core machine", "",
             sprintf(paste("The same data, in a process restricted to two CPUs",
                           "(`taskset -c 0,1`; Korvel sees %d cores)."), two$cores), "",
             md_table(speedup_table(two$curve)), "")
}

lines <- c(lines,
  sprintf("## 2PL, %s examinees x 100 items, all cores", format(big_N, big.mark = ",")), "",
  sprintf("calibrate(se = FALSE): %s s, %d passes.", fmt_num(big_seconds), big_passes), "",
  "## Weighted pattern table", "",
  sprintf(paste("%s examinees on 20 items have %s distinct patterns. calibrate(se = FALSE)",
                "on all cores: %s s on the rows, %s s on the table of distinct patterns with",
                "their counts as weights, %s s on the distinct patterns without weights.",
                "The table's estimates equal the rows' %s."),
          format(weighted$rows, big.mark = ","), format(weighted$patterns, big.mark = ","),
          fmt_num(weighted$expanded), fmt_num(weighted$table), fmt_num(weighted$distinct),
          if (weighted$same) "to 1e-8" else "NOT to 1e-8"), "")

# The C++ E-step runs (Google Benchmark, -O2 with the AVX2 loop), when bench/run.sh made them.
cpp_file <- file.path(out_dir, "cpp_O2.csv")
if (file.exists(cpp_file)) {
  raw <- readLines(cpp_file)
  start <- grep("^name,", raw)
  cpp <- if (length(start)) utils::read.csv(text = raw[start[1]:length(raw)]) else NULL
  pick <- function(pattern) cpp[grepl(pattern, cpp$name), , drop = FALSE]
  ms <- function(rows) rows$real_time * c(ns = 1e-6, us = 1e-3, ms = 1)[rows$time_unit]
  threads <- pick("^BM_EstepThreads/100000/100/[0-9]+/real_time$")
  if (!is.null(cpp) && nrow(threads)) {
    team <- as.integer(sub("^BM_EstepThreads/100000/100/([0-9]+)/.*", "\\1", threads$name))
    lines <- c(lines, "## The E-step alone (C++ core, bench/cpp)", "",
               "E-step in pattern blocks, 100,000 patterns x 100 items:", "",
               md_table(data.frame(threads = as.character(team), ms = fmt_num(ms(threads)),
                                   speedup = sprintf("%.2f", ms(threads)[1] / ms(threads)))),
               "")
    sizes <- c("10000/40", "100000/40", "10000/100", "100000/100")
    ratio <- do.call(rbind, lapply(sizes, function(size) {
      estep <- pick(sprintf("^BM_Estep/%s/min_time", size))
      blocks <- pick(sprintf("^BM_EstepThreads/%s/1/real_time$", size))
      limit <- pick(sprintf("^BM_LimitKernel/%s/min_time", size))
      if (!nrow(estep) || !nrow(blocks) || !nrow(limit)) return(NULL)
      data.frame(`patterns/items` = size, `E-step ms` = fmt_num(ms(estep)),
                 `blocks, 1 thread, ms` = fmt_num(ms(blocks)), `limit kernel ms` = fmt_num(ms(limit)),
                 `E-step / limit` = sprintf("%.2f", ms(estep) / ms(limit)),
                 `blocks / E-step` = sprintf("%.2f", ms(blocks) / ms(estep)),
                 check.names = FALSE)
    }))
    if (!is.null(ratio)) {
      lines <- c(lines, paste("Against the limit kernel, which only multiplies each pattern's",
                              "40 node factors item by item at the same vector width:"), "",
                 md_table(ratio), "")
    }
  }
}
writeLines(lines, file.path("bench", "results", "threads.md"))
cat("threads benchmark: bench/results/threads.md and", png_name, "\n")
print(curve)
