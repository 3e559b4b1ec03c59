# Calls Korvel's R functions and methods many times with generated arguments and with fits
# that are edited, broken or merely carry the class, and checks each outcome: a result, or
# an error of Korvel's own (class "korvel_error") and never one from base R or the compiled
# code. Scores of a fit that was accepted must be finite where the method always gives a
# finite trait (EAP, MAP, EAPsum). Run in a child R process so that a crash or a hang shows
# as a missing final line:
#
#   Rscript fuzz_functions.R        (library path via R_LIBS)
#
# Settings (environment): KORVEL_FUZZ_FUNCTION_CALLS, the number of calls (default 3000);
# KORVEL_FUZZ_SEED (default 20240517). The memory limit is set low (64 MB), so that
# requests sized by an argument meet the memory guard instead of the machine.
# The report goes to stderr. It ends with "FUZZ FUNCTIONS OK <calls> calls <seconds> s"
# and status 0, or "FUZZ FUNCTIONS FAILED ..." and status 1, after a table of the errors
# met (counts by message, numbers blanked) when KORVEL_FUZZ_REPORT names a file.

suppressPackageStartupMessages(library(Korvel))

setting <- function(name, default) {
  value <- suppressWarnings(as.numeric(Sys.getenv(name, "")))
  if (is.na(value)) default else value
}
total_calls <- setting("KORVEL_FUZZ_FUNCTION_CALLS", 3000)
seed <- setting("KORVEL_FUZZ_SEED", 20240517)
report_file <- Sys.getenv("KORVEL_FUZZ_REPORT", "")
started <- proc.time()[["elapsed"]]
options(Korvel.max_memory = 64 * 2^20, Korvel.threads = 2, warn = 1)
grDevices::pdf(NULL)

say <- function(...) cat(..., "\n", sep = "", file = stderr())

# ---- Fits to start from ----------------------------------------------------------------

set.seed(seed)
lsat <- as.matrix(lsat7)
with_missing <- lsat
with_missing[sample(length(with_missing), 300)] <- NA
with_missing[1, ] <- NA  # an examinee without any answer
simulated_3pl <- local({
  theta <- rnorm(400)
  b <- seq(-1.5, 1.5, length.out = 8)
  p <- 0.2 + 0.8 * plogis(outer(theta, b, "-") * 1.3)
  matrix(as.numeric(runif(length(p)) < p), nrow(p), dimnames = list(NULL, paste0("Q", 1:8)))
})
patterns <- unique(lsat)
counts <- as.vector(table(factor(apply(lsat, 1, paste, collapse = ""),
                                 levels = apply(patterns, 1, paste, collapse = ""))))
quiet <- function(expr) suppressMessages(suppressWarnings(expr))
fits <- quiet(list(
  twopl = calibrate(lsat),
  onepl = calibrate(lsat, "1PL"),
  threepl = calibrate(simulated_3pl, "3PL", prior = list(c = prior_beta(5, 17))),
  weighted = calibrate(patterns, weights = counts),
  missing = calibrate(with_missing, se = FALSE),
  incorrect = calibrate(with_missing, na = "incorrect")
))

identity_link <- link(fits$twopl, fits$twopl, method = "mean/sigma")

# ---- Generated values ------------------------------------------------------------------

pick <- function(values) values[[sample.int(length(values), 1)]]

setClass("FuzzRecord", representation(x = "numeric"))
# Every kind of R value that can reach an argument.
odd_values <- function() list(
  NULL, logical(0), TRUE, FALSE, NA, c(TRUE, FALSE), 1L, 0L, -1L, integer(0), NA_integer_,
  1:3, 0.5, 0, -1, 2, 1e9, numeric(0), NaN, Inf, -Inf, 1e308, -1e308, .Machine$integer.max,
  c(1, 2), 1 + 2i, as.raw(1), "1", "", character(0), NA_character_, c("a", "b"), "EAP",
  "eap", "2PL", "Item1", list(), list(1), list(a = 1), function(x) x, sum, new.env(),
  quote(x), quote(f(x)), expression(1), y ~ x, new("externalptr"), new("FuzzRecord", x = 1),
  factor("a"), factor(c("0", "1")), data.frame(), data.frame(a = 1:2),
  data.frame(row.names = 1:3), array(1, c(2, 2, 2)), matrix(list(1, 2, 3, 4), 2),
  matrix("1", 2, 2), matrix(TRUE, 2, 5), matrix(0, 0, 0), matrix(0, 0, 5), matrix(1, 3, 0),
  matrix(2, 2, 5), matrix(NA_real_, 2, 5), matrix(NaN, 1, 5), matrix(0.5, 2, 5),
  structure(1, class = "fuzz"), structure(list(), class = "korvel_fit"),
  structure(list(), class = "korvel_prior")
)

# Response data: good ones of the right width, and every kind of bad one.
random_data <- function(items) {
  good <- function(rows) {
    m <- matrix(as.numeric(runif(rows * items) < 0.6), rows, items)
    if (runif(1) < 0.3) m[sample(length(m), max(1, length(m) %/% 10))] <- NA
    m
  }
  pick(list(
    NULL, good(1), good(7), good(40), as.data.frame(good(12)), good(0)[0, , drop = FALSE],
    good(5)[, -1, drop = FALSE], cbind(good(5), 1), `storage.mode<-`(good(6), "integer"),
    good(6) > 0, `colnames<-`(good(4), paste0("X", seq_len(items))),
    lsat[1, , drop = FALSE], lsat7[1:3, ], pick(odd_values())
  ))
}

random_items <- function() {
  n <- sample(c(1, 3, 5), 1)
  table <- data.frame(a = runif(n, 0.5, 2), b = rnorm(n), c = runif(n, 0, 0.3))
  pick(list(table, table[, c("a", "b")], table["b"], as.matrix(table),
            transform(table, a = -a), transform(table, c = 1.5), transform(table, b = NaN),
            table[0, ], list(b = 1), pick(odd_values())))
}

valid_or_odd <- function(valid, odd_share = 0.4) {
  if (runif(1) < odd_share) pick(odd_values()) else pick(valid)
}

# ---- Broken fits -----------------------------------------------------------------------

# Values a field may be edited to.
field_values <- function(fit) c(odd_values(), list(
  fit$items[-1, ], fit$data[-1, , drop = FALSE], t(fit$data), fit$items[, c("b", "a")],
  rev(fit$weights), -fit$nobs, fit$nobs + 1, fit$df + 1, "1PL", "3PL", "missing", "error",
  matrix(0, 2, 2), unname(as.list(fit$items))
))

edits <- list(
  field = function(fit) {
    field <- pick(c(names(fit), "group", "quadrature_rule"))
    value <- pick(field_values(fit))
    edit_made <<- paste0(edit_made, " $", field, " <- ", describe(value))
    fit[field] <- list(value)
    fit
  },
  drop = function(fit) {
    field <- pick(names(fit))
    edit_made <<- paste0(edit_made, " $", field)
    fit[[field]] <- NULL
    fit
  },
  parameter = function(fit) {
    row <- sample.int(nrow(fit$items), 1)
    col <- pick(c("a", "b", "c"))
    fit$items[row, col] <- pick(list(NaN, NA, Inf, -Inf, -5, 0, 1, 1.5, -0.1, 0.999999, 1e308,
                                     1e-300, fit$items[row, col] * 1.01))
    fit
  },
  model = function(fit) {
    fit$model <- pick(list("1PL", "2PL", "3PL", "4PL", "2pl", NA_character_, c("2PL", "3PL"), 2))
    fit
  },
  weights = function(fit) {
    rows <- nrow(fit$data)
    w <- if (is.null(fit$weights)) rep(1, rows) else fit$weights
    fit$weights <- pick(list(c(w, 1), w[-1], replace(w, 1, -1), replace(w, 1, NA),
                             replace(w, 1, Inf), 0 * w, 2 * w, runif(rows), NULL,
                             as.integer(pmin(w, 1e6)), rep(1, rows)))
    fit
  },
  data = function(fit) {
    d <- fit$data
    cell <- sample.int(length(d), 1)
    fit$data <- pick(list(d[-1, , drop = FALSE], d[, -1, drop = FALSE], replace(d, cell, 2),
                          replace(d, cell, NA), replace(d, cell, NaN), replace(d, cell, 0.5),
                          `storage.mode<-`(d, "integer"), d > 0, as.data.frame(d),
                          d[c(seq_len(nrow(d)), 1), , drop = FALSE], d[0, , drop = FALSE],
                          unname(d)))
    fit
  },
  vcov = function(fit) {
    p <- nrow(fit$items) * match(fit$model, c("1PL", "2PL", "3PL"))
    fit$vcov <- pick(list(1:3, matrix(0, p, p), matrix(NA_real_, p, p), matrix(0, p + 1, p),
                          replace(diag(p), 1, Inf), diag(p)[, 1], as.data.frame(diag(p)),
                          matrix("1", p, p), NULL))
    fit
  },
  class_only = function(fit) {
    pick(list(structure(list(), class = "korvel_fit"), structure(1:3, class = "korvel_fit"),
              structure(list(items = "x"), class = "korvel_fit"),
              structure(new.env(), class = "korvel_fit"),
              structure(data.frame(a = 1), class = "korvel_fit"),
              structure(unclass(fit)[sample(length(fit))], class = "korvel_fit"),
              structure(unname(unclass(fit)), class = "korvel_fit"),
              structure(fit, class = c("other", "korvel_fit")), unclass(fit)))
  },
  saved = function(fit) {
    file <- tempfile(fileext = ".rds")
    on.exit(unlink(file))
    saveRDS(fit, file)
    readRDS(file)
  }
)

# The fit a call starts from and the edits made to it, for the report of a failure.
edit_made <- ""

random_fit <- function() {
  start <- sample.int(length(fits), 1)
  fit <- fits[[start]]
  edit_made <<- paste("fit", names(fits)[start])
  if (runif(1) < 0.15) return(fit)
  for (i in seq_len(sample(1:2, 1, prob = c(0.8, 0.2)))) {
    if (!inherits(fit, "korvel_fit") || !is.list(fit)) break
    name <- sample(names(edits), 1)
    edit_made <<- paste0(edit_made, ", edit ", name)
    fit <- tryCatch(edits[[name]](fit), error = function(e) fit)
  }
  fit
}

# ---- Calls -----------------------------------------------------------------------------

methods_any <- c("EAP", "MAP", "ML", "WLE", "EAPsum")
digits_values <- list(0, 2, 3L, 7)

# Each caller takes a first argument (a fit, mostly) and returns the arguments of one call.
callers <- list(
  print = function(x) list(print, x, digits = valid_or_odd(digits_values)),
  summary = function(x) list(summary, x),
  print_summary = function(x) list(function(x, d) print(summary(x), digits = d), x,
                                   valid_or_odd(digits_values)),
  coef = function(x) list(coef, x, form = valid_or_odd(list("irt", "slope-intercept")),
                          se = valid_or_odd(list(TRUE, FALSE))),
  vcov = function(x) list(vcov, x, form = valid_or_odd(list("irt", "slope-intercept"))),
  confint = function(x) list(confint, x, parm = valid_or_odd(list(1, 1:3, "Item1", "Item1.b")),
                             level = valid_or_odd(list(0.9, 0.95))),
  logLik = function(x) list(logLik, x),
  nobs = function(x) list(nobs, x),
  AIC = function(x) list(stats::AIC, x),
  anova = function(x) list(anova, x, valid_or_odd(fits)),
  plot = function(x) list(plot, x, type = valid_or_odd(list("icc", "info", "test", "sem", "fit")),
                          items = valid_or_odd(list(NULL, 1, "Item1", 1:2)),
                          theta = valid_or_odd(list(seq(-4, 4, 0.5), c(-1000, 1000),
                                                    c(-1e300, 0, 1e300), 1:1e7))),
  score = function(x) list(score, x, data = if (runif(1) < 0.5) NULL else random_data(5),
                           method = valid_or_odd(as.list(methods_any), 0.2),
                           na = valid_or_odd(list("missing", "error", "incorrect"), 0.2),
                           bounds = valid_or_odd(list(c(-6, 6), c(-50, 50)), 0.2),
                           weights = valid_or_odd(list(NULL, NULL, rep(1, 1000)), 0.2)),
  score_table = function(x) list(score_table, x, data = if (runif(1) < 0.6) NULL else random_data(5),
                                 na = valid_or_odd(list("missing", "incorrect"), 0.2)),
  plausible_values = function(x) list(plausible_values, x,
                                      draws = valid_or_odd(list(1, 5, 1e6, 1e9), 0.3),
                                      data = if (runif(1) < 0.6) NULL else random_data(5),
                                      seed = valid_or_odd(list(NULL, 1, 42L), 0.2)),
  reliability = function(x) list(reliability, x, method = valid_or_odd(as.list(methods_any), 0.2),
                                 data = if (runif(1) < 0.7) NULL else random_data(5)),
  print_reliability = function(x) list(function(x, d) print(reliability(x), digits = d), x,
                                       valid_or_odd(digits_values)),
  itemfit = function(x) list(itemfit, x,
                             stats = valid_or_odd(list("S_X2", c("infit", "outfit")), 0.2),
                             mincell = valid_or_odd(list(1, 5), 0.1),
                             trait = valid_or_odd(list("WLE", "EAP"), 0.1),
                             boot = valid_or_odd(list(0, 0, 0, 2), 0.1),
                             threads = valid_or_odd(list(NULL, 1, 3), 0.1)),
  personfit = function(x) list(personfit, x, method = valid_or_odd(list("EAP", "MAP"), 0.2),
                               stats = valid_or_odd(list("lz", c("lz", "infit")), 0.2)),
  modelfit = function(x) list(modelfit, x, boot = valid_or_odd(list(0, 0, 0, 2), 0.1)),
  information = function(x) list(information, x,
                                 theta = valid_or_odd(list(seq(-4, 4, 1), c(-1e300, 1e300),
                                                           1:1e7), 0.3),
                                 items = valid_or_odd(list(NULL, 1, "Item2"), 0.3)),
  simulate = function(x) list(stats::simulate, x, nsim = valid_or_odd(list(1, 3, 1e9), 0.3),
                              seed = valid_or_odd(list(NULL, 1), 0.2)),
  fitted = function(x) list(stats::fitted, x),
  predict = function(x) list(stats::predict, x,
                             newdata = if (runif(1) < 0.5) NULL else random_data(5),
                             method = valid_or_odd(as.list(methods_any), 0.2)),
  print_modelfit = function(x) list(function(x, d) print(modelfit(x), digits = d), x,
                                    valid_or_odd(digits_values)),
  residuals = function(x) list(residuals, x, type = valid_or_odd(list("LD", "Q3"), 0.2)),
  link = function(x) list(link, x, valid_or_odd(fits, 0.2),
                          method = valid_or_odd(list("Stocking-Lord", "mean/sigma"), 0.2)),
  apply_link = function(x) list(apply_link, x, valid_or_odd(list(identity_link), 0.2)),
  equate = function(x) list(equate, x, valid_or_odd(fits, 0.2),
                            method = valid_or_odd(list("true", "observed"), 0.2))
)

# Calls that take no fit: calibration of generated data, and scoring from item tables.
free_calls <- list(
  calibrate = function() {
    data <- if (runif(1) < 0.5) random_data(5) else lsat[sample(1000, 60), ]
    list(calibrate, data, model = valid_or_odd(list("1PL", "2PL", "3PL"), 0.2),
         tol = valid_or_odd(list(1e-2, 1e-3), 0.2), na = valid_or_odd(list("missing"), 0.1),
         se = valid_or_odd(list(TRUE, FALSE), 0.1),
         weights = valid_or_odd(list(NULL, NULL, runif(60)), 0.2),
         threads = valid_or_odd(list(NULL, 1, 2), 0.1),
         prior = valid_or_odd(list(NULL, list(b = prior_norm(0, 2))), 0.2))
  },
  prior = function() {
    list(pick(list(prior_norm, prior_lnorm, prior_beta)), pick(odd_values()), pick(odd_values()))
  },
  score_items = function() {
    list(pick(list(score, score_table, plausible_values, reliability)), random_items(),
         data = random_data(sample(c(1, 3, 5), 1)))
  }
)

calls_made <- 0L
failures <- character(0)
errors_met <- character(0)

describe <- function(x) {
  if (is.null(x)) return("NULL")
  text <- tryCatch(paste(utils::capture.output(utils::str(x, max.level = 1, list.len = 4,
                                                          vec.len = 2)), collapse = " "),
                   error = function(e) paste(class(x), collapse = "/"))
  substr(text, 1, 120)
}

# Scores that every accepted call must give as finite numbers.
finite_score_problem <- function(name, args, value) {
  if (!(name %in% c("score", "predict", "score_table")) || !is.data.frame(value)) return(NULL)
  method <- if (name == "score_table") "EAPsum" else args$method
  if (!(identical(method, "EAP") || identical(method, "MAP") || identical(method, "EAPsum"))) {
    return(NULL)
  }
  if (all(is.finite(value$theta)) && all(is.finite(value$se))) return(NULL)
  "non-finite scores from an accepted call"
}

# The generics dispatch on the class: an object without "korvel_fit" goes to other methods,
# whose errors are not Korvel's.
generic_callers <- c("print", "summary", "print_summary", "coef", "vcov", "confint", "logLik",
                     "nobs", "AIC", "anova", "plot", "residuals", "simulate", "fitted",
                     "predict")

run_call <- function(name, call) {
  calls_made <<- calls_made + 1L
  fun <- call[[1]]
  args <- call[-1]
  outcome <- tryCatch(
    withCallingHandlers(
      utils::capture.output(value <- do.call(fun, args, quote = TRUE)),
      warning = function(w) invokeRestart("muffleWarning"),
      message = function(m) invokeRestart("muffleMessage")
    ),
    error = function(e) e
  )
  problem <- NULL
  if (inherits(outcome, "error")) {
    foreign <- name %in% generic_callers && !inherits(args[[1]], "korvel_fit")
    if (!inherits(outcome, "korvel_error") && !foreign) {
      problem <- paste0("not a Korvel error (", paste(class(outcome), collapse = "/"), "): ",
                        conditionMessage(outcome))
    } else {
      errors_met <<- c(errors_met, gsub("[0-9]+(\\.[0-9]+)?", "#", conditionMessage(outcome)))
    }
  } else {
    problem <- finite_score_problem(name, args, value)
  }
  if (!is.null(problem)) {
    failures <<- c(failures, sprintf("%s(%s) [%s]: %s", name,
                                     paste(vapply(args, describe, ""), collapse = "; "),
                                     edit_made, substr(problem, 1, 300)))
  }
}

while (calls_made < total_calls) {
  if (runif(1) < 0.85) {
    name <- pick(names(callers))
    run_call(name, callers[[name]](random_fit()))
  } else {
    edit_made <<- "no fit"
    name <- pick(names(free_calls))
    run_call(name, free_calls[[name]]())
  }
}

# The fits the calls started from are as they were, and still work.
for (name in names(fits)) {
  scored <- tryCatch(suppressMessages(score(fits[[name]])), error = function(e) e)
  if (inherits(scored, "error") || !all(is.finite(scored$theta))) {
    failures <- c(failures, paste("the", name, "fit no longer scores after the calls"))
  }
}

if (nzchar(report_file)) {
  table <- sort(table(errors_met), decreasing = TRUE)
  writeLines(c(sprintf("%d calls, seed %d, %d Korvel errors with %d distinct messages:",
                       calls_made, seed, length(errors_met), length(table)), "",
               sprintf("%6d  %s", as.vector(table), names(table))), report_file)
}

seconds <- proc.time()[["elapsed"]] - started
if (length(failures) > 0) {
  for (f in head(unique(failures), 40)) say("FUZZ FAIL ", f)
  say(sprintf("FUZZ FUNCTIONS FAILED %d problems in %d calls %.1f s", length(failures),
              calls_made, seconds))
  quit(status = 1)
}
say(sprintf("FUZZ FUNCTIONS OK %d calls %.1f s", calls_made, seconds))
quit(status = 0)
