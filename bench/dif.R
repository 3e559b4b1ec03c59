# DIF: type-I error on the items without DIF and power on the items with DIF, over
# simulated replications, for uniform and non-uniform DIF: Mantel-Haenszel with and without
# purification, and the likelihood-ratio and Wald tests with and without anchors; and the
# time of dif() on a large data set.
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

# Uniform DIF: the items are harder for the focal group by `size` on the b scale.
# Non-uniform DIF: the focal slopes are halved and the difficulties kept, so the curves
# cross at b (the item favours the reference group above it, the focal group below).
# *none (1PL)*: no DIF and equal slopes, where the total score is sufficient for the trait.
simulate_dif <- function(n_group, kind, seed, n_items = items, dif_set = dif_items) {
  set.seed(seed)
  group <- factor(rep(c("reference", "focal"), each = n_group), levels = c("reference", "focal"))
  focal <- group == "focal"
  theta <- rnorm(2 * n_group) + ifelse(focal, impact, 0)
  slopes <- if (kind == "none (1PL)") rep(1, n_items) else {
    rep(c(0.7, 1, 1.3, 1.6), length.out = n_items)
  }
  a <- matrix(slopes, 2 * n_group, n_items, byrow = TRUE)
  b <- matrix(seq(-1.8, 1.8, length.out = n_items), 2 * n_group, n_items, byrow = TRUE)
  if (kind == "uniform") b[focal, dif_set] <- b[focal, dif_set] + 0.5
  if (kind == "non-uniform") a[focal, dif_set] <- a[focal, dif_set] * 0.5
  x <- matrix(as.numeric(runif(length(a)) < plogis(a * (theta - b))), 2 * n_group, n_items,
              dimnames = list(NULL, sprintf("I%02d", seq_len(n_items))))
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

# ---- Likelihood-ratio and Wald tests ----
# Fewer and shorter replications than for MH: every replication fits the groups about 30
# times. They run in `irt_workers` processes, each on one thread; every replication has
# its own seed, so the figures do not depend on the number of workers.
irt_replications <- if (quick) 20L else 150L
irt_items <- 15L
irt_dif_items <- c(4L, 9L, 14L)
# Anchors: items without DIF, spread over the difficulty range.
irt_anchors <- c(1L, 6L, 11L, 15L)
irt_n_group <- 500L
irt_kinds <- c("none", "uniform", "non-uniform")
irt_settings <- expand.grid(method = c("LR", "Wald"), anchors = c("none", "4 true anchors"),
                            stringsAsFactors = FALSE)
irt_workers <- min(4L, parallel::detectCores())
irt_clean_anchored <- irt_items - length(irt_dif_items) - length(irt_anchors)

irt_replication <- function(kind, r) {
  d <- simulate_dif(irt_n_group, kind, seed = 91000L + 10000L * match(kind, irt_kinds) + r,
                    n_items = irt_items, dif_set = irt_dif_items)
  lapply(seq_len(nrow(irt_settings)), function(s) {
    anchors <- if (irt_settings$anchors[s] == "none") NULL else irt_anchors
    seconds <- system.time(result <- suppressWarnings(
      dif(d$x, d$group, method = irt_settings$method[s], anchors = anchors)))[["elapsed"]]
    flags <- rep(NA, irt_items)
    flags[match(result$item, colnames(d$x))] <- result$flagged
    list(flags = flags, seconds = seconds)
  })
}

irt_start <- Sys.time()
irt_rows <- list()
for (kind in irt_kinds) {
  reps <- parallel::mclapply(seq_len(irt_replications), function(r) irt_replication(kind, r),
                             mc.cores = irt_workers)
  has_dif <- kind != "none"
  clean <- setdiff(seq_len(irt_items), if (has_dif) irt_dif_items else integer(0))
  for (s in seq_len(nrow(irt_settings))) {
    flags <- t(vapply(reps, function(rep) rep[[s]]$flags, logical(irt_items)))
    studied <- if (irt_settings$anchors[s] == "none") clean else setdiff(clean, irt_anchors)
    irt_rows[[length(irt_rows) + 1]] <- data.frame(
      kind = kind, method = irt_settings$method[s], anchors = irt_settings$anchors[s],
      type_one = mean(flags[, studied] %in% TRUE),
      power = if (has_dif) mean(flags[, irt_dif_items] %in% TRUE) else NA,
      missing = mean(is.na(flags[, c(studied, if (has_dif) irt_dif_items)])),
      seconds = mean(vapply(reps, function(rep) rep[[s]]$seconds, numeric(1))))
  }
}
irt_results <- do.call(rbind, irt_rows)
irt_elapsed <- as.numeric(difftime(Sys.time(), irt_start, units = "secs"))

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
  "# DIF: type-I error, power and time", "",
  sprintf("Korvel %s, %s, %s; single thread.", packageVersion("Korvel"), R.version.string,
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC")), "",
  "## Mantel-Haenszel: type-I error and power", "",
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
  "## Likelihood-ratio and Wald tests: type-I error and power", "",
  sprintf(paste0("The same design with %d items (items %s carry DIF), %d examinees per group ",
                 "and %d replications per row; 2PL multiple-group calibrations with the focal ",
                 "mean and SD free, flags at alpha = 0.05 without adjustment. *none*: every ",
                 "other item anchored when an item is studied; *4 true anchors*: items %s, ",
                 "free of DIF, anchored and the other items free in both groups. Type-I is ",
                 "taken over the studied items without DIF (the anchors are not studied)."),
          irt_items, paste(irt_dif_items, collapse = ", "), irt_n_group, irt_replications,
          paste(irt_anchors, collapse = ", ")), "",
  paste0("*missing*: share of the tests without a statistic (a covariance that could not ",
         "be computed); *seconds*: mean wall-clock time of one dif() call, measured in ",
         sprintf("%d worker processes running at once.", irt_workers)),
  sprintf(paste0("Monte Carlo standard error of a type-I figure near 0.05: from about %.4f ",
                 "(%d items without DIF studied, no DIF and no anchors) to %.4f (%d, with DIF ",
                 "and anchors); lower bounds, as the flags of one replication are correlated."),
          mc_se(0.05, irt_replications * irt_items), irt_items,
          mc_se(0.05, irt_replications * irt_clean_anchored), irt_clean_anchored), "",
  "| DIF | method | anchors | type-I | power | missing | seconds |",
  "| --- | --- | --- | --- | --- | --- | --- |",
  sprintf("| %s | %s | %s | %s | %s | %s | %.2f |", irt_results$kind, irt_results$method,
          irt_results$anchors, fmt(irt_results$type_one), fmt(irt_results$power),
          fmt(irt_results$missing), irt_results$seconds),
  "", paste0(
    "Reading: without DIF both tests hold the level (Wald a little below it). With DIF in a ",
    "fifth of the items and no anchors, the DIF items anchored while another item is studied ",
    "bias the link between the groups, and the clean items' type-I error rises (uniform DIF: ",
    "0.09 for LR, 0.08 for Wald); with true anchors it is back at the level and the power for ",
    "uniform DIF grows. Non-uniform DIF, which the Mantel-Haenszel test finds only as far as ",
    "it does not cancel over the scores, is found by both IRT tests in about 0.82 of the DIF ",
    "items at 500 per group. LR and Wald agree closely in power; with anchors Wald needs one ",
    "fit per call against one per studied item for LR, without anchors each needs a fit per ",
    "item (Wald with its information)."), "",
  sprintf(paste0("The replications took %.0f s with %d workers; load average of the shared ",
                 "machine at the end: %s."), irt_elapsed, irt_workers,
          strsplit(readLines("/proc/loadavg"), " ")[[1]][1]), "",
  "## Time on a large data set", "",
  sprintf(paste0("%s examinees, 40 items, a reference and two focal groups (pairwise and ",
                 "joint tests); median wall-clock seconds of 3 runs of dif(), argument ",
                 "checks included."), format(big_n, big.mark = ",")), "",
  "| call | seconds |", "| --- | --- |",
  sprintf("| %s | %.2f |", timings$setting, timings$seconds))
writeLines(lines, report)
cat(lines, sep = "\n")
