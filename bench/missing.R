# Missing responses: calibration of 100,000 examinees x 100 items with half of the matrix
# missing by a booklet design (4 blocks of 25 items, every examinee takes 2 of them), against
# the complete 100,000 x 100 matrix; and, when KORVEL_BASELINE_LIB names an installation of
# the package from before missing responses existed, the complete matrix with that build, so
# that "complete data as fast as before" is measured on the same machine in the same run.
# Every fit runs in its own child Rscript, the programs alternating within each repetition.
# Usage: Rscript bench/missing.R [report.md]   (BENCH_MISSING_REPS: repetitions, default 3)
#   child: Rscript bench/missing.R --child LIB DESIGN MODEL
args <- commandArgs(trailingOnly = TRUE)

N <- 100000L
n <- 100L
blocks <- 4L

simulate_design <- function(model, design) {
  set.seed(20261224L + match(model, c("1PL", "2PL", "3PL")))
  a <- if (model == "1PL") rep(1, n) else rlnorm(n, 0, 0.25)
  b <- runif(n, -2, 2)
  c <- if (model == "3PL") runif(n, 0.05, 0.25) else rep(0, n)
  theta <- rnorm(N)
  p <- plogis(outer(theta, a) - rep(a * b, each = N))
  p <- p * rep(1 - c, each = N) + rep(c, each = N)
  data <- matrix(as.numeric(runif(N * n) < p), N, n)
  if (design == "half-missing") {
    block <- rep(seq_len(blocks), each = n / blocks)
    taken <- t(replicate(N, sample(blocks, 2)))
    for (k in seq_len(blocks)) {
      data[taken[, 1] != k & taken[, 2] != k, block == k] <- NA
    }
  }
  list(data = data, items = data.frame(a = a, b = b, c = c))
}

if (length(args) >= 1 && args[1] == "--child") {
  suppressPackageStartupMessages(library(Korvel, lib.loc = args[2]))
  sim <- simulate_design(args[4], args[3])
  gc()
  # The estimation (calibrate() without its standard errors) and the standard errors that
  # calibrate() computes by default afterwards, timed apart.
  start <- proc.time()[["elapsed"]]
  fit <- suppressWarnings(calibrate(sim$data, args[4], se = FALSE))
  seconds <- proc.time()[["elapsed"]] - start
  start <- proc.time()[["elapsed"]]
  invisible(suppressWarnings(vcov(fit)))
  se_seconds <- proc.time()[["elapsed"]] - start
  est <- fit$items
  cols <- switch(args[4], "1PL" = "b", "2PL" = c("a", "b"), c("a", "b", "c"))
  rmse <- sqrt(mean((as.matrix(est[, cols]) - as.matrix(sim$items[, cols]))^2))
  cat(sprintf("RESULT %.4f %d %.6f %.6f %.4f\n", seconds, fit$iterations, rmse,
              mean(is.na(sim$data)), se_seconds))
  quit(save = "no")
}

report <- if (length(args) >= 1) args[1] else file.path("build", "bench", "missing_responses.md")
reps <- as.integer(Sys.getenv("BENCH_MISSING_REPS", "3"))
lib <- Sys.getenv("KORVEL_BENCH_LIB", "build/rlib")
baseline <- Sys.getenv("KORVEL_BASELINE_LIB", "")

programs <- list(
  list(label = "Korvel", lib = lib, design = "complete"),
  list(label = "Korvel", lib = lib, design = "half-missing")
)
if (nzchar(baseline)) {
  programs <- c(list(list(label = "Korvel before missing responses", lib = baseline,
                          design = "complete")), programs)
}

run_child <- function(p, model) {
  out <- system2("Rscript", c("bench/missing.R", "--child", p$lib, p$design, model),
                 stdout = TRUE, stderr = FALSE)
  line <- grep("^RESULT ", out, value = TRUE)
  if (length(line) != 1) return(rep(NA_real_, 5))
  as.numeric(strsplit(sub("^RESULT ", "", line), " ")[[1]])
}

rows <- list()
for (model in c("2PL", "3PL")) {
  results <- lapply(programs, function(p) matrix(NA_real_, reps, 5))
  for (r in seq_len(reps)) {
    order <- (seq_along(programs) + r - 2) %% length(programs) + 1
    for (i in order) results[[i]][r, ] <- run_child(programs[[i]], model)
  }
  for (i in seq_along(programs)) {
    m <- results[[i]]
    seconds <- stats::median(m[, 1])
    passes <- stats::median(m[, 2])
    rows[[length(rows) + 1]] <- data.frame(
      Model = model, Program = programs[[i]]$label, Data = programs[[i]]$design,
      Missing = sprintf("%.0f%%", 100 * m[1, 4]),
      `Estimation s (median)` = sprintf("%.2f", seconds),
      Runs = paste(sprintf("%.2f", m[, 1]), collapse = " / "),
      `EM passes` = sprintf("%.0f", passes),
      `ms per pass` = sprintf("%.1f", 1000 * seconds / passes),
      `Standard errors s` = sprintf("%.2f", stats::median(m[, 5])),
      `RMSE vs truth` = sprintf("%.4f", m[1, 3]),
      check.names = FALSE)
  }
}
table <- do.call(rbind, rows)

md <- c(
  sprintf("# Missing responses benchmark, %s", format(Sys.Date())), "",
  sprintf("Korvel %s; %s; every fit in a fresh Rscript, single-threaded.",
          as.character(packageVersion("Korvel", lib.loc = lib)), R.version.string), "",
  sprintf(paste0("calibrate() with its defaults (tol = 1e-4, na = \"missing\") on %s examinees ",
                 "x %d items, simulated with slopes log-normal(0, 0.25), difficulties ",
                 "uniform on [-2, 2] (3PL: lower asymptotes uniform on [0.05, 0.25]). ",
                 "half-missing: the items form %d blocks of %d and every examinee takes 2 ",
                 "blocks at random, so half of the matrix is NA by design. Estimation: ",
                 "calibrate(se = FALSE), including the checks in R and building the ",
                 "patterns; standard errors: the vcov() that calibrate() runs by default ",
                 "afterwards. %d repetitions, alternating programs; the baseline is the ",
                 "package on main just before missing responses were added."),
          format(N, big.mark = ","), n, blocks, n / blocks, reps), "",
  paste("|", paste(names(table), collapse = " | "), "|"),
  paste("|", paste(rep("---", ncol(table)), collapse = " | "), "|"),
  apply(table, 1, function(r) paste("|", paste(r, collapse = " | "), "|"))
)
writeLines(md, report)
cat(md, sep = "\n")
