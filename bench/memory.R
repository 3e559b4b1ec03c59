# Peak memory and time of calibrate() on 1,000,000 examinees x 100 items (2PL) on all cores,
# each case in a fresh R process (bench/memory_large.R), for integer and double matrices,
# with and without standard errors, with quadrature = 40 and the default rule; then the peaks
# of score() (EAP), vcov() and itemfit() on such a fit (se = FALSE, so that vcov() computes
# the information), again a fresh process each. Writes bench/results/memory.md. The load
# average of the machine is read before every run and printed beside its figures: other work
# on the machine lengthens the times (not the memory).
# Usage: Rscript bench/memory.R [--report] [LABEL=LIBRARY ...]   (default: build/rlib)
# Several libraries (e.g. before=/path/to/old/rlib after=build/rlib) are run case by case in
# turn, so that they meet about the same load. The pattern store alone is timed too
# (bench/memory_store.R). With --report the report is written again from the saved results.
# Everything from a "## History" heading on in the existing report is kept at its end.
args <- commandArgs(trailingOnly = TRUE)
report_only <- "--report" %in% args
args <- setdiff(args, "--report")
if (length(args) == 0) args <- "Korvel=build/rlib"
libraries <- setNames(sub("^[^=]*=", "", args), sub("=.*$", "", args))
N <- as.integer(Sys.getenv("KORVEL_MEMORY_N", "1000000"))
cores <- parallel::detectCores()

fit_cases <- rbind(
  expand.grid(storage = c("integer", "double"), se = c(FALSE, TRUE), quadrature = c("40", "auto"),
              names = "named", call = "calibrate", stringsAsFactors = FALSE),
  data.frame(storage = "integer", se = TRUE, quadrature = "40", names = "unnamed",
             call = "calibrate")
)
fit_cases$fit <- "made"
# The calls run on a fit made in their own process just before ("made": the peak also holds
# the heap the fit left mapped) and on the same fit saved by the fit case without standard
# errors and read back ("read": the call's own need over R, the matrix and the fit).
call_cases <- expand.grid(storage = c("integer", "double"), se = FALSE,
                          quadrature = c("40", "auto"), names = "named",
                          call = c("score", "vcov", "itemfit"), fit = c("made", "read"),
                          stringsAsFactors = FALSE)
cases <- rbind(fit_cases, call_cases)
fit_file <- function(case, library) {
  file.path(tempdir(), sprintf("fit-%s-%s-%s.rds", case$storage, case$quadrature,
                               gsub("[^A-Za-z0-9]", "_", library)))
}

run_case <- function(case, library) {
  load <- strsplit(readLines("/proc/loadavg"), " ")[[1]][1]
  env <- paste0("KORVEL_BENCH_LIB=", library)
  if (case$call == "calibrate" && !case$se && case$names == "named") {
    env <- c(env, paste0("KORVEL_SAVE_FIT=", fit_file(case, library)))
  }
  if (case$fit == "read") env <- c(env, paste0("KORVEL_LOAD_FIT=", fit_file(case, library)))
  out <- suppressWarnings(system2(
    "Rscript", c("bench/memory_large.R", case$storage, case$se, case$quadrature, N, 100, cores,
                 case$names, case$call),
    stdout = TRUE, stderr = FALSE, env = env))
  line <- grep(paste0("^LARGE .* ", case$call, "$"), out, value = TRUE)
  if (length(line) != 1) return(data.frame(seconds = NA, peak = NA, matrix = NA, before = NA,
                                           passes = NA, load = load))
  v <- strsplit(line, " ")[[1]]
  data.frame(seconds = as.numeric(v[6]), peak = as.numeric(v[7]), matrix = as.numeric(v[8]),
             before = as.numeric(v[9]), passes = as.integer(v[10]), load = load)
}

results_file <- file.path("bench", "results", "memory.rds")
report_file <- file.path("bench", "results", "memory.md")
history <- character(0)
if (file.exists(report_file)) {
  old <- readLines(report_file)
  from <- match("## History", old)
  if (!is.na(from)) history <- old[from:length(old)]
}
if (!report_only) {
  rows <- list()
  for (i in seq_len(nrow(cases))) {
    for (label in names(libraries)) {
      r <- run_case(cases[i, ], libraries[[label]])
      rows[[length(rows) + 1]] <- cbind(build = label, cases[i, ], r)
      cat(label, unlist(cases[i, ]), unlist(r), "\n")
    }
  }
  store <- list()
  for (label in names(libraries)) {
    for (store_case in list(c("integer", 1), c("integer", cores), c("double", 1),
                            c("double", cores))) {
      load <- strsplit(readLines("/proc/loadavg"), " ")[[1]][1]
      out <- suppressWarnings(system2(
        "Rscript", c("bench/memory_store.R", N, store_case), stdout = TRUE, stderr = FALSE,
        env = paste0("KORVEL_BENCH_LIB=", libraries[[label]])))
      line <- grep("^STORE ", out, value = TRUE)
      if (length(line) != 1) next
      v <- strsplit(line, " ")[[1]]
      store[[length(store) + 1]] <- data.frame(build = label, storage = v[2],
                                               threads = as.integer(v[3]),
                                               seconds = as.numeric(v[4]),
                                               cpu = as.numeric(v[5]),
                                               rise = as.numeric(v[6]), load = load)
    }
  }
  saveRDS(list(fits = do.call(rbind, rows), store = do.call(rbind, store)), results_file)
}
saved <- readRDS(results_file)
all_runs <- saved$fits
if (is.null(all_runs$call)) all_runs$call <- "calibrate"
if (is.null(all_runs$fit)) all_runs$fit <- "made"
res <- all_runs[all_runs$call == "calibrate", ]
calls <- all_runs[all_runs$call != "calibrate", ]

source("bench/common.R")
table <- data.frame(
  build = res$build, matrix = paste(res$storage, res$names), se = ifelse(res$se, "yes", "no"),
  quadrature = res$quadrature, `seconds` = fmt_sec(res$seconds),
  `RSS before MiB` = sprintf("%.0f", res$before), `peak RSS MiB` = sprintf("%.0f", res$peak),
  `matrix MiB` = sprintf("%.0f", res$matrix),
  `peak / matrix` = sprintf("%.2f", res$peak / res$matrix), passes = res$passes,
  `load before run` = res$load, check.names = FALSE)
lines <- c(
  sprintf("# Memory and time of the large fit, %s",
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC")), "",
  sprintf(paste("calibrate(x, \"2PL\", se, quadrature, threads = %d) on %s examinees x 100",
                "items (bench/memory.R, one fresh R process per run, bench/memory_large.R).",
                "`peak RSS` is the process's high-water mark (VmHWM, reset just before the",
                "fit): R, the matrix and everything the fit makes; `RSS before` is the resident",
                "set at that reset (R and the matrix). The target is a peak within",
                "2.5 times the matrix. `load before run` is the 1-minute load average of this",
                "%d-core machine when the run started: times on a loaded machine are longer."),
          cores, format(N, big.mark = ","), cores), "",
  paste("Builds:", paste(sprintf("`%s` = %s", names(libraries), libraries), collapse = ", ")),
  "", md_table(table), "")

# Each target, case by case: the memory within 2.5 times the matrix; the fit under 1.5 s
# without standard errors and under 2 s with them (times depend on the load beside them).
last <- res$build == names(libraries)[length(libraries)]
for (i in which(last)) {
  r <- res[i, ]
  limit <- if (r$se) 2 else 1.5
  lines <- c(lines, sprintf(
    "- %s %s %s matrix, se = %s, quadrature = %s: peak %.2f x the matrix (%s); %s s (target < %g s: %s) at load %s.",
    r$build, r$storage, r$names, r$se, r$quadrature, r$peak / r$matrix,
    if (r$peak <= 2.5 * r$matrix) "met" else "NOT met", fmt_sec(r$seconds), limit,
    if (isTRUE(r$seconds < limit)) "met" else "not met", r$load))
}
if (!is.null(saved$store)) {
  st <- saved$store
  lines <- c(lines, "", "## The pattern store alone", "",
             paste("Building the distinct patterns with the row position of every row's",
                   "pattern (Korvel_patternrows) from the same data, best of 3",
                   "(bench/memory_store.R); `peak rise` is the resident set's high-water mark",
                   "over the resident set before the three builds:"),
             "",
             md_table(data.frame(build = st$build, matrix = st$storage, threads = st$threads,
                                 seconds = fmt_sec(st$seconds), `CPU s` = fmt_sec(st$cpu),
                                 `peak rise MiB` = if (is.null(st$rise)) NA else
                                   sprintf("%.0f", st$rise),
                                 `load before run` = st$load, check.names = FALSE)), "")
}
if (nrow(calls) > 0) {
  lines <- c(lines, "", "## Calls on the large fit", "",
             paste("score(fit) (EAP), vcov(fit) and itemfit(fit) (S-X2), each with its defaults",
                   "and on all cores, on calibrate(x, \"2PL\", se = FALSE, quadrature) of the",
                   "same data, each in a fresh process (bench/memory_large.R with the call's",
                   "name). The peak mark is reset just before the call. `fit` = made: the fit",
                   "was made in the same process, and `RSS before` holds R, the matrix, the",
                   "fit and the heap the fit's work left mapped, which the call reuses first;",
                   "read: the fit made by the fit case was saved and read back, so `RSS",
                   "before` is R, the matrix and the fit only and the rise is the call's own.",
                   "No target; for information."),
             "",
             md_table(data.frame(
               build = calls$build, call = calls$call, fit = calls$fit,
               matrix = calls$storage,
               `fit quadrature` = calls$quadrature, seconds = fmt_sec(calls$seconds),
               `RSS before MiB` = sprintf("%.0f", calls$before),
               `peak RSS MiB` = sprintf("%.0f", calls$peak),
               `matrix MiB` = sprintf("%.0f", calls$matrix),
               `peak / matrix` = sprintf("%.2f", calls$peak / calls$matrix),
               `rise MiB` = sprintf("%.0f", pmax(0, calls$peak - calls$before)),
               `load before run` = calls$load, check.names = FALSE)), "")
}
if (length(history) > 0) lines <- c(lines, "", history)
writeLines(lines, report_file)
cat("memory benchmark: bench/results/memory.md\n")
