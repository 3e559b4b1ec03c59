# Speed of the scoring methods beyond EAP and MAP: ML and WLE for every examinee, the
# summed-score table and plausible values, through the user functions (score(),
# score_table(), plausible_values()) and, for ML/WLE, the compiled routine alone. Medians
# of repeated runs on simulated data with the generating item parameters; one thread.
# Writes the table to $BENCH_REPORT (default bench/results/scoring_methods.md).
#
# Rscript bench/scoring_methods.R   (after installing Korvel into build/rlib)
source("bench/common.R")

report <- Sys.getenv("BENCH_REPORT", "bench/results/scoring_methods.md")
reps <- as.integer(Sys.getenv("BENCH_REPS", "5"))

median_seconds <- function(run) {
  median(vapply(seq_len(reps), function(i) elapsed(run())$seconds, numeric(1)))
}

rows <- list()
add <- function(task, model, N, n, seconds, target) {
  rows[[length(rows) + 1]] <<- data.frame(task = task, model = model, N = N, n = n,
                                          seconds = seconds, target = target)
  message(sprintf("%-34s %s N=%6d n=%3d  %.4f s", task, model, N, n, seconds))
}

for (model in c("1PL", "2PL", "3PL")) {
  sim <- simulate_case(model, 100000L, 40L)
  items <- sim$items
  raw <- unname(as.matrix(items[, c("a", "b", "c")]))
  for (method in c("ML", "WLE")) {
    add(sprintf("score(method = \"%s\")", method), model, 100000L, 40L,
        median_seconds(function() score(items, sim$data, method = method)), "< 1 s")
    add(sprintf("%s, compiled routine alone", method), model, 100000L, 40L,
        median_seconds(function() {
          .Call("Korvel_likelihoodtraits", raw, sim$data, match(method, c("ML", "WLE")) - 1L,
                c(-6, 6), PACKAGE = "Korvel")
        }), "")
  }
  add("plausible_values(draws = 5)", model, 100000L, 40L,
      median_seconds(function() plausible_values(items, draws = 5, data = sim$data, seed = 1)),
      "< 1 s")
}

# The table on the rules score_table() uses by default.
rules <- Korvel:::score_rules("auto")
for (model in c("2PL", "3PL")) {
  sim <- simulate_case(model, 1000L, 100L)
  raw <- unname(as.matrix(sim$items[, c("a", "b", "c")]))
  # Many repetitions: one table takes about a millisecond.
  table_seconds <- median(vapply(1:20, function(i) {
    elapsed(for (k in 1:100) .Call("Korvel_scoretable", raw, rules$nodes, rules$weights,
                                   rules$tolerance, PACKAGE = "Korvel"))$seconds / 100
  }, numeric(1)))
  add("summed-score table, compiled", model, NA, 100L, table_seconds, "< 10 ms")
  add("score_table() (N = 1,000)", model, 1000L, 100L,
      median_seconds(function() score_table(sim$items, sim$data)), "< 10 ms")
}

result <- do.call(rbind, rows)
version <- tryCatch(system("git rev-parse --short HEAD", intern = TRUE), error = function(e) "?")
cpu <- tryCatch(sub(".*: ", "", grep("model name", readLines("/proc/cpuinfo"), value = TRUE)[1]),
                error = function(e) "unknown")
lines <- c(
  "# Scoring methods: ML, WLE, summed-score table, plausible values",
  "",
  sprintf("Korvel %s, %s, R %s, %s; one thread; median of %d runs (the compiled table: median of 20 means of 100 calls).",
          version, format(Sys.time(), "%F %H:%M UTC", tz = "UTC"), getRversion(), cpu, reps),
  "Simulated data from bench/common.R (simulate_case), scored with the generating item parameters.",
  "ML/WLE: score() from the item table, each distinct pattern solved once (nearly every row is distinct at n = 40).",
  "",
  md_table(data.frame(
    Task = result$task, Model = result$model,
    N = ifelse(is.na(result$N), "—", format(result$N, big.mark = ",")), n = result$n,
    Seconds = sprintf("%.3g", result$seconds), Target = result$target
  ))
)
dir.create(dirname(report), showWarnings = FALSE, recursive = TRUE)
writeLines(lines, report)
message("written ", report)
