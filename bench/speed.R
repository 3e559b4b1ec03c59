# Where the calibration saves work without changing its answer:
#  - the 3PL start search on one thread (10,000 x 40): calibrate() against one 3PL fit from
#    the start that wins, and the instructions of both under callgrind when valgrind is
#    there (wall times on a loaded machine are noisy; instruction counts are not);
#  - the 1PL with complete responses, whose E-step runs over score groups: calibrate() at
#    100,000 and 1,000,000 x 100 on 1 thread and on all cores, against the 2PL on the same
#    data, whose E-step runs over the patterns.
# Writes bench/results/speed.md with the machine's load beside every figure.
# BENCH_QUICK=1 runs smaller data and skips callgrind; BENCH_CALLGRIND=0 skips it too.
# BENCH_ONEPL=0 skips the 1PL part and rewrites only the 3PL section of speed.md, keeping
# the rest of the file as it was. BENCH_SPEED_PART=estep rewrites only the section of E-step
# instructions from build/bench/cpp_instructions.txt (bench/estep_instructions.sh), and runs
# nothing else.
#
# Child mode (for callgrind): Rscript bench/speed.R child MODE SEED, MODE one of "search",
# "from-twopl", "from-model"; runs that one fit on one thread and prints its log-likelihood.

args <- commandArgs(trailingOnly = TRUE)
child <- length(args) >= 1 && args[1] == "child"
if (child) {
  # Only the package: bench/common.R calibrates a small example when it is read, which would
  # count among the instructions of the entry point under callgrind.
  suppressPackageStartupMessages(library(Korvel,
                                         lib.loc = Sys.getenv("KORVEL_BENCH_LIB", "build/rlib")))
} else {
  source("bench/common.R")
}
quick <- Sys.getenv("BENCH_QUICK", "0") == "1"
with_onepl <- Sys.getenv("BENCH_ONEPL", "1") == "1"
load_now <- function() paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")
repeats <- if (quick) 2L else 5L
best_of <- function(run, times = repeats) {
  min(vapply(seq_len(times), function(i) elapsed(run())$seconds, 0))
}

simulate_3pl <- function(N, n, seed) {
  set.seed(seed)
  a <- rlnorm(n, 0, 0.25)
  b <- rnorm(n)
  c <- runif(n, 0.1, 0.25)
  theta <- rnorm(N)
  p <- t(c + (1 - c) * plogis(outer(a, theta) - a * b))
  (matrix(runif(N * n), N) < p) * 1
}

simulate_1pl <- function(N, n, seed) {
  set.seed(seed)
  b <- seq(-2.5, 2.5, length.out = n)
  theta <- rnorm(N)
  x <- matrix(0, N, n)
  for (j in seq_len(n)) x[, j] <- as.numeric(runif(N) < plogis(theta - b[j]))
  x
}

# The three 3PL runs on 40 Gauss-Hermite points and one thread: the whole start search, and
# single fits from either of its starts (a and b of a 2PL fit to 1e-2 with c = 0.1, and the
# model's own start values). The single fits go through the entry point that calibrates
# from a given start, on the calling thread.
no_prior <- Korvel:::prior_vector(NULL)
two_pl_start <- function(x) {
  fit <- calibrate(x, "2PL", tol = 1e-2, se = FALSE, threads = 1, quadrature = 40)
  cbind(as.matrix(coef(fit)[, c("a", "b")]), 0.1)
}
three_pl <- function(x, mode, start = NULL) {
  if (mode == "search") {
    return(suppressWarnings(calibrate(x, "3PL", se = FALSE, threads = 1, quadrature = 40)))
  }
  if (mode == "from-model") start <- matrix(0, 0, 0)
  .Call("Korvel_calibratefrom", x, 3L, 1e-4, TRUE, no_prior, start, PACKAGE = "Korvel")
}
entry_of <- c(search = "Korvel_calibrate", `from-twopl` = "Korvel_calibratefrom",
              `from-model` = "Korvel_calibratefrom")

if (child) {
  x <- simulate_3pl(10000L, 40L, as.integer(args[3]))
  start <- if (args[2] == "from-twopl") two_pl_start(x)
  cat(sprintf("LL %.6f\n", three_pl(x, args[2], start)$loglik))
  quit(save = "no")
}

# Instructions executed inside the fit's .Call, from callgrind's toggled collection (the
# 2PL fit that makes the start of "from-twopl" runs outside it).
instructions <- function(mode, seed) {
  log <- tempfile()
  # Rscript starts R (and R its helpers) as child processes: the fit runs in the busiest.
  status <- system2("valgrind", c("--tool=callgrind", "--trace-children=yes",
                                  "--callgrind-out-file=/dev/null",
                                  paste0("--toggle-collect=", entry_of[[mode]]),
                                  "Rscript", "bench/speed.R", "child", mode, seed),
                    stdout = FALSE, stderr = log)
  line <- grep("Collected :", readLines(log), value = TRUE)
  if (status != 0 || !length(line)) return(NA_real_)
  max(as.numeric(sub(".*Collected : *([0-9]+).*", "\\1", line)))
}

out_file <- file.path("bench", "results", "speed.md")

# `section` (its heading first) in place of the section of the same heading in speed.md, up
# to the next section, or at the end where there is none; the rest of the file as it was.
replace_section <- function(section) {
  old <- if (file.exists(out_file)) readLines(out_file) else character(0)
  at <- match(section[1], old)
  lines <- if (is.na(at)) {
    c(old, section)
  } else {
    later <- which(startsWith(old, "## ") & seq_along(old) > at)
    rest <- if (length(later)) old[later[1]:length(old)] else character(0)
    c(old[seq_len(at - 1)], section, rest)
  }
  writeLines(lines, out_file)
  cat(section, sep = "\n")
}

# The E-step against its limit kernel in instructions (bench/estep_instructions.sh), or
# nothing when they were not counted.
estep_section <- function() {
  file <- file.path(Sys.getenv("BENCH_OUT", "build/bench"), "cpp_instructions.txt")
  if (!file.exists(file) || length(readLines(file)) == 0) return(character(0))
  ins <- read.table(file, col.names = c("run", "instructions"))
  ins$items <- as.integer(sub(".*/", "", ins$run))
  estep <- ins[startsWith(ins$run, "BM_Estep"), ]
  limit <- ins[startsWith(ins$run, "BM_LimitKernel"), ]
  both <- merge(estep, limit, by = "items", suffixes = c("_estep", "_limit"))
  ratio <- both$instructions_estep / both$instructions_limit
  c("## E-step instructions against the limit kernel (callgrind)", "",
    paste("Instructions per call on 10,000 distinct patterns, one thread, AVX2 versions, counted",
          "by callgrind (the load does not move them): the whole E-step (korvel::Estep:",
          "node tables, the pattern loop, the counts added into the item rows) against the",
          "limit kernel, which only multiplies each pattern's 40 node factors item by item.",
          "Target: the E-step within 2.5x of the limit kernel at 40 and 100 items. Counted",
          paste0(format(file.mtime(file), "%Y-%m-%d %H:%M UTC", tz = "UTC"), ".")),
    "",
    md_table(data.frame(items = both$items,
                        `E-step` = format(both$instructions_estep, big.mark = ","),
                        `limit kernel` = format(both$instructions_limit, big.mark = ","),
                        ratio = sprintf("%.2f", ratio),
                        met = ifelse(ratio <= 2.5, "met", "NOT met"), check.names = FALSE)),
    "")
}

if (Sys.getenv("BENCH_SPEED_PART", "all") == "estep") {
  section <- estep_section()
  if (!length(section)) stop("no E-step instructions in build/bench/cpp_instructions.txt")
  replace_section(section)
  quit(save = "no")
}

seeds <- if (quick) 1:2 else 1:4
three <- do.call(rbind, lapply(seeds, function(seed) {
  x <- simulate_3pl(if (quick) 3000L else 10000L, 40L, seed)
  start <- two_pl_start(x)
  fits <- lapply(c("search", "from-twopl", "from-model"), function(mode) three_pl(x, mode, start))
  better <- if (fits[[3]]$loglik > fits[[2]]$loglik) "from-model" else "from-twopl"
  seconds <- vapply(c("search", better), function(mode) {
    best_of(function() three_pl(x, mode, start))
  }, 0)
  data.frame(seed = seed, search_s = seconds[1], better_start = better, one_fit_s = seconds[2],
             ratio = seconds[1] / seconds[2], ll_search = fits[[1]]$loglik,
             ll_better = max(fits[[2]]$loglik, fits[[3]]$loglik),
             ll_starts = fits[[3]]$loglik - fits[[2]]$loglik, load = load_now())
}))

use_callgrind <- !quick && Sys.getenv("BENCH_CALLGRIND", "1") == "1" &&
  nzchar(Sys.which("valgrind"))
counts <- NULL
if (use_callgrind) {
  # Both single fits of every seed: where the two starts end at the same mode, which of them
  # ends higher turns on the last digits of the log-likelihood, so the cheaper one is shown
  # too. The counts do not depend on the load, so the runs go side by side (at most
  # BENCH_CALLGRIND_JOBS at once).
  runs <- expand.grid(mode = c("search", "from-twopl", "from-model"), seed = seeds,
                      stringsAsFactors = FALSE)
  jobs <- as.integer(Sys.getenv("BENCH_CALLGRIND_JOBS", "3"))
  runs$instructions <- unlist(parallel::mclapply(seq_len(nrow(runs)), function(i) {
    instructions(runs$mode[i], runs$seed[i])
  }, mc.cores = jobs))
  counts <- do.call(rbind, lapply(seeds, function(seed) {
    of <- function(mode) runs$instructions[runs$seed == seed & runs$mode == mode]
    better <- three$better_start[three$seed == seed]
    cheaper <- min(of("from-twopl"), of("from-model"))
    data.frame(seed = seed, search = of("search"), from_twopl = of("from-twopl"),
               from_model = of("from-model"), better = better,
               ratio = of("search") / of(better), ratio_cheaper = of("search") / cheaper)
  }))
}

# ---- 1PL over score groups ------------------------------------------------------------------
cores <- Korvel:::available_cores()
sizes <- if (quick) c(20000L, 100000L) else c(100000L, 1000000L)
one <- if (with_onepl) do.call(rbind, lapply(sizes, function(N) {
  x <- simulate_1pl(N, 100L, 5L)
  rows <- lapply(c(1L, cores), function(threads) {
    # The largest data on one thread take long: fewer runs there.
    times <- if (N * 100 / threads > 2e7) 2L else repeats
    time <- function(model, q) {
      best_of(function() calibrate(x, model, se = FALSE, threads = threads, quadrature = q), times)
    }
    data.frame(N = N, threads = threads, onepl_40 = time("1PL", 40), onepl_auto = time("1PL", "auto"),
               twopl_40 = time("2PL", 40), load = load_now())
  })
  do.call(rbind, rows)
}))

# ---- Report -----------------------------------------------------------------------------------
version <- as.character(utils::packageVersion("Korvel"))
fmt <- function(v) fmt_num(v)
header <- c(
  sprintf("# Speed benchmark, %s", format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC")), "",
  sprintf(paste("Korvel %s; %d cores; wall times are the best of %d runs (2 for the 1,000,000-row fits",
                "on one thread; bench/speed.R), with",
                "the 1-, 5- and 15-minute load averages at the end of each row."),
          version, cores, repeats), "")
three_section <- c(
  "## The 3PL start search on one thread", "",
  sprintf(paste("%s examinees x 40 items, 40 Gauss-Hermite points. `search`: calibrate() (three",
                "2PL passes on 20 points for the start, then both 3PL starts in turns, the model's own",
                "first on 20 points, until one comes next to where the other stood or stepped); `one fit`:",
                "a single 3PL fit from the start that wins (from-twopl: from a 2PL fit to 1e-2,",
                "from which the 3PL takes about as many passes as from three 2PL passes).",
                "Target: search within 1.1x one fit. Run %s."),
          if (quick) "3,000" else "10,000",
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC")), "",
  md_table(data.frame(seed = three$seed, `search s` = fmt(three$search_s),
                      `better start` = three$better_start, `one fit s` = fmt(three$one_fit_s),
                      ratio = sprintf("%.2f", three$ratio),
                      `LL search - LL better` = sprintf("%.2g", three$ll_search - three$ll_better),
                      `LL from-model - LL from-twopl` = sprintf("%.2g", three$ll_starts),
                      load = three$load, check.names = FALSE)), "")
if (!is.null(counts)) {
  three_section <- c(three_section,
    paste("Instructions inside the .Call (callgrind), which the load does not disturb; `ratio`:",
          "search against the single fit from the better start, `against the cheaper`: against",
          "the single fit with fewer instructions (where both starts end at the same mode, which",
          "of them ends higher is a matter of rounding: see `LL from-model - LL from-twopl` above):"),
    "",
    md_table(data.frame(seed = counts$seed, search = format(counts$search, big.mark = ","),
                        `from-twopl` = format(counts$from_twopl, big.mark = ","),
                        `from-model` = format(counts$from_model, big.mark = ","),
                        `better start` = counts$better,
                        ratio = sprintf("%.2f", counts$ratio),
                        `against the cheaper` = sprintf("%.2f", counts$ratio_cheaper),
                        check.names = FALSE)), "")
}
if (!with_onepl) {
  replace_section(three_section)
  quit(save = "no")
}
lines <- c(header, three_section)
lines <- c(lines, "## The 1PL over score groups", "",
  paste("calibrate(se = FALSE) end to end on 100 items (R checks and building the patterns",
        "included); the 1PL's E-step runs over the 101 score groups, the 2PL's over the",
        "patterns. The C++ E-step alone is in bench/cpp (BM_ScoreGroupEstep against BM_Estep)."), "",
  md_table(data.frame(N = format(one$N, big.mark = ","), threads = one$threads,
                      `1PL, 40 points, s` = fmt(one$onepl_40), `1PL, auto, s` = fmt(one$onepl_auto),
                      `2PL, 40 points, s` = fmt(one$twopl_40), load = one$load,
                      check.names = FALSE)), "")
# The C++ runs behind the figures (Google Benchmark, -O2), when bench/run.sh saved them into
# build/bench/cpp_speed.txt, uptime lines included.
cpp_file <- file.path(Sys.getenv("BENCH_OUT", "build/bench"), "cpp_speed.txt")
if (file.exists(cpp_file)) {
  lines <- c(lines, "## The C++ core (bench/cpp)", "",
    paste("BM_Estep: the pattern E-step; BM_LimitKernel: its node products alone (target:",
          "BM_Estep within 2.5x of it at 40 and 100 items, one thread); BM_ScoreGroupEstep: the",
          "1PL E-step over score groups on the same patterns; BM_ScoreGroupBuild: counting the",
          "groups from the patterns (args patterns/items/threads); BM_OneplCalibration: a whole",
          "1PL calibration on 40 points from patterns already counted (args",
          "patterns/items/threads); BM_RaschGroupCalibration: the Rasch model of the",
          "multiple-group calibration on two groups, from counted patterns (args",
          "examinees/items/threads/score groups; target under 0.3 s at 1,000,000 x 100)."), "",
    "```", readLines(cpp_file), "```", "")
}
lines <- c(lines, estep_section())
writeLines(lines, out_file)
cat(lines, sep = "\n")
