# Shared pieces of the R benchmarks: simulated data with known parameters, the program
# adapters (Korvel and the reference packages, all returning a, b, c on the logistic scale
# without the 1.7 constant), timing, memory and agreement helpers.

bench_lib <- Sys.getenv("KORVEL_BENCH_LIB", "build/rlib")
suppressPackageStartupMessages(library(Korvel, lib.loc = bench_lib))
# The comparisons with the other packages run everything on one thread; bench/threads.R
# asks for its threads explicitly.
options(Korvel.threads = 1L)

# ---- Simulated data -----------------------------------------------------------------------

bench_models <- c("1PL", "2PL", "3PL")
bench_sizes <- c(1000L, 10000L, 100000L)
bench_items <- c(10L, 40L, 100L)

# One seed per case, so a case is the same data whichever script or child process asks.
case_seed <- function(model, N, n) {
  20240L + 1000L * match(model, bench_models) + 100L * as.integer(round(log10(N))) +
    match(n, bench_items)
}

# Generating parameters: slopes log-normal around 1, difficulties uniform on [-2, 2],
# lower asymptotes uniform on [0.05, 0.25]; traits standard normal.
simulate_case <- function(model, N, n) {
  set.seed(case_seed(model, N, n))
  a <- if (model == "1PL") rep(1, n) else rlnorm(n, 0, 0.25)
  b <- runif(n, -2, 2)
  c <- if (model == "3PL") runif(n, 0.05, 0.25) else rep(0, n)
  theta <- rnorm(N)
  p <- plogis(outer(theta, a) - rep(a * b, each = N))
  p <- p * rep(1 - c, each = N) + rep(c, each = N)
  data <- matrix(as.numeric(runif(N * n) < p), N, n,
                 dimnames = list(NULL, sprintf("I%03d", seq_len(n))))
  list(data = data, items = data.frame(a = a, b = b, c = c), theta = theta,
       model = model, N = N, n = n)
}

# 2PL responses drawn item by item, so that 1,000,000 x 100 needs no N x n table of
# probabilities beside the data (simulate_case() builds one).
simulate_2pl <- function(N, n, seed) {
  set.seed(seed)
  a <- rlnorm(n, 0, 0.25)
  b <- runif(n, -2, 2)
  theta <- rnorm(N)
  x <- matrix(0, N, n, dimnames = list(NULL, sprintf("I%03d", seq_len(n))))
  for (j in seq_len(n)) x[, j] <- as.numeric(runif(N) < plogis(a[j] * (theta - b[j])))
  x
}

# The marginal log-likelihood of 0/1 data at output-form estimates on Korvel's 40-point
# rule, so that every program's estimates are judged by the same objective.
korvel_rule <- calibrate(lsat7, "1PL", se = FALSE)$quadrature
loglik_40 <- function(data, items) {
  t <- outer(korvel_rule$theta, items$b, "-") * rep(items$a, each = nrow(korvel_rule))
  guess <- matrix(items$c, nrow(t), ncol(t), byrow = TRUE)
  log_p <- log(guess + (1 - guess) * plogis(t))
  log_q <- log1p(-guess) + plogis(t, lower.tail = FALSE, log.p = TRUE)
  log_like <- data %*% t(log_p) + (1 - data) %*% t(log_q)
  top <- apply(log_like, 1, max)
  sum(top + log(exp(log_like - top) %*% korvel_rule$weight))
}

# ---- Programs -----------------------------------------------------------------------------

# Each calibration adapter takes (data, model, setting) with setting "default" (the
# program's own defaults) or "matched" (parameter tolerance 1e-5 and 40 quadrature nodes
# where the program has such settings) and returns list(items = data.frame(a, b, c),
# passes, converged).

matched_tol <- 1e-5
matched_nodes <- 40L

fit_korvel <- function(data, model, setting) {
  tol <- if (setting == "matched") matched_tol else formals(calibrate)$tol
  fit <- suppressWarnings(calibrate(data, model = model, tol = tol))
  list(items = fit$items[, c("a", "b", "c")], passes = fit$iterations,
       converged = fit$converged, loglik = fit$loglik)
}

# mirt: 1PL as a 2PL with every slope fixed at 1 (the latent variance stays 1).
fit_mirt <- function(data, model, setting) {
  n <- ncol(data)
  args <- list(data = as.data.frame(data), verbose = FALSE)
  if (setting == "matched") {
    args$TOL <- matched_tol
    args$quadpts <- matched_nodes
  }
  if (model == "1PL") {
    args$model <- mirt::mirt.model(sprintf("F = 1-%d\nFIXED = (1-%d, a1)\nSTART = (1-%d, a1, 1.0)",
                                           n, n, n))
    args$itemtype <- "2PL"
  } else {
    args$model <- 1
    args$itemtype <- model
  }
  fit <- do.call(mirt::mirt, args)
  pars <- mirt::coef(fit, IRTpars = TRUE, simplify = TRUE)$items
  list(items = data.frame(a = pars[, "a"], b = pars[, "b"],
                          c = if (model == "3PL") pars[, "g"] else 0),
       passes = mirt::extract.mirt(fit, "iterations"),
       converged = mirt::extract.mirt(fit, "converged"),
       loglik = mirt::extract.mirt(fit, "logLik"))
}

# ltm maximises the marginal likelihood with optim (after a few EM steps for ltm());
# its tolerance is optim's and cannot be set, so "matched" changes only the quadrature.
# "passes" is optim's gradient count.
fit_ltm <- function(data, model, setting) {
  control <- if (setting == "matched") list(GHk = matched_nodes) else list()
  n <- ncol(data)
  if (model == "1PL") {
    fit <- ltm::rasch(data, constraint = cbind(n + 1, 1), control = control)
    co <- fit$coefficients
    items <- data.frame(a = co[, 2], b = -co[, 1] / co[, 2], c = 0)
  } else if (model == "2PL") {
    fit <- ltm::ltm(data ~ z1, control = control)
    co <- fit$coefficients
    items <- data.frame(a = co[, 2], b = -co[, 1] / co[, 2], c = 0)
  } else {
    fit <- ltm::tpm(data, control = control)
    co <- fit$coefficients
    items <- data.frame(a = co[, 3], b = -co[, 2] / co[, 3], c = plogis(co[, 1]))
  }
  list(items = items, passes = unname(fit$counts["gradient"]),
       converged = identical(as.integer(fit$convergence), 0L), loglik = fit$log.Lik)
}

# TAM: logit P = a * theta - xsi, so b = xsi / a. The 1PL is tam.mml with the trait
# variance fixed at 1; the 2PL and 3PL fix it at 1 too (est.variance = FALSE).
fit_tam <- function(data, model, setting) {
  control <- list(progress = FALSE)
  if (setting == "matched") {
    control$conv <- matched_tol
    control$nodes <- seq(-6, 6, length.out = matched_nodes)
  }
  n <- ncol(data)
  if (model == "1PL") {
    fit <- TAM::tam.mml(data, variance.fixed = cbind(1, 1, 1), control = control,
                        verbose = FALSE)
    items <- data.frame(a = 1, b = fit$xsi$xsi, c = 0)
  } else if (model == "2PL") {
    fit <- TAM::tam.mml.2pl(data, irtmodel = "2PL", est.variance = FALSE, control = control,
                            verbose = FALSE)
    a <- fit$B[, 2, 1]
    items <- data.frame(a = a, b = fit$xsi$xsi / a, c = 0)
  } else {
    fit <- TAM::tam.mml.3pl(data, est.guess = seq_len(n), guess = rep(0.2, n),
                            est.variance = FALSE, control = control, verbose = FALSE)
    a <- fit$item$B.Cat1.Dim1
    items <- data.frame(a = a, b = fit$item$AXsi_.Cat1 / a, c = fit$item$guess)
  }
  maxiter <- if (is.null(control$maxiter)) 1000 else control$maxiter
  list(items = items, passes = fit$iter, converged = fit$iter < maxiter,
       loglik = -fit$deviance / 2)
}

calibrators <- list(Korvel = fit_korvel, mirt = fit_mirt, ltm = fit_ltm, TAM = fit_tam)

peer_names <- c("mirt", "ltm", "TAM")

# Peers that load on this R; the others are reported as not installed.
available_peers <- function() {
  peer_names[vapply(peer_names, requireNamespace, logical(1), quietly = TRUE)]
}

# ---- Measurement --------------------------------------------------------------------------

# Wall seconds of evaluating `expr`, on the microsecond clock of Sys.time() (proc.time()
# counts in whole milliseconds, too coarse for calls of a few milliseconds).
elapsed <- function(expr) {
  gc(FALSE)
  start <- Sys.time()
  value <- force(expr)
  list(seconds = as.numeric(difftime(Sys.time(), start, units = "secs")), value = value)
}

load_average <- function() as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])

# The best of `times` runs of `run()`, with the 1-minute load average when that run started
# (the machine may be shared). A call whose first run is shorter than `short` seconds gets
# `short_times` runs in all: a few milliseconds are easily disturbed by other work.
best_with_load <- function(run, times, short_times = times, short = 0.1) {
  one_run <- function() {
    load <- load_average()
    c(seconds = elapsed(run())$seconds, load = load)
  }
  runs <- vapply(seq_len(times), function(i) one_run(), c(seconds = 0, load = 0))
  if (min(runs["seconds", ]) < short && short_times > times) {
    more <- vapply(seq_len(short_times - times), function(i) one_run(), c(seconds = 0, load = 0))
    runs <- cbind(runs, more)
  }
  runs[, which.min(runs["seconds", ])]
}

proc_status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", line))
}

# Resets the kernel's peak-RSS mark of this process (Linux: writing 5 to clear_refs).
reset_peak_rss <- function() {
  ok <- tryCatch({
    writeLines("5", "/proc/self/clear_refs")
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE)
  ok
}

# Peak memory of one evaluation of `run()`, meant for a fresh child process: the rise of
# the resident set's high-water mark over the resident set just before (native and R heap
# alike), and the rise of R's own heap peak over its use just before. Both in MiB.
measure_memory <- function(run) {
  # gc() columns: used, (Mb), gc trigger, (Mb), max used, (Mb); max used counts from the reset.
  start <- gc(reset = TRUE)
  reset_peak_rss()
  before <- proc_status_kb("VmRSS")
  run()
  peak <- proc_status_kb("VmHWM")
  heap <- gc()
  list(rss_mib = max(0, peak - before) / 1024, heap_mib = sum(heap[, 6]) - sum(start[, 2]))
}

# Runs `Rscript bench/memory_child.R ...` and returns its two figures (NA on failure).
child_memory <- function(kind, program, model, N, n, extra = character(0)) {
  out <- suppressWarnings(system2(
    "Rscript", c("bench/memory_child.R", kind, program, model, N, n, extra),
    stdout = TRUE, stderr = FALSE))
  line <- grep("^MEM ", out, value = TRUE)
  if (length(line) != 1) return(c(rss = NA_real_, heap = NA_real_))
  v <- as.numeric(strsplit(sub("^MEM ", "", line), " ")[[1]])
  c(rss = v[1], heap = v[2])
}

# Largest and root-mean-square absolute difference of two numeric vectors.
agreement <- function(x, y) {
  d <- abs(as.numeric(x) - as.numeric(y))
  c(max = max(d), rms = sqrt(mean(d^2)))
}

# Item-parameter differences over the parameters the model estimates.
param_agreement <- function(x, y, model) {
  cols <- switch(model, "1PL" = "b", "2PL" = c("a", "b"), "3PL" = c("a", "b", "c"))
  agreement(unlist(x[cols]), unlist(y[cols]))
}

fmt_num <- function(x, digits = 3) {
  ifelse(is.na(x), "—", formatC(x, digits = digits, format = "g", flag = "#"))
}

fmt_sec <- function(x) {
  ifelse(is.na(x), "—", ifelse(x < 0.1, sprintf("%.3f", x),
                               ifelse(x < 10, sprintf("%.2f", x), sprintf("%.1f", x))))
}

# Markdown table from a data frame of already formatted columns.
md_table <- function(df) {
  header <- paste0("| ", paste(names(df), collapse = " | "), " |")
  rule <- paste0("|", paste(rep(" --- ", ncol(df)), collapse = "|"), "|")
  rows <- apply(df, 1, function(r) paste0("| ", paste(r, collapse = " | "), " |"))
  c(header, rule, rows)
}

# ---- Scoring ------------------------------------------------------------------------------

# Each scoring adapter has a prepare step (untimed: builds the program's object holding the
# generating item parameters) and a scoring step returning one trait value per examinee.
# EAP runs on 40 nodes in every program that lets it be set.

prepare_korvel <- function(sim) list(items = sim$items, model = sim$model)

score_korvel <- function(prep, data, method) {
  score(prep$items, data, method = method, model = prep$model, quadrature = 40)$theta
}

# The compiled routine alone, without the R layer's per-examinee mapping.
score_korvel_call <- function(prep, data, method) {
  items <- prep$items
  model <- match(prep$model, bench_models)
  dat <- unname(data)
  if (method == "EAP") {
    params <- switch(prep$model, "1PL" = cbind(items$b), "2PL" = cbind(items$a, items$b),
                     "3PL" = cbind(items$a, items$b, items$c))
    .Call("Korvel_eapposterior", params, dat, model, PACKAGE = "Korvel")$trait
  } else {
    params <- switch(prep$model, "1PL" = cbind(items$b),
                     "2PL" = cbind(items$a, -items$a * items$b),
                     "3PL" = cbind(items$a, -items$a * items$b, qlogis(items$c)))
    .Call("Korvel_mapinterface", params, dat, model, FALSE, numeric(0),
          PACKAGE = "Korvel")$trait
  }
}

# ltm scores from a fitted object: a cheap fit on a few rows with 40 quadrature points,
# whose documented coefficient matrix then receives the generating parameters.
prepare_ltm <- function(sim) {
  items <- sim$items
  few <- sim$data[seq_len(min(500L, nrow(sim$data))), , drop = FALSE]
  if (sim$model == "3PL") {
    fit <- ltm::tpm(few, control = list(GHk = matched_nodes, iter.qN = 1))
    fit$coefficients[, 1] <- qlogis(items$c)
    fit$coefficients[, 2] <- -items$a * items$b
    fit$coefficients[, 3] <- items$a
  } else {
    fit <- ltm::ltm(few ~ z1, control = list(GHk = matched_nodes, iter.em = 0, iter.qN = 1))
    fit$coefficients[, 1] <- -items$a * items$b
    fit$coefficients[, 2] <- items$a
  }
  fit
}

score_ltm <- function(prep, data, method) {
  m <- if (method == "EAP") "EAP" else "EB"
  ltm::factor.scores(prep, resp.patterns = data, method = m)$score.dat$z1
}

# TAM: the 2PL with every parameter fixed (loadings B, intercepts xsi = a * b, variance 1);
# its fit computes the EAPs; "MAP" is TAM's WLE, a different estimator.
prepare_tam <- function(sim) {
  if (sim$model == "3PL") return(NULL)
  items <- sim$items
  n <- nrow(items)
  B <- array(0, dim = c(n, 2, 1))
  B[, 2, 1] <- items$a
  list(B = B, xsi = cbind(seq_len(n), items$a * items$b))
}

score_tam <- function(prep, data, method) {
  fit <- TAM::tam.mml(data, B = prep$B, xsi.fixed = prep$xsi, variance.fixed = cbind(1, 1, 1),
                      control = list(progress = FALSE,
                                     nodes = seq(-6, 6, length.out = matched_nodes)),
                      verbose = FALSE)
  if (method == "EAP") fit$person$EAP else TAM::tam.wle(fit, progress = FALSE)$theta
}

# mirt: a model whose values are the generating parameters, all fixed, then fscores.
prepare_mirt <- function(sim) {
  items <- sim$items
  data <- as.data.frame(sim$data)
  itemtype <- if (sim$model == "3PL") "3PL" else "2PL"
  sv <- mirt::mirt(data, 1, itemtype = itemtype, pars = "values")
  for (i in seq_len(nrow(items))) {
    name <- colnames(data)[i]
    set <- function(par, value) {
      row <- sv$item == name & sv$name == par
      sv$value[row] <<- value
      sv$est[row] <<- FALSE
    }
    set("a1", items$a[i])
    set("d", -items$a[i] * items$b[i])
    if (sim$model == "3PL") set("g", items$c[i])
  }
  mirt::mirt(data, 1, itemtype = itemtype, pars = sv, TOL = NaN, quadpts = matched_nodes,
             verbose = FALSE)
}

score_mirt <- function(prep, data, method) {
  as.numeric(mirt::fscores(prep, method = method, quadpts = matched_nodes,
                           response.pattern = NULL)[, 1])
}

scorers <- list(
  Korvel = list(prepare = prepare_korvel, score = score_korvel),
  mirt = list(prepare = prepare_mirt, score = score_mirt),
  ltm = list(prepare = prepare_ltm, score = score_ltm),
  TAM = list(prepare = prepare_tam, score = score_tam)
)
