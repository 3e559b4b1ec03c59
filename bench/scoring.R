# Scoring benchmark: EAP and MAP trait estimates for every examinee, from the generating
# item parameters, by Korvel and by the reference packages' own scoring, in one R process
# and alternating. Saves its measurements to $BENCH_OUT/scoring.rds for bench/report.R.
#
# Settings (environment): BENCH_OUT, BENCH_MAX_FIT (a peer is skipped where one scoring run
# is estimated to take longer, seconds; default 60), BENCH_CASE_BUDGET (seconds of
# repetitions per program and case; default 4), BENCH_QUICK=1 (small grid).
source("bench/common.R")

out_dir <- Sys.getenv("BENCH_OUT", "bench/results")
max_fit <- as.numeric(Sys.getenv("BENCH_MAX_FIT", "60"))
case_budget <- as.numeric(Sys.getenv("BENCH_CASE_BUDGET", "4"))
quick <- identical(Sys.getenv("BENCH_QUICK"), "1")

sizes <- if (quick) c(1000L, 10000L) else c(10000L, 100000L)
items <- if (quick) c(10L, 40L) else bench_items
models <- c("2PL", "3PL")
methods <- c("EAP", "MAP")

peers <- available_peers()
# "Korvel .Call" is the compiled routine without the R layer that maps patterns back to
# examinees: it shows how much of score()'s time is R code.
programs <- c("Korvel", "Korvel .Call", peers)
scorer <- function(program) {
  if (program == "Korvel .Call") list(prepare = prepare_korvel, score = score_korvel_call)
  else scorers[[program]]
}

history <- data.frame(program = character(0), model = character(0), method = character(0),
                      N = integer(0), n = integer(0), seconds = numeric(0))

# A guess at one run's time from the nearest measured smaller case: the same n with the
# next smaller N, else the same N with the next smaller n; time taken as linear in both.
estimate_seconds <- function(program, model, method, N, n) {
  h <- history[history$program == program & history$model == model &
                 history$method == method, , drop = FALSE]
  same_n <- h[h$n == n & h$N < N, , drop = FALSE]
  same_N <- h[h$N == N & h$n < n, , drop = FALSE]
  if (nrow(same_n) > 0) {
    k <- which.max(same_n$N)
    guess <- same_n$seconds[k] * N / same_n$N[k]
    from <- sprintf("N = %d, n = %d (%.1f s)", same_n$N[k], n, same_n$seconds[k])
  } else if (nrow(same_N) > 0) {
    k <- which.max(same_N$n)
    guess <- same_N$seconds[k] * n / same_N$n[k]
    from <- sprintf("N = %d, n = %d (%.1f s)", N, same_N$n[k], same_N$seconds[k])
  } else {
    return(list(seconds = NA_real_, from = NA_character_))
  }
  list(seconds = guess, from = from)
}

rows <- list()
skipped <- list()
failed <- list()
note_failure <- function(p, model, method, N, n, error) {
  failed[[length(failed) + 1]] <<- data.frame(program = p, model = model, method = method,
                                              N = N, n = n, error = error)
}

run_case <- function(model, N, n) {
  sim <- simulate_case(model, N, n)
  preps <- list()
  for (p in programs) {
    prep <- tryCatch(suppressWarnings(suppressMessages(scorer(p)$prepare(sim))),
                     error = function(e) {
                       note_failure(p, model, "both", N, n, conditionMessage(e))
                       NULL
                     })
    if (!is.null(prep)) preps[[p]] <- prep
    else if (p == "TAM" && model == "3PL") {
      note_failure(p, model, "both", N, n, "not run: TAM's 3PL scoring is not set up here")
    }
  }
  for (method in methods) {
    todo <- character(0)
    for (p in names(preps)) {
      est <- estimate_seconds(p, model, method, N, n)
      if (!startsWith(p, "Korvel") && !is.na(est$seconds) && est$seconds > max_fit) {
        skipped[[length(skipped) + 1]] <<- data.frame(program = p, model = model,
                                                      method = method, N = N, n = n,
                                                      estimate = est$seconds, from = est$from)
        # The estimate stands in for a measurement, so larger cases are skipped as well.
        history[nrow(history) + 1, ] <<- list(p, model, method, N, n, est$seconds)
      } else {
        todo <- c(todo, p)
      }
    }
    times <- list()
    values <- list()
    reps <- setNames(rep(1L, length(todo)), todo)
    cap <- if (N >= 100000L) 3L else 5L
    round <- 1L
    repeat {
      order <- todo[(seq_along(todo) + round - 2L) %% length(todo) + 1L]
      for (p in order) {
        if (round > reps[[p]]) next
        res <- tryCatch(suppressWarnings(suppressMessages(elapsed(
          scorer(p)$score(preps[[p]], sim$data, method)
        ))), error = function(e) list(error = conditionMessage(e)))
        if (!is.null(res$error)) {
          note_failure(p, model, method, N, n, res$error)
          todo <- setdiff(todo, p)
          next
        }
        times[[p]] <- c(times[[p]], res$seconds)
        values[[p]] <- res$value
      }
      if (round == 1L) {
        for (p in todo) reps[[p]] <- max(1L, min(cap, floor(case_budget / times[[p]][1])))
      }
      round <- round + 1L
      if (length(todo) == 0 || round > max(reps[todo])) break
    }
    for (p in todo) {
      seconds <- median(times[[p]])
      history[nrow(history) + 1, ] <<- list(p, model, method, N, n, seconds)
      # The bare routine gives one value per distinct pattern, not per examinee.
      per_examinee <- length(values[[p]]) == N
      truth <- if (per_examinee) agreement(values[[p]], sim$theta) else c(max = NA, rms = NA)
      vs <- if (per_examinee && p != "Korvel" && "Korvel" %in% todo) {
        agreement(values$Korvel, values[[p]])
      } else {
        c(max = NA, rms = NA)
      }
      rows[[length(rows) + 1]] <<- data.frame(
        program = p, model = model, method = method, N = N, n = n, seconds = seconds,
        reps = length(times[[p]]), truth_max = truth[["max"]], truth_rms = truth[["rms"]],
        korvel_max = vs[["max"]], korvel_rms = vs[["rms"]])
      message(sprintf("  %-12s %s %s N=%6d n=%3d  %8.3f s  x%d  rms vs Korvel %s", p, model,
                      method, N, n, seconds, length(times[[p]]), format(vs[["rms"]])))
    }
  }
}

started <- proc.time()[["elapsed"]]
for (model in models) {
  for (n in items) {
    for (N in sizes) run_case(model, N, n)
  }
}

bind <- function(x) if (length(x) == 0) NULL else do.call(rbind, x)
result <- list(rows = bind(rows), skipped = bind(skipped), failed = bind(failed),
               peers = peers, missing = setdiff(peer_names, peers), max_fit = max_fit,
               seconds = proc.time()[["elapsed"]] - started)
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
saveRDS(result, file.path(out_dir, "scoring.rds"))
message(sprintf("scoring: done in %.0f s", result$seconds))
