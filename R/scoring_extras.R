# Companions of score(): the summed-score table, plausible values and reliability. Like
# score(), each takes a korvel_fit (scoring its calibration data unless `data` is given) or
# an item parameter table with `data`.

score_table <- function(object, data = NULL, na = c("missing", "error", "incorrect"),
                        quadrature = "auto", group = NULL) {
  if (inherits(object, "korvel_groups")) {
    na_given <- !missing(na)
    return(groups_score_table(object, data, group, function(view, part) {
      if (na_given) {
        score_table(view, part, na, quadrature)
      } else {
        score_table(view, part, quadrature = quadrature)
      }
    }))
  }
  check_no_group(group)
  rules <- score_rules(quadrature)
  counted <- database_input(data)
  input <- scoring_input(object, counted$data, NULL, na, missing(na))
  dat <- input$responses
  check_complete_for_summed_scores(dat, "score_table()")
  n <- ncol(dat)
  table <- summed_score_table(input$items, rules)
  # A weighted fit's own data count each row by its case weight, a database table's patterns
  # by their counts.
  weights <- if (counted$counted) counted$weights else own_weights(object, data)
  scores <- rowSums(dat)
  data.frame(
    score = 0:n,
    theta = table$theta,
    se = table$se,
    expected = (if (is.null(weights)) nrow(dat) else sum(weights)) * table$probability,
    observed = if (is.null(weights)) {
      tabulate(scores + 1, nbins = n + 1)
    } else {
      as.vector(tapply(weights, factor(scores, levels = 0:n), sum, default = 0))
    }
  )
}

plausible_values <- function(object, draws = 5, data = NULL, seed = NULL,
                             na = c("missing", "error", "incorrect"), threads = NULL,
                             quadrature = "auto", group = NULL) {
  draws <- check_draws(draws)
  seed <- check_seed(seed)
  if (inherits(object, "korvel_groups")) {
    na_given <- !missing(na)
    return(groups_plausible_values(object, data, group, seed, function(view, part) {
      if (na_given) {
        plausible_values(view, draws, part, NULL, na, threads, quadrature)
      } else {
        plausible_values(view, draws, part, NULL, threads = threads, quadrature = quadrature)
      }
    }))
  }
  check_no_group(group)
  # The rule that finds where each posterior lies on the drawing grid.
  locating <- if (identical(quadrature, "auto")) {
    grid_rule(locating_grid_points)
  } else {
    score_rules(quadrature)$last
  }
  threads <- resolve_threads(threads)
  # A database table's patterns are counted there and drawn for once per examinee counted.
  counted <- database_input(data)
  if (counted$counted) {
    check_draw_count(sum(counted$weights), draws)
    data <- counted$data[rep(seq_along(counted$weights), counted$weights), , drop = FALSE]
  }
  input <- scoring_input(object, data, NULL, na, missing(na), threads)
  dat <- input$responses
  check_draw_count(nrow(dat), draws)
  check_memory(bytes_per[["plausible_value"]] * nrow(dat) * draws,
               sprintf("`draws` = %d for %d rows of `data`", draws, nrow(dat)),
               "draw fewer values or draw them for fewer rows at a time")
  uniforms <- with_seed(seed, matrix(stats::runif(nrow(dat) * draws), nrow(dat), draws))
  # Every value is drawn from its own uniform number, so the values do not depend on how
  # the rows are shared out among the threads.
  values <- .Call("Korvel_plausiblevalues", item_matrix(input$items), dat, uniforms, threads,
                  locating$nodes, locating$weights, identical(quadrature, "auto"),
                  PACKAGE = "Korvel")
  dimnames(values) <- list(rownames(dat), paste0("PV", seq_len(draws)))
  if (counted$counted) return(cbind(patterns_frame(list(patterns = data)), values))
  values
}

# With quadrature = "auto", plausible values find each posterior from a normal grid of this
# many points (spacing 0.13), fine enough to place any posterior the drawing grid resolves.
locating_grid_points <- 120L

reliability_methods <- c("EAP", "MAP", "ML", "WLE", "EAPsum")

# Marginal reliability of EAP scores: 1 - mean posterior variance / trait variance (1, the
# standard normal of the calibration). Empirical reliability of a method's scores:
# var(theta) / (var(theta) + mean(se^2)) over the examinees with finite estimates.
reliability <- function(object, method = c("EAP", "MAP", "ML", "WLE", "EAPsum"), data = NULL,
                        bounds = c(-6, 6), quadrature = "auto", group = NULL) {
  method <- check_choice(method, reliability_methods, "method")
  if (inherits(object, "korvel_groups")) {
    return(by_group(object, data, group, function(view, part) {
      reliability(view, method, part, bounds, quadrature)
    }))
  }
  check_no_group(group)
  bounds <- check_bounds(bounds)
  score_rules(quadrature)  # checked before any scoring starts
  # Examinees without any answered item carry no measurement and are left out, as they are
  # left out of the calibration.
  answered <- answered_rows(scoring_input(object, data, NULL, na_choices, TRUE)$responses)
  eap <- suppressMessages(score(object, data, method = "EAP", quadrature = quadrature))
  eap <- eap[answered, , drop = FALSE]
  chosen <- if (method == "EAP") {
    eap
  } else {
    score(object, data, method = method, bounds = bounds,
          quadrature = quadrature)[answered, , drop = FALSE]
  }
  finite <- is.finite(chosen$theta) & is.finite(chosen$se)
  weights <- own_weights(object, data)
  if (is.null(weights)) {
    spread <- stats::var(chosen$theta[finite])
    marginal <- 1 - mean(eap$se^2)
    error <- mean(chosen$se[finite]^2)
    used <- sum(finite)
    examinees <- nrow(chosen)
  } else {
    # A weighted fit's own data: every mean weighted by the case weights; the variance
    # divides by the total weight less the factor calibrate() divided the weights by
    # (1 for counts without a common factor), which does not depend on their scale.
    weights <- weights[answered]
    w <- weights[finite]
    centre <- sum(w * chosen$theta[finite]) / sum(w)
    spread <- sum(w * (chosen$theta[finite] - centre)^2) / (sum(w) - fit_weight_scale(object))
    marginal <- 1 - sum(weights * eap$se^2) / sum(weights)
    error <- sum(w * chosen$se[finite]^2) / sum(w)
    used <- sum(w)
    examinees <- sum(weights)
  }
  structure(list(
    marginal = marginal,
    empirical = spread / (spread + error),
    method = method,
    used = used,
    examinees = examinees
  ), class = "korvel_reliability")
}

print.korvel_reliability <- function(x, digits = 3, ...) {
  digits <- check_digits(digits)
  cat(sprintf("Marginal reliability (EAP): %s\n", format(round(x$marginal, digits))))
  cat(sprintf("Empirical reliability (%s): %s", x$method, format(round(x$empirical, digits))))
  if (x$used < x$examinees) {
    cat(sprintf(", from the %s of %s examinees with finite estimates", format_count(x$used),
                format_count(x$examinees)))
  }
  cat("\n")
  invisible(x)
}

# Which rows of a checked response matrix have at least one answer; the row pass is only
# made when the compiled counts say some row has none.
answered_rows <- function(dat) {
  if (response_counts(dat)$empty_rows == 0) return(rep(TRUE, nrow(dat)))
  rowSums(!is.na(dat)) > 0
}

check_draws <- function(draws) {
  if (!is.numeric(draws) || length(draws) != 1 || !is.finite(draws) || draws < 1 ||
      draws != round(draws)) {
    stop_input("`draws` must be a positive whole number")
  }
  if (draws > max_plausible_values) {
    stop_input(sprintf("`draws` must be at most %d", max_plausible_values))
  }
  as.integer(draws)
}

# The most values one call draws: the uniform numbers and the values are each one R
# vector of rows x draws doubles (about 17 GB apiece at this size), indexed as R's integers.
max_plausible_values <- .Machine$integer.max

check_draw_count <- function(rows, draws) {
  if (as.numeric(rows) * draws > max_plausible_values) {
    stop_input(sprintf(paste("`draws` = %d for %d rows of `data` asks for %.0f values;",
                             "at most %d can be drawn in one call"),
                       draws, rows, as.numeric(rows) * draws, max_plausible_values))
  }
}

check_seed <- function(seed) {
  if (is.null(seed)) return(NULL)
  if (!is.numeric(seed) || length(seed) != 1 || !is.finite(seed) || seed != round(seed) ||
      abs(seed) > .Machine$integer.max) {
    stop_input("`seed` must be NULL or a single whole number")
  }
  as.integer(seed)
}

# Evaluates `code` after set.seed(seed) and puts the caller's random number stream back
# afterwards, so a seeded call neither depends on nor disturbs the session's stream. With
# a NULL seed, `code` draws from the session's stream as usual.
with_seed <- function(seed, code) {
  if (is.null(seed)) return(code)
  env <- globalenv()
  saved <- if (exists(".Random.seed", envir = env, inherits = FALSE)) {
    get(".Random.seed", envir = env, inherits = FALSE)
  }
  on.exit({
    if (is.null(saved)) {
      if (exists(".Random.seed", envir = env, inherits = FALSE)) {
        rm(".Random.seed", envir = env)
      }
    } else {
      assign(".Random.seed", saved, envir = env)
    }
  })
  set.seed(seed)
  code
}

# The case weights of a weighted fit when its own calibration data are used (data NULL),
# else NULL.
own_weights <- function(object, data) {
  if (is.null(data) && inherits(object, "korvel_fit")) object$weights else NULL
}
