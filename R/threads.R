# The number of threads the compiled routines run on. A `threads` argument of calibrate(),
# score() and the statistics takes precedence; left NULL, the option "Korvel.threads"
# decides, and without it every core this process may run on. More threads than cores are
# allowed and capped at the cores, and at OMP_THREAD_LIMIT when the environment sets it.
# Results do not depend on the number: it only decides how the work is shared out.

resolve_threads <- function(threads = NULL) {
  arg <- "threads"
  if (is.null(threads)) {
    threads <- getOption("Korvel.threads")
    arg <- "options(Korvel.threads)"
  }
  cores <- available_cores()
  if (is.null(threads)) return(as.integer(min(cores, thread_limit())))
  threads <- check_threads(threads, arg)
  as.integer(min(threads, cores, thread_limit()))
}

check_threads <- function(threads, arg = "threads") {
  if (!is.numeric(threads) || length(threads) != 1 || is.na(threads) || !is.finite(threads) ||
      threads < 1 || threads != round(threads)) {
    stop_input(sprintf("`%s` must be a positive whole number of threads", arg))
  }
  threads
}

available_cores <- function() .Call("Korvel_availablecores", PACKAGE = "Korvel")

# OMP_THREAD_LIMIT as a number when it is set to a positive whole number; Inf otherwise.
thread_limit <- function() {
  limit <- suppressWarnings(as.numeric(Sys.getenv("OMP_THREAD_LIMIT", "")))
  if (length(limit) == 1 && is.finite(limit) && limit >= 1) floor(limit) else Inf
}
