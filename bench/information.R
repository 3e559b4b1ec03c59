# The observed information on its own: vcov() computed on demand and calibrate() with and
# without its standard errors on 2PL data of 100,000 x 100 (bench/threads.R's design) on
# one thread and on all cores, the one-thread split of vcov() into its phases (the check
# of the fit, the compiled information, the inversion and the delta method), and
# calibrate() on 1,000,000 x 100 on all cores. With a baseline library (a Korvel built from
# earlier code) the information matrices of the two are compared entry by entry.
#   Rscript bench/information.R [report] [baseline library]
# BENCH_QUICK=1 runs 20,000 and 100,000 examinees instead. Every time is the best of
# BENCH_REPEATS runs (default 3), with the 1-minute load average when it started.
source("bench/common.R")
args <- commandArgs(trailingOnly = TRUE)
report <- if (length(args) >= 1) args[1] else "bench/results/information.md"
baseline_lib <- if (length(args) >= 2) args[2] else ""
quick <- Sys.getenv("BENCH_QUICK", "0") == "1"
repeats <- as.integer(Sys.getenv("BENCH_REPEATS", "3"))
cores <- Korvel:::available_cores()
N <- if (quick) 20000L else 100000L
big_N <- if (quick) 100000L else 1000000L

# The best of `repeats` runs (the global, which may change between sections), with its load.
best_of <- function(run) best_with_load(run, repeats)
row_of <- function(label, r) {
  data.frame(call = label, seconds = fmt_num(r[["seconds"]]), load = sprintf("%.1f", r[["load"]]))
}

x <- simulate_2pl(N, 100L, 1L)
fit <- calibrate(x, "2PL", se = FALSE, threads = cores)
si <- function(t) Korvel:::slope_intercept_vcov(fit, t)

phases <- list(
  `check of the fit (validate_fit)` = function() Korvel:::validate_fit(fit, "object"),
  `compiled information (.Call)` = function() Korvel:::information_matrix(fit, 1L),
  `inversion (chol, rcond, chol2inv)` = {
    info <- Korvel:::information_matrix(fit, 1L)
    function() {
      root <- chol(info)
      rcond(root, triangular = TRUE)
      chol2inv(root)
    }
  },
  `delta method to the IRT form` = {
    v <- unname(si(1L))
    function() Korvel:::to_irt_rows(t(Korvel:::to_irt_rows(v, fit)), fit)
  },
  `vcov() in all` = function() vcov(fit, threads = 1L)
)
split <- do.call(rbind, lapply(names(phases), function(p) row_of(p, best_of(phases[[p]]))))

scaling <- do.call(rbind, lapply(list(
  list("vcov()", function(t) vcov(fit, threads = t)),
  list("calibrate()", function(t) calibrate(x, "2PL", threads = t)),
  list("calibrate(se = FALSE)", function(t) calibrate(x, "2PL", se = FALSE, threads = t))
), function(call) {
  one <- best_of(function() call[[2]](1L))
  all <- best_of(function() call[[2]](cores))
  data.frame(call = call[[1]], `1 thread s` = fmt_num(one[["seconds"]]),
             load1 = sprintf("%.1f", one[["load"]]), `all cores s` = fmt_num(all[["seconds"]]),
             load2 = sprintf("%.1f", all[["load"]]),
             speedup = fmt_num(one[["seconds"]] / all[["seconds"]]), check.names = FALSE)
}))
same <- identical(vcov(fit, threads = 1L), vcov(fit, threads = cores))

big <- simulate_2pl(big_N, 100L, 18L)
big_rows <- rbind(row_of("calibrate()", best_of(function() calibrate(big, "2PL", threads = cores))),
                  row_of("calibrate(se = FALSE)",
                         best_of(function() calibrate(big, "2PL", se = FALSE, threads = cores))))
rm(big)

lines <- c("# The observed information: vcov() and calibrate()'s standard errors", "",
           sprintf("Korvel %s, %s, %s; %d cores; 2PL, %s x 100.", packageVersion("Korvel"),
                   R.version.string, format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"),
                   cores, format(N, big.mark = ",")), "",
           "## vcov() on one thread, phase by phase", "", md_table(split), "",
           "## One thread against all cores", "", md_table(scaling), "",
           sprintf("vcov() on 1 and %d threads identical: %s.", cores, same), "",
           sprintf("## calibrate() on %s x 100, %d threads", format(big_N, big.mark = ","),
                   cores), "", md_table(big_rows), "")

if (nzchar(baseline_lib)) {
  current <- Korvel:::information_matrix(fit, cores)
  detach("package:Korvel", unload = TRUE)
  suppressPackageStartupMessages(library(Korvel, lib.loc = baseline_lib))
  before <- Korvel:::information_matrix(fit, cores)
  lines <- c(lines, "## Against the baseline library", "",
             sprintf("Largest difference of an entry of the information, relative to its largest entry: %.3g.",
                     max(abs(current - before)) / max(abs(before))), "")
}
writeLines(lines, report)
cat(lines, sep = "\n")
