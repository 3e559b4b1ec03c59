# Generated arguments of every R type and shape through every entry point, in a child R
# process: a crash shows as a missing final line, a hang as the timeout's status. The
# number of calls comes from KORVEL_FUZZ_CALLS (default 3000), the time limit in seconds
# from KORVEL_FUZZ_TIMEOUT.

# The library the tests loaded Korvel from, first, so that the child loads the same build.
child_libs <- function() {
  paste(unique(c(dirname(find.package("Korvel")), .libPaths())), collapse = .Platform$path.sep)
}

test_that("every entry point answers generated arguments with its list or its error", {
  script <- test_path("fuzz", "fuzz_entry_points.R")
  calls <- Sys.getenv("KORVEL_FUZZ_CALLS", "3000")
  timeout <- as.numeric(Sys.getenv("KORVEL_FUZZ_TIMEOUT", "600"))
  out <- tempfile("fuzz-stdout")
  err <- tempfile("fuzz-stderr")
  on.exit(unlink(c(out, err)))
  status <- system2(
    file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
    stdout = out, stderr = err, timeout = timeout,
    # The heap limit lets the child run calls whose allocations fail part way.
    env = c(paste0("R_LIBS=", shQuote(child_libs())), paste0("KORVEL_FUZZ_CALLS=", calls),
            "R_MAX_VSIZE=256Mb")
  )
  report <- readLines(err, warn = FALSE)
  ok <- grep("^FUZZ OK [0-9]+ calls [0-9.]+ s$", report, value = TRUE)
  if (length(ok) == 1) message(ok)
  expect(identical(as.integer(status), 0L) && length(ok) == 1,
         paste0("fuzz child ended with status ", status,
                if (identical(as.integer(status), 124L)) " (timed out)", ":\n",
                paste(tail(report, 40), collapse = "\n")))
})
