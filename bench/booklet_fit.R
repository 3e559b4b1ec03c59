# Fit statistics on a booklet design: rejection rates at 0.05 under the model of S-X2
# (within booklets, summed per item), M2 from the observed margins and the pairwise LD X2,
# and the time they take on a design the size of a large-scale assessment sample (4,668
# examinees, 174 items, 86% missing). Writes $BENCH_REPORT (default
# bench/results/booklet_fit.md).
#   Rscript bench/booklet_fit.R     (BENCH_REPS=200 replications, BENCH_CORES=6)
# Korvel is read from KORVEL_BENCH_LIB (default build/rlib); install it there first.

source("bench/common.R")
reps <- as.integer(Sys.getenv("BENCH_REPS", "200"))
cores <- as.integer(Sys.getenv("BENCH_CORES", "6"))
report <- Sys.getenv("BENCH_REPORT", "bench/results/booklet_fit.md")

# Booklets of `span` consecutive blocks of items (in a rotation), `per_booklet` examinees
# each, traits standard normal, a share of further responses missing at random (skipped).
booklet_design <- function(items, blocks, span, per_booklet, skipped, seed) {
  set.seed(seed)
  a <- rlnorm(items, 0, 0.25)
  b <- runif(items, -2, 2)
  block <- sort(rep(seq_len(blocks), length.out = items))
  rows <- blocks * per_booklet
  theta <- rnorm(rows)
  p <- plogis(outer(theta, a) - rep(a * b, each = rows))
  data <- matrix(as.numeric(runif(length(p)) < p), rows, items)
  booklet <- rep(seq_len(blocks), each = per_booklet)
  complete <- data
  for (k in seq_len(blocks)) {
    given <- block %in% ((k - 1 + seq_len(span) - 1) %% blocks + 1)
    data[booklet == k, !given] <- NA
  }
  data[runif(length(data)) < skipped] <- NA
  list(data = data, complete = complete, a = a, b = b)
}

one_replication <- function(r) {
  design <- booklet_design(12, 3, 2, 500, 0.02, 9000L + r)
  fit <- tryCatch(suppressWarnings(calibrate(design$data, "2PL", se = FALSE)),
                  error = function(e) NULL)
  if (is.null(fit)) return(NULL)
  quietly <- function(x) suppressWarnings(suppressMessages(x))
  ld_p <- function(ld) stats::pchisq(abs(ld[upper.tri(ld)]), 1, lower.tail = FALSE)
  # The same examinees had they answered every item, for reference.
  full <- quietly(calibrate(design$complete, "2PL", se = FALSE))
  list(sx2 = quietly(itemfit(fit))$p, m2 = quietly(modelfit(fit))$p,
       ld = ld_p(quietly(residuals(fit))), sx2_full = quietly(itemfit(full))$p,
       m2_full = quietly(modelfit(full))$p, ld_full = ld_p(quietly(residuals(full))))
}

started <- proc.time()[["elapsed"]]
runs <- Filter(Negate(is.null), parallel::mclapply(seq_len(reps), one_replication,
                                                   mc.cores = cores))
seconds <- proc.time()[["elapsed"]] - started
rates <- function(field) {
  p <- unlist(lapply(runs, `[[`, field))
  p <- p[is.finite(p)]
  c(values = length(p), `reject 0.05` = mean(p <= 0.05), `reject 0.10` = mean(p <= 0.10))
}
table <- data.frame(statistic = c("S-X2 within booklets, summed per item",
                                  "M2 from the observed margins", "LD X2 of every pair (1 df)",
                                  "complete data: S-X2", "complete data: M2",
                                  "complete data: LD X2 (1 df)"),
                    do.call(rbind, lapply(c("sx2", "m2", "ld", "sx2_full", "m2_full", "ld_full"),
                                          rates)), check.names = FALSE)
table$values <- format(table$values)
table$`reject 0.05` <- fmt_num(table$`reject 0.05`)
table$`reject 0.10` <- fmt_num(table$`reject 0.10`)

# Timing on one large design: 174 items in 29 blocks of 6, booklets of four blocks (24
# items, 86% missing), 161 examinees per booklet.
large <- booklet_design(174, 29, 4, 161, 0, 77L)
fit <- suppressWarnings(calibrate(large$data, "2PL", se = FALSE))
options(Korvel.threads = NULL)
timing <- function(expr) sprintf("%.2f", elapsed(suppressWarnings(suppressMessages(expr)))$seconds)
times <- data.frame(call = c("`itemfit(fit)`", "`itemfit(fit, stats = c(\"infit\", \"outfit\"))`",
                             "`residuals(fit, type = \"LD\")`", "`residuals(fit, type = \"Q3\")`"),
                    seconds = c(timing(itemfit(fit)),
                                timing(itemfit(fit, stats = c("infit", "outfit"))),
                                timing(residuals(fit)), timing(residuals(fit, "Q3"))))

lines <- c(
  sprintf("# Fit statistics on booklet designs, %s", format(Sys.time(), "%F %H:%M UTC", tz = "UTC")),
  "",
  sprintf("Korvel %s; R %s.", packageVersion("Korvel"), getRversion()),
  "",
  "## Rejection rates under the model",
  "",
  sprintf(paste("%d replications of a 2PL test of 12 items in 3 blocks, three booklets of two",
                "blocks with 500 examinees each, 2%% of the remaining responses skipped at random;",
                "calibrated jointly, then the statistics on the incomplete data (%.0f s on %d cores)."),
          length(runs), seconds, cores),
  sprintf("Over %d replications a rate of 0.05 has a binomial standard error of %.3f (more values of",
          length(runs), sqrt(0.05 * 0.95 / length(runs))),
  "S-X2 and LD per replication, which are not independent). The complete-data rows are the",
  "same examinees had they answered all 12 items, calibrated and tested as complete data.",
  "",
  md_table(table),
  "",
  "S-X2 subtracts each item's parameters once from the score groups of all its booklets. LD X2",
  "of a pair answered by a subset compares a 2 x 2 table whose item margins the parameters were",
  "not fitted to, so it runs larger than on complete data (where the fitted margins absorb part",
  "of it and the 1-df reference is conservative); read it across pairs rather than against",
  "chi-square(1).",
  "",
  "## Time on a large booklet design",
  "",
  sprintf(paste("4,668 examinees, 174 items in 29 blocks of 6, each booklet four blocks (%.0f%% of",
                "the responses missing); 2PL; default threads (%d cores)."),
          100 * mean(is.na(large$data)), parallel::detectCores()),
  "M2 from the observed margins is computed for at most 80 items and is not timed here.",
  "",
  md_table(times)
)
writeLines(lines, report)
cat(lines, sep = "\n")
