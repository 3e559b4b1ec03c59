# The check of korvel_fit objects that every method and function taking a fit runs first,
# so that a fit edited in place, read back from a file or merely carrying the class is either
# sound or refused with one message naming the field that is wrong.
#
# The checks are a table: one entry per field the methods read, in an order where every
# check can rely on the fields checked before it. A new field gets an entry here; fields
# without an entry are left alone, so fits may carry more than the methods read.

# A whole number >= `lowest` (NULL when it is one, else what it should be).
whole_number_problem <- function(value, lowest = 0) {
  if (is.numeric(value) && length(value) == 1 && is.finite(value) && value == round(value) &&
      value >= lowest) {
    return(NULL)
  }
  sprintf("must be a whole number of at least %d", lowest)
}

# A single number, finite unless `finite` is FALSE (NULL when it is one).
number_problem <- function(value, finite = TRUE) {
  if (is.numeric(value) && length(value) == 1 && is.null(dim(value)) &&
      (!finite || is.finite(value))) {
    return(NULL)
  }
  if (finite) "must be a single finite number" else "must be a single number"
}

numeric_column <- function(table, name) {
  col <- table[[name]]
  is.numeric(col) && !is.factor(col) && is.null(dim(col))
}

# Items out of the model's parameter space, as text naming them and the bound, or NULL.
# Slopes at or below zero are refused only when `positive` is TRUE.
parameter_space_problem <- function(items, model, positive = TRUE) {
  rules <- list(
    list(bad = model == "1PL" & items$a != 1, what = "slopes a other than 1",
         why = "the 1PL fixes every slope at 1"),
    list(bad = positive & model != "1PL" & items$a <= 0, what = "slopes a <= 0",
         why = paste0("the ", model, " needs a > 0; an item with a negative slope is often ",
                      "miskeyed: rescore or remove it and calibrate again")),
    list(bad = model != "3PL" & items$c != 0, what = "guessing parameters c other than 0",
         why = paste0("the ", model, " has no guessing")),
    list(bad = model == "3PL" & (items$c < 0 | items$c >= 1),
         what = "guessing parameters c outside [0, 1)", why = NULL)
  )
  for (rule in rules) {
    bad <- rule$bad & !is.na(rule$bad)
    if (any(bad)) {
      return(paste0("has ", rule$what, " for items: ", name_list(rownames(items)[bad]),
                    if (!is.null(rule$why)) paste0("; ", rule$why)))
    }
  }
  NULL
}

check_fit_items <- function(items, fit, facts) {
  if (!is.data.frame(items) || nrow(items) == 0) {
    return("must be a data frame with one row per item")
  }
  missing <- c("a", "b", "c")[!vapply(c("a", "b", "c"), numeric_column, logical(1),
                                      table = items)]
  if (length(missing) > 0) return(paste0("lacks numeric columns: ", name_list(missing)))
  values <- cbind(items$a, items$b, items$c)
  bad <- rowSums(!is.finite(values)) > 0
  estimation_failed <- identical(fit$converged, FALSE)
  # A failed estimation is kept with its non-finite estimates, which can be printed but not
  # used.
  if (any(bad) && (facts$use != "report" || !estimation_failed)) {
    return(paste0("has missing or infinite parameters for items: ",
                  name_list(rownames(items)[bad]),
                  if (estimation_failed) " (the estimation failed)"))
  }
  # The trait computations take a^2 and a b (and a theta over the widest trait range).
  overflowing <- !bad & (!is.finite(items$a^2) | !is.finite(items$a * items$b) |
                           !is.finite(items$a * max_trait_bound))
  if (any(overflowing)) {
    return(paste0("has parameters too large for the trait computations (a^2 or a b ",
                  "overflows) for items: ", name_list(rownames(items)[overflowing])))
  }
  parameter_space_problem(items, fit$model, facts$use == "score")
}

check_fit_data <- function(data, fit, facts) {
  if (!is.matrix(data) || !is.numeric(data) || ncol(data) != nrow(fit$items) ||
      nrow(data) == 0) {
    return(sprintf("must be the numeric response matrix of the fit, with %d columns (items)",
                   nrow(fit$items)))
  }
  counts <- if (is.null(facts$tally)) {
    response_counts(data, facts$threads)
  } else {
    facts$tally(data, fit, facts$threads)
  }
  if (any(counts$invalid > 0)) {
    return(paste0("has values other than 0, 1 and NA in columns: ",
                  name_list(rownames(fit$items)[counts$invalid > 0])))
  }
  facts$counts <- counts
  NULL
}

check_fit_na <- function(na, fit, facts) {
  if (!is.character(na) || length(na) != 1 || !(na %in% na_choices)) {
    return(paste0("must be one of ", paste0("\"", na_choices, "\"", collapse = ", ")))
  }
  if (na != "missing" && any(facts$counts$missing > 0)) {
    return(sprintf("is \"%s\", but the fit's data hold NA responses", na))
  }
  NULL
}

check_fit_weights <- function(weights, fit, facts) {
  if (!is.numeric(weights) || !is.null(dim(weights))) return("must be a numeric vector")
  rows <- if (is.null(fit$data)) length(weights) else nrow(fit$data)
  if (length(weights) != rows) {
    return(sprintf("must hold one weight per row of the data (%d)", rows))
  }
  bad <- !is.finite(weights) | weights < 0
  if (any(bad)) {
    return(paste0("must be finite and non-negative; rows: ", name_list(as.character(which(bad)))))
  }
  if (all(weights == 0) || !is.finite(sum(weights))) return("must add up to a positive number")
  NULL
}

# Examinees the fit stands for: rows with an answer, or the sum of their weights.
fit_examinees <- function(fit, counts) {
  if (is.null(fit$weights)) return(nrow(fit$data) - counts$empty_rows)
  if (counts$empty_rows == 0) return(sum(fit$weights))
  sum(fit$weights[rowSums(!is.na(fit$data)) > 0])
}

# Sums of weights taken in another order differ in the last bits.
examinee_tolerance <- 1e-9

check_fit_nobs <- function(nobs, fit, facts) {
  problem <- number_problem(nobs)
  if (!is.null(problem)) return(problem)
  if (is.null(fit$data)) return(NULL)
  held <- fit_examinees(fit, facts$counts)
  if (abs(nobs - held) > examinee_tolerance * max(1, held)) {
    return(sprintf("is %s, but the fit's data and weights hold %s examinees with an answer",
                   format_count(nobs), format_count(held)))
  }
  NULL
}

# What the examinees without an answered item weigh: their number, or their weights.
check_fit_unanswered <- function(unanswered, fit, facts) {
  if (!is.null(number_problem(unanswered)) || unanswered < 0) return("must be a number >= 0")
  if (is.null(fit$data)) return(NULL)
  all_rows <- if (is.null(fit$weights)) nrow(fit$data) else sum(fit$weights)
  left_out <- all_rows - fit$nobs
  if (abs(unanswered - left_out) > examinee_tolerance * max(1, all_rows)) {
    return(sprintf("is %s, but the fit's data leave %s examinees without an answer out",
                   format_count(unanswered), format_count(left_out)))
  }
  NULL
}

check_fit_df <- function(df, fit, facts) {
  free <- nrow(fit$items) * params_per_item(fit$model)
  if (!is.numeric(df) || length(df) != 1 || !identical(as.numeric(df), as.numeric(free))) {
    return(sprintf("must be %d, the free parameters of %d %s items", free, nrow(fit$items),
                   fit$model))
  }
  NULL
}

check_fit_vcov <- function(vcov, fit, facts) {
  p <- nrow(fit$items) * params_per_item(fit$model)
  if (!is.matrix(vcov) || !is.numeric(vcov) || !identical(dim(vcov), c(p, p))) {
    return(sprintf("must be a %d x %d numeric matrix (one row and column per parameter)", p, p))
  }
  if (any(is.infinite(vcov))) return("has infinite entries")
  NULL
}

check_fit_prior <- function(prior, fit, facts) {
  if (!is.list(prior) || inherits(prior, "korvel_prior")) return("must be a list of item priors")
  checked <- tryCatch(check_prior(prior, fit$model), korvel_error = function(e) e)
  if (inherits(checked, "korvel_error")) {
    return(paste0("is not a set of item priors for the ", fit$model, " (",
                  conditionMessage(checked), ")"))
  }
  for (name in names(checked)) {
    p <- checked[[name]]$parameters
    if (!is.numeric(p) || length(p) != 2 || !all(is.finite(p)) || p[2] <= 0 ||
        (checked[[name]]$family == "beta" && p[1] <= 0)) {
      return(sprintf("has invalid parameters for its prior on %s", name))
    }
  }
  NULL
}

check_fit_at_bound <- function(at_bound, fit, facts) {
  if (!is.data.frame(at_bound) || !all(c("item", "parameter", "value") %in% names(at_bound)) ||
      !numeric_column(at_bound, "value")) {
    return("must be a data frame with columns item, parameter and value")
  }
  NULL
}

check_fit_responses <- function(responses, fit, facts) {
  if (!is.data.frame(responses) || nrow(responses) != nrow(fit$items) ||
      !numeric_column(responses, "answered") || !numeric_column(responses, "correct")) {
    return("must be a data frame of answered and correct counts, one row per item")
  }
  NULL
}

check_fit_quadrature <- function(quadrature, fit, facts) {
  if (!is.data.frame(quadrature) || nrow(quadrature) < 1 ||
      !numeric_column(quadrature, "theta") || !numeric_column(quadrature, "weight") ||
      !all(is.finite(quadrature$theta)) || !all(is.finite(quadrature$weight)) ||
      any(quadrature$weight < 0)) {
    return(paste("must be a data frame of finite quadrature nodes (theta) and non-negative",
                 "weights (weight)"))
  }
  NULL
}

# The quadrature rule beside the nodes and weights: its type, a grid's range, and the error
# left in the log-likelihood (NA when not known).
check_fit_rule <- function(rule, fit, facts) {
  general <- "must be a quadrature rule (type \"Gauss-Hermite\" or \"grid\")"
  if (!is.list(rule) || !identical(length(rule$type), 1L) ||
      !(rule$type %in% c("Gauss-Hermite", "grid"))) {
    return(general)
  }
  if (identical(rule$type, "grid") &&
      !(is.numeric(rule$range) && length(rule$range) == 2 && all(is.finite(rule$range)))) {
    return(paste(general, "whose grid has a finite range"))
  }
  if (!is.null(rule$error) && !is.null(number_problem(rule$error, finite = FALSE))) {
    return(paste(general, "whose error is a single number or NA"))
  }
  NULL
}

# The box the estimation searched: a lower and an upper bound for each of a, b and c it
# names.
check_fit_bounds <- function(bounds, fit, facts) {
  problem <- "must be a named list of lower and upper bounds for a, b or c"
  if (!is.list(bounds) || length(bounds) == 0 || is.null(names(bounds)) ||
      !all(names(bounds) %in% c("a", "b", "c"))) {
    return(problem)
  }
  ranged <- vapply(bounds, function(r) {
    is.numeric(r) && length(r) == 2 && !anyNA(r) && r[1] <= r[2]
  }, logical(1))
  if (all(ranged)) NULL else problem
}

# The latent distribution of each group: its mean and SD.
check_fit_latent <- function(latent, fit, facts) {
  if (!is.data.frame(latent) || nrow(latent) < 1 || !numeric_column(latent, "mean") ||
      !numeric_column(latent, "sd") || !all(is.finite(latent$mean)) ||
      !all(is.finite(latent$sd) & latent$sd > 0)) {
    return("must be a data frame of finite means (mean) and positive SDs (sd)")
  }
  NULL
}

flag_problem <- function(value) {
  if (is.logical(value) && length(value) == 1 && !is.na(value)) NULL else "must be TRUE or FALSE"
}

# The entries: `required` fields every fit has; the others are checked when present (fits
# made by earlier versions lack some of them).
fit_field_checks <- list(
  model = list(required = TRUE, check = function(value, fit, facts) {
    if (is.character(value) && length(value) == 1 && value %in% model_names) return(NULL)
    "must be one of \"1PL\", \"2PL\", \"3PL\""
  }),
  converged = list(required = TRUE, check = function(value, fit, facts) flag_problem(value)),
  items = list(required = TRUE, check = check_fit_items),
  # Fits stripped of their data still score data given to them.
  data = list(required = FALSE, check = check_fit_data),
  na = list(required = TRUE, check = check_fit_na),
  weights = list(required = FALSE, check = check_fit_weights),
  weight_scale = list(required = FALSE, check = function(value, fit, facts) {
    if (is.null(number_problem(value)) && value > 0) NULL else "must be a positive number"
  }),
  nobs = list(required = TRUE, check = check_fit_nobs),
  unanswered = list(required = FALSE, check = check_fit_unanswered),
  df = list(required = TRUE, check = check_fit_df),
  loglik = list(required = TRUE, check = function(value, fit, facts) {
    number_problem(value, finite = facts$use != "report" || !identical(fit$converged, FALSE))
  }),
  AIC = list(required = TRUE, check = function(value, fit, facts) number_problem(value, FALSE)),
  BIC = list(required = TRUE, check = function(value, fit, facts) number_problem(value, FALSE)),
  iterations = list(required = TRUE, check = function(value, fit, facts) {
    whole_number_problem(value)
  }),
  tol = list(required = TRUE, check = function(value, fit, facts) {
    if (is.null(number_problem(value)) && value > 0) NULL else "must be a positive number"
  }),
  max_change = list(required = FALSE, check = function(value, fit, facts) {
    number_problem(value, FALSE)
  }),
  max_gradient = list(required = FALSE, check = function(value, fit, facts) {
    number_problem(value, FALSE)
  }),
  vcov = list(required = FALSE, check = check_fit_vcov),
  prior = list(required = FALSE, check = check_fit_prior),
  at_bound = list(required = FALSE, check = check_fit_at_bound),
  responses = list(required = FALSE, check = check_fit_responses),
  # The nodes and weights every computation over the trait integrates on.
  quadrature = list(required = TRUE, check = check_fit_quadrature),
  rule = list(required = FALSE, check = check_fit_rule),
  bounds = list(required = FALSE, check = check_fit_bounds),
  latent = list(required = FALSE, check = check_fit_latent),
  key = list(required = FALSE, check = function(value, fit, facts) {
    if (is.character(value) && is.null(dim(value)) && !anyNA(value) &&
        identical(names(value), rownames(fit$items))) {
      return(NULL)
    }
    "must be the keyed option of every item, named by item"
  }),
  choices = list(required = FALSE, check = function(value, fit, facts) {
    rows <- if (is.null(fit$data)) nrow(value) else nrow(fit$data)
    if (is.matrix(value) && is.character(value) &&
        identical(dim(value), c(rows, nrow(fit$items)))) {
      return(NULL)
    }
    "must be the character matrix of the chosen options, one column per item"
  }),
  linked = list(required = FALSE, check = function(value, fit, facts) {
    if (is.list(value)) NULL else "must be the list of links applied to the fit"
  })
)

# Stops unless the fit still holds its calibration data; `why` ends the message.
require_fit_data <- function(fit, arg, why = NULL) {
  if (is.null(fit$data)) {
    stop_input(sprintf("`%s` holds no response data matching its items", arg), why)
  }
}

# Stops unless `fit` is a sound korvel_fit; `arg` is the argument's name in the message.
# `use` is what the caller does with it: "report" the estimates as they are (print, coef,
# logLik, nobs, anova), where a failed estimation's non-finite estimates are accepted;
# "compute" from them (standard errors, plots, fit statistics); or "score" examinees, which
# needs the model's parameter space with positive slopes. An estimated slope below zero
# (a flawed or miskeyed item) can be reported and checked, but not scored with.
# `fields` narrows the check to the fields a caller reads (all of them by default). The
# data's counts are taken on `threads` threads (already resolved).
validate_fit <- function(fit, arg = "fit", use = c("compute", "report", "score"),
                         fields = names(fit_field_checks), threads = 1L) {
  validated_facts(fit, arg, match.arg(use), fields, threads)
  invisible(fit)
}

# validate_fit()'s checks, returning what they learned on the way: an environment with
# `counts`, the response_counts() of the fit's data (when it holds data and they were
# checked), for callers that would otherwise count the data again. `tally`, when given,
# counts the data in place of response_counts(): tally(data, fit, threads), called once the
# fields before the data are sound, returns those counts with whatever else it took of the
# data in the same pass.
validated_facts <- function(fit, arg = "fit", use = c("compute", "report", "score"),
                            fields = names(fit_field_checks), threads = 1L, tally = NULL) {
  use <- match.arg(use)
  if (!inherits(fit, "korvel_fit")) {
    stop_input(sprintf("`%s` must be a korvel_fit from calibrate(); got an object of class %s",
                       arg, paste(class(fit), collapse = "/")))
  }
  if (!is.list(fit) || (length(fit) > 0 && is.null(names(fit)))) {
    stop_input(sprintf("`%s` has the class korvel_fit but is not a fit from calibrate() ", arg),
               "(not a list of named fields)")
  }
  facts <- new.env(parent = emptyenv())
  facts$use <- use
  facts$threads <- threads
  facts$tally <- tally
  for (field in intersect(names(fit_field_checks), fields)) {
    entry <- fit_field_checks[[field]]
    value <- fit[[field]]
    if (is.null(value)) {
      if (entry$required) {
        stop_input(sprintf("`%s` is not a fit from calibrate(): it has no field `%s`", arg,
                           field))
      }
      next
    }
    problem <- entry$check(value, fit, facts)
    if (!is.null(problem)) stop_input(sprintf("`%s$%s` %s", arg, field, problem))
  }
  facts
}
