# Parametric bootstrap p-values under the model: data are drawn from a known 2PL, calibrated,
# and itemfit(boot = B) and modelfit(boot = B) give p_boot; over the replications p_boot
# should be uniform (up to its grid of 1 / (B + 1)). Reports rejection rates at 0.05 and
# 0.10, the deciles and a Kolmogorov-Smirnov distance, beside the same for the asymptotic
# chi-square p-values. Writes $BENCH_REPORT (default bench/results/bootstrap.md).
#   Rscript bench/bootstrap.R     (BENCH_REPS=300 replications, BENCH_BOOT=49, BENCH_CORES=6)
# Korvel is read from KORVEL_BENCH_LIB (default build/rlib); install it there first.

source("bench/common.R")
reps <- as.integer(Sys.getenv("BENCH_REPS", "300"))
boot <- as.integer(Sys.getenv("BENCH_BOOT", "49"))
cores <- as.integer(Sys.getenv("BENCH_CORES", "6"))
report <- Sys.getenv("BENCH_REPORT", "bench/results/bootstrap.md")

N <- 500L
a <- c(0.7, 0.9, 1.1, 1.3, 1.5, 1.0, 1.2, 0.8)
b <- c(-1.5, -1, -0.5, 0, 0.3, 0.7, 1.1, 1.6)

one_replication <- function(r) {
  set.seed(7000L + r)
  theta <- rnorm(N)
  p <- plogis(outer(theta, a) - rep(a * b, each = N))
  data <- matrix(as.numeric(runif(length(p)) < p), N, length(a))
  fit <- tryCatch(suppressWarnings(calibrate(data, "2PL", se = FALSE)), error = function(e) NULL)
  if (is.null(fit)) return(NULL)
  items <- suppressWarnings(suppressMessages(itemfit(fit, boot = boot, seed = r)))
  model <- suppressWarnings(suppressMessages(modelfit(fit, boot = boot, seed = r)))
  list(item_p = items$p, item_boot = items$p_boot, m2_p = model$p, m2_boot = model$p_boot)
}

started <- proc.time()[["elapsed"]]
runs <- parallel::mclapply(seq_len(reps), one_replication, mc.cores = cores)
seconds <- proc.time()[["elapsed"]] - started
runs <- Filter(Negate(is.null), runs)
collect <- function(field) unlist(lapply(runs, `[[`, field))

summary_row <- function(label, p) {
  p <- p[is.finite(p)]
  data.frame(statistic = label, values = length(p),
             `reject 0.05` = fmt_num(mean(p <= 0.05)), `reject 0.10` = fmt_num(mean(p <= 0.10)),
             `mean` = fmt_num(mean(p)),
             `KS distance` = fmt_num(suppressWarnings(stats::ks.test(p, "punif")$statistic)),
             check.names = FALSE)
}
table <- rbind(summary_row("S-X2, p_boot (all items pooled)", collect("item_boot")),
               summary_row("S-X2, chi-square p", collect("item_p")),
               summary_row("M2, p_boot", collect("m2_boot")),
               summary_row("M2, chi-square p", collect("m2_p")))
deciles <- function(p) {
  p <- p[is.finite(p)]
  paste(sprintf("%.0f", 100 * tabulate(pmin(floor(p * 10) + 1, 10), 10) / length(p)),
        collapse = " / ")
}

lines <- c(
  sprintf("# Bootstrap p-values under the model, %s", format(Sys.time(), "%F %H:%M UTC", tz = "UTC")),
  "",
  sprintf("Korvel %s; R %s; %d replications of N = %d examinees, %d items drawn from a 2PL",
          packageVersion("Korvel"), getRversion(), length(runs), N, length(a)),
  sprintf("(slopes %s; difficulties %s), each calibrated and given", paste(a, collapse = ", "),
          paste(b, collapse = ", ")),
  sprintf("`itemfit(fit, boot = %d, seed = r)` and `modelfit(fit, boot = %d, seed = r)`; %.0f s on %d cores.",
          boot, boot, seconds, cores),
  "",
  "Under the model a valid p-value is uniform: rejection rates near the level, mean near 0.5.",
  sprintf("Over %d values a rate of 0.05 has a binomial standard error of %.3f (S-X2 pools %d items, whose p-values are not independent).",
          length(runs), sqrt(0.05 * 0.95 / length(runs)), length(a)),
  sprintf("p_boot lies on the grid k / %d, so the KS distance has a floor of about %.3f from that grid alone.",
          boot + 1, 1 / (boot + 1)),
  "",
  md_table(table),
  "",
  "Share of the p-values in each tenth of [0, 1] (per cent, 0-0.1 first):",
  "",
  sprintf("- S-X2 p_boot: %s", deciles(collect("item_boot"))),
  sprintf("- S-X2 chi-square p: %s", deciles(collect("item_p"))),
  sprintf("- M2 p_boot: %s", deciles(collect("m2_boot"))),
  sprintf("- M2 chi-square p: %s", deciles(collect("m2_p")))
)
writeLines(lines, report)
cat(lines, sep = "\n")
