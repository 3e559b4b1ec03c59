# Scaling with threads, on 2PL data of 100,000 examinees x 100 items: calibrate() (with its
# default standard errors, and without them), score() by EAP, MAP, ML and WLE, itemfit(),
# personfit(), residuals() and vcov() on 1, 2, 4, 8 and all cores, once with the defaults
# (quadrature = "auto") and once with quadrature = 40 (the fit and the scores on a
# 40-point Gauss-Hermite rule); the same calls on 10,000 x 40, where more threads must never
# be slower than one; calibrate() on 1,000,000 x 100; and calibration from a weighted table
# of distinct patterns. vcov() times the observed information on its own.
#
# The machine may be shared: every time is the best of a few runs, and the 1-minute load
# average when the best run started is recorded beside it.
#
# BENCH_THREADS_PART=two-cores (run under `taskset -c 0,1`, as bench/run.sh does) times
# only calibrate() and score() on 1 and 2 threads, as on a 2-core machine, and saves
# build/bench/threads-two-cores.rds. Otherwise the script saves build/bench/threads.rds, the
# speedup plot bench/results/threads-<date>.png and the report bench/results/threads.md
# (with the 2-core run and the C++ E-step runs of build/bench/cpp_O2.csv when they exist).
# BENCH_QUICK=1 runs smaller data. BENCH_REPEATS sets the runs per time (default 3).

source("bench/common.R")
out_dir <- Sys.getenv("BENCH_OUT", "build/bench")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
quick <- Sys.getenv("BENCH_QUICK", "0") == "1"
part <- Sys.getenv("BENCH_THREADS_PART", "all")
cores <- Korvel:::available_cores()
team_sizes <- unique(c(1L, 2L, 4L, 8L, cores))
team_sizes <- team_sizes[team_sizes <= cores]
repeats <- as.integer(Sys.getenv("BENCH_REPEATS", if (quick) "1" else "3"))

# The best of `repeats` runs (the global, which may change between sections), with its load;
# calls under 0.1 s get at least 15 runs.
best_of <- function(run) best_with_load(run, repeats, short_times = max(repeats, 15L))

# Every threaded call on the data x and its fit, timed on `threads` threads. `quadrature`:
# "auto" or 40, for the calibration and the EAP scores (the statistics take the fit's rule).
threaded_calls <- function(x, fit, quadrature) {
  quiet <- function(code) suppressWarnings(suppressMessages(code))
  list(
    calibrate = function(t) calibrate(x, "2PL", quadrature = quadrature, threads = t),
    `calibrate no SE` = function(t) {
      calibrate(x, "2PL", se = FALSE, quadrature = quadrature, threads = t)
    },
    `score EAP` = function(t) score(fit, quadrature = quadrature, threads = t),
    `score MAP` = function(t) score(fit, method = "MAP", threads = t),
    `score ML` = function(t) quiet(score(fit, method = "ML", threads = t)),
    `score WLE` = function(t) quiet(score(fit, method = "WLE", threads = t)),
    itemfit = function(t) quiet(itemfit(fit, threads = t)),
    personfit = function(t) personfit(fit, threads = t),
    residuals = function(t) quiet(residuals(fit, threads = t)),
    vcov = function(t) vcov(fit, threads = t)
  )
}

# Seconds and load of every call on every team size: two data frames of threads x calls.
scaling_curve <- function(calls, sizes) {
  runs <- lapply(sizes, function(threads) {
    vapply(calls, function(call) best_of(function() call(threads)), c(seconds = 0, load = 0))
  })
  frame <- function(row) {
    data.frame(threads = sizes, do.call(rbind, lapply(runs, function(r) r[row, ])),
               check.names = FALSE)
  }
  list(seconds = frame("seconds"), load = frame("load"))
}

N <- if (quick) 20000L else 100000L
x <- simulate_2pl(N, 100L, 17L)
fits <- list(auto = calibrate(x, "2PL", se = FALSE, threads = cores),
             `40` = calibrate(x, "2PL", se = FALSE, quadrature = 40, threads = cores))
settings <- c(defaults = "auto", `quadrature = 40` = "40")

if (part == "two-cores") {
  calls <- threaded_calls(x, fits$auto, "auto")[c("calibrate no SE", "score EAP")]
  curve <- scaling_curve(calls, c(1L, 2L))
  saveRDS(list(cores = cores, N = N, curve = curve, load = readLines("/proc/loadavg")),
          file.path(out_dir, "threads-two-cores.rds"))
  print(curve)
  quit(save = "no")
}

curves <- lapply(settings, function(q) {
  quadrature <- if (q == "auto") "auto" else as.integer(q)
  scaling_curve(threaded_calls(x, fits[[q]], quadrature), team_sizes)
})

# ---- 10,000 x 40: small enough that threads can cost more than they save ------------------
small_x <- simulate_2pl(10000L, 40L, 20L)
small_fit <- calibrate(small_x, "2PL", se = FALSE, threads = 1)
small_repeats <- repeats
repeats <- max(repeats, 5L)  # short calls: more runs for a stable best
small <- scaling_curve(threaded_calls(small_x, small_fit, "auto"), team_sizes)
repeats <- small_repeats

same <- identical(calibrate(x, "2PL", se = FALSE, threads = 1)$items, fits$auto$items)

# ---- 1,000,000 x 100 on all cores ------------------------------------------------------------
big_N <- if (quick) 200000L else 1000000L
big <- simulate_2pl(big_N, 100L, 18L)
# With and without the default SEs, with the defaults and with quadrature = 40.
big_settings <- expand.grid(quadrature = c("auto", "40"), se = c(TRUE, FALSE),
                            stringsAsFactors = FALSE)
big_fit <- NULL
big_runs <- lapply(seq_len(nrow(big_settings)), function(k) {
  quadrature <- big_settings$quadrature[k]
  if (quadrature != "auto") quadrature <- as.integer(quadrature)
  run <- best_of(function() {
    big_fit <<- calibrate(big, "2PL", se = big_settings$se[k], quadrature = quadrature,
                          threads = cores)
  })
  c(run, passes = big_fit$iterations)
})
big_settings <- cbind(big_settings, do.call(rbind, big_runs))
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
weighted$load <- max(weighted$expanded["load"], weighted$table["load"], weighted$distinct["load"])
weighted[c("expanded", "table", "distinct")] <- lapply(weighted[c("expanded", "table", "distinct")],
                                                       `[[`, "seconds")
weighted$same <- isTRUE(all.equal(
  calibrate(table_rows, "2PL", se = FALSE, weights = counts)$items,
  calibrate(rows, "2PL", se = FALSE)$items, tolerance = 1e-8))

result <- list(cores = cores, N = N, curves = curves, small = small, same = same,
               big_N = big_N, big = big_settings, weighted = weighted, repeats = repeats,
               load = readLines("/proc/loadavg"))
saveRDS(result, file.path(out_dir, "threads.rds"))

# ---- The speedup plot ----------------------------------------------------------------------
png_name <- sprintf("threads-%s.png", Sys.Date())
grDevices::png(file.path("bench", "results", png_name), width = 760, height = 500)
curve <- curves$defaults$seconds
columns <- setdiff(names(curve), "threads")
colours <- grDevices::hcl.colors(length(columns), "Dark 3")
graphics::plot(NA, xlim = c(1, max(team_sizes)), ylim = c(1, max(team_sizes)),
               xlab = "threads", ylab = "speedup over 1 thread",
               main = sprintf("2PL, %s examinees x 100 items, defaults (%d cores)",
                              format(N, big.mark = ","), cores))
for (i in seq_along(columns)) {
  graphics::lines(curve$threads, curve[[columns[i]]][1] / curve[[columns[i]]], type = "b",
                  pch = i, col = colours[i])
}
graphics::abline(0, 1, lty = 3)
graphics::legend("topleft", c(columns, "linear"), pch = c(seq_along(columns), NA),
                 lty = c(rep(1, length(columns)), 3), col = c(colours, 1), cex = 0.8)
grDevices::dev.off()

# ---- The report ----------------------------------------------------------------------------
# md_table() and fmt_num() come from bench/common.R.
# One row per call: seconds and load on every team size, and the speedup of the largest.
speedup_table <- function(curve) {
  seconds <- curve$seconds
  calls <- setdiff(names(seconds), "threads")
  last <- nrow(seconds)
  out <- data.frame(call = calls, check.names = FALSE)
  for (r in seq_len(last)) {
    out[[sprintf("%d thr s (load)", seconds$threads[r])]] <- sprintf(
      "%s (%.1f)", fmt_num(unlist(seconds[r, calls])), unlist(curve$load[r, calls]))
  }
  out[[sprintf("x at %d", seconds$threads[last])]] <-
    sprintf("%.2f", unlist(seconds[1, calls]) / unlist(seconds[last, calls]))
  out
}
speedup <- function(curve, call) {
  curve$seconds[[call]][1] / curve$seconds[[call]][nrow(curve$seconds)]
}
version <- tryCatch(suppressWarnings(readLines(file.path(out_dir, "korvel_version.txt")))[1],
                    error = function(e) as.character(utils::packageVersion("Korvel")))

# The targets, each with its figure on all cores.
eight_x <- c("score EAP", "score MAP", "score ML", "score WLE", "vcov", "itemfit", "personfit",
             "residuals")
targets <- do.call(rbind, lapply(names(curves), function(setting) {
  curve <- curves[[setting]]
  rbind(data.frame(setting = setting, call = "calibrate (default SEs)", target = ">= 10x",
                   figure = speedup(curve, "calibrate"),
                   met = speedup(curve, "calibrate") >= 10),
        data.frame(setting = setting, call = eight_x, target = ">= 8x",
                   figure = vapply(eight_x, function(k) speedup(curve, k), 0),
                   met = vapply(eight_x, function(k) speedup(curve, k) >= 8, TRUE)))
}))
small_ratio <- unlist(small$seconds[nrow(small$seconds), -1]) / unlist(small$seconds[1, -1])
targets <- rbind(targets, data.frame(
  setting = "10,000 x 40", call = names(small_ratio), target = "time on all cores <= 1 thread",
  figure = small_ratio, met = small_ratio <= 1))
targets$figure <- sprintf(ifelse(targets$setting == "10,000 x 40", "%.2f of 1 thread", "%.2fx"),
                          targets$figure)
targets$met <- ifelse(targets$met, "met", "NOT met")
rownames(targets) <- NULL

lines <- c(
  sprintf("# Threads benchmark, %s", format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC")), "",
  sprintf(paste("Korvel %s; %d cores. Times are the best of %d runs (bench/threads.R; 5 runs",
                "for 10,000 x 40, and 15 for any call under 0.1 s), on Sys.time()'s microsecond",
                "clock; beside each, in brackets, the 1-minute load average when",
                "that run started. The machine is shared: a load above 1 means other work ran",
                "beside the benchmark, which slows the many-thread runs most."),
          version, cores, repeats), "",
  "calibrate() end to end (R checks, building the patterns, EM, and the standard errors unless",
  "\"no SE\"); score() by EAP (posterior mean and SD), MAP (mode and its standard error), ML and",
  "WLE; itemfit() (S-X2); personfit() (lz at EAP); residuals() (LD); vcov() (the observed",
  "information, computed on demand).", "",
  "## Targets", "",
  md_table(targets), "")
for (setting in names(curves)) {
  lines <- c(lines,
    sprintf("## 2PL, %s examinees x 100 items, %s", format(N, big.mark = ","), setting), "",
    md_table(speedup_table(curves[[setting]])), "")
}
lines <- c(lines,
  sprintf("![speedup](%s)", png_name), "",
  sprintf("Estimates on 1 thread and on all %d: %s.", cores,
          if (same) "identical, bit for bit" else "DIFFERENT"), "",
  "## 2PL, 10,000 examinees x 40 items, defaults", "",
  paste("Small data run on one thread per 100,000 response entries (4 threads here) whatever",
        "the number asked for, so every column past 4 threads times the same team."), "",
  md_table(speedup_table(small)), "")

two <- tryCatch(readRDS(file.path(out_dir, "threads-two-cores.rds")), error = function(e) NULL)
if (!is.null(two) && is.list(two$curve) && !is.data.frame(two$curve)) {
  lines <- c(lines, "## As on a 2-core machine", "",
             sprintf(paste("The same data, in a process restricted to two CPUs",
                           "(`taskset -c 0,1`; Korvel sees %d cores)."), two$cores), "",
             md_table(speedup_table(two$curve)), "")
}

lines <- c(lines,
  sprintf("## 2PL, %s examinees x 100 items, all cores", format(big_N, big.mark = ",")), "",
  "Targets: under 2 s with the default SEs, under 1.5 s without.", "",
  md_table(data.frame(
    quadrature = big_settings$quadrature,
    SEs = ifelse(big_settings$se, "default", "none"),
    `seconds (load)` = sprintf("%s (%.1f)", fmt_num(big_settings$seconds), big_settings$load),
    passes = big_settings$passes,
    met = ifelse(big_settings$seconds < ifelse(big_settings$se, 2, 1.5), "met", "NOT met"),
    check.names = FALSE)), "",
  "## Weighted pattern table", "",
  sprintf(paste("%s examinees on 20 items have %s distinct patterns. calibrate(se = FALSE)",
                "on all cores: %s s on the rows, %s s on the table of distinct patterns with",
                "their counts as weights, %s s on the distinct patterns without weights",
                "(load up to %.1f). The table's estimates equal the rows' %s."),
          format(weighted$rows, big.mark = ","), format(weighted$patterns, big.mark = ","),
          fmt_num(weighted$expanded), fmt_num(weighted$table), fmt_num(weighted$distinct),
          weighted$load, if (weighted$same) "to 1e-8" else "NOT to 1e-8"), "")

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
print(targets)
