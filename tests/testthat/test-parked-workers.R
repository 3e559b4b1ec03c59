# The worker threads kept parked between calls: forked children, unloading the package, and
# what they cost while idle.

parked_fixture <- function() {
  x <- simulate_responses(400, seq(0.8, 1.6, length.out = 12), seq(-1.5, 1.5, length.out = 12),
                          seed = 11)
  x[seq(7, length(x), by = 37)] <- NA
  x
}

test_that("forked children run threaded calls while the parent's workers are parked", {
  skip_on_os("windows")
  x <- parked_fixture()
  fit <- calibrate(x, "2PL", threads = 4)
  expected <- list(counts = Korvel:::response_counts(x, 4L), theta = score(fit, threads = 1))
  in_child <- function() {
    list(counts = Korvel:::response_counts(x, 4L), theta = score(fit, threads = 4))
  }
  # Collected with a deadline: a child waiting for threads it does not have would hang.
  jobs <- lapply(1:3, function(k) parallel::mcparallel(in_child()))
  pids <- vapply(jobs, function(job) job$pid, integer(1))
  results <- list()
  outstanding <- function() jobs[!pids %in% as.integer(names(results))]
  deadline <- Sys.time() + 120
  while (length(outstanding()) > 0 && Sys.time() < deadline) {
    done <- parallel::mccollect(outstanding(), wait = FALSE, timeout = 1)
    for (pid in names(done)) results[[pid]] <- done[[pid]]
  }
  hung <- outstanding()
  if (length(hung) > 0) {
    tools::pskill(vapply(hung, function(job) job$pid, integer(1)), tools::SIGKILL)
    suppressWarnings(parallel::mccollect(hung, wait = FALSE))  # reaps them
  }
  expect_length(results, length(jobs))
  for (result in results) expect_identical(result, expected)
  # mclapply, the usual way in: children, then the parent, all on threads.
  again <- parallel::mclapply(1:2, function(k) Korvel:::response_counts(x, 8L), mc.cores = 2)
  expect_identical(again, rep(list(expected$counts), 2))
  expect_identical(Korvel:::response_counts(x, 8L), expected$counts)
})

test_that("unloading the package stops its parked threads, and loading it again works", {
  skip_on_os("windows")
  skip_if_not(dir.exists("/proc/self/task"), "the threads of a process are not listed")
  libs <- paste(unique(c(dirname(find.package("Korvel")), .libPaths())),
                collapse = .Platform$path.sep)
  script <- tempfile("korvel-unload", fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    "threads <- function() length(list.files('/proc/self/task'))",
    "x <- matrix(rbinom(2000, 1, 0.5), 100) + 0",
    "library(Korvel)",
    "alone <- threads()",
    "counts <- Korvel:::response_counts(x, 6L)",
    "busy <- threads()",
    "unload <- function() {",
    "  detach('package:Korvel', unload = TRUE)",
    "  library.dynam.unload('Korvel', find.package('Korvel'))",
    "}",
    "unload()",
    "unloaded <- threads()",
    "library(Korvel)",
    "same <- identical(Korvel:::response_counts(x, 6L), counts)",
    "reloaded <- threads()",
    "unload()",
    "cat(alone, busy, unloaded, reloaded, threads(), same, '\\n')"
  ), script)
  output <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
                    stdout = TRUE, stderr = TRUE, env = c(paste0("R_LIBS=", shQuote(libs)),
                                                         "KORVEL_ENTRIES_PER_THREAD=0"),
                    timeout = 120)
  status <- attr(output, "status")
  expect(is.null(status) || status == 0,
         paste("the child failed:", paste(output, collapse = "\n")))
  counts <- scan(text = tail(output, 1), what = "", quiet = TRUE)
  expect_identical(counts[6], "TRUE")
  n <- as.integer(counts[1:5])
  cores <- Korvel:::available_cores()
  # Alone, while parked, after unloading, parked again, after unloading again.
  expect_identical(n, c(n[1], n[1] + min(6L, cores) - 1L, n[1], n[1] + min(6L, cores) - 1L,
                        n[1]))
})

test_that("parked workers use no processor time between calls", {
  skip_on_os("windows")
  x <- parked_fixture()
  Korvel:::response_counts(x, 8L)
  Sys.sleep(0.05)  # past the threads' short polling
  before <- proc.time()
  Sys.sleep(0.5)
  used <- proc.time() - before
  # Seven polling threads would take about 3.5 s of processor time here.
  expect_lt(used[["user.self"]] + used[["sys.self"]], 0.1)
})
