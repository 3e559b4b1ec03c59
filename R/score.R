# Trait estimation for examinees: EAP (posterior mean and standard deviation, integrated
# over normal grids refined until they no longer move, or over a Gauss-Hermite rule), MAP
# (posterior mode under a standard normal prior), ML (maximum likelihood), WLE (Warm's
# weighted likelihood) and EAPsum (EAP given the summed score). The compiled routines score
# each distinct response pattern once; the results are spread back over the examinees here.

score_methods <- c("EAP", "MAP", "ML", "WLE", "EAPsum")

score <- function(object, data = NULL, method = c("EAP", "MAP", "ML", "WLE", "EAPsum"),
                  model = NULL, na = c("missing", "error", "incorrect"), bounds = c(-6, 6),
                  weights = NULL, threads = NULL, quadrature = "auto", group = NULL) {
  if (inherits(object, "korvel_groups")) {
    return(score_groups(object, data, method, if (missing(na)) object$na else na, bounds,
                        weights, resolve_threads(threads), group, quadrature))
  }
  method <- check_choice(method, score_methods, "method")
  bounds <- check_bounds(bounds)
  rules <- score_rules(quadrature)
  threads <- resolve_threads(threads)
  # A database table is scored once per pattern counted in the database.
  counted <- database_input(data, weights)
  data <- counted$data
  weights <- counted$weights
  input <- scoring_input(object, data, model, na, missing(na), threads)
  items <- input$items
  model <- input$model
  dat <- input$responses  # the compiled routines ignore dimnames
  keep_missing <- input$na == "missing"
  # The fit's own data keep the fit's weights; other data take the weights given here.
  if (is.null(weights)) weights <- own_weights(object, data)
  weights <- check_weights(weights, nrow(dat))

  if (method %in% c("ML", "WLE")) {
    res <- .Call("Korvel_likelihoodtraitsthreaded", item_matrix(items), dat,
                 match(method, c("ML", "WLE")) - 1L, bounds, threads, PACKAGE = "Korvel")
    out <- data.frame(theta = nan_as_na(res$trait)[res$row], se = nan_as_na(res$se)[res$row],
                      at_bound = res$at_bound[res$row])
    report_at_bound(out$at_bound, method, bounds)
  } else if (method == "EAPsum") {
    check_complete_for_summed_scores(dat, "`method` \"EAPsum\"")
    table <- summed_score_table(items, rules)
    summed <- rowSums(dat) + 1
    out <- data.frame(theta = table$theta[summed], se = table$se[summed])
  } else {
    res <- pattern_posterior(items, model, dat, method, keep_missing, threads, rules,
                             in_place = TRUE)
    if (keep_missing) report_unanswered(res$empty_rows)
    # The module scores distinct patterns; every examinee takes the score of its pattern.
    # MAP's standard error is the curvature of the log posterior at the mode, the
    # information of the answered items plus the prior's 1, in the usual
    # Fisher-information approximation.
    theta <- res$trait
    spread <- if (method == "EAP") res$sd else res$se
    # Rows scored in place come without "row": their scores are one per row already.
    if (!is.null(res$row)) {
      theta <- theta[res$row]
      spread <- spread[res$row]
    }
    out <- data.frame(theta = theta, se = spread)
  }
  # A pattern's score does not depend on weights; they are carried along for weighted
  # summaries of the scores.
  if (counted$counted) return(scores_by_pattern(data, weights, out))
  if (!is.null(weights)) out$weight <- weights
  if (!is.null(rownames(dat))) rownames(out) <- rownames(dat)
  out
}

# EAP (with posterior SDs) or MAP (with standard errors) of every distinct pattern of the
# 0/1 matrix `dat` (numeric, integer or logical): the compiled list of "trait", "sd" (EAP)
# or "se" (MAP), "row" (each row's pattern position), "unsettled" and "empty_rows" (the rows
# without any answer). NA in `dat` is a response not given when keep_missing is TRUE.
# `rules` comes from score_rules(); MAP does not use it. `threads` is resolved already.
# With `lz`, the list also holds "lz", each pattern's person-fit lz at its trait value.
# With `in_place`, EAP on a single rule may score every row as a pattern of its own where the
# rows are all but surely distinct (the same bits, one "pattern" per row, and "row" NULL):
# for callers that only spread the results over the rows.
pattern_posterior <- function(items, model, dat, method, keep_missing, threads, rules,
                              lz = FALSE, in_place = FALSE) {
  params <- if (method == "EAP") eap_params(items, model) else map_params(items, model)
  res <- .Call("Korvel_patternposterior", unname(params), item_matrix(items), dat,
               model_number(model), match(method, c("EAP", "MAP")) - 1L, keep_missing, threads,
               rules$nodes, rules$weights, rules$tolerance, lz, in_place, PACKAGE = "Korvel")
  if (method == "EAP") report_unsettled(res$unsettled, "response patterns", rules)
  res
}

# The summed-score table (list of theta, se and probability for the scores 0 .. n) over
# `rules` from score_rules().
summed_score_table <- function(items, rules) {
  table <- .Call("Korvel_scoretable", item_matrix(items), rules$nodes, rules$weights,
                 rules$tolerance, PACKAGE = "Korvel")
  report_unsettled(if (table$settled) 0L else 1L, "summed-score table", rules)
  table
}

# The rules posterior summaries integrate over. "auto": normal grids (the standard normal
# trait of the calibration) of auto_grid_points points on [-8, 8]; each pattern is scored
# on the first and again on every next grid until its EAP and posterior SD move by at most
# auto_score_tolerance. A number: that many Gauss-Hermite points alone.
score_rules <- function(quadrature) {
  points <- check_quadrature(quadrature)
  if (points == 0L) {
    rule_sequence(lapply(auto_grid_points, grid_rule), auto_score_tolerance)
  } else {
    rule_sequence(list(gauss_hermite_rule(points)))
  }
}

# Rules (as grid_rule() and fit_rule() give them) in the form the compiled scoring takes;
# a single rule is used as it is.
rule_sequence <- function(rules, tolerance = 0) {
  list(nodes = lapply(rules, `[[`, "nodes"), weights = lapply(rules, `[[`, "weights"),
       tolerance = tolerance, last = rules[[length(rules)]])
}

# The grids of "auto": the spacing halves from one to the next, from 0.27 to 0.017 on the
# trait scale. The trapezoidal rule's error falls like exp(-2 pi^2 (sd / spacing)^2) for a
# posterior of SD sd, so the first grid already settles ordinary tests' patterns and the
# last one posteriors narrower than 0.05.
auto_grid_points <- c(60L, 120L, 240L, 480L, 960L)
auto_score_tolerance <- 1e-8

# One warning when patterns (or a table) still moved on the finest rule of "auto".
report_unsettled <- function(unsettled, what, rules) {
  if (!is.null(unsettled) && unsettled > 0) {
    what <- if (unsettled == 1) sub("s$", "", what) else what
    warning(sprintf(paste("%d %s still changed by more than %g on the finest grid (%d",
                          "points): too narrow a posterior for it"),
                    unsettled, what, rules$tolerance, rules$last$points), call. = FALSE)
  }
}

# The one message about ML or WLE estimates cut at `bounds`.
report_at_bound <- function(at_bound, method, bounds) {
  hits <- sum(at_bound, na.rm = TRUE)
  if (hits > 0) {
    message(sprintf(paste("%d %s of `data` %s %s estimates at the edge of `bounds` [%g, %g]:",
                          "the maximum lies beyond it (column at_bound)"),
                    hits, if (hits == 1) "row" else "rows", if (hits == 1) "has" else "have",
                    method, bounds[1], bounds[2]))
  }
}

# What every scoring function works from: the item table (a, b, c per item), the model, the
# `na` setting and the checked 0/1 response matrix, columns in item order, which holds NA
# only with na = "missing". `object` is a korvel_fit (data default to the calibration data)
# or an item parameter table (data required). The checks count the data on `threads`
# threads (already resolved).
scoring_input <- function(object, data, model, na, na_missing, threads = 1L) {
  if (inherits(object, "korvel_fit")) {
    validate_fit(object, "object", "score", threads = threads)
    check_unlinked(object, "object")
    items <- object$items
    model <- if (is.null(model)) object$model else check_model(model)
    check_model_fits_items(model, items)
    if (na_missing) na <- object$na
    na <- check_choice(na, na_choices, "na")
    # A fit calibrated from chosen options scores new data against its key.
    if (!is.null(data) && !is.null(object$key)) data <- score_choices(data, object$key)$scored
    if (is.null(data)) {
      # Only an edited fit lacks its calibration data.
      if (!is.matrix(object$data) || !is.numeric(object$data) ||
          ncol(object$data) != nrow(items)) {
        stop_input("`object` holds no response data matching its items; give `data`")
      }
      responses <- object$data
    } else {
      responses <- check_responses(data, na, threads)
    }
    if (ncol(responses) != nrow(items)) {
      stop_input(sprintf("`data` has %d columns but the fit has %d items",
                         ncol(responses), nrow(items)))
    }
    responses <- match_item_columns(responses, rownames(items), data)
  } else {
    items <- check_item_table(object)
    model <- if (is.null(model)) infer_model(items) else check_model(model)
    check_model_fits_items(model, items)
    na <- check_choice(na, na_choices, "na")
    if (is.null(data)) {
      stop_input("`data` is needed when `object` is an item parameter table")
    }
    responses <- check_responses(data, na, threads)
    if (ncol(responses) != nrow(items)) {
      stop_input(sprintf("`object` has %d items (rows) but `data` has %d columns",
                         nrow(items), ncol(responses)))
    }
  }
  # A fit's own data still hold NA when it was calibrated with na = "missing" and is
  # scored with another setting.
  if (na != "missing" && anyNA(responses)) responses <- check_responses(responses, na)
  list(items = items, model = model, na = na, responses = responses)
}

# The one message about examinees scored by the prior alone; `unanswered` counts them.
report_unanswered <- function(unanswered) {
  if (unanswered > 0) {
    message(sprintf("%d %s no answered item; scored by the prior alone (EAP 0, SD 1, MAP 0)",
                    unanswered,
                    if (unanswered == 1) "row of `data` has" else "rows of `data` have"))
  }
}

# Summed scores compare examinees only when all of them answered the same items.
check_complete_for_summed_scores <- function(dat, what) {
  missing <- response_counts(dat)$missing > 0
  if (any(missing)) {
    stop_input(what, " needs every item answered, but `data` has missing responses in ",
               "columns: ", name_list(colnames(dat)[missing]),
               "; use na = \"incorrect\" to score them as wrong")
  }
}

# The widest trait interval ML and WLE search. The trait has the standard normal scale of
# the calibration, so values beyond +-50 mean nothing, and the search's grid and root finder
# are sized for intervals of that order: on far wider ones they lose their accuracy.
max_trait_bound <- 50

check_bounds <- function(bounds) {
  if (!is.numeric(bounds) || length(bounds) != 2 || !all(is.finite(bounds)) ||
      bounds[1] >= bounds[2]) {
    stop_input("`bounds` must be two finite numbers, lower below upper")
  }
  if (any(abs(bounds) > max_trait_bound)) {
    stop_input(sprintf("`bounds` must lie within [-%d, %d] (the trait has the standard ",
                       max_trait_bound, max_trait_bound),
               "normal scale of the calibration); got ",
               paste(format(bounds, trim = TRUE), collapse = ", "))
  }
  as.numeric(bounds)
}

# The item table as the n x 3 (a, b, c) matrix the compiled scoring routines read.
item_matrix <- function(items) unname(as.matrix(items[, c("a", "b", "c")]))

nan_as_na <- function(x) {
  x[is.nan(x)] <- NA
  x
}

# The columns of `responses` in the fit's item order. Columns named like the fit's items are
# matched by name; named columns that are not the fit's items are refused, so that answers
# are never scored against another item's parameters. Unnamed data keep their order.
match_item_columns <- function(responses, item_names, data) {
  given <- colnames(data)
  if (is.null(given)) return(responses)
  unknown <- setdiff(colnames(responses), item_names)
  if (length(unknown) > 0) {
    stop_input("`data` has columns that are not items of the fit: ", name_list(unknown))
  }
  responses[, item_names, drop = FALSE]
}

# An item parameter table in the usual IRT form: a data frame or matrix with a column b and
# optionally a (slopes, 1 when absent) and c (lower asymptotes, 0 when absent).
check_item_table <- function(object, arg = "object") {
  general <- paste(sprintf("`%s` must be a korvel_fit or an item parameter table", arg),
                   "(data frame or matrix) with column b and optionally a and c")
  if (!(is.data.frame(object) || is.matrix(object))) {
    stop_input(general, "; got an object of class ", paste(class(object), collapse = "/"))
  }
  cols <- colnames(object)
  if (is.null(cols) || !("b" %in% cols)) stop_input(general, "; it has no column b")
  if (nrow(object) == 0) stop_input(sprintf("`%s` has no rows (items)", arg))
  used <- intersect(c("a", "b", "c"), cols)
  numeric_col <- vapply(used, function(col) is.numeric(object[, col]), logical(1))
  if (!all(numeric_col)) {
    stop_input(sprintf("`%s` has non-numeric parameter columns: ", arg),
               name_list(used[!numeric_col]))
  }
  n <- nrow(object)
  names <- rownames(object)
  if (is.null(names) || (is.data.frame(object) && .row_names_info(object) <= 0)) {
    names <- paste0("Item", seq_len(n))
  }
  column <- function(col, absent) {
    if (col %in% cols) as.numeric(object[, col]) else rep(absent, n)
  }
  items <- data.frame(a = column("a", 1), b = column("b", NA), c = column("c", 0),
                      row.names = make.unique(names))

  bad <- !is.finite(items$a) | !is.finite(items$b) | !is.finite(items$c)
  if (any(bad)) {
    stop_input(sprintf("`%s` has missing or infinite parameters for items: ", arg),
               name_list(rownames(items)[bad]))
  }
  if (any(items$a <= 0)) {
    stop_input(sprintf("`%s` has slopes a <= 0 for items: ", arg),
               name_list(rownames(items)[items$a <= 0]))
  }
  bad_c <- items$c < 0 | items$c >= 1
  if (any(bad_c)) {
    stop_input(sprintf("`%s` has guessing parameters c outside [0, 1) for items: ", arg),
               name_list(rownames(items)[bad_c]))
  }
  # The trait computations take a^2 and a b (and a theta over the widest trait range), as
  # for a fit's items.
  overflowing <- !is.finite(items$a^2) | !is.finite(items$a * items$b) |
    !is.finite(items$a * max_trait_bound)
  if (any(overflowing)) {
    stop_input(sprintf("`%s` has parameters too large for the trait computations ", arg),
               "(a^2 or a b overflows) for items: ", name_list(rownames(items)[overflowing]))
  }
  items
}

# The smallest model that holds the table: the 1PL when every slope is 1 and every c is 0,
# the 2PL when every c is 0, the 3PL otherwise.
infer_model <- function(items) {
  if (all(items$c == 0)) {
    if (all(items$a == 1)) "1PL" else "2PL"
  } else {
    "3PL"
  }
}

check_model_fits_items <- function(model, items) {
  if (model == "1PL" && any(items$a != 1)) {
    stop_input("`model` \"1PL\" fixes every slope at 1, but these items have other slopes a: ",
               name_list(rownames(items)[items$a != 1]))
  }
  if (model != "3PL" && any(items$c != 0)) {
    stop_input(sprintf("`model` \"%s\" has no guessing, but these items have c > 0: ", model),
               name_list(rownames(items)[items$c != 0]))
  }
  invisible(model)
}
