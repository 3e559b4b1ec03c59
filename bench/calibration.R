# Calibration benchmark: Korvel against the reference packages on simulated 1PL, 2PL and
# 3PL data, in one R process, alternating program by program within each repetition.
# Saves its measurements to $BENCH_OUT/calibration.rds for bench/report.R.
#
# Settings (environment): BENCH_OUT (output folder), BENCH_MAX_FIT (a peer is skipped
# where one fit is estimated to take longer, seconds; default 60), BENCH_CASE_BUDGET
# (seconds of repetitions per program and case; default 4), BENCH_MEMORY_MAX_FIT (the
# memory figure is taken, in a child process, for fits up to this long; default 30),
# BENCH_QUICK=1 (small grid).
source("bench/common.R")

out_dir <- Sys.getenv("BENCH_OUT", "bench/results")
max_fit <- as.numeric(Sys.getenv("BENCH_MAX_FIT", "60"))
case_budget <- as.numeric(Sys.getenv("BENCH_CASE_BUDGET", "4"))
memory_limit <- as.numeric(Sys.getenv("BENCH_MEMORY_MAX_FIT", "30"))
quick <- identical(Sys.getenv("BENCH_QUICK"), "1")

sizes <- if (quick) c(1000L, 10000L) else bench_sizes
items <- if (quick) c(10L, 40L) else bench_items
# The tighter setting repeats the cases up to this size (the largest cases would double the
# run time and show the same ratios).
matched_max_n <- 10000L

peers <- available_peers()
programs <- c("Korvel", peers)
message("calibration: programs ", paste(programs, collapse = ", "),
        if (length(setdiff(peer_names, peers)) > 0) {
          paste0("; not installed: ", paste(setdiff(peer_names, peers), collapse = ", "))
        })

history <- data.frame(program = character(0), model = character(0), setting = character(0),
                      N = integer(0), n = integer(0), seconds = numeric(0))

# A guess at one fit's time from the program's nearest measured smaller cases: the one
# with the same n and the next smaller N (time taken as growing like N), and the one with
# the same N and the next smaller n (time growing like n^2, as an optimiser over all item
# parameters does); the larger guess counts. Matched runs with no matched history double
# the default ones.
estimate_seconds <- function(program, model, setting, N, n) {
  h <- history[history$program == program & history$model == model, , drop = FALSE]
  if (setting == "matched" && any(h$setting == "matched")) {
    h <- h[h$setting == "matched", , drop = FALSE]
  } else {
    h <- h[h$setting == "default", , drop = FALSE]
  }
  factor <- if (setting == "matched" && all(h$setting == "default")) 2 else 1
  same_n <- h[h$n == n & h$N < N, , drop = FALSE]
  same_N <- h[h$N == N & h$n < n, , drop = FALSE]
  guesses <- c()
  froms <- c()
  if (nrow(same_n) > 0) {
    k <- which.max(same_n$N)
    guesses <- c(guesses, same_n$seconds[k] * N / same_n$N[k])
    froms <- c(froms, sprintf("N = %d, n = %d (%.1f s)", same_n$N[k], n, same_n$seconds[k]))
  }
  if (nrow(same_N) > 0) {
    k <- which.max(same_N$n)
    guesses <- c(guesses, same_N$seconds[k] * (n / same_N$n[k])^2)
    froms <- c(froms, sprintf("N = %d, n = %d (%.1f s)", N, same_N$n[k], same_N$seconds[k]))
  }
  if (length(guesses) == 0) return(list(seconds = NA_real_, from = NA_character_))
  k <- which.max(guesses)
  list(seconds = factor * guesses[k],
       from = paste0(if (factor > 1) "2 x default " else "", froms[k]))
}

run_fit <- function(program, data, model, setting) {
  tryCatch(suppressWarnings(suppressMessages(elapsed(
    calibrators[[program]](data, model, setting)
  ))), error = function(e) list(error = conditionMessage(e)))
}

rows <- list()
skipped <- list()
failed <- list()

run_case <- function(model, N, n, setting) {
  sim <- simulate_case(model, N, n)
  todo <- character(0)
  for (p in programs) {
    est <- estimate_seconds(p, model, setting, N, n)
    if (p != "Korvel" && !is.na(est$seconds) && est$seconds > max_fit) {
      skipped[[length(skipped) + 1]] <<- data.frame(
        program = p, model = model, setting = setting, N = N, n = n,
        estimate = est$seconds, from = est$from)
      # The estimate stands in for a measurement, so larger cases are skipped as well.
      history[nrow(history) + 1, ] <<- list(p, model, setting, N, n, est$seconds)
    } else {
      todo <- c(todo, p)
    }
  }
  times <- setNames(vector("list", length(todo)), todo)
  fits <- list()
  reps <- setNames(rep(1L, length(todo)), todo)
  cap <- if (N >= 100000L) 3L else 5L
  round <- 1L
  repeat {
    # The order rotates from round to round so no program always runs first.
    order <- todo[(seq_along(todo) + round - 2L) %% length(todo) + 1L]
    for (p in order) {
      if (round > reps[[p]]) next
      res <- run_fit(p, sim$data, model, setting)
      if (!is.null(res$error)) {
        failed[[length(failed) + 1]] <<- data.frame(program = p, model = model,
                                                    setting = setting, N = N, n = n,
                                                    error = res$error)
        todo <- setdiff(todo, p)
        next
      }
      times[[p]] <- c(times[[p]], res$seconds)
      fits[[p]] <- res$value
    }
    if (round == 1L) {
      for (p in todo) reps[[p]] <- max(1L, min(cap, floor(case_budget / times[[p]][1])))
    }
    round <- round + 1L
    if (length(todo) == 0 || round > max(reps[todo])) break
  }
  for (p in todo) {
    fit <- fits[[p]]
    seconds <- median(times[[p]])
    history[nrow(history) + 1, ] <<- list(p, model, setting, N, n, seconds)
    truth <- param_agreement(fit$items, sim$items, model)
    vs <- if (p != "Korvel" && "Korvel" %in% todo) {
      param_agreement(fits$Korvel$items, fit$items, model)
    } else {
      c(max = NA, rms = NA)
    }
    mem <- c(rss = NA_real_, heap = NA_real_)
    if (setting == "default" && seconds <= memory_limit) {
      mem <- child_memory("calibrate", p, model, N, n, setting)
    }
    rows[[length(rows) + 1]] <<- data.frame(
      program = p, model = model, setting = setting, N = N, n = n,
      seconds = seconds, reps = length(times[[p]]), passes = fit$passes,
      converged = fit$converged, loglik = fit$loglik,
      loglik40 = tryCatch(loglik_40(sim$data, fit$items), error = function(e) NA_real_),
      truth_max = truth[["max"]], truth_rms = truth[["rms"]],
      korvel_max = vs[["max"]], korvel_rms = vs[["rms"]],
      korvel_dll = if (p != "Korvel" && "Korvel" %in% todo) fits$Korvel$loglik - fit$loglik else NA,
      rss_mib = mem[["rss"]], heap_mib = mem[["heap"]])
    message(sprintf("  %-8s %s %-6s N=%6d n=%3d  %8.3f s  x%d  passes %4s  max|err| %.3g",
                    p, model, setting, N, n, seconds, length(times[[p]]),
                    format(fit$passes), truth[["max"]]))
  }
}

started <- proc.time()[["elapsed"]]
for (setting in c("default", "matched")) {
  for (model in bench_models) {
    for (n in items) {
      for (N in sizes) {
        if (setting == "matched" && N > matched_max_n) next
        run_case(model, N, n, setting)
      }
    }
  }
}

bind <- function(x) if (length(x) == 0) NULL else do.call(rbind, x)
result <- list(rows = bind(rows), skipped = bind(skipped), failed = bind(failed),
               peers = peers, missing = setdiff(peer_names, peers), max_fit = max_fit,
               case_budget = case_budget, matched_max_n = matched_max_n,
               seconds = proc.time()[["elapsed"]] - started)
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
saveRDS(result, file.path(out_dir, "calibration.rds"))
message(sprintf("calibration: done in %.0f s", result$seconds))
