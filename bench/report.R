# Writes the benchmark report bench/results/<date>.md from the measurements that
# calibration.R, scoring.R and the C++ benchmarks left in $BENCH_OUT.
# Usage: Rscript bench/report.R OUT_DIR REPORT_FILE
source("bench/common.R")

args <- commandArgs(trailingOnly = TRUE)
out_dir <- args[1]
report_file <- args[2]

read_if <- function(path) if (file.exists(path)) readRDS(path) else NULL
cal <- read_if(file.path(out_dir, "calibration.rds"))
sco <- read_if(file.path(out_dir, "scoring.rds"))
est <- read_if(file.path(out_dir, "estimates.rds"))

# ---- Machine ------------------------------------------------------------------------------

first_line <- function(cmd) {
  out <- tryCatch(suppressWarnings(system(cmd, intern = TRUE)), error = function(e) "")
  if (length(out) == 0) "" else trimws(out[1])
}
cpu_model <- first_line("grep -m1 'model name' /proc/cpuinfo | cut -d: -f2")
cores <- first_line("grep -c ^processor /proc/cpuinfo")
cpu_mhz <- first_line("grep -m1 'cpu MHz' /proc/cpuinfo | cut -d: -f2")
flags <- first_line("grep -m1 '^flags' /proc/cpuinfo")
simd <- if (grepl("avx512f", flags)) "AVX-512" else if (grepl("avx2", flags)) "AVX2" else "SSE2"
compiler <- first_line("g++ --version")
commit <- first_line("git rev-parse --short HEAD")
dirty <- nzchar(first_line("git status --porcelain -- src R | head -1"))
version_file <- file.path(out_dir, "korvel_version.txt")
measured_tree <- if (file.exists(version_file)) readLines(version_file)[1] else {
  paste0(commit, if (dirty) " with uncommitted changes in src/ or R/" else "")
}
blas <- tryCatch(sessionInfo()$BLAS, error = function(e) "")
pkg_version <- function(p) {
  if (requireNamespace(p, quietly = TRUE)) as.character(utils::packageVersion(p)) else NA
}

lines <- c(
  sprintf("# Korvel benchmarks, %s", format(Sys.Date())),
  "",
  "| | |",
  "| --- | --- |",
  sprintf("| CPU | %s (%s MHz, %s) |", cpu_model, cpu_mhz, simd),
  sprintf("| Cores | %s (every program runs single-threaded) |", cores),
  sprintf("| R | %s |", R.version.string),
  sprintf("| BLAS | %s |", basename(blas)),
  sprintf("| Compiler | %s; package built with R's flags (-O2 -g) |", compiler),
  sprintf("| Korvel | %s, commit %s |", pkg_version("Korvel"), measured_tree),
  sprintf("| Peers | %s |", paste(vapply(peer_names, function(p) {
    v <- pkg_version(p)
    if (is.na(v)) paste(p, "not installed") else paste(p, v)
  }, ""), collapse = ", ")),
  ""
)

peer_notes <- file.path(out_dir, "peers.txt")
if (file.exists(peer_notes) && length(readLines(peer_notes)) > 0) {
  lines <- c(lines, paste0("- ", readLines(peer_notes)), "")
}

lines <- c(lines,
  "## How it was measured",
  "",
  paste("Data are simulated with fixed seeds: slopes log-normal(0, 0.25), difficulties",
        "uniform on [-2, 2], lower asymptotes uniform on [0.05, 0.25] (3PL), traits N(0, 1);",
        "logistic without the 1.7 constant. Every case runs all programs in one R process,",
        "alternating program by program within each repetition (the order rotates between",
        "repetitions); times are medians of wall-clock seconds. Repetitions: as many as fit",
        sprintf("in %s s per program and case, at most 5 (3 for N = 100,000).",
                if (is.null(cal)) "?" else format(cal$case_budget)),
        "Ratios are Korvel's time over the peer's (below 1: Korvel is faster)."),
  "",
  paste("Peers are set up for the same model: 1PL = slopes fixed at 1 with an N(0, 1) trait",
        "(ltm `rasch(data, constraint = cbind(n + 1, 1))`, TAM `tam.mml` with",
        "`variance.fixed = cbind(1, 1, 1)`); 2PL = ltm `ltm(data ~ z1)`, TAM",
        "`tam.mml.2pl(irtmodel = \"2PL\", est.variance = FALSE)`; 3PL = ltm `tpm(data)`, TAM",
        "`tam.mml.3pl(est.guess = 1:n, guess = 0.2, est.variance = FALSE)`. Peer estimates are",
        "converted to a, b, c (ltm: b = -beta0 / beta1, c = plogis(c.i); TAM: b = xsi / a)."),
  "",
  paste("*default*: each program's defaults (Korvel tol = 1e-4, 40 Gauss-Hermite nodes;",
        "ltm: optim's tolerance, 21 nodes for rasch/tpm and 15 for ltm; TAM: conv = 1e-4,",
        "convD = 1e-3, 21 equally spaced nodes on [-6, 6]).",
        "*matched*: parameter tolerance 1e-5 and 40 nodes (Korvel tol = 1e-5; TAM conv = 1e-5",
        "with 40 nodes on [-6, 6]; ltm GHk = 40, its tolerance cannot be set), run for",
        sprintf("N up to %s.", if (is.null(cal)) "?" else format(cal$matched_max_n, big.mark = ","))),
  "",
  paste("Peak memory: each case is run once more in a fresh child Rscript, which resets the",
        "kernel's peak-RSS mark (`/proc/self/clear_refs`) just before the fit and reports",
        "VmHWM minus the VmRSS just before: native allocations (C++, TAM's Rcpp) and R's heap",
        "alike; 0.0 means the fit fitted into memory the process already had. Taken for fits",
        "up to 30 s. \"passes\" are EM passes (Korvel, TAM) and optim's",
        "gradient evaluations for ltm (ltm() runs 40 EM steps before those)."),
  "",
  paste("Accuracy: largest and root-mean-square absolute difference over all estimated",
        "parameters (1PL b; 2PL a, b; 3PL a, b, c) from the generating values, and between",
        "Korvel's and each peer's estimates. dlogL is Korvel's marginal log-likelihood minus",
        "the peer's (each on its own quadrature, so small differences are expected).",
        "K - best is Korvel's marginal log-likelihood minus the best of all programs', every",
        "program's estimates evaluated on Korvel's 40-point rule (0: Korvel's is the best)."),
  ""
)

# ---- Calibration --------------------------------------------------------------------------

peer_cols <- function(rows) intersect(c("mirt", "ltm", "TAM"), unique(rows$program))

cal_time_table <- function(rows, setting) {
  r <- rows[rows$setting == setting, ]
  peers <- peer_cols(r)
  keys <- unique(r[, c("model", "N", "n")])
  keys <- keys[order(match(keys$model, bench_models), keys$n, keys$N), ]
  out <- lapply(seq_len(nrow(keys)), function(i) {
    k <- keys[i, ]
    at <- function(p) r[r$program == p & r$model == k$model & r$N == k$N & r$n == k$n, ]
    kv <- at("Korvel")
    row <- list(Model = k$model, N = format(k$N, big.mark = ","), n = k$n,
                `Korvel s` = if (nrow(kv)) sprintf("%s (x%d)", fmt_sec(kv$seconds), kv$reps) else "—")
    for (p in peers) {
      pv <- at(p)
      row[[paste(p, "s")]] <- if (nrow(pv)) sprintf("%s (x%d)", fmt_sec(pv$seconds), pv$reps) else "skipped"
      row[[paste0("Korvel/", p)]] <- if (nrow(pv) && nrow(kv)) fmt_num(kv$seconds / pv$seconds, 2) else "—"
    }
    passes <- vapply(c("Korvel", peers), function(p) {
      pv <- at(p)
      if (nrow(pv)) paste0(pv$passes, if (!pv$converged) "*" else "") else "—"
    }, "")
    row[["passes K / " %+% paste(peers, collapse = " / ")]] <- paste(passes, collapse = " / ")
    if (setting == "default") {
      mem <- vapply(c("Korvel", peers), function(p) {
        pv <- at(p)
        if (nrow(pv) && !is.na(pv$rss_mib)) sprintf("%.1f", pv$rss_mib) else "—"
      }, "")
      row[["peak MiB K / " %+% paste(peers, collapse = " / ")]] <- paste(mem, collapse = " / ")
    }
    as.data.frame(row, check.names = FALSE)
  })
  do.call(rbind, out)
}

`%+%` <- function(a, b) paste0(a, b)

cal_accuracy_table <- function(rows, setting) {
  r <- rows[rows$setting == setting, ]
  peers <- peer_cols(r)
  keys <- unique(r[, c("model", "N", "n")])
  keys <- keys[order(match(keys$model, bench_models), keys$n, keys$N), ]
  pair <- function(a, b) if (is.na(a)) "—" else paste(fmt_num(a, 2), "/", fmt_num(b, 2))
  out <- lapply(seq_len(nrow(keys)), function(i) {
    k <- keys[i, ]
    at <- function(p) r[r$program == p & r$model == k$model & r$N == k$N & r$n == k$n, ]
    row <- list(Model = k$model, N = format(k$N, big.mark = ","), n = k$n)
    for (p in c("Korvel", peers)) {
      pv <- at(p)
      row[[paste(p, "vs truth")]] <- if (nrow(pv)) pair(pv$truth_max, pv$truth_rms) else "—"
    }
    for (p in peers) {
      pv <- at(p)
      row[[paste("Korvel vs", p)]] <- if (nrow(pv)) pair(pv$korvel_max, pv$korvel_rms) else "—"
      row[[paste("dlogL", p)]] <- if (nrow(pv) && !is.na(pv$korvel_dll)) sprintf("%.1f", pv$korvel_dll) else "—"
    }
    # Korvel against the best estimates of any program, all on Korvel's 40-point objective.
    all <- r[r$model == k$model & r$N == k$N & r$n == k$n, ]
    kv <- at("Korvel")
    row[["K - best"]] <- if (nrow(kv) && "loglik40" %in% names(all) && !is.na(kv$loglik40)) {
      sprintf("%.2f", kv$loglik40 - max(all$loglik40, na.rm = TRUE))
    } else {
      "—"
    }
    as.data.frame(row, check.names = FALSE)
  })
  do.call(rbind, out)
}

if (!is.null(cal) && !is.null(cal$rows)) {
  for (setting in c("default", "matched")) {
    if (!any(cal$rows$setting == setting)) next
    lines <- c(lines, sprintf("## Calibration, %s settings: time", setting), "",
               md_table(cal_time_table(cal$rows, setting)), "",
               "Seconds are medians (x repetitions); * after passes: not converged.", "",
               sprintf("## Calibration, %s settings: accuracy (max / RMS)", setting), "",
               md_table(cal_accuracy_table(cal$rows, setting)), "")
  }
  if (!is.null(cal$skipped)) {
    s <- cal$skipped
    lines <- c(lines, "Skipped calibrations (estimated to take over " %+% cal$max_fit %+%
                 " s per fit, from the nearest smaller case):", "",
               sprintf("- %s %s %s N = %s, n = %d: about %.0f s, from %s", s$program, s$model,
                       s$setting, format(s$N, big.mark = ","), s$n, s$estimate, s$from), "")
  }
  if (!is.null(cal$failed)) {
    f <- cal$failed
    lines <- c(lines, "Failed calibrations:", "",
               sprintf("- %s %s %s N = %d, n = %d: %s", f$program, f$model, f$setting, f$N, f$n,
                       f$error), "")
  }
}

# ---- Estimates at the maximum ---------------------------------------------------------------

if (!is.null(est) && !is.null(est$gaps)) {
  g <- est$gaps
  g <- g[order(match(g$model, bench_models), g$n, g$N), ]
  tab <- data.frame(Model = g$model, N = format(g$N, big.mark = ","), n = g$n,
                    `Korvel s` = fmt_num(g$seconds), passes = ifelse(g$converged, g$passes,
                                                                     paste0(g$passes, "*")),
                    `gap to optim` = sprintf("%.2g", g$gap),
                    `max gradient` = sprintf("%.2g", g$max_gradient),
                    `on a bound` = g$at_bound, check.names = FALSE)
  lines <- c(lines, "## Estimates at the maximum", "",
             paste("Simulated data (slopes log-normal(0, 0.3), difficulties N(0, 1), guessing",
                   "uniform on [0.1, 0.25] for the 3PL, one seed per case). \"gap to optim\" is",
                   "the highest marginal log-likelihood that optim's L-BFGS-B (on the",
                   "likelihood written in R, with calibrate()'s bounds) reaches from Korvel's",
                   "estimates, minus Korvel's; \"max gradient\" is the largest gradient",
                   "component Korvel reports at its estimates; \"on a bound\" counts the",
                   "parameters on or next to a bound. * after passes: not converged."), "",
             md_table(tab), "",
             sprintf("Largest gap: %.2g; converged: %d of %d.", max(g$gap), sum(g$converged),
                     nrow(g)), "")
}
if (!is.null(est) && !is.null(est$modes)) {
  m <- est$modes
  tab <- data.frame(Case = m$case, `Korvel s` = fmt_num(m$seconds),
                    `Korvel - best` = sprintf("%.2f", m$korvel_minus_best),
                    `default start` = sprintf("%.2f", m$default_start),
                    `2PL start` = sprintf("%.2f", m$twopl_start),
                    `best random` = sprintf("%.2f", m$best_random), check.names = FALSE)
  lines <- c(lines, "## 3PL: the best mode", "",
             paste("calibrate(x, \"3PL\") (its default: the 2PL-based start and the usual",
                   "start values, the better kept) against single fits from the usual start",
                   "values, from the 2PL fit (its a and b, c = 0.1) and from 10 random starts",
                   "(a uniform on [0.5, 2.5], b normal(0, 1.5), c uniform on [0.02, 0.35]).",
                   "Columns: log-likelihood minus the best of all these fits (0: the best)."),
             "", md_table(tab), "",
             sprintf("Smallest Korvel - best: %.2f.", min(m$korvel_minus_best)), "")
}

# ---- Scoring ------------------------------------------------------------------------------

if (!is.null(sco) && !is.null(sco$rows)) {
  r <- sco$rows
  peers <- peer_cols(r)
  keys <- unique(r[, c("model", "method", "N", "n")])
  keys <- keys[order(keys$model, keys$method, keys$n, keys$N), ]
  pair <- function(a, b) if (is.na(a)) "—" else paste(fmt_num(a, 2), "/", fmt_num(b, 2))
  tab <- do.call(rbind, lapply(seq_len(nrow(keys)), function(i) {
    k <- keys[i, ]
    at <- function(p) {
      r[r$program == p & r$model == k$model & r$method == k$method & r$N == k$N & r$n == k$n, ]
    }
    kv <- at("Korvel")
    kc <- at("Korvel .Call")
    row <- list(Model = k$model, Method = k$method, N = format(k$N, big.mark = ","), n = k$n,
                `Korvel score() s` = if (nrow(kv)) fmt_sec(kv$seconds) else "—",
                `Korvel .Call s` = if (nrow(kc)) fmt_sec(kc$seconds) else "—",
                `Korvel rms vs true theta` = if (nrow(kv)) fmt_num(kv$truth_rms, 3) else "—")
    for (p in peers) {
      pv <- at(p)
      row[[paste(p, "s")]] <- if (nrow(pv)) fmt_sec(pv$seconds) else "—"
      row[[paste0("Korvel/", p)]] <- if (nrow(pv) && nrow(kv)) fmt_num(kv$seconds / pv$seconds, 2) else "—"
      row[[paste("Korvel vs", p)]] <- if (nrow(pv)) pair(pv$korvel_max, pv$korvel_rms) else "—"
    }
    as.data.frame(row, check.names = FALSE)
  }))
  lines <- c(lines, "## Scoring: one trait estimate per examinee", "",
             paste("All programs score the simulated data with the generating item parameters.",
                   "Korvel score() is the user function (item table in, one row per examinee",
                   "out); Korvel .Call is the compiled routine alone, per distinct pattern.",
                   "ltm: factor.scores(method = \"EAP\" / \"EB\", resp.patterns = data) on an object",
                   "holding the generating parameters, 40 Gauss-Hermite nodes. TAM: EAP from",
                   "tam.mml with every parameter fixed (40 nodes on [-6, 6]); TAM has no MAP, so",
                   "its MAP row is tam.wle (weighted likelihood, a different estimator: its",
                   "differences from Korvel's MAP are not errors). Agreement is max / RMS."),
             "", md_table(tab), "")
  if (!is.null(sco$skipped)) {
    s <- sco$skipped
    lines <- c(lines, "Skipped scoring runs (estimated over " %+% sco$max_fit %+% " s):", "",
               sprintf("- %s %s %s N = %s, n = %d: about %.0f s, from %s", s$program, s$model,
                       s$method, format(s$N, big.mark = ","), s$n, s$estimate, s$from), "")
  }
  if (!is.null(sco$failed)) {
    f <- unique(sco$failed[, c("program", "model", "method", "error")])
    lines <- c(lines, "Scoring runs not made:", "",
               sprintf("- %s %s %s: %s", f$program, f$model, f$method, f$error), "")
  }
}

# ---- C++ scaling --------------------------------------------------------------------------

read_bench <- function(path) {
  if (!file.exists(path)) return(NULL)
  raw <- readLines(path)
  start <- grep("^name,", raw)
  if (length(start) == 0) return(NULL)
  d <- utils::read.csv(text = raw[start:length(raw)], stringsAsFactors = FALSE)
  d$kind <- sub("/.*$", "", d$name)
  # BM_EMPass/<model>/<patterns>/<items>/...: the model number is the first argument.
  d$model <- NA_integer_
  pass <- d$kind == "BM_EMPass"
  d$model[pass] <- as.integer(sub("^BM_EMPass/([0-9]+)/.*$", "\\1", d$name[pass]))
  d
}
o2 <- read_bench(file.path(out_dir, "cpp_O2.csv"))
o3 <- read_bench(file.path(out_dir, "cpp_O3.csv"))

cpp_summary <- NULL
if (!is.null(o2)) {
  es <- o2[o2$kind == "BM_Estep", ]
  es3 <- if (!is.null(o3)) o3[o3$kind == "BM_Estep", ] else NULL
  pass <- o2[o2$kind == "BM_EMPass", ]
  tab <- do.call(rbind, lapply(seq_len(nrow(es)), function(i) {
    e <- es[i, ]
    same <- function(d, model = NULL) {
      if (is.null(d)) return(d[0, ])
      sel <- d$patterns == e$patterns & d$items == e$items
      if (!is.null(model)) sel <- sel & d$model == model
      d[sel, ]
    }
    e3 <- same(es3)
    p2 <- same(pass, 2)
    p3 <- same(pass, 3)
    data.frame(patterns = format(e$patterns, big.mark = ","), items = e$items,
               `E-step ms` = sprintf("%.3f", e$real_time),
               `E-step ns/cell -O2` = sprintf("%.3f", e$ns_per_cell),
               `E-step ns/cell -O3 native` = if (nrow(e3)) sprintf("%.3f", e3$ns_per_cell) else "—",
               `2PL pass ms` = if (nrow(p2)) sprintf("%.3f", p2$real_time) else "—",
               `2PL pass ns/cell` = if (nrow(p2)) sprintf("%.3f", p2$ns_per_cell) else "—",
               `3PL pass ns/cell` = if (nrow(p3)) sprintf("%.3f", p3$ns_per_cell) else "—",
               check.names = FALSE)
  }))
  lines <- c(lines, "## Scaling of the C++ core (Google Benchmark)", "",
             paste("One E-step, and one full EM pass from the start values (probability fill,",
                   "E-step, M-step with its BFGS per item), over P distinct random patterns of n",
                   "items at 40 nodes, single-threaded. ns/cell is the time divided by",
                   "P x 40 x n: a flat column is linear growth. -O2 -g is the package's build;",
                   "-O3 -march=native is for reference. The arithmetic limit of the E-step's",
                   "inner product is about 0.06 ns per cell per core with 4-wide double vectors",
                   "(one multiply per cell)."),
             if (any(grepl("__builtin_cpu_supports", unlist(lapply(
               Sys.glob("src/em/*.cpp"), readLines))))) {
               c("", paste("The E-step picks its AVX2 loop at run time where the CPU has it, so the",
                           "-O2 build already runs 4-wide vectors there."))
             },
             "", md_table(tab), "")
  limit <- o2[o2$kind == "BM_LimitKernel", ]
  if (nrow(limit)) {
    ratio <- merge(es[, c("patterns", "items", "real_time")],
                   limit[, c("patterns", "items", "real_time")],
                   by = c("patterns", "items"), suffixes = c("_estep", "_limit"))
    ratio <- ratio[order(ratio$items, ratio$patterns), ]
    lines <- c(lines, "### E-step over its limit kernel", "",
               paste("The limit kernel only multiplies each pattern's 40 node factors item by",
                     "item (no rescaling, no posterior, no accumulation), with the same vector",
                     "width as the E-step. Both ran in the same process, so the ratio holds",
                     "even where absolute times drift with the machine's load."),
               "", md_table(data.frame(
                 patterns = format(ratio$patterns, big.mark = ","), items = ratio$items,
                 `E-step ms` = sprintf("%.3f", ratio$real_time_estep),
                 `limit ms` = sprintf("%.3f", ratio$real_time_limit),
                 `E-step / limit` = sprintf("%.2f", ratio$real_time_estep / ratio$real_time_limit),
                 check.names = FALSE)), "")
  }
  at40 <- es[es$items >= 40, ]
  cpp_summary <- list(best = min(at40$ns_per_cell), worst = max(es$ns_per_cell),
                      n10 = es$ns_per_cell[es$items == 10][1],
                      range40 = range(at40$ns_per_cell),
                      pass = if (nrow(pass)) pass$ns_per_cell[pass$model == 2 & pass$items == 40 &
                                                                pass$patterns == 10000] else NA)
}

# ---- Threads ------------------------------------------------------------------------------

thr <- read_if(file.path(out_dir, "threads.rds"))
if (!is.null(thr)) {
  cv <- thr$curve
  w <- thr$weighted
  lines <- c(lines, "## Threads", "",
             sprintf(paste("2PL, %s examinees x 100 items, on %d cores (load average at the",
                           "end: %s); each time is the best of a few runs. calibrate()",
                           "includes its R checks and building the patterns; score() is EAP",
                           "with standard errors. The other threaded calls are in",
                           "bench/results/threads.md."),
                     format(thr$N, big.mark = ","), thr$cores, thr$load), "",
             md_table(data.frame(
               threads = cv$threads,
               `calibrate s` = fmt_sec(cv$calibrate),
               `calibrate speedup` = sprintf("%.2f", cv$calibrate[1] / cv$calibrate),
               `score s` = fmt_sec(cv[["score EAP"]]),
               `score speedup` = sprintf("%.2f", cv[["score EAP"]][1] / cv[["score EAP"]]),
               check.names = FALSE)), "",
             sprintf("Estimates on 1 thread and on all %d: %s.", thr$cores,
                     if (thr$same) "identical, bit for bit" else "DIFFERENT"), "",
             sprintf("2PL, %s examinees x 100 items on all %d cores: %s s (%d EM passes).",
                     format(thr$big_N, big.mark = ","), thr$cores, fmt_sec(thr$big_seconds),
                     thr$big_passes), "",
             sprintf(paste("Weighted: %s examinees on 20 items have %s distinct patterns.",
                           "calibrate() on all cores takes %s s on the rows, %s s on the table",
                           "of distinct patterns with their counts as weights, and %s s on the",
                           "distinct patterns alone; the table's estimates equal the rows' %s."),
                     format(w$rows, big.mark = ","), format(w$patterns, big.mark = ","),
                     fmt_sec(w$expanded), fmt_sec(w$table), fmt_sec(w$distinct),
                     if (w$same) "to 1e-8" else "NOT to 1e-8"), "")
}

# ---- Summary ------------------------------------------------------------------------------

summary_lines <- c("## Summary", "")
if (!is.null(cal) && !is.null(cal$rows)) {
  r <- cal$rows
  for (setting in c("default", "matched")) {
    for (model in c("2PL", "3PL")) {
      k <- r[r$program == "Korvel" & r$setting == setting & r$model == model & r$N == 10000 &
               r$n == 40, ]
      if (nrow(k) == 0) next
      parts <- c()
      for (p in c("ltm", "TAM", "mirt")) {
        pv <- r[r$program == p & r$setting == setting & r$model == model & r$N == 10000 &
                  r$n == 40, ]
        if (p %in% cal$missing) {
          parts <- c(parts, sprintf("%s not installed", p))
        } else if (nrow(pv)) {
          ratio <- pv$seconds / k$seconds
          parts <- c(parts, sprintf("%s than %s (%s s vs %s s)",
                                    if (ratio >= 1) sprintf("%.1fx faster", ratio)
                                    else sprintf("%.1fx slower", 1 / ratio),
                                    p, fmt_sec(k$seconds), fmt_sec(pv$seconds)))
        } else {
          parts <- c(parts, sprintf("%s skipped (over %s s per fit)", p, cal$max_fit))
        }
      }
      dll <- r$korvel_dll[r$setting == setting & r$model == model & r$N == 10000 & r$n == 40]
      flag <- if (any(!is.na(dll) & dll < -10)) {
        " Korvel's fit in this case is not at the maximum of the likelihood (see below)."
      } else {
        ""
      }
      summary_lines <- c(summary_lines,
                         sprintf("- %s calibration, N = 10,000, n = 40, %s settings: Korvel %s s; %s.%s",
                                 model, setting, fmt_sec(k$seconds), paste(parts, collapse = "; "),
                                 flag))
    }
  }
  # Cases where Korvel's likelihood falls clearly below a peer's: Korvel stopped short of the
  # maximum there.
  bad <- r[!is.na(r$korvel_dll) & r$korvel_dll < -10, ]
  if (nrow(bad) > 0) {
    err <- vapply(seq_len(nrow(bad)), function(i) {
      k <- r[r$program == "Korvel" & r$model == bad$model[i] & r$setting == bad$setting[i] &
               r$N == bad$N[i] & r$n == bad$n[i], ]
      k$truth_max[1]
    }, numeric(1))
    summary_lines <- c(summary_lines, sprintf(
      "- Korvel's marginal log-likelihood is more than 10 below a peer's in %d of %d comparisons, where Korvel's estimate is not at the maximum: %s.",
      nrow(bad), sum(!is.na(r$korvel_dll)),
      paste(sprintf("%s %s N = %s, n = %d vs %s: dlogL %.1f, largest parameter error %.3g",
                    bad$model, bad$setting, format(bad$N, big.mark = ",", trim = TRUE), bad$n,
                    bad$program, bad$korvel_dll, err), collapse = "; ")))
  }
}
if (!is.null(cpp_summary)) {
  summary_lines <- c(summary_lines, sprintf(
    "- E-step: %.2f to %.2f ns per pattern-node-item at n >= 40 (%.2f at n = 10), -O2; target 0.3; arithmetic limit about 0.06. Full 2PL EM pass at 10,000 x 40: %.2f ns per cell.",
    cpp_summary$range40[1], cpp_summary$range40[2], cpp_summary$n10, cpp_summary$pass))
}
if (!is.null(sco) && !is.null(sco$rows)) {
  r <- sco$rows
  for (p in intersect(c("mirt", "ltm", "TAM"), unique(r$program))) {
    for (who in c("Korvel", "Korvel .Call")) {
      m <- merge(r[r$program == who, c("model", "method", "N", "n", "seconds")],
                 r[r$program == p, c("model", "method", "N", "n", "seconds")],
                 by = c("model", "method", "N", "n"), suffixes = c(".k", ".p"))
      if (nrow(m) == 0) next
      ratio <- m$seconds.k / m$seconds.p
      summary_lines <- c(summary_lines, sprintf(
        "- Scoring, %s vs %s: faster in %d of %d cases; Korvel/%s time ratio %s to %s (median %s).",
        if (who == "Korvel") "score()" else "the compiled routine alone", p, sum(ratio < 1),
        length(ratio), p, fmt_num(min(ratio), 2), fmt_num(max(ratio), 2),
        fmt_num(median(ratio), 2)))
    }
  }
}
if (!is.null(sco) && !is.null(sco$rows)) {
  r <- sco$rows
  m <- merge(r[r$program == "Korvel", c("model", "method", "N", "n", "seconds")],
             r[r$program == "Korvel .Call", c("model", "method", "N", "n", "seconds")],
             by = c("model", "method", "N", "n"), suffixes = c(".k", ".c"))
  if (nrow(m) > 0) {
    share <- 1 - m$seconds.c / m$seconds.k
    summary_lines <- c(summary_lines, sprintf(
      "- Of score()'s time, the R code around the compiled routine (argument checks and the mapping of distinct patterns back to examinees) takes %.0f%% to %.0f%% (median %.0f%%).",
      100 * min(share), 100 * max(share), 100 * median(share)))
  }
}
if (!is.null(cal) && length(cal$missing) > 0) {
  summary_lines <- c(summary_lines, sprintf("- Not installable on R %s: %s.", getRversion(),
                                            paste(cal$missing, collapse = ", ")))
}
total <- sum(c(if (!is.null(cal)) cal$seconds, if (!is.null(sco)) sco$seconds))
summary_lines <- c(summary_lines, sprintf("- R benchmark time: %.0f s.", total), "")

dir.create(dirname(report_file), showWarnings = FALSE, recursive = TRUE)
writeLines(c(lines, summary_lines), report_file)
message("report written to ", report_file)
