# Linking recovery: two forms of 30 items (2PL and 3PL) with 10, 15 or 20 common items, each
# calibrated on its own population (form x: N(0, 1); form y: N(0.5, 1.2^2)), then linked by
# the four methods. The true constants of theta_y = A theta_x + B are A = 1 / 1.2 and
# B = -0.5 / 1.2. Reports the bias and RMSE of A and B over the replications, the mean
# delta-method SE against the spread of the estimates, and the coverage of 95% intervals.
# Usage: Rscript bench/linking.R [report.md]   (BENCH_LINKING_REPS: replications, default 40)
args <- commandArgs(trailingOnly = TRUE)
lib <- Sys.getenv("KORVEL_BENCH_LIB", "build/rlib")
suppressMessages(library(Korvel, lib.loc = lib))
reps <- as.integer(Sys.getenv("BENCH_LINKING_REPS", "40"))
report <- if (length(args) > 0) args[1] else "bench/results/linking.md"

n_items <- 30L
examinees <- 2000L
mean_y <- 0.5
sd_y <- 1.2
truth <- c(A = 1 / sd_y, B = -mean_y / sd_y)
methods <- c("Stocking-Lord", "Haebara", "mean/sigma", "mean/mean")

simulate_form <- function(a, b, c, mean, sd) {
  theta <- rnorm(examinees, mean, sd)
  p <- plogis(outer(theta, a) - rep(a * b, each = examinees))
  p <- p * rep(1 - c, each = examinees) + rep(c, each = examinees)
  matrix(as.numeric(runif(length(p)) < p), examinees)
}

one_replication <- function(model, common, seed) {
  set.seed(seed)
  total <- 2L * n_items - common
  a <- rlnorm(total, 0, 0.25)
  b <- rnorm(total)
  c <- if (model == "3PL") runif(total, 0.1, 0.2) else rep(0, total)
  x_items <- seq_len(n_items)
  y_items <- (n_items - common) + seq_len(n_items)
  x <- simulate_form(a[x_items], b[x_items], c[x_items], 0, 1)
  y <- simulate_form(a[y_items], b[y_items], c[y_items], mean_y, sd_y)
  colnames(x) <- paste0("I", x_items)
  colnames(y) <- paste0("I", y_items)
  fit_x <- suppressWarnings(calibrate(x, model = model))
  fit_y <- suppressWarnings(calibrate(y, model = model))
  do.call(rbind, lapply(methods, function(method) {
    linked <- suppressWarnings(link(fit_x, fit_y, method = method))
    data.frame(model = model, common = common, method = method, A = linked$A, B = linked$B,
               se_A = linked$se[["A"]], se_B = linked$se[["B"]])
  }))
}

started <- Sys.time()
rows <- list()
for (model in c("2PL", "3PL")) {
  for (common in c(10L, 15L, 20L)) {
    for (r in seq_len(reps)) {
      rows[[length(rows) + 1]] <- one_replication(model, common, 20261225L + 1000L * common + r)
    }
  }
}
results <- do.call(rbind, rows)
elapsed <- as.numeric(difftime(Sys.time(), started, units = "mins"))

summarise <- function(d) {
  covered <- function(est, se, true) mean(abs(est - true) <= qnorm(0.975) * se, na.rm = TRUE)
  data.frame(
    model = d$model[1], common = d$common[1], method = d$method[1],
    bias_A = mean(d$A) - truth[["A"]], rmse_A = sqrt(mean((d$A - truth[["A"]])^2)),
    se_A = mean(d$se_A), sd_A = sd(d$A), cover_A = covered(d$A, d$se_A, truth[["A"]]),
    bias_B = mean(d$B) - truth[["B"]], rmse_B = sqrt(mean((d$B - truth[["B"]])^2)),
    se_B = mean(d$se_B), sd_B = sd(d$B), cover_B = covered(d$B, d$se_B, truth[["B"]])
  )
}
groups <- split(results, list(results$model, results$common, results$method), drop = TRUE)
table <- do.call(rbind, lapply(groups, summarise))
table <- table[order(table$model, table$common, match(table$method, methods)), ]
rownames(table) <- NULL

format_table <- function(df) {
  numbers <- vapply(df, is.numeric, logical(1))
  df[numbers & names(df) != "common"] <- lapply(df[numbers & names(df) != "common"],
                                                 function(v) formatC(v, format = "f", digits = 4))
  header <- paste0("| ", paste(names(df), collapse = " | "), " |")
  rule <- paste0("|", paste(rep("---", ncol(df)), collapse = "|"), "|")
  body <- apply(df, 1, function(r) paste0("| ", paste(r, collapse = " | "), " |"))
  c(header, rule, body)
}

lines <- c(
  "# Linking: recovery of the constants",
  "",
  sprintf(paste0("%d replications per row; two forms of %d items, %d examinees each; form x ",
                 "from N(0, 1), form y from N(%.1f, %.1f^2), so the true constants are ",
                 "A = %.4f, B = %.4f. Each form calibrated on its own (Korvel %s), then linked ",
                 "through the common items (b ~ N(0, 1), a ~ lognormal(0, 0.25), 3PL c ~ ",
                 "U(0.1, 0.2))."), reps, n_items, examinees, mean_y, sd_y, truth[["A"]],
          truth[["B"]], as.character(utils::packageVersion("Korvel", lib.loc = lib))),
  "",
  paste0("bias and rmse: of the estimates against the truth; se: mean delta-method standard ",
         "error; sd: standard deviation of the estimates over the replications; cover: share ",
         "of 95% Wald intervals holding the truth."),
  "",
  format_table(table),
  "",
  sprintf("Run on %s in %.1f minutes (R %s).", format(Sys.Date()), elapsed, getRversion())
)
writeLines(lines, report)
cat(lines, sep = "\n")
