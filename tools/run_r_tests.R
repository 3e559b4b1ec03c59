# Runs the testthat suite against the installed package and prints one line
# "R: N passed, N failed" counting test blocks (a block fails on any failure or error).
lib <- Sys.getenv("KORVEL_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(testthat))
res <- as.data.frame(testthat::test_dir(
  "tests/testthat",
  package = "Korvel", load_package = "installed",
  reporter = testthat::ProgressReporter$new(show_praise = FALSE),
  stop_on_failure = FALSE
))
failed <- sum(res$failed > 0 | res$error)
passed <- nrow(res) - failed - sum(res$skipped > 0 & !(res$failed > 0 | res$error))
cat(sprintf("R: %d passed, %d failed\n", passed, failed))
