# Calls every .Call entry point of Korvel many times with generated arguments and checks
# each outcome: either the documented result list (names, types, lengths, pattern rows) or
# the documented error condition for the first argument that cannot be converted, or for
# a shape the trait entries reject. Run in a child R process so that a crash or a hang
# shows as a missing final line:
#
#   Rscript fuzz_entry_points.R        (library path via R_LIBS)
#
# Settings (environment): KORVEL_FUZZ_CALLS, the number of calls (default 3000; the fixed
# sweep of every odd value through every argument comes first, in seeded random order, and
# generated calls fill the rest); KORVEL_FUZZ_SEED (default 20240517).
# The report goes to stderr, because the core writes "fault" lines to stdout. It ends with
# "FUZZ OK <calls> calls <seconds> s" and status 0, or "FUZZ FAILED ..." and status 1.

suppressPackageStartupMessages(library(Korvel))

setting <- function(name, default) {
  value <- suppressWarnings(as.numeric(Sys.getenv(name, "")))
  if (is.na(value)) default else value
}
total_calls <- setting("KORVEL_FUZZ_CALLS", 3000)
seed <- setting("KORVEL_FUZZ_SEED", 20240517)
started <- proc.time()[["elapsed"]]

say <- function(...) cat(..., "\n", sep = "", file = stderr())

# ---- The entry points and the conversion each argument goes through -------------------

entries <- list(
  uirtestimate = c(dat = "matrix", model_type = "int", epsilon = "double"),
  calibrate = c(dat = "matrix", model_type = "int", epsilon = "double", verbose = "bool",
                missing = "bool", threads = "int", weights = "vector", prior = "vector",
                quadrature = "int", start = "matrix", box = "vector"),
  abilityinterface = c(itemParams = "matrix", dat = "matrix", model_type = "int",
                       method = "int", matrix_flag = "bool", prob_matrix = "vector"),
  eapinterface = c(itemParams = "matrix", dat = "matrix", model_type = "int",
                   matrix_flag = "bool", prob_matrix = "vector"),
  mapinterface = c(itemParams = "matrix", dat = "matrix", model_type = "int",
                   matrix_flag = "bool", prob_matrix = "vector"),
  eapposterior = c(itemParams = "matrix", dat = "matrix", model_type = "int"),
  scorepatterns = c(itemParams = "matrix", dat = "matrix", model_type = "int", method = "int",
                    missing = "bool", threads = "int", nodes = "rules", weights = "rules",
                    tolerance = "double"),
  patternposterior = c(itemParams = "matrix", items = "matrix", dat = "matrix",
                       model_type = "int", method = "int", missing = "bool", threads = "int",
                       nodes = "rules", weights = "rules", tolerance = "double", lz = "bool",
                       in_place = "bool"),
  patternrows = c(dat = "matrix", missing = "bool", threads = "int"),
  responsecounts = c(dat = "matrix", threads = "int"),
  likelihoodtraits = c(items = "matrix", dat = "matrix", method = "int", bounds = "vector"),
  likelihoodtraitsthreaded = c(items = "matrix", dat = "matrix", method = "int",
                               bounds = "vector", threads = "int"),
  scoretable = c(items = "matrix", nodes = "rules", weights = "rules", tolerance = "double"),
  plausiblevalues = c(items = "matrix", dat = "matrix", uniforms = "matrix", threads = "int",
                      nodes = "rule", weights = "rule", cubic = "bool"),
  itemfit = c(items = "matrix", dat = "matrix", model_type = "int", nodes = "vector",
              rule_weights = "vector", weights = "vector", threads = "int", mincell = "double"),
  localdependence = c(items = "matrix", dat = "matrix", model_type = "int", nodes = "vector",
                      rule_weights = "vector", weights = "vector", threads = "int"),
  modelfit = c(items = "matrix", dat = "matrix", model_type = "int", nodes = "vector",
               rule_weights = "vector", threads = "int", weights = "vector"),
  personfit = c(items = "matrix", dat = "matrix", model_type = "int", theta = "vector",
                threads = "int"),
  residualcorrelation = c(items = "matrix", dat = "matrix", model_type = "int",
                          theta = "vector", weights = "vector", threads = "int"),
  rowresidualcorrelation = c(items = "matrix", dat = "matrix", model_type = "int",
                             theta = "vector", rows = "vector", weights = "vector",
                             threads = "int"),
  meansquares = c(items = "matrix", dat = "matrix", model_type = "int", theta = "vector",
                  weights = "vector", threads = "int"),
  information = c(dat = "matrix", model_type = "int", params = "matrix", weights = "vector",
                  prior = "vector", threads = "int", nodes = "vector", rule_weights = "vector")
)

# Entries of the further scoring methods, which read items as an n x 3 (a, b, c) matrix.
scoring_entries <- c("likelihoodtraits", "likelihoodtraitsthreaded", "scoretable",
                     "plausiblevalues")
# Entries of the fit statistics: items as n x 3 (a, b, c), and the most items each takes.
fit_entries <- c(itemfit = 2000, localdependence = 2000, modelfit = 200, personfit = Inf,
                 residualcorrelation = 2000, rowresidualcorrelation = 2000, meansquares = Inf)

# quote = TRUE: symbols and calls reach the entry point as values, not evaluated.
invoke <- function(entry, args) {
  do.call(.Call, c(list(paste0("Korvel_", entry)), unname(args), list(PACKAGE = "Korvel")),
          quote = TRUE)
}

# ---- What the module should do with an argument list ----------------------------------

numeric_storage <- c("logical", "integer", "double", "complex", "raw")

conversion_error <- function(message, class = "Rcpp::not_compatible") {
  list(error = TRUE, message = message, class = class)
}

# The converted value of one argument, or the conversion error it raises.
convert <- function(x, kind) {
  if (kind %in% c("int", "double", "bool")) {
    if (length(x) != 1) return(conversion_error("expecting a single value"))
    if (!typeof(x) %in% numeric_storage) {
      return(conversion_error("not compatible with requested type"))
    }
    value <- suppressWarnings(switch(kind, int = as.integer(unclass(x)),
                                     double = as.double(unclass(x)),
                                     bool = as.logical(unclass(x))))
    if (kind == "bool") value <- is.na(value) || value
    return(list(error = FALSE, value = value))
  }
  if (!typeof(x) %in% numeric_storage) {
    return(conversion_error("not compatible with requested type"))
  }
  if (kind == "matrix" && length(attr(x, "dim", exact = TRUE)) != 2) {
    return(conversion_error("not a matrix", "Rcpp::not_a_matrix"))
  }
  list(error = FALSE, value = x)
}

# What the scoring entries refuse a quadrature rule (nodes and weights, numeric vectors)
# for, or NULL: their conversion first, then their lengths and values (rule_problem).
scoring_rule_problem <- function(nodes, weights) {
  for (x in list(weights, nodes)) {
    out <- convert(x, "vector")
    if (out$error) return(out)
  }
  problem <- rule_problem(suppressWarnings(as.double(unclass(nodes))),
                          suppressWarnings(as.double(unclass(weights))))
  if (is.null(problem)) return(NULL)
  list(error = TRUE, prefix = problem, class = "std::invalid_argument")
}

# The same for lists of rules: two lists of the same nonzero length, rule by rule.
rules_problem <- function(nodes, weights) {
  if (typeof(nodes) != "list" || typeof(weights) != "list" || length(nodes) == 0 ||
      length(nodes) != length(weights)) {
    return(list(error = TRUE, prefix = "quadrature rules must be two lists",
                class = "std::invalid_argument"))
  }
  for (r in seq_along(nodes)) {
    problem <- scoring_rule_problem(nodes[[r]], weights[[r]])
    if (!is.null(problem)) return(problem)
  }
  NULL
}

# The model number an argument converts to, NA when it does not convert.
model_number <- function(x) {
  if (length(x) != 1 || !typeof(x) %in% numeric_storage) return(NA_integer_)
  suppressWarnings(as.integer(unclass(x)))
}

params_per_item <- function(model_type) {
  if (identical(model_type, 1L)) 1L else if (identical(model_type, 2L)) 2L else 3L
}

# What calibrate's box (a lower, a upper, c lower, c upper; NA for a default) is refused
# for, or NULL.
box_problem <- function(box, k) {
  box <- suppressWarnings(as.double(unclass(box)))
  if (length(box) == 0) return(NULL)
  if (length(box) != 4) return("the bounds must be given as 4 numbers")
  default <- if (k == 3) c(0, 5) else c(-Inf, Inf)
  slopes <- ifelse(is.na(box[1:2]) & !is.nan(box[1:2]), default, box[1:2])
  if (!isTRUE(slopes[1] < slopes[2])) return("the slope bounds need lower < upper")
  given <- !(is.na(box[3:4]) & !is.nan(box[3:4]))
  c_box <- box[3:4][given]
  if (!all(!is.na(c_box) & c_box > 0 & c_box < 1)) return("the bounds of c must lie strictly")
  c_box <- ifelse(given, box[3:4], c(1e-6, plogis(5)))
  if (!(qlogis(c_box[1]) < qlogis(c_box[2]))) return("the bounds of c need lower < upper")
  NULL
}

# What calibrate's prior triples (family, first, second) for a, b, c are refused for, or NULL.
prior_problem <- function(prior) {
  prior <- suppressWarnings(as.double(unclass(prior)))
  if (length(prior) != 9) return("the prior must be given as 9 numbers")
  triples <- matrix(prior, 3, byrow = TRUE)
  if (!all(triples[, 1] %in% 0:3)) return("unknown prior family")
  for (i in 1:3) {
    t <- triples[i, ]
    if (t[1] == 0) next
    first_ok <- is.finite(t[2]) && (t[1] != 3 || t[2] > 0)
    if (!(first_ok && is.finite(t[3]) && t[3] > 0)) return("invalid prior parameters")
  }
  NULL
}

# list(error = TRUE, message, class, prefix) or list(error = FALSE, ...) with what the
# result check needs.
expected_outcome <- function(entry, args) {
  kinds <- entries[[entry]]
  converted <- list()
  for (name in rev(names(kinds))) {  # converted from the last argument to the first
    if (kinds[[name]] %in% c("rule", "rules")) {
      # Nodes and weights are converted and checked together, at the nodes.
      if (name == "nodes") {
        check <- if (kinds[[name]] == "rule") scoring_rule_problem else rules_problem
        problem <- check(args$nodes, args$weights)
        if (!is.null(problem)) return(problem)
      }
      next
    }
    out <- convert(args[[name]], kinds[[name]])
    if (out$error) return(out)
    converted[[name]] <- out$value
  }
  if (entry %in% scoring_entries) return(expected_scoring(entry, converted))
  if (entry %in% names(fit_entries)) return(expected_fit(entry, converted))
  if (entry == "information") return(expected_information(converted))
  dat <- converted$dat
  n <- ncol(dat)
  if (entry %in% c("patternrows", "responsecounts")) {
    return(list(error = FALSE, entry = entry, n = n, rows = nrow(dat)))
  }
  k <- params_per_item(converted$model_type)
  if (entry == "calibrate") {
    problem <- prior_problem(converted$prior)
    if (!is.null(problem)) {
      return(list(error = TRUE, prefix = problem, class = "std::invalid_argument"))
    }
    refused <- weights_error(converted$weights, nrow(dat))
    if (!is.null(refused)) return(refused)
    # NA becomes the smallest int in the conversion, which is refused as negative.
    if (is.na(converted$quadrature) || converted$quadrature < 0 ||
        converted$quadrature > 1000) {
      return(list(error = TRUE, prefix = "quadrature must be", class = "std::invalid_argument"))
    }
    problem <- box_problem(converted$box, k)
    if (!is.null(problem)) {
      return(list(error = TRUE, prefix = problem, class = "std::invalid_argument"))
    }
    start <- converted$start
    if (nrow(start) > 0 && (nrow(start) != n || ncol(start) != k)) {
      return(list(error = TRUE, prefix = "start must have", class = "std::invalid_argument"))
    }
  }
  if (entry %in% c("uirtestimate", "calibrate")) {
    return(list(error = FALSE, n = n, k = k, extended = entry == "calibrate"))
  }
  ip <- converted$itemParams
  if (nrow(ip) != n || ncol(ip) != k) {
    return(list(error = TRUE, prefix = "itemParams must have", class = "std::invalid_argument"))
  }
  if (entry == "patternposterior") {
    items <- converted$items
    if (nrow(items) != n || ncol(items) != 3) {
      return(list(error = TRUE, prefix = "items must be a", class = "std::invalid_argument"))
    }
    spread <- if (isTRUE(converted$method == 0L)) "sd" else "se"
    return(list(error = FALSE, entry = entry, n = n, dat = dat, third = spread,
                missing = isTRUE(converted$missing), lz = isTRUE(converted$lz),
                in_place = isTRUE(converted$in_place)))
  }
  flag <- if (entry %in% c("eapposterior", "scorepatterns")) FALSE else converted$matrix_flag
  if (flag && length(converted$prob_matrix) < 40 * n) {
    return(list(error = TRUE, prefix = "prob_matrix must hold at least",
                class = "std::invalid_argument"))
  }
  with_sd <- entry == "eapposterior" ||
    (entry == "scorepatterns" && isTRUE(converted$method == 0L))
  list(error = FALSE, entry = entry, n = n, dat = dat, third = if (with_sd) "sd" else "path",
       missing = isTRUE(converted$missing))
}

# The shape checks of the scoring entries, in their order, and what a result must hold.
expected_scoring <- function(entry, converted) {
  shape_error <- function(prefix) list(error = TRUE, prefix = prefix,
                                       class = "std::invalid_argument")
  items <- converted$items
  if (entry == "scoretable") {
    if (ncol(items) != 3) return(shape_error("items must be a"))
    return(list(error = FALSE, entry = entry, n = nrow(items)))
  }
  dat <- converted$dat
  if (entry %in% c("likelihoodtraits", "likelihoodtraitsthreaded")) {
    bounds <- suppressWarnings(as.double(unclass(converted$bounds)))
    if (length(bounds) != 2 || !all(is.finite(bounds)) || !(bounds[1] < bounds[2])) {
      return(shape_error("bounds must be two finite numbers"))
    }
  } else if (nrow(converted$uniforms) != nrow(dat)) {
    return(shape_error("uniforms must have one row per row of dat"))
  } else {
    u <- suppressWarnings(as.double(unclass(converted$uniforms)))
    if (anyNA(u) || any(u < 0 | u > 1)) return(shape_error("uniforms must be numbers in [0, 1]"))
  }
  if (nrow(items) != ncol(dat) || ncol(items) != 3) return(shape_error("items must be a"))
  list(error = FALSE, entry = entry, dat = dat, draws = ncol(converted$uniforms))
}

# Number of distinct stored patterns of a response matrix (one empty pattern per row set
# when it has rows but no columns).
# Distinct patterns as the fit entries store them: NA and NaN kept as missing responses.
pattern_count <- function(dat) {
  if (nrow(dat) == 0) return(0L)
  if (ncol(dat) == 0) return(1L)
  nrow(unique(stored_values(dat, TRUE)))
}

expected_fit <- function(entry, converted) {
  shape_error <- function(prefix) list(error = TRUE, prefix = prefix,
                                       class = "std::invalid_argument")
  items <- converted$items
  dat <- converted$dat
  n <- ncol(dat)
  if (!is.null(converted$nodes)) {
    problem <- rule_problem(converted$nodes, converted$rule_weights)
    if (!is.null(problem)) {
      return(list(error = TRUE, prefix = problem, class = "std::invalid_argument"))
    }
  }
  if (nrow(items) != n || ncol(items) != 3) return(shape_error("item parameters must be a"))
  if (n > fit_entries[[entry]]) return(shape_error("this statistic is computed for at most"))
  if (entry == "rowresidualcorrelation") {
    # Read straight from the rows: every row needs its position among the trait values.
    refused <- weights_error(converted$weights, nrow(dat))
    if (!is.null(refused)) return(refused)
    rows <- suppressWarnings(as.integer(unclass(converted$rows)))
    if (length(rows) != nrow(dat)) return(shape_error("rows must hold one pattern position"))
    if (anyNA(rows) || any(rows < 1 | rows > length(converted$theta))) {
      return(shape_error("rows must be positions in theta"))
    }
    return(list(error = FALSE, entry = entry, n = n))
  }
  # Rows of weight zero are left out of the pattern store.
  if (!is.null(converted$weights)) {
    refused <- weights_error(converted$weights, nrow(dat))
    if (!is.null(refused)) return(refused)
    w <- as.double(converted$weights)
    if (length(w) > 0) dat <- dat[w > 0, , drop = FALSE]
  }
  patterns <- pattern_count(dat)
  if (!is.null(converted$theta) && length(converted$theta) != patterns) {
    return(shape_error("theta must hold one value per distinct response pattern"))
  }
  list(error = FALSE, entry = entry, n = n, patterns = patterns)
}

# Names and lengths of the fit entries' lists; every element double.
problem_with_fit <- function(res, want) {
  n <- want$n
  margins <- n + n * (n - 1) / 2
  shapes <- switch(want$entry,
    itemfit = list(S_X2 = n, df = n, groups = n, used = 1, examinees = n + 1,
                   observed = (n + 1) * n, expected = (n + 1) * n),
    localdependence = list(LD = n * n, used = 1),
    modelfit = list(M2 = 1, margins = 1, parameters = 1, rank = 1, used = 1,
                    observed = margins, expected = margins),
    personfit = list(lz = want$patterns),
    residualcorrelation = list(Q3 = n * n, used = 1),
    rowresidualcorrelation = list(Q3 = n * n, used = 1),
    meansquares = stats::setNames(
      as.list(rep(c(want$patterns, n), each = 6)),
      paste0(rep(c("pattern_", "item_"), each = 6),
             c("count", "standardized", "squared", "variance", "outfit_spread",
               "infit_spread"))))
  if (!is.list(res) || !identical(names(res), names(shapes))) return("names differ")
  for (name in names(shapes)) {
    e <- res[[name]]
    if (typeof(e) != "double" || length(e) != shapes[[name]]) {
      return(sprintf("element %s is %s[%d]", name, typeof(e), length(e)))
    }
  }
  NULL
}

# Case weights as the calibration and information entries check them: numeric(0) or one
# finite, non-negative weight per row.
weights_error <- function(weights, rows) {
  w <- as.double(weights)
  if (length(w) != 0 && length(w) != rows) {
    return(list(error = TRUE, prefix = "weights must have one entry per row",
                class = "std::invalid_argument"))
  }
  if (any(!is.finite(w) | w < 0)) {
    return(list(error = TRUE, prefix = "weights must be finite and non-negative",
                class = "std::invalid_argument"))
  }
  NULL
}

# What a quadrature rule (nodes and weights, as a fit keeps them) is refused for, or NULL.
rule_problem <- function(nodes, weights) {
  x <- as.double(nodes)
  w <- as.double(weights)
  if (length(x) != length(w) || length(x) == 0) return("quadrature nodes and weights must have")
  if (length(x) > 1000) return("a quadrature rule needs between")
  if (any(!is.finite(x) | !is.finite(w) | w < 0)) return("quadrature nodes and weights must be")
  if (abs(sum(w) - 1) > 1e-10) return("quadrature weights must sum to 1")
  NULL
}

# The information entry refuses a bad rule, bad weights, parameters of the wrong shape, then
# too many parameters.
expected_information <- function(converted) {
  problem <- rule_problem(converted$nodes, converted$rule_weights)
  if (!is.null(problem)) {
    return(list(error = TRUE, prefix = problem, class = "std::invalid_argument"))
  }
  refused <- weights_error(converted$weights, nrow(converted$dat))
  if (!is.null(refused)) return(refused)
  n <- ncol(converted$dat)
  k <- params_per_item(converted$model_type)
  params <- converted$params
  if (nrow(params) != n || ncol(params) != k) {
    return(list(error = TRUE, prefix = "params must have", class = "std::invalid_argument"))
  }
  if (n * k > 10000) {
    return(list(error = TRUE, prefix = "the information matrix of",
                class = "std::invalid_argument"))
  }
  # numeric(0) means no prior; anything else is decoded like calibrate's.
  problem <- if (length(converted$prior) == 0) NULL else prior_problem(converted$prior)
  if (!is.null(problem)) {
    return(list(error = TRUE, prefix = problem, class = "std::invalid_argument"))
  }
  list(error = FALSE, entry = "information", p = n * k)
}

# ---- Checking an outcome ----------------------------------------------------------------

reference <- NULL  # theta and weights of a plain calibration: the same in every result

# The stored response value of each entry: truncated to a 32-bit integer (0 when out of
# range or not a number), of which the low 8 bits are read as a signed value.
response_values <- function(dat) {
  x <- suppressWarnings(as.double(dat))
  t <- trunc(x)
  t[is.na(t) | t < -2^31 | t > 2^31 - 1] <- 0
  low <- t %% 256
  matrix(ifelse(low >= 128, low - 256, low), nrow(dat), ncol(dat))
}

# The stored value of each entry; with `missing`, NA and NaN are -1 (a response not given)
# and every other value is 0 or 1.
stored_values <- function(dat, missing) {
  stored <- response_values(dat)
  if (missing) {
    stored <- (stored != 0) * 1
    stored[is.na(suppressWarnings(as.double(dat)))] <- -1
  }
  stored
}

# The rows the trait entries report: distinct stored patterns, lexicographic, as 0/1. With
# `missing`, NA and NaN are kept as missing responses (-1, before 0 in the order; NA in
# the result) and every other value is 0 or 1.
expected_patterns <- function(dat, missing = FALSE) {
  if (nrow(dat) == 0) return(numeric(0))
  if (ncol(dat) == 0) return(list(count = 1L, values = numeric(0)))
  u <- unique(stored_values(dat, missing))
  u <- u[do.call(order, unname(as.data.frame(u))), , drop = FALSE]
  values <- as.vector(t(u != 0)) * 1
  values[as.vector(t(u)) == -1 & missing] <- NA
  list(count = nrow(u), values = values)
}

problem_with_calibration <- function(res, want) {
  n <- want$n
  # calibrate()'s own entry runs on the rule it was asked for, or on a refined one.
  nodes <- if (want$extended && is.list(res) && is.double(res$theta)) length(res$theta) else 40
  shapes <- list(z = c("double", 3 * n), iterations = c("integer", 1), LL = c("double", 1),
               r = c("double", nodes * n), f = c("double", nodes),
               theta = c("double", nodes), weights = c("double", nodes),
               prob_mat = c("double", nodes * n))
  if (want$extended) {
    names(shapes)[2] <- "passes"
    shapes <- c(shapes, list(converged = c("logical", 1), loglik = c("double", 1),
                             log_prior = c("double", 1), max_change = c("double", 1),
                             max_gradient = c("double", 1), gradient = c("double", want$k * n),
                             near_bound = c("logical", want$k * n),
                             f_item = c("double", nodes * n), rule_type = c("character", 1),
                             quadrature_error = c("double", 1),
                             refinements = c("integer", 1), accurate = c("logical", 1),
                             on_bound = c("logical", want$k * n)))
  }
  if (!is.list(res) || !identical(names(res), names(shapes))) return("names differ")
  if (!identical(names(attributes(res)), "names")) return("extra attributes on the list")
  for (name in names(shapes)) {
    e <- res[[name]]
    if (typeof(e) != shapes[[name]][1] || length(e) != as.numeric(shapes[[name]][2]) ||
        !is.null(attributes(e))) {
      return(sprintf("element %s is %s[%d]", name, typeof(e), length(e)))
    }
  }
  passes <- if (want$extended) res$passes + 1L else res$iterations
  # Each refinement of the rule may run up to 501 passes more.
  most <- 502 * if (want$extended) res$refinements + 1 else 1
  if (is.na(passes) || passes < 2 || passes > most) return(sprintf("iterations = %d", passes))
  if (want$extended && is.na(res$converged)) return("converged is NA")
  if (want$k < 3 && n > 0 && any(res$z[(want$k * n + 1):(3 * n)] != 0)) {
    return("z is not zero beyond the model's parameters")
  }
  standard <- !want$extended || (identical(res$rule_type, "Gauss-Hermite") && nodes == 40)
  if (!is.null(reference) && standard && (!identical(res$theta, reference$theta) ||
                                          !identical(res$weights, reference$weights))) {
    return("theta or weights differ from the 40-point rule")
  }
  NULL
}

# patternposterior: per-pattern traits and their spread, every row's pattern, the count of
# unsettled patterns and of rows without an answer, and lz per pattern when asked for. Rows
# scored in place (only when asked for) have one "pattern" each and no "row".
problem_with_posterior <- function(res, want) {
  names <- c("trait", want$third, "row", "unsettled", "empty_rows", if (want$lz) "lz")
  if (!is.list(res) || !identical(names(res), names)) return("names differ")
  if (want$lz && (typeof(res$lz) != "double" || length(res$lz) != length(res$trait))) {
    return("lz is not one double per pattern")
  }
  if (!identical(names(attributes(res)), "names")) return("extra attributes on the list")
  if (!all(vapply(res, function(e) is.null(attributes(e)), logical(1)))) {
    return("an element has attributes")
  }
  P <- length(res$trait)
  spread <- res[[want$third]]
  if (typeof(res$trait) != "double" || typeof(spread) != "double" || length(spread) != P) {
    return("trait and its spread differ in type or length")
  }
  if (typeof(res$unsettled) != "integer" || length(res$unsettled) != 1) {
    return("unsettled is not one integer")
  }
  rows <- nrow(want$dat)
  if (typeof(res$empty_rows) != "double" || length(res$empty_rows) != 1 ||
      !(res$empty_rows >= 0 && res$empty_rows <= rows)) {
    return("empty_rows is not a count of rows")
  }
  in_place <- is.null(res$row)
  if (in_place) {
    if (!want$in_place || P != rows) return("rows scored in place unasked, or not one per row")
  } else if (typeof(res$row) != "integer" || length(res$row) != rows ||
             any(res$row < 1 | res$row > P)) {
    return("row is not a pattern position for every row of dat")
  }
  if (!in_place && as.numeric(rows) * want$n <= 2e5) {
    patterns <- expected_patterns(want$dat, isTRUE(want$missing))
    count <- if (is.list(patterns)) patterns$count else 0L
    if (P != count) return(sprintf("%d patterns, expected %d", P, count))
  }
  NULL
}

problem_with_traits <- function(res, want) {
  n <- want$n
  rows <- if (identical(want$entry, "scorepatterns")) "row"
  extra <- if (identical(want$entry, "scorepatterns")) "unsettled"
  if (!is.list(res) || !identical(names(res), c("patterns", "trait", want$third, rows, extra))) {
    return("names differ")
  }
  if (!is.null(extra) && (typeof(res$unsettled) != "integer" || length(res$unsettled) != 1)) {
    return("unsettled is not one integer")
  }
  if (!identical(names(attributes(res)), "names")) return("extra attributes on the list")
  if (!all(vapply(res, function(e) is.null(attributes(e)), logical(1)))) {
    return("an element has attributes")
  }
  P <- length(res$trait)
  if (typeof(res$patterns) != "double" || typeof(res$trait) != "double") return("types differ")
  if (length(res$patterns) != P * n) return("patterns and trait lengths disagree")
  if (want$third == "path" && !identical(res$path, "No path")) return("path is not \"No path\"")
  if (want$third == "sd" && (typeof(res$sd) != "double" || length(res$sd) != P)) {
    return("sd has the wrong type or length")
  }
  if (!is.null(rows) && (typeof(res$row) != "integer" || length(res$row) != nrow(want$dat) ||
                         any(res$row < 1 | res$row > P))) {
    return("row is not a pattern position for every row of dat")
  }
  if (as.numeric(nrow(want$dat)) * n <= 2e5) {
    patterns <- expected_patterns(want$dat, isTRUE(want$missing))
    count <- if (is.list(patterns)) patterns$count else 0L
    values <- if (is.list(patterns)) patterns$values else numeric(0)
    if (P != count) return(sprintf("%d patterns, expected %d", P, count))
    if (!identical(res$patterns, values)) return("pattern rows differ from the distinct rows")
  } else if (!all(res$patterns %in% c(0, 1, NA)) || P > nrow(want$dat)) {
    return("patterns are not 0/1 rows of the data")
  }
  NULL
}

# The row-to-pattern map (1-based positions, one per row) and the per-column counts.
problem_with_helper <- function(res, want) {
  if (want$entry == "patternrows") {
    if (typeof(res) != "integer" || length(res) != want$rows) return("wrong row map shape")
    if (want$rows > 0 && (min(res) < 1 || max(res) > want$rows)) return("row map out of range")
    return(NULL)
  }
  if (!identical(names(res), c("invalid", "missing", "correct", "empty_rows"))) {
    return("wrong count names")
  }
  if (!all(lengths(res[1:3]) == want$n) || length(res$empty_rows) != 1) {
    return("wrong count lengths")
  }
  if (res$empty_rows > want$rows) return("more empty rows than rows")
  if (want$n > 0 && any(res$invalid + res$missing + res$correct > want$rows)) {
    return("counts exceed the rows")
  }
  NULL
}

problem_with_information <- function(res, want) {
  if (typeof(res) != "double" || !identical(attributes(res), list(dim = c(want$p, want$p)))) {
    return("not a p x p numeric matrix")
  }
  if (!identical(res, t(res))) return("not symmetric")
  NULL
}

problem_with_scoring <- function(res, want) {
  if (want$entry == "scoretable") {
    if (!identical(names(res), c("theta", "se", "probability", "settled"))) {
      return("wrong table names")
    }
    if (!all(vapply(res[1:3], typeof, "") == "double") || !all(lengths(res[1:3]) == want$n + 1)) {
      return("wrong table columns")
    }
    if (!identical(typeof(res$settled), "logical") || length(res$settled) != 1) {
      return("settled is not one logical")
    }
    return(NULL)
  }
  rows <- nrow(want$dat)
  if (want$entry == "plausiblevalues") {
    if (typeof(res) != "double" || !identical(dim(res), c(rows, want$draws))) {
      return("wrong plausible value matrix shape")
    }
    return(NULL)
  }
  if (!identical(names(res), c("trait", "se", "at_bound", "row"))) return("wrong names")
  if (typeof(res$trait) != "double" || typeof(res$se) != "double" ||
      length(res$se) != length(res$trait)) {
    return("trait and se differ in type or length")
  }
  if (typeof(res$at_bound) != "logical" || length(res$at_bound) != length(res$trait) ||
      !identical(is.na(res$at_bound), is.na(res$trait))) {
    return("at_bound is not a flag for every estimate")
  }
  if (typeof(res$row) != "integer" || length(res$row) != rows) return("wrong row map shape")
  if (rows > 0 && (min(res$row) < 1 || max(res$row) > length(res$trait))) {
    return("row map out of range")
  }
  NULL
}

# Messages that only R's memory manager or a broken protection could produce.
memory_manager <- "cannot allocate|memory exhausted|long vectors|protect\\(\\)|stack imbalance"

problem_with_error <- function(err, want) {
  got <- conditionMessage(err)
  if (!inherits(err, "C++Error")) return(paste("an R error not raised by the guard:", got))
  if (grepl(memory_manager, got)) return(paste("a memory manager error:", got))
  if (isTRUE(want$error)) {
    if (!inherits(err, want$class)) {
      return(sprintf("class %s, expected %s", class(err)[1], want$class))
    }
    if (!is.null(want$message) && !identical(got, want$message)) {
      return(sprintf("message \"%s\", expected \"%s\"", got, want$message))
    }
    if (!is.null(want$prefix) && !startsWith(got, want$prefix)) {
      return(sprintf("message \"%s\", expected \"%s ...\"", got, want$prefix))
    }
    return(NULL)
  }
  paste("failed on arguments it accepts:", got)
}

describe <- function(x) {
  d <- attr(x, "dim", exact = TRUE)
  shape <- if (length(d) > 0) paste(d, collapse = "x") else length(x)
  value <- if (is.atomic(x) && length(x) == 1) paste0("=", format(x)) else ""
  sprintf("%s[%s]%s", typeof(x), shape, value)
}

calls_made <- 0L
failures <- character(0)

# Runs one call and records what is wrong with its outcome, if anything.
run_case <- function(entry, args, label, check_unchanged = TRUE) {
  want <- expected_outcome(entry, args)
  before <- if (check_unchanged) serialize(args, NULL)
  outcome <- withCallingHandlers(
    tryCatch(list(value = invoke(entry, args)), error = function(e) list(error = e)),
    warning = function(w) invokeRestart("muffleWarning"))
  calls_made <<- calls_made + 1L
  problem <- if (!is.null(outcome$error)) {
    problem_with_error(outcome$error, want)
  } else if (isTRUE(want$error)) {
    sprintf("returned a result, expected \"%s\"",
            if (is.null(want$message)) want$prefix else want$message)
  } else if (entry %in% c("uirtestimate", "calibrate")) {
    problem_with_calibration(outcome$value, want)
  } else if (entry %in% c("patternrows", "responsecounts")) {
    problem_with_helper(outcome$value, want)
  } else if (entry %in% scoring_entries) {
    problem_with_scoring(outcome$value, want)
  } else if (entry %in% names(fit_entries)) {
    problem_with_fit(outcome$value, want)
  } else if (entry == "information") {
    problem_with_information(outcome$value, want)
  } else if (entry == "patternposterior") {
    problem_with_posterior(outcome$value, want)
  } else {
    problem_with_traits(outcome$value, want)
  }
  if (is.null(problem) && check_unchanged && !identical(serialize(args, NULL), before)) {
    problem <- "an argument was modified"
  }
  if (!is.null(problem)) {
    args_text <- paste(names(args), vapply(args, describe, ""), sep = "=", collapse = ", ")
    failures <<- c(failures, sprintf("%s (%s) %s(%s): %s", label, calls_made, entry,
                                     args_text, problem))
  }
  invisible(outcome)
}

# ---- Argument generators -----------------------------------------------------------------

special_values <- c(NA, NaN, Inf, -Inf, 1e308, -1e308, 2, -1, 0.5, 0.999, 255, 256, -129,
                    2^31, -2^31, 2^31 - 1, 1e10, -0, 5e-324, 3.7)

fill_values <- function(size, style) {
  switch(style,
    binary = as.double(runif(size) < 0.5),
    skewed = as.double(runif(size) < 0.97),
    dirty = ifelse(runif(size) < 0.1, sample(special_values, size, TRUE),
                   as.double(runif(size) < 0.5)),
    wild = sample(special_values, size, TRUE),
    uniform = runif(size, -3, 3)
  )
}

with_storage <- function(values, rows, cols, storage) {
  v <- switch(storage,
    double = values,
    integer = suppressWarnings(as.integer(ifelse(abs(values) < 2^31, values, NA))),
    logical = as.logical(values),
    raw = as.raw(ifelse(is.finite(values) & values >= 0 & values < 256, values, 0)),
    complex = complex(real = values, imaginary = ifelse(runif(length(values)) < 0.05, 1, 0))
  )
  matrix(v, rows, cols)
}

random_storage <- function() {
  sample(c("double", "integer", "logical", "raw", "complex"), 1,
         prob = c(0.6, 0.15, 0.1, 0.08, 0.07))
}

# Response matrices: empty, degenerate, wide, tall, ordinary and a few large ones, whose
# out-of-bounds reads would land in other live memory instead of a redzone.
random_shape <- function(large_ok) {
  u <- runif(1)
  if (large_ok && u < 0.006) return(c(2000, 300))
  if (large_ok && u < 0.009) return(c(300, 2000))
  if (u < 0.04) return(c(0, 0))
  if (u < 0.08) return(c(0, sample(1:12, 1)))
  if (u < 0.12) return(c(sample(1:40, 1), 0))
  if (u < 0.17) return(c(1, 1))
  if (u < 0.20) return(c(1, 5000))
  if (u < 0.22) return(c(0, 20000))
  if (u < 0.25) return(c(5000, 1))
  if (u < 0.30) return(c(sample(1:3, 1), sample(1:8, 1)))
  c(sample(1:80, 1), sample(1:12, 1))
}

random_dat <- function(large_ok = TRUE) {
  shape <- random_shape(large_ok)
  style <- sample(c("binary", "skewed", "dirty", "wild"), 1, prob = c(0.55, 0.1, 0.25, 0.1))
  with_storage(fill_values(prod(shape), style), shape[1], shape[2],
               if (runif(1) < 0.7) "double" else random_storage())
}

good_item_params <- function(n, k, internal) {
  a <- runif(n, 0.4, 2.2)
  b <- runif(n, -2.5, 2.5)
  c <- runif(n, 0.02, 0.3)
  cols <- if (internal) list(b, a, -a * b, log(c / (1 - c))) else list(b, a, b, c)
  switch(k, cbind(cols[[1]]), cbind(cols[[2]], cols[[3]]), cbind(cols[[2]], cols[[3]], cols[[4]]))
}

random_item_params <- function(n, k) {
  shape <- switch(sample(1:10, 1, prob = c(6, 0.5, 0.5, 0.5, 0.5, 0.4, 0.4, 0.4, 0.4, 0.4)),
                  c(n, k), c(n + 1, k), c(max(n - 1, 0), k), c(n, k + 1), c(n, max(k - 1, 0)),
                  c(0, 0), c(1, 1), c(k, n), c(0, k), c(n, 0))
  values <- if (all(shape == c(n, k)) && runif(1) < 0.8) {
    as.vector(good_item_params(n, k, runif(1) < 0.5))
  } else {
    fill_values(prod(shape), sample(c("uniform", "wild"), 1))
  }
  if (runif(1) < 0.15) values[sample.int(length(values) + 1, 1) - 1] <- sample(special_values, 1)
  with_storage(values, shape[1], shape[2], if (runif(1) < 0.85) "double" else random_storage())
}

random_prob_matrix <- function(n) {
  size <- sample(c(40 * n, 40 * n, 40 * n, 40 * n - 1, 40 * max(n - 1, 0), 0, 1, 40 * n + 7), 1)
  size <- max(size, 0)
  values <- if (runif(1) < 0.8) runif(size, 0.001, 0.999) else fill_values(size, "wild")
  storage <- if (runif(1) < 0.85) "double" else random_storage()
  v <- as.vector(with_storage(values, size, 1, storage))
  if (runif(1) < 0.1 && size == 40 * n) dim(v) <- c(40, n)
  v
}

model_numbers <- list(1, 2, 3, 0, 4, -1, NA, -2^31 + 1, 2^31 - 1, 2.9, 1.9, -0.5, 1e10, NaN,
                      Inf, TRUE, 2L, NA_integer_, as.raw(1), 2 + 0i, 3 + 1i)
method_numbers <- list(0, 1, 7, -1, NA, 2.9, 0.5, -0.9, 2^31 - 1, -2^31 + 1, TRUE, FALSE,
                       as.raw(0), NaN, 0L)
flags <- list(TRUE, FALSE, NA, 0, 1, 0.5, NaN, 2L, as.raw(0), as.raw(3), 0 + 1i, NA_integer_)
epsilons <- list(Inf, 1e308, 1e3, 0.1, 1e-3, 1e-4, 0, -1, -0.5, -Inf, NaN, NA, -1e308, 5e-324,
                 TRUE, 1L, as.raw(1), 1 + 1i)

bounds_values <- list(c(-6, 6), c(-6, 6), c(-1, 1), c(6, -6), c(2, 2), 3, numeric(0),
                      c(NA, 1), c(-Inf, 6), c(-1e308, 1e308), c(0, 1e-300), c(-6, 6, 7),
                      c(-6L, 6L), c(TRUE, TRUE), c(-2 + 1i, 2 + 0i))

# Uniform numbers for the plausible values: mostly one row per response row.
random_uniforms <- function(rows) {
  shape <- c(sample(c(rows, rows, rows, rows + 1, max(rows - 1, 0), 0), 1), sample(0:6, 1))
  values <- if (runif(1) < 0.85) runif(prod(shape)) else fill_values(prod(shape), "wild")
  with_storage(values, shape[1], shape[2], if (runif(1) < 0.9) "double" else random_storage())
}

pick <- function(values) values[[sample.int(length(values), 1)]]

# Boxes of calibrate(): mostly none, otherwise usable or broken ones.
random_box <- function() {
  pick(list(numeric(0), numeric(0), numeric(0), c(NA, NA, NA, NA), c(0.2, 3, 1e-6, 0.5),
            c(NA, 4, 0.01, NA), c(3, 1, NA, NA), c(NA, NA, 0, 0.5), c(NA, NA, 0.4, 0.3),
            c(NaN, 1, NA, NA), c(1, 2, 3), c(-Inf, Inf, 1e-300, 1 - 1e-9)))
}

# Quadrature rules: mostly usable ones (the standard rule, an odd-sized one, a grid), now and
# then nodes and weights that do not make a rule.
standard_rule <- Korvel:::gauss_hermite_rule(40L)
random_rule <- function() {
  rule <- pick(list(standard_rule, standard_rule, Korvel:::gauss_hermite_rule(21L),
                    Korvel:::grid_rule(61L)))
  if (runif(1) < 0.8) return(rule)
  switch(sample(1:4, 1),
         list(nodes = rule$nodes[-1], weights = rule$weights),
         list(nodes = rule$nodes, weights = 2 * rule$weights),
         list(nodes = replace(rule$nodes, 1, sample(special_values, 1)), weights = rule$weights),
         list(nodes = numeric(0), weights = numeric(0)))
}

no_prior <- rep(c(0, 0, 1), 3)
# Mostly usable priors (flat, or normal, lognormal and beta ones), now and then broken ones.
random_prior <- function() {
  if (runif(1) < 0.5) return(no_prior)
  good <- c(1, 0, 2, 2, 0, 0.5, 3, 5, 17)
  if (runif(1) < 0.7) return(good)
  bad <- good
  bad[sample.int(9, 1)] <- pick(list(NaN, Inf, -1, 0, 7, NA))
  if (runif(1) < 0.3) bad <- bad[seq_len(sample(0:10, 1))]
  bad
}

# Trait values for the fit entries: mostly one per distinct pattern of the data.
random_theta <- function(dat) {
  size <- sample(c(rep(pattern_count(dat), 5), pattern_count(dat) + 1, 0, 1), 1)
  values <- if (runif(1) < 0.85) runif(size, -4, 4) else fill_values(size, "wild")
  as.vector(with_storage(values, size, 1, if (runif(1) < 0.9) "double" else random_storage()))
}

# Every row's 1-based position among `values` trait values: mostly valid, now and then of
# the wrong length, out of range, NA or not whole.
random_rows <- function(rows, values) {
  valid <- if (values > 0) sample.int(values, rows, TRUE) else integer(rows)
  switch(sample(1:6, 1, prob = c(6, 1, 1, 1, 1, 1)),
         valid, c(valid, 1L), replace(valid, sample.int(max(rows, 1), 1), values + 1L),
         replace(valid, sample.int(max(rows, 1), 1), NA), as.double(valid) + 0.5,
         replace(as.double(valid), sample.int(max(rows, 1), 1), sample(special_values, 1)))
}

# Calibration stays cheap: a long run (an epsilon that may not end the loop early) only on
# small data, where a pass costs about (rows + 40) x items; larger data gets one pass.
cheap_epsilon <- function(epsilon, dat) {
  d <- attr(dat, "dim", exact = TRUE)
  cost <- if (length(d) == 2) (d[1] + 40) * d[2] else 0
  if (cost <= 2000 || length(epsilon) != 1 || !typeof(epsilon) %in% numeric_storage) {
    return(epsilon)
  }
  if (isTRUE(suppressWarnings(as.double(unclass(epsilon))) >= 1e3)) epsilon else Inf
}

# Case weights: none, a usable vector, zeros, or one of the wrong length or with values
# the calibration refuses.
random_weights <- function(rows) {
  rows <- if (is.null(rows)) 0 else rows
  w <- switch(sample(1:5, 1, prob = c(4, 3, 1, 1, 1)),
              numeric(0), runif(rows, 0, 3), rep(0, rows), runif(rows + 1),
              replace(runif(rows), sample.int(max(rows, 1), 1), sample(special_values, 1)))
  if (runif(1) < 0.1) suppressWarnings(as.integer(w)) else w
}

random_args <- function(entry) {
  kinds <- entries[[entry]]
  dat <- random_dat()
  # The information costs items^2, so its data stay modest.
  if (entry == "information" && ncol(dat) > 300) dat <- dat[, seq_len(300), drop = FALSE]
  n <- ncol(dat)
  model_type <- pick(model_numbers)
  k <- params_per_item(model_number(model_type))
  # The summed-score table costs items^2, so its tables stay modest.
  scoring_items <- if (entry == "scoretable") sample(0:300, 1) else n
  args <- list(
    itemParams = random_item_params(n, k), dat = dat, model_type = model_type,
    params = random_item_params(n, k),
    items = random_item_params(scoring_items, 3), bounds = pick(bounds_values),
    uniforms = random_uniforms(nrow(dat)),
    method = pick(method_numbers), matrix_flag = pick(flags),
    prob_matrix = random_prob_matrix(n),
    epsilon = if (runif(1) < 0.05) 1e-4 else pick(epsilons),
    mincell = pick(epsilons),
    verbose = pick(list(FALSE, FALSE, TRUE, NA, 0)),
    prior = random_prior(),
    threads = pick(list(1, 1, 2, 4, 0, -1, NA, 1e10, 2^31 - 1, TRUE, 2.5, 64)),
    theta = if ("theta" %in% names(kinds)) random_theta(dat),
    missing = pick(list(FALSE, TRUE, TRUE, NA, 1)),
    weights = random_weights(nrow(dat)),
    quadrature = pick(list(0L, 0L, 40L, 21L, 61L, -1L, 1001L)),
    start = matrix(0, 0, 0),
    box = random_box(),
    nodes = NULL, tolerance = pick(list(1e-8, 0, 1e-8, NaN, -1, Inf)),
    cubic = pick(flags), lz = pick(flags), in_place = pick(flags)
  )
  if ("rows" %in% names(kinds)) args$rows <- random_rows(nrow(dat), length(args$theta))
  rule <- random_rule()
  args$nodes <- rule$nodes
  args$rule_weights <- rule$weights
  # The scoring entries take their rules as nodes and weights (lists of them for several).
  if (any(kinds %in% c("rule", "rules"))) {
    rule <- random_rules(single = any(kinds == "rule"))
    args$nodes <- rule$nodes
    args$weights <- rule$weights
  }
  args <- args[names(kinds)]
  # Now and then any R value at all in one argument.
  if (runif(1) < 0.15) args[sample(names(kinds), 1)] <- list(pick(odd_values()))
  if ("epsilon" %in% names(args)) args["epsilon"] <- list(cheap_epsilon(args$epsilon, args$dat))
  if (entry == "calibrate") {
    rows <- NROW(args$dat)
    args["dat"] <- list(small_calibration_data(args$dat))
    # Weights that matched the rows keep matching.
    if (is.numeric(args$weights) && length(args$weights) == rows && NROW(args$dat) < rows) {
      args["weights"] <- list(args$weights[seq_len(NROW(args$dat))])
    }
  }
  args
}

# calibrate() iterates towards the maximum whatever epsilon says (random responses make
# that take the full 501 passes), so it is given small response matrices only.
small_calibration_data <- function(dat) {
  d <- attr(dat, "dim", exact = TRUE)
  if (!is.matrix(dat) || length(d) != 2 || (d[1] + 40) * d[2] <= 2000) return(dat)
  dat[seq_len(min(d[1], 40)), seq_len(min(d[2], 20)), drop = FALSE]
}

# Quadrature rules: mostly usable ones (a Gauss-Hermite-like rule, normal grids), now and
# then nodes and weights of other lengths or values the rules refuse. `single`: one rule
# as two vectors, else lists of rules.
usable_rule <- function(points) {
  x <- seq(-8, 8, length.out = points)
  w <- dnorm(x)
  list(nodes = x, weights = w / sum(w))
}
random_rules <- function(single) {
  rules <- lapply(pick(list(40, c(60, 120), 7, 1, c(20, 40, 1000))), usable_rule)
  nodes <- lapply(rules, `[[`, "nodes")
  weights <- lapply(rules, `[[`, "weights")
  if (runif(1) < 0.2) {
    r <- sample.int(length(nodes), 1)
    switch(sample(1:5, 1),
           weights[[r]] <- weights[[r]] * 2,
           weights[[r]][1] <- pick(list(NaN, -1, Inf, NA)),
           nodes[[r]] <- nodes[[r]][-1],
           nodes[[r]] <- numeric(0),
           nodes[r] <- list(pick(odd_values())))
  }
  if (runif(1) < 0.05) weights <- weights[-1]
  if (single) {
    list(nodes = nodes[[1]], weights = if (length(weights) > 0) weights[[1]] else numeric(0))
  } else {
    list(nodes = nodes, weights = weights)
  }
}

# Every kind of R value that can reach an argument.
setClass("FuzzRecord", representation(x = "numeric"))
odd_values <- function() list(
  NULL, logical(0), TRUE, NA, c(TRUE, FALSE), 1L, integer(0), NA_integer_, 1:3,
  0.5, numeric(0), NaN, Inf, -Inf, 1e308, -1e308, c(1, 2), 1 + 2i, complex(0), NA_complex_,
  as.raw(1), raw(0), "1", character(0), NA_character_, c("a", "b"),
  list(), list(1), list(1, 2), function(x) x, sum, `if`, new.env(), list2env(list(a = 1)),
  emptyenv(), quote(x), quote(f(x)), expression(1), y ~ x, pairlist(a = 1),
  new("externalptr"), new("FuzzRecord", x = 1), factor("a"), data.frame(a = 1:2),
  array(1, c(2, 2, 2)), array(1:3, 3), matrix(list(1, 2, 3, 4), 2), matrix("1", 2, 2),
  matrix(TRUE, 2, 2), matrix(as.raw(1), 2, 2), matrix(1 + 1i, 2, 2), matrix(1, 1, 1),
  matrix(0, 0, 0), structure(1, class = "fuzz"), structure(matrix(1, 1, 1), class = "fuzz")
)

# Arguments that every entry accepts; the sweep replaces one of them at a time.
baseline_args <- function(entry) {
  dat <- matrix(as.double(runif(40 * 6) < 0.6), 40, 6)
  list(itemParams = good_item_params(6, 2, entry == "mapinterface"), dat = dat,
       model_type = 2, method = 0, matrix_flag = FALSE, prob_matrix = runif(240),
       epsilon = 1e-3, verbose = FALSE, missing = TRUE, items = good_item_params(6, 3, FALSE),
       bounds = c(-6, 6), uniforms = matrix(runif(80), 40, 2), threads = 2,
       theta = runif(pattern_count(dat), -3, 3),
       rows = rep_len(seq_len(pattern_count(dat)), nrow(dat)),
       params = good_item_params(6, 2, TRUE), mincell = 1,
       weights = if (any(entries[[entry]] == "rules")) {
         list(usable_rule(40)$weights)
       } else if (any(entries[[entry]] == "rule")) {
         usable_rule(40)$weights
       } else {
         numeric(0)
       },
       nodes = if (any(entries[[entry]] == "rules")) {
         list(usable_rule(40)$nodes)
       } else if (any(entries[[entry]] == "rule")) {
         usable_rule(40)$nodes
       } else {
         standard_rule$nodes
       },
       tolerance = 1e-8, cubic = TRUE, lz = TRUE, in_place = TRUE,
       rule_weights = standard_rule$weights,
       prior = no_prior, quadrature = 0L, start = matrix(0, 0, 0),
       box = numeric(0))[names(entries[[entry]])]
}

sweep_cases <- function() {
  cases <- list()
  for (entry in names(entries)) {
    for (name in names(entries[[entry]])) {
      values <- c(odd_values(),
                  switch(entries[[entry]][[name]], int = model_numbers, double = epsilons,
                         bool = flags, list()))
      for (i in seq_along(values)) cases[[length(cases) + 1]] <- list(entry, name, i)
    }
  }
  cases
}

sweep_call <- function(case) {
  entry <- case[[1]]
  name <- case[[2]]
  args <- baseline_args(entry)
  values <- c(odd_values(), switch(entries[[entry]][[name]], int = model_numbers,
                                   double = epsilons, bool = flags, list()))
  args[name] <- list(values[[case[[3]]]])
  # The trait entries need the matching shapes for whatever model number was swept in.
  if (name == "model_type" && "itemParams" %in% names(args)) {
    k <- params_per_item(model_number(values[[case[[3]]]]))
    args$itemParams <- good_item_params(6, k, entry == "mapinterface")
  }
  if (name == "model_type" && "params" %in% names(args)) {
    args$params <- good_item_params(6, params_per_item(model_number(values[[case[[3]]]])), TRUE)
  }
  run_case(entry, args, "sweep")
}

# ---- Runs ---------------------------------------------------------------------------------

set.seed(seed)
reference_run <- invoke("uirtestimate", list(matrix(as.double(runif(200) < 0.5), 40, 5), 2, 1e-3))
reference <- reference_run[c("theta", "weights")]

# R memory in use (cons cells and vector cells), after a full collection.
memory_mb <- function() {
  gc()
  sum(gc()[, 1] * c(56, 8)) / 2^20
}

# Whatever a phase's calls converted or allocated is released once their results are gone.
check_released <- function(phase) {
  now <- memory_mb()
  if (now - last_memory > 8) {
    failures <<- c(failures, sprintf("%.1f MB of R memory still in use after the %s",
                                     now - last_memory, phase))
  }
  last_memory <<- now
}
last_memory <- memory_mb()

cases <- sweep_cases()
cases <- cases[sample.int(length(cases))]
for (case in cases[seq_len(min(length(cases), total_calls))]) sweep_call(case)
while (calls_made < total_calls) {
  entry <- sample(names(entries), 1)
  run_case(entry, random_args(entry), "random")
}
check_released("generated calls")

# A warning handler that exits (tryCatch(warning = )) or options(warn = 2) leaves a call
# through R's long jump from inside the argument conversion. Converted arguments held by the
# entry point must still be released, or their memory stays in use for the whole session.
unwind_trials <- 20L
unwind_warned <- 0L
for (i in seq_len(unwind_trials)) {
  big <- matrix(rbinom(200 * 1000, 1, 0.5), 200, 1000)  # integer: converted to a copy
  warns <- matrix(complex(real = 1, imaginary = 1), 1, 1)
  prob <- as.integer(rbinom(40 * 1000, 1, 0.5))
  outcomes <- list(
    tryCatch(invoke("uirtestimate", list(big, 2 + 1i, Inf)), warning = function(w) w),
    tryCatch(invoke("abilityinterface", list(warns, big, 1, 0, TRUE, prob)),
             warning = function(w) w),
    tryCatch(invoke("eapposterior", list(warns, big, 1)), warning = function(w) w)
  )
  calls_made <- calls_made + length(outcomes)
  unwind_warned <- unwind_warned + sum(vapply(outcomes, inherits, logical(1), "warning"))
}
rm(big, warns, prob, outcomes)
check_released("calls left through a warning handler")
if (unwind_warned != 3L * unwind_trials) {
  failures <- c(failures, sprintf("conversion warnings reached the handler %d of %d times",
                                  unwind_warned, 3L * unwind_trials))
}

# The same with R's allocation failing inside a call: the vector heap is filled with small
# blocks up to its limit (R_MAX_VSIZE, set by the caller) and then given back a little at a
# time, so that result lists or argument copies cannot be allocated at every stage of a
# call. Only R's memory error may come back, and everything the calls made must be released.
limit_mb <- mem.maxVSize()
if (is.finite(limit_mb) && limit_mb <= 4096) {
  wide <- matrix(as.double(runif(20 * 8000) < 0.5), 20, 8000)
  wide_int <- matrix(rbinom(20 * 4000, 1, 0.5), 20, 4000)
  params <- cbind(rep(1, 8000), rep(0, 8000))
  heap_calls <- list(
    list("uirtestimate", list(wide, 2, Inf)),
    list("calibrate", list(wide_int, 1, Inf, FALSE, TRUE, 2L, numeric(0), no_prior, 40L,
                           matrix(0, 0, 0), numeric(0))),
    list("eapinterface", list(params, wide, 2, FALSE, 0)),
    list("mapinterface", list(params[1:4000, ], wide_int, 2, FALSE, 0)),
    list("likelihoodtraits", list(cbind(1, rep(0, 2000), 0.1), wide[, 1:2000], 1, c(-6, 6))),
    list("likelihoodtraitsthreaded",
         list(cbind(1, rep(0, 2000), 0.1), wide[, 1:2000], 1, c(-6, 6), 2L)),
    list("plausiblevalues", list(cbind(1, rep(0, 500), 0), wide[, 1:500],
                                 matrix(0.5, 20, 400), 2L, usable_rule(40)$nodes,
                                 usable_rule(40)$weights, TRUE)),
    list("scoretable", list(cbind(1, rep(0, 300), 0), list(usable_rule(960)$nodes),
                            list(usable_rule(960)$weights), 1e-8))
  )
  block_cells <- 32768  # 256 kB
  ballast <- list()
  repeat {
    block <- tryCatch(numeric(block_cells), error = function(e) NULL)
    if (is.null(block)) break
    ballast[[length(ballast) + 1]] <- block
  }
  rm(block)
  heap_errors <- 0L
  for (blocks_back in c(0, 1, 1, 1, 1, 2, 2, 4, 4, 8, 8)) {
    ballast <- ballast[seq_len(max(length(ballast) - blocks_back, 0))]
    for (call in heap_calls) {
      message <- tryCatch({
        invoke(call[[1]], call[[2]])
        NA_character_
      }, error = function(e) conditionMessage(e))
      calls_made <- calls_made + 1L
      if (!is.na(message)) {
        heap_errors <- heap_errors + 1L
        if (!grepl("memory|allocate", message)) {
          failures <- c(failures, paste("under a full heap:", call[[1]], message))
        }
      }
    }
  }
  rm(ballast, wide, wide_int, params, heap_calls)
  if (heap_errors == 0L) failures <- c(failures, "the full heap never made a call fail")
  after <- invoke("uirtestimate", list(matrix(as.double(runif(200) < 0.5), 40, 5), 2, 1e-3))
  problem <- problem_with_calibration(after, list(n = 5, k = 2, extended = FALSE))
  if (!is.null(problem)) failures <- c(failures, paste("after a full heap:", problem))
  rm(after)
  check_released("calls under a full heap")
} else {
  say("FUZZ note: R_MAX_VSIZE is not set, the full-heap trials are skipped")
}

# A long vector (2^31 elements) for a scalar argument: R cannot give its length as an int,
# yet the answer must be the usual conversion error. KORVEL_FUZZ_LONG_VECTORS=0 skips it
# (it needs 2 GB).
if (Sys.getenv("KORVEL_FUZZ_LONG_VECTORS", "1") != "0") {
  mem.maxVSize(Inf)
  long <- tryCatch(raw(2^31), error = function(e) NULL)
  if (is.null(long)) {
    say("FUZZ note: no memory for a long vector, its trials are skipped")
  } else {
    for (entry in names(entries)) {
      kinds <- entries[[entry]]
      for (name in names(kinds)[kinds %in% c("int", "double", "bool")]) {
        args <- baseline_args(entry)
        args[[name]] <- long
        run_case(entry, args, "long vector", check_unchanged = FALSE)
      }
    }
    rm(long, args)
  }
  check_released("calls with a long vector")
}

seconds <- proc.time()[["elapsed"]] - started
if (length(failures) > 0) {
  for (f in head(failures, 40)) say("FUZZ FAIL ", f)
  say(sprintf("FUZZ FAILED %d problems in %d calls %.1f s", length(failures), calls_made,
              seconds))
  quit(status = 1)
}
say(sprintf("FUZZ OK %d calls %.1f s", calls_made, seconds))
quit(status = 0)
