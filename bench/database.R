# Calibration from a database: 10 million examinees x 20 items in an SQLite file, with a
# quarter of the responses missing by a booklet design (4 blocks of 5 items, every examinee
# takes 3 of them). Two ways to the same fit, each in a fresh Rscript:
#   engine: count_patterns() counts the patterns in SQLite (one GROUP BY) and calibrate()
#           fits the counts as frequency weights -- what calibrate(tbl) does;
#   rows:   the rows are read into R (DBI::dbGetQuery) and calibrate() fits the data frame.
# For each: the seconds of each step, the peak memory of the process during both steps (the
# rise of its resident set, and of R's heap) and the estimates, which must be the same.
# Usage: Rscript bench/database.R [report.md]
#   BENCH_DB_ROWS: examinees (default 1e7); BENCH_DB_FILE: the SQLite file (default
#   build/bench/responses-<rows>.sqlite, written when absent); BENCH_DB_REPS (default 1).
#   child: Rscript bench/database.R --child WAY FILE RESULT.rds
args <- commandArgs(trailingOnly = TRUE)
items <- sprintf("q%02d", 1:20)
blocks <- 4L

if (length(args) >= 1 && args[1] == "--child") {
  source("bench/common.R")
  suppressPackageStartupMessages({
    library(DBI)
    library(dplyr, warn.conflicts = FALSE)
  })
  way <- args[2]
  con <- dbConnect(RSQLite::SQLite(), args[3], flags = RSQLite::SQLITE_RO)
  loadNamespace("dbplyr")
  seconds <- c(first = NA_real_, calibrate = NA_real_)
  fit <- NULL
  timed <- function(code) system.time(code)[["elapsed"]]
  memory <- measure_memory(function() {
    if (way == "engine") {
      responses <- select(tbl(con, "responses"), all_of(items))
      seconds[["first"]] <<- timed(counts <- count_patterns(responses))
      seconds[["calibrate"]] <<- timed(
        fit <<- calibrate(counts[items], weights = counts$n, se = FALSE))
    } else {
      query <- paste("SELECT", paste(items, collapse = ", "), "FROM responses")
      seconds[["first"]] <<- timed(rows <- dbGetQuery(con, query))
      seconds[["calibrate"]] <<- timed(fit <<- calibrate(rows, se = FALSE))
    }
  })
  dbDisconnect(con)
  saveRDS(list(seconds = seconds, memory = memory, items = fit$items, loglik = fit$loglik,
               nobs = fit$nobs, patterns = nrow(count_patterns(fit$data))), args[4])
  quit(save = "no")
}

suppressPackageStartupMessages(library(DBI))
rows <- as.numeric(Sys.getenv("BENCH_DB_ROWS", "1e7"))
out <- Sys.getenv("BENCH_OUT", file.path("build", "bench"))
dir.create(out, recursive = TRUE, showWarnings = FALSE)
file <- Sys.getenv("BENCH_DB_FILE", file.path(out, sprintf("responses-%.0f.sqlite", rows)))
reps <- as.integer(Sys.getenv("BENCH_DB_REPS", "1"))
report <- if (length(args) >= 1) args[1] else file.path(out, "database.md")

# 2PL responses in chunks of a million rows, each from its own seed; the block an examinee
# does not take is NULL in the table.
write_responses <- function(file, rows) {
  con <- dbConnect(RSQLite::SQLite(), file)
  on.exit(dbDisconnect(con))
  n <- length(items)
  set.seed(2029)
  a <- rlnorm(n, 0, 0.25)
  b <- runif(n, -2, 2)
  block <- rep(seq_len(blocks), each = n / blocks)
  chunk <- 1e6
  for (start in seq(0, rows - 1, by = chunk)) {
    size <- min(chunk, rows - start)
    set.seed(2029 + start / chunk)
    theta <- rnorm(size)
    x <- matrix(as.integer(runif(size * n) < plogis(outer(theta, a) - rep(a * b, each = size))),
                size, n, dimnames = list(NULL, items))
    skipped <- sample(blocks, size, replace = TRUE)
    x[cbind(rep(seq_len(size), each = n / blocks),
            as.vector(vapply(skipped, function(k) which(block == k), integer(n / blocks))))] <- NA
    dbWriteTable(con, "responses", data.frame(examinee = start + seq_len(size), x),
                 append = start > 0)
  }
}

if (!file.exists(file)) {
  message("writing ", format(rows, big.mark = ",", scientific = FALSE), " rows to ", file)
  write_seconds <- system.time(write_responses(file, rows))[["elapsed"]]
  message(sprintf("written in %.0f s", write_seconds))
}

run_child <- function(way, rep) {
  result <- file.path(out, sprintf("database-%s-%d.rds", way, rep))
  unlink(result)
  system2("Rscript", c("bench/database.R", "--child", way, file, result))
  if (file.exists(result)) readRDS(result) else NULL
}

ways <- c(engine = "count in SQLite, calibrate the counts",
          rows = "read the rows into R, calibrate them")
results <- list()
for (r in seq_len(reps)) {
  for (way in if (r %% 2 == 1) names(ways) else rev(names(ways))) {
    results[[way]][[r]] <- run_child(way, r)
  }
}

summarise_way <- function(way) {
  runs <- results[[way]]
  first <- vapply(runs, function(x) x$seconds[["first"]], numeric(1))
  calib <- vapply(runs, function(x) x$seconds[["calibrate"]], numeric(1))
  rss <- vapply(runs, function(x) x$memory$rss_mib, numeric(1))
  heap <- vapply(runs, function(x) x$memory$heap_mib, numeric(1))
  data.frame(Way = ways[[way]],
             `Count or read s` = sprintf("%.1f", stats::median(first)),
             `Calibrate s` = sprintf("%.1f", stats::median(calib)),
             `Total s` = sprintf("%.1f", stats::median(first + calib)),
             `Peak RSS rise MiB` = sprintf("%.0f", stats::median(rss)),
             `Peak R heap MiB` = sprintf("%.0f", stats::median(heap)),
             check.names = FALSE)
}
table <- do.call(rbind, lapply(names(ways), summarise_way))
engine <- results$engine[[1]]
same <- identical(engine$items, results$rows[[1]]$items) &&
  identical(engine$loglik, results$rows[[1]]$loglik)

md <- c(
  sprintf("# Calibration from a database, %s", format(Sys.Date())), "",
  sprintf("Korvel %s; %s; RSQLite %s, dbplyr %s; single-threaded calibration.",
          as.character(packageVersion("Korvel", lib.loc = Sys.getenv("KORVEL_BENCH_LIB",
                                                                     "build/rlib"))),
          R.version.string, packageVersion("RSQLite"), packageVersion("dbplyr")), "",
  sprintf(paste0("An SQLite file (%.1f GB) with %s examinees x %d items (2PL) and an examinee ",
                 "column; the items form %d blocks of %d and every examinee takes %d of them, ",
                 "so a quarter of the responses are NULL. %d distinct patterns. Each way runs ",
                 "in a fresh Rscript; the peak memory is the rise of the process's resident set ",
                 "over the two steps (native memory and R's heap alike) and the peak of R's ",
                 "heap. calibrate(se = FALSE), 2PL, tol = 1e-4. %d repetition(s), medians."),
          file.size(file) / 1e9, format(rows, big.mark = ",", scientific = FALSE),
          length(items), blocks, length(items) / blocks, blocks - 1L, engine$patterns, reps),
  "",
  paste("|", paste(names(table), collapse = " | "), "|"),
  paste("|", paste(rep("---", ncol(table)), collapse = " | "), "|"),
  apply(table, 1, function(r) paste("|", paste(r, collapse = " | "), "|")),
  "",
  sprintf("Both ways give %s (log-likelihood %.6f, %s examinees).",
          if (same) "the same estimates to the last bit" else "DIFFERENT estimates",
          engine$loglik, format(engine$nobs, big.mark = ",", scientific = FALSE))
)
writeLines(md, report)
cat(md, sep = "\n")
