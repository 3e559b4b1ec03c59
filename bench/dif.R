# Mantel-Haenszel DIF: type-I error on the items without DIF and power on the items with
# DIF, over simulated replications, for uniform and non-uniform DIF, with and without
# purification; and the time of dif() on a large data set.
# Writes bench/results/dif.md (or the file named by the first argument).
#   Rscript bench/dif.R [report]
source("bench/common.R")
args <- commandArgs(trailingOnly = TRUE)
report <- if (length(args) >= 1) args[1] else "bench/results/dif.md"
quick <- Sys.getenv("BENCH_QUICK", "0") == "1"

replications <- if (quick) 50L else 500L
items <- 20L
dif_items <- c(4L, 9L, 14L, 19L)
# A focal group of lower mean trait: matching on the observed score has to carry the
# difference between the groups, which is what makes purification matter.
impact <- -0.5
design_a <- rep(c(0.7, 1, 1.3, 1.6), length.out = items)
design_b <- seq(-1.8, 1.8, length.out = items)

# Uniform DIF: the items are harder for the focal group by `size` on the b scale.
# Non-uniform DIF: the focal slopes are halved and the difficulties kept, so the curves
# cross at b (the item favours the reference group above it, the focal group below).
# *none (1PL)*: no DIF and equal slopes, where the total score is sufficient for the trait.
simulate_dif <- function(n_group, kind, seed) {
  set.seed(seed)
  group <- factor(rep(c("reference", "focal"), each = n_group), levels = c("reference", "focal"))
  focal <- group == "focal"
  theta <- rnorm(2 * n_group) + ifelse(focal, impact, 0)
  slopes <- if (kind == "none (1PL)") rep(1, items) else design_a
  a <- matrix(slopes, 2 * n_group, items, byrow = TRUE)
  b <- matrix(design_b, 2 * n_group, items, byrow = TRUE)
  if (kind == "uniform") b[focal, dif_items] <- b[focal, dif_items] + 0.5
  if (kind == "non-uniform") a[focal, dif_items] <- a[focal, dif_items] * 0.5
  x <- matrix(as.numeric(runif(length(a)) < plogis(a * (theta - b))), 2 * n_group, items)
  list(x = x, group = group)
}

kinds <- c("none (1PL)", "none", "uniform", "non-uniform")
no_dif <- c("none (1PL)", "none")
sizes <- c(250L, 500L, 1000L)
rows <- list()
start <- Sys.time()
for (kind in kinds) {
  for (n_group in sizes) {
    flags <- list(plain = matrix(NA, replications, items), purified = matrix(NA, replications, items))
    classes <- flags
    passes <- integer(replications)
    for (r in seq_len(replications)) {
      d <- simulate_dif(n_group, kind, seed = 24000L + 10000L * match(kind, kinds) +
                          10L * n_group + r)
      plain <- dif(d$x, d$group)
      purified <- suppressWarnings(dif(d$x, d$group, purify = TRUE))
      flags$plain[r, ] <- plain$flagged %in% TRUE
      flags$purified[r, ] <- purified$flagged %in% TRUE
      classes$plain[r, ] <- plain$class
      classes$purified[r, ] <- purified$class
      passes[r] <- attr(purified, "dif")$passes
    }
    has_dif <- !(kind %in% no_dif)
    clean <- setdiff(seq_len(items), if (has_dif) dif_items else integer(0))
    for (setting in names(flags)) {
      rows[[length(rows) + 1]] <- data.frame(
        kind = kind, n_group = n_group, purify = setting,
        type_one = mean(flags[[setting]][, clean]),
        power = if (has_dif) mean(flags[[setting]][, dif_items]) else NA,
        class_bc = if (has_dif) mean(classes[[setting]][, dif_items] %in% c("B", "C")) else NA,
        passes = if (setting == "purified") mean(passes) else 1)
    }
  }
}
results <- do.call(rbind, rows)
elapsed <- as.numeric(difftime(Sys.time(), start, units = "secs"))

# Time on a large data set: median of 3 runs.
big_n <- if (quick) 100000L else 1000000L
set.seed(99)
big <- simulate_case("2PL", 1000L, 40L)  # parameters only; the data are drawn below
theta <- rnorm(big_n)
big_group <- rep(c("reference", "focal1", "focal2"), length.out = big_n)
p <- plogis(outer(theta, big$items$a) - rep(big$items$a * big$items$b, each = big_n))
big_x <- matrix(as.numeric(runif(length(p)) < p), big_n, 40L)
rm(p)
time_of <- function(...) {
  median(vapply(1:3, function(i) system.time(dif(big_x, big_group, ...))[["elapsed"]],
                numeric(1)))
}
timings <- data.frame(setting = c("MH", "MH, purify = TRUE"),
                      seconds = c(time_of(), time_of(purify = TRUE)))

fmt <- function(x) ifelse(is.na(x), "", formatC(x, format = "f", digits = 3))
mc_se <- function(p, n) sqrt(p * (1 - p) / n)
lines <- c(
  "# Mantel-Haenszel DIF: type-I error, power and time", "",
  sprintf("Korvel %s, %s, %s; single thread.", packageVersion("Korvel"), R.version.string,
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC")), "",
  "## Type-I error and power", "",
  sprintf(paste0("2PL, %d items (a from 0.7 to 1.6, b from -1.8 to 1.8), a reference and a ",
                 "focal group of equal size, focal trait mean %.1f (SD 1 in both); %d ",
                 "replications per row; flags at alpha = 0.05 with the continuity-corrected ",
                 "MH chi-square on the total score, no p-value adjustment. Items %s carry DIF: ",
                 "*uniform*, b + 0.5 in the focal group; *non-uniform*, focal slopes halved, ",
                 "the curves crossing at b; *none*, no DIF at all; *none (1PL)*, no DIF and ",
                 "every slope 1."),
          items, impact, replications, paste(dif_items, collapse = ", ")), "",
  paste0("*type-I*: share of flags among the items without DIF; *power*: share of flags ",
         "among the DIF items; *B/C*: share of the DIF items in ETS class B or C; *passes*: ",
         "mean purification passes."),
  sprintf(paste0("Monte Carlo standard error of a type-I figure near 0.05: about %.4f in the ",
                 "rows without DIF items, %.4f in the others (flags of one replication are ",
                 "correlated, so these are lower bounds)."),
          mc_se(0.05, replications * items), mc_se(0.05, replications * (items - length(dif_items)))),
  "",
  "| DIF | N per group | matching | type-I | power | B/C | passes |",
  "| --- | --- | --- | --- | --- | --- | --- |",
  sprintf("| %s | %d | %s | %s | %s | %s | %s |", results$kind, results$n_group,
          ifelse(results$purify == "plain", "total score", "purified"), fmt(results$type_one),
          fmt(results$power), fmt(results$class_bc),
          formatC(results$passes, format = "f", digits = 2)),
  "",
  paste0("Reading: without DIF the test holds its level (a little below it in small groups, ",
         "from the continuity correction). With DIF in a fifth of the items, the total score ",
         "carries their DIF into the matching, and the clean items' type-I error grows with ",
         "N; purification takes the flagged items out of the score and brings it back near ",
         "the level, with more power for uniform DIF. Non-uniform DIF is found only as far ",
         "as its effect does not cancel over the focal group's scores."),
  "", sprintf("The replications took %.0f s.", elapsed), "",
  "## Time on a large data set", "",
  sprintf(paste0("%s examinees, 40 items, a reference and two focal groups (pairwise and ",
                 "joint tests); median wall-clock seconds of 3 runs of dif(), argument ",
                 "checks included."), format(big_n, big.mark = ",")), "",
  "| call | seconds |", "| --- | --- |",
  sprintf("| %s | %.2f |", timings$setting, timings$seconds))
writeLines(lines, report)
cat(lines, sep = "\n")
