# A user interrupt (SIGINT) during a calibration, an M2 or an information computation, in
# a child R process: the computation must unwind, R must see an ordinary interrupt
# condition, and the session must carry on with nothing left behind.

test_that("an interrupted calibration unwinds and the session carries on", {
  skip_on_os("windows")
  dir <- tempfile("korvel-interrupt")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  libs <- paste(unique(c(dirname(find.package("Korvel")), .libPaths())),
                collapse = .Platform$path.sep)
  script <- normalizePath(test_path("fuzz", "interrupt_child.R"))
  out <- file.path(dir, "out")
  # The shell stays the child's parent and records its exit status, crash or not.
  command <- sprintf("R_LIBS=%s %s --vanilla %s %s >%s 2>&1; echo $? >%s",
                     shQuote(libs), shQuote(file.path(R.home("bin"), "Rscript")),
                     shQuote(script), shQuote(dir), shQuote(out),
                     shQuote(file.path(dir, "status")))
  system2("sh", c("-c", shQuote(command)), wait = FALSE)

  wait_for <- function(name, seconds) {
    path <- file.path(dir, name)
    deadline <- Sys.time() + seconds
    while (!file.exists(path) && Sys.time() < deadline) Sys.sleep(0.05)
    file.exists(path)
  }
  if (wait_for("pid", 120)) {
    pid <- as.integer(readLines(file.path(dir, "pid")))
    for (k in 1:4) {
      if (!wait_for(paste0("started-", k), 120)) break
      Sys.sleep(1.5)  # well inside the call, which runs for much longer
      tools::pskill(pid, tools::SIGINT)
    }
  }
  finished <- wait_for("status", 300)
  status <- if (finished) readLines(file.path(dir, "status")) else "none (timed out)"
  output <- if (file.exists(out)) readLines(out, warn = FALSE) else character(0)
  expect(identical(status, "0") && "SURVIVED" %in% output,
         paste0("interrupt child ended with status ", status, ":\n",
                paste(tail(output, 30), collapse = "\n")))
})
