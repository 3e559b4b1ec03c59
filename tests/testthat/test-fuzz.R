# Generated arguments of every R type and shape through every entry point, and through the
# R functions with edited and broken fits, in child R processes: a crash shows as a missing
# final line, a hang as the timeout's status. The numbers of calls come from
# KORVEL_FUZZ_CALLS and KORVEL_FUZZ_FUNCTION_CALLS (default 3000 each), the time limit in
# seconds from KORVEL_FUZZ_TIMEOUT.

# The library the tests loaded Korvel from, first, so that the child loads the same build.
child_libs <- function() {
  paste(unique(c(dirname(find.package("Korvel")), .libPaths())), collapse = .Platform$path.sep)
}

# Runs a fuzz script in a child R process with `env` set, and expects status 0 and one
# final line matching `ok`.
expect_fuzz_child <- function(script, env, ok) {
  timeout <- as.numeric(Sys.getenv("KORVEL_FUZZ_TIMEOUT", "600"))
  out <- tempfile("fuzz-stdout")
  err <- tempfile("fuzz-stderr")
  on.exit(unlink(c(out, err)))
  status <- system2(
    file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(test_path("fuzz", script))),
    stdout = out, stderr = err, timeout = timeout,
    env = c(paste0("R_LIBS=", shQuote(child_libs())), env)
  )
  report <- readLines(err, warn = FALSE)
  line <- grep(ok, report, value = TRUE)
  if (length(line) == 1) message(line)
  expect(identical(as.integer(status), 0L) && length(line) == 1,
         paste0("fuzz child ended with status ", status,
                if (identical(as.integer(status), 124L)) " (timed out)", ":\n",
                paste(tail(report, 40), collapse = "\n")))
}

test_that("every entry point answers generated arguments with its list or its error", {
  # The heap limit lets the child run calls whose allocations fail part way.
  expect_fuzz_child("fuzz_entry_points.R",
                    c(paste0("KORVEL_FUZZ_CALLS=", Sys.getenv("KORVEL_FUZZ_CALLS", "3000")),
                      "R_MAX_VSIZE=256Mb"),
                    "^FUZZ OK [0-9]+ calls [0-9.]+ s$")
})

test_that("the R functions answer hostile arguments and broken fits with Korvel's errors", {
  # The heap limit keeps a request that slipped past the memory guard from taking the
  # machine; it would fail the run with R's own allocation error.
  calls <- Sys.getenv("KORVEL_FUZZ_FUNCTION_CALLS", "3000")
  expect_fuzz_child("fuzz_functions.R",
                    c(paste0("KORVEL_FUZZ_FUNCTION_CALLS=", calls), "R_MAX_VSIZE=2Gb"),
                    "^FUZZ FUNCTIONS OK [0-9]+ calls [0-9.]+ s$")
})
