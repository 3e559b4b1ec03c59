# Multiple-group calibration: recovery of the latent mean and SD of a focal group over
# replications, with the groups linked through anchored items (all items common, or all but
# a quarter free) and with fixed item parameters (a quarter of the items fixed at their true
# values, the reference group's mean and SD estimated too); the bias, RMSE, mean SE against
# the spread and the coverage of 95% Wald intervals. Then the time of one two-group fit
# against two single-group fits of the same data.
# Usage: Rscript bench/groups.R [report.md]   (BENCH_GROUPS_REPS: replications, default 100)
args <- commandArgs(trailingOnly = TRUE)
lib <- Sys.getenv("KORVEL_BENCH_LIB", "build/rlib")
suppressMessages(library(Korvel, lib.loc = lib))
reps <- as.integer(Sys.getenv("BENCH_GROUPS_REPS", "100"))
report <- if (length(args) > 0) args[1] else "bench/results/groups.md"

n_items <- 20L
per_group <- 1000L
truth <- c(A.mean = 0, A.sd = 1, B.mean = 0.5, B.sd = 1.3)

simulate <- function(a, b, c, mean, sd, n) {
  theta <- rnorm(n, mean, sd)
  p <- plogis(outer(theta, a) - rep(a * b, each = n))
  p <- p * rep(1 - c, each = n) + rep(c, each = n)
  matrix(as.numeric(runif(length(p)) < p), n)
}

one_replication <- function(model, design, seed) {
  set.seed(seed)
  a <- rlnorm(n_items, 0, 0.25)
  b <- rnorm(n_items)
  c <- if (model == "3PL") runif(n_items, 0.1, 0.2) else rep(0, n_items)
  x <- rbind(simulate(a, b, c, truth[["A.mean"]], truth[["A.sd"]], per_group),
             simulate(a, b, c, truth[["B.mean"]], truth[["B.sd"]], per_group))
  colnames(x) <- paste0("I", seq_len(n_items))
  g <- rep(c("A", "B"), each = per_group)
  quarter <- colnames(x)[seq_len(n_items / 4)]
  fit <- suppressWarnings(switch(design,
    "anchors" = calibrate(x, model = model, group = g),
    "quarter free" = calibrate(x, model = model, group = g, free = quarter),
    "fixed quarter" = calibrate(x, model = model, group = g,
                                fixed = data.frame(a = a, b = b, c = c,
                                                   row.names = colnames(x))[quarter, ])
  ))
  l <- fit$latent
  data.frame(model = model, design = design, parameter = names(truth),
             estimate = c(l$mean[1], l$sd[1], l$mean[2], l$sd[2]),
             se = c(l$mean_se[1], l$sd_se[1], l$mean_se[2], l$sd_se[2]),
             converged = fit$converged)
}

start <- proc.time()[["elapsed"]]
cases <- expand.grid(design = c("anchors", "quarter free", "fixed quarter"),
                     model = c("2PL", "3PL"), stringsAsFactors = FALSE)
results <- do.call(rbind, lapply(seq_len(nrow(cases)), function(i) {
  do.call(rbind, lapply(seq_len(reps), function(r) {
    one_replication(cases$model[i], cases$design[i], 1000 * i + r)
  }))
}))
elapsed <- (proc.time()[["elapsed"]] - start) / 60

summarise <- function(d) {
  t <- truth[[d$parameter[1]]]
  free <- !is.na(d$se)
  data.frame(model = d$model[1], design = d$design[1], parameter = d$parameter[1],
             truth = t, bias = mean(d$estimate) - t, rmse = sqrt(mean((d$estimate - t)^2)),
             se = if (any(free)) mean(d$se[free]) else NA, sd = sd(d$estimate),
             cover = if (any(free)) mean(abs(d$estimate - t) <= 1.96 * d$se, na.rm = TRUE) else NA,
             with_se = mean(free), converged = mean(d$converged))
}
parts <- split(results, list(results$model, results$design, results$parameter), drop = TRUE)
table <- do.call(rbind, lapply(parts, summarise))
# Held parameters (the reference N(0, 1) with anchors) carry no information.
table <- table[!(table$design != "fixed quarter" & table$parameter %in% c("A.mean", "A.sd")), ]
table <- table[order(table$model, match(table$design, unique(cases$design)), table$parameter), ]
rownames(table) <- NULL

# Time: one two-group 2PL fit of 2 x 5000 examinees on 40 items against a single-group fit
# of each group's 5000.
set.seed(99)
a <- rlnorm(40, 0, 0.25)
b <- rnorm(40)
big <- rbind(simulate(a, b, 0, 0, 1, 5000), simulate(a, b, 0, 0.5, 1.3, 5000))
colnames(big) <- paste0("I", 1:40)
gb <- rep(c("A", "B"), each = 5000)
time_of <- function(run) median(replicate(5, system.time(run())[["elapsed"]]))
single_fits <- function(se) {
  calibrate(big[gb == "A", ], se = se)
  calibrate(big[gb == "B", ], se = se)
}
timing <- data.frame(
  fit = c("two-group fit (SEs included)", "two-group fit (se = FALSE)",
          "two single-group fits (SEs included)", "two single-group fits (se = FALSE)"),
  seconds = c(time_of(function() calibrate(big, group = gb)),
              time_of(function() calibrate(big, group = gb, se = FALSE)),
              time_of(function() single_fits(TRUE)), time_of(function() single_fits(FALSE)))
)

format_table <- function(df, digits = 4) {
  numbers <- vapply(df, is.numeric, logical(1))
  df[numbers] <- lapply(df[numbers], function(v) ifelse(is.na(v), "", formatC(v, format = "f",
                                                                             digits = digits)))
  header <- paste0("| ", paste(names(df), collapse = " | "), " |")
  rule <- paste0("|", paste(rep("---", ncol(df)), collapse = "|"), "|")
  body <- apply(df, 1, function(r) paste0("| ", paste(r, collapse = " | "), " |"))
  c(header, rule, body)
}

lines <- c(
  "# Multiple-group calibration: recovery of the latent means and SDs",
  "",
  sprintf(paste0("%d replications per design; %d items (b ~ N(0, 1), a ~ lognormal(0, 0.25), ",
                 "3PL c ~ U(0.1, 0.2)), %d examinees in each of two groups, A ~ N(0, 1) and ",
                 "B ~ N(0.5, 1.3^2) (Korvel %s). Designs: all items anchored; the first quarter ",
                 "of the items free in each group; the first quarter fixed at their true values ",
                 "(A's mean and SD then estimated too)."), reps, n_items, per_group,
          as.character(utils::packageVersion("Korvel", lib.loc = lib))),
  "",
  paste0("bias and rmse: of the estimates against the truth; se: mean standard error (the exact ",
         "observed information) over the fits whose ",
         "information was positive definite; sd: standard deviation of the estimates; cover: ",
         "share of 95% Wald intervals holding the truth, among those fits; with se: their ",
         "share; converged: share of fits that met the tolerance."),
  "",
  format_table(table),
  "",
  "## Time",
  "",
  "2PL, 40 items, two groups of 5000 examinees (median of 5 runs, default threads).",
  "",
  format_table(timing, 2),
  "",
  sprintf("Run on %s in %.1f minutes (R %s).", format(Sys.Date()), elapsed, getRversion())
)
writeLines(lines, report)
cat(lines, sep = "\n")
