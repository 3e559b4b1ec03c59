# Child of test-interrupt.R: runs long calibrations and expects each one to be interrupted
# by SIGINT from the parent shortly after it starts. Handshake through files in the
# directory given as the first argument: "pid" is written first, "started-<k>" just before
# the k-th long call. Prints one line per step and "SURVIVED" last; exits 0 only when every
# call was interrupted, R memory came back and a normal calibration afterwards succeeded.

dir <- commandArgs(trailingOnly = TRUE)[1]
suppressPackageStartupMessages(library(Korvel))

say <- function(...) {
  cat(..., "\n", sep = "")
  flush(stdout())
}
memory_mb <- function() {
  gc()
  sum(gc()[, 1] * c(56, 8)) / 2^20
}
signal_file <- function(name) {
  writeLines(as.character(Sys.getpid()), file.path(dir, paste0(name, ".tmp")))
  invisible(file.rename(file.path(dir, paste0(name, ".tmp")), file.path(dir, name)))
}

# 501 passes over 2000 examinees and 300 items: far longer than the parent waits. The
# calibration runs on all cores, so the interrupt reaches it while its threads are busy. M2
# of the first 100 items on one thread factors a 5,050 x 5,050 matrix, several seconds. The
# information of a 3PL of flat items on the data three times side by side (900 items),
# whose sums over the patterns grow with the items squared, takes seconds too.
cores <- .Call("Korvel_availablecores", PACKAGE = "Korvel")
fit_items <- cbind(rep(1, 100), seq(-2, 2, length.out = 100), rep(0, 100))
long_calls <- list(
  uirtestimate = function(d) .Call("Korvel_uirtestimate", d, 3, -1, PACKAGE = "Korvel"),
  calibrate = function(d) .Call("Korvel_calibrate", d, 3, -1, FALSE, TRUE, cores, numeric(0),
                                rep(c(0, 0, 1), 3), 0L, matrix(0, 0, 0), numeric(0),
                                PACKAGE = "Korvel"),
  modelfit = function(d) {
    m <- seq_len(min(ncol(d), 100))
    rule <- Korvel:::gauss_hermite_rule(40)
    .Call("Korvel_modelfit", fit_items[m, , drop = FALSE], d[, m, drop = FALSE], 2L,
          rule$nodes, rule$weights, 1L, numeric(0), PACKAGE = "Korvel")
  },
  information = function(d) {
    wide <- cbind(d, d, d)
    # Flat items keep every posterior wide, so no node can be skipped.
    rule <- Korvel:::gauss_hermite_rule(40L)
    .Call("Korvel_information", wide, 3L, cbind(rep(0.05, ncol(wide)), 0, -3), numeric(0),
          numeric(0), 2L, rule$nodes, rule$weights, PACKAGE = "Korvel")
  }
)
interrupted <- function(call, dat) {
  tryCatch({
    call(dat)
    "finished"
  }, interrupt = function(e) "interrupted", error = function(e) conditionMessage(e))
}

set.seed(11)
small <- matrix(as.double(runif(300 * 5) < 0.6), 300, 5)
# Every code path once before the baseline, so that what R loads on first use is not
# taken for memory kept by an interrupted call.
for (call in long_calls) interrupted(call, matrix(rbinom(300 * 5, 1, 0.5), 300, 5))
baseline <- memory_mb()
all_ok <- TRUE
signal_file("pid")
for (k in seq_along(long_calls)) {
  # Integer responses: the entry point converts them to a double copy that only it holds,
  # so a copy kept alive after the interrupt shows in R's memory use.
  big <- matrix(rbinom(2000 * 300, 1, 0.5), 2000, 300)
  started <- proc.time()[["elapsed"]]
  signal_file(paste0("started-", k))
  outcome <- interrupted(long_calls[[k]], big)
  say(names(long_calls)[k], ": ", outcome,
      sprintf(" after %.1f s", proc.time()[["elapsed"]] - started))
  all_ok <- all_ok && identical(outcome, "interrupted")
  rm(big)
}

res <- .Call("Korvel_uirtestimate", small, 2, 1e-3, PACKAGE = "Korvel")
good <- identical(names(res), c("z", "iterations", "LL", "r", "f", "theta", "weights",
                                "prob_mat")) &&
  isTRUE(all.equal(sum(res$f), nrow(small))) && res$iterations >= 2L
say("calibration after the interrupts: ", if (good) "ok" else "WRONG")
retained <- memory_mb() - baseline
say(sprintf("R memory retained after the interrupts: %.1f MB", retained))
all_ok <- all_ok && good && retained < 4
if (all_ok) say("SURVIVED")
quit(status = if (all_ok) 0 else 1)
