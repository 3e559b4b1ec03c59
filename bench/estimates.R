# Are calibrate()'s estimates at the maximum? Two tables, saved to $BENCH_OUT/estimates.rds
# for bench/report.R:
#  1. every model on a grid of simulated cases: the gap between the highest marginal
#     log-likelihood that optim's L-BFGS-B reaches from Korvel's estimates (written in R,
#     tests/testthat/helper-irt.R) and Korvel's own, with Korvel's time and passes;
#  2. 3PL modes: on simulated 3PL cases (easy and hard tests, low and high guessing) and on
#     key-scored multiple-choice data, calibrate(x, "3PL") against the best of the usual
#     start values, a start from the 2PL fit and 10 random starts.
# Settings (environment): BENCH_OUT, BENCH_QUICK=1 (a small grid).
source("bench/common.R")
source("tests/testthat/helper-irt.R")

out_dir <- Sys.getenv("BENCH_OUT", "bench/results")
quick <- identical(Sys.getenv("BENCH_QUICK"), "1")

simulate_estimate_case <- function(model, N, n, seed, guessing = c(0.1, 0.25), shift = 0) {
  set.seed(seed)
  a <- if (model == "1PL") rep(1, n) else rlnorm(n, 0, 0.3)
  b <- rnorm(n) + shift
  c <- if (model == "3PL") runif(n, guessing[1], guessing[2]) else rep(0, n)
  simulate_responses(N, a, b, c, seed = seed + 1)
}

no_prior <- rep(c(0, 0, 1), 3)

# ---- 1. Distance to the local maximum --------------------------------------------------------

sizes <- if (quick) c(500L, 5000L) else c(500L, 2000L, 5000L, 20000L)
lengths <- if (quick) c(5L, 20L) else c(5L, 20L, 50L, 100L)
gap_rows <- list()
seed <- 1000L
for (model in bench_models) {
  for (N in sizes) {
    for (n in lengths) {
      seed <- seed + 1L
      dat <- simulate_estimate_case(model, N, n, seed)
      t <- elapsed(suppressWarnings(calibrate(dat, model)))
      fit <- t$value
      best <- best_marginal_fit(dat, model, fit$items$a, fit$items$b, fit$items$c,
                                fit$quadrature$theta, fit$quadrature$weight)
      gap_rows[[length(gap_rows) + 1]] <- data.frame(
        model = model, N = N, n = n, seed = seed, seconds = t$seconds,
        passes = fit$iterations, converged = fit$converged, loglik = fit$loglik,
        gap = best$value - fit$loglik, max_gradient = fit$max_gradient,
        at_bound = nrow(fit$at_bound))
      message(sprintf("  gap %s N=%6d n=%3d  %7.3f s  passes %3d  gap %.2g", model, N, n,
                      t$seconds, fit$iterations, best$value - fit$loglik))
    }
  }
}

# ---- 2. 3PL modes ----------------------------------------------------------------------------

fit_from <- function(dat, start) {
  suppressWarnings(.Call("Korvel_calibratefrom", dat, 3L, 1e-4, FALSE, no_prior, start,
                         PACKAGE = "Korvel"))$loglik
}

random_start <- function(n) {
  cbind(runif(n, 0.5, 2.5), rnorm(n, 0, 1.5), runif(n, 0.02, 0.35))
}

mode_case <- function(label, dat, seed) {
  n <- ncol(dat)
  t <- elapsed(suppressWarnings(calibrate(dat, "3PL")))
  fit2 <- suppressWarnings(calibrate(dat, "2PL"))
  lls <- c(default = fit_from(dat, matrix(0, 0, 3)),
           from_2pl = fit_from(dat, cbind(fit2$items$a, fit2$items$b, 0.1)))
  set.seed(seed)
  random <- vapply(1:10, function(i) fit_from(dat, random_start(n)), numeric(1))
  best <- max(c(lls, random))
  message(sprintf("  modes %-28s %7.3f s  Korvel - best %.3f", label, t$seconds,
                  t$value$loglik - best))
  data.frame(case = label, N = nrow(dat), n = n, seconds = t$seconds,
             passes = t$value$iterations, loglik = t$value$loglik,
             default_start = lls[["default"]] - best, twopl_start = lls[["from_2pl"]] - best,
             best_random = max(random) - best, korvel_minus_best = t$value$loglik - best)
}

mode_sizes <- if (quick) c(500L, 5000L) else c(500L, 2000L, 5000L, 20000L)
mode_lengths <- if (quick) c(10L, 40L) else c(10L, 40L, 100L)
designs <- list(list(label = "easy, low guessing", guessing = c(0.05, 0.15), shift = -1),
                list(label = "hard, high guessing", guessing = c(0.15, 0.3), shift = 1))
mode_rows <- list()
seed <- 5000L
for (N in mode_sizes) {
  for (n in mode_lengths) {
    for (design in designs) {
      seed <- seed + 1L
      dat <- simulate_estimate_case("3PL", N, n, seed, design$guessing, design$shift)
      label <- sprintf("%s, N = %d, n = %d", design$label, N, n)
      mode_rows[[length(mode_rows) + 1]] <- mode_case(label, dat, seed)
    }
  }
}
# Key-scored multiple-choice responses of a real test (TAM's data.mc, 143 x 30).
if (requireNamespace("TAM", quietly = TRUE)) {
  mc <- new.env()
  utils::data("data.mc", package = "TAM", envir = mc)
  scored <- as.matrix(mc$data.mc$scored)
  scored <- scored[, colSums(scored, na.rm = TRUE) > 0 &
                     colSums(1 - scored, na.rm = TRUE) > 0, drop = FALSE]
  scored[is.na(scored)] <- 0
  mode_rows[[length(mode_rows) + 1]] <- mode_case("key-scored TAM data.mc", scored, 7)
}

bind <- function(x) if (length(x) == 0) NULL else do.call(rbind, x)
result <- list(gaps = bind(gap_rows), modes = bind(mode_rows))
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
saveRDS(result, file.path(out_dir, "estimates.rds"))
