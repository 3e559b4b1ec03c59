# Does the model fit? Item fit (S-X2), person fit (lz), limited-information model fit (M2)
# and local dependence (LD X2, Q3) of a calibration. The statistics are computed in the
# compiled core from the fit's item parameters and response data; those that integrate over
# the trait (S-X2, M2, LD X2) use the quadrature rule the estimates were made on, and those
# taken at trait estimates (lz, Q3) use score()'s.

# The most items whose M2 weight matrix (margins x margins) is built: at 200 items it
# already takes 3.2 GB.
max_m2_items <- 200L
# The most items of the statistics with items x items tables (S-X2's score groups, LD, Q3).
max_table_items <- 2000L

# The statistics itemfit() and personfit() offer.
item_stats <- c("S_X2", "infit", "outfit")
person_stats <- c("lz", "infit", "outfit")

# S-X2 pools score groups until their expected numbers of right and of wrong answers both
# reach this.
default_mincell <- 1

itemfit <- function(fit, stats = "S_X2", mincell = default_mincell,
                    trait = c("WLE", "ML", "EAP", "MAP"), boot = 0, seed = NULL,
                    min_booklet = default_min_booklet, threads = NULL, data = NULL,
                    group = NULL) {
  if (inherits(fit, "korvel_groups")) {
    check_no_group_boot(check_boot(boot))
    return(stack_groups(by_group(fit, data, group, function(view, part) {
      itemfit(view, stats, mincell, trait, 0, seed, min_booklet, threads, part)
    })))
  }
  check_no_group(group)
  threads <- resolve_threads(threads)
  tally <- if (is.null(data) && is.character(stats) && "S_X2" %in% stats) {
    statistic_tally("Korvel_itemfittally", max_table_items)
  }
  counts <- check_fit(fit, max_table_items, pairs = TRUE, what = "itemfit()", threads = threads,
                      tally = tally)
  if (!is.null(data)) counts <- NULL
  fit <- fit_with_data(fit, data)
  stats <- check_stats(stats, item_stats)
  mincell <- check_mincell(mincell)
  min_booklet <- check_min_count(min_booklet, "min_booklet")
  trait <- check_choice(trait, mean_square_traits, "trait")
  boot <- check_boot(boot)
  seed <- check_seed(seed)
  out <- columns_frame(list(item = rownames(fit$items)))
  if ("S_X2" %in% stats) {
    sx2 <- orlando_thissen_table(fit, mincell, min_booklet, threads, counts = counts)
    out <- columns_frame(c(out, sx2))
    if (boot > 0) {
      out$p_boot <- bootstrap_p(fit, out$S_X2, boot, seed, threads, function(refit) {
        orlando_thissen_table(refit, mincell, min_booklet, threads, quiet = TRUE)$S_X2
      })
    }
    attr(out, "booklets") <- attr(sx2, "booklets")
  }
  if (any(stats != "S_X2")) out <- cbind(out, item_mean_squares(fit, stats, trait, threads))
  out
}

# S-X2, df and p of every item; `quiet` keeps the refits of the bootstrap silent. Data with
# missing responses are taken booklet by booklet. `counts`, the response counts of the fit's
# data where the caller has them, tell whether any is missing; counted by the tally of
# Korvel_itemfittally, they hold the score-group table too.
orlando_thissen_table <- function(fit, mincell, min_booklet, threads, quiet = FALSE,
                                  counts = NULL) {
  input <- statistic_input(fit)
  if (has_missing(input, counts)) {
    out <- booklet_orlando_thissen(fit, input, mincell, min_booklet, threads, quiet)
    warn_undefined_sx2(out, fit, quiet)
    return(out)
  }
  raw <- if (is.null(counts[["expected"]])) {
    summed_score_groups(fit, fit_params(fit), input, mincell, threads)
  } else {
    c(counts[c("used", "examinees", "observed", "expected")],
      .Call("Korvel_scoregroupfit", counts$observed, counts$expected, counts$examinees,
            model_number(fit$model), mincell, PACKAGE = "Korvel"))
  }
  if (!quiet) report_complete_cases(raw$used, fit, "itemfit")
  out <- columns_frame(list(S_X2 = raw$S_X2, df = as.integer(raw$df),
                            p = stats::pchisq(raw$S_X2, raw$df, lower.tail = FALSE)))
  out$p[is.na(out$S_X2)] <- NA_real_
  warn_undefined_sx2(out, fit, quiet)
  out
}

# The data frame of a list of columns of one length, with R's automatic row names: what
# data.frame() makes of such columns (plain vectors, none of them character to be turned into
# factors), without its checks of every column, which take longer than S-X2 itself on
# small data.
columns_frame <- function(columns) {
  columns <- as.list(columns)
  structure(columns, names = names(columns), row.names = .set_row_names(length(columns[[1]])),
            class = "data.frame")
}

warn_undefined_sx2 <- function(out, fit, quiet) {
  undefined <- is.na(out$S_X2)
  if (any(undefined) && !quiet) {
    warning("S-X2 is undefined (too few score groups left for its degrees of freedom",
            if (!is.null(attr(out, "booklets"))) ", or in no booklet used",
            ") for items: ", name_list(rownames(fit$items)[undefined]), call. = FALSE)
  }
}

check_mincell <- function(mincell) {
  if (!is.numeric(mincell) || length(mincell) != 1 || !is.finite(mincell) || mincell <= 0) {
    stop_input("`mincell` must be a single positive number (an expected count)")
  }
  as.numeric(mincell)
}

personfit <- function(fit, method = c("EAP", "MAP"), stats = "lz",
                      trait = c("WLE", "ML", "EAP", "MAP"), threads = NULL, group = NULL) {
  if (inherits(fit, "korvel_groups")) {
    return(groups_personfit(fit, group, function(view) {
      personfit(view, method, stats, trait, threads)
    }))
  }
  check_no_group(group)
  threads <- resolve_threads(threads)
  check_fit(fit, threads = threads)
  method <- check_choice(method, c("EAP", "MAP"), "method")
  stats <- check_stats(stats, person_stats)
  trait <- check_choice(trait, mean_square_traits, "trait")
  out <- data.frame(row.names = seq_len(nrow(fit$data)))
  if ("lz" %in% stats) {
    # The traits and lz come from one pattern store.
    traits <- pattern_scores(fit, method, threads = threads, lz = TRUE)
    theta <- traits$trait
    lz <- traits$lz
    row <- traits$row
    # lz is undefined (NaN from the core) where no answered item carries information, above
    # all for examinees without any answered item.
    lz[is.nan(lz)] <- NA_real_
    out$theta <- theta[row]
    out$lz <- lz[row]
  }
  if (any(stats != "lz")) {
    out <- cbind(out, person_mean_squares(fit, stats, trait, threads))
  }
  rownames(out) <- if (is.null(rownames(fit$data))) NULL else rownames(fit$data)
  out
}

modelfit <- function(fit, boot = 0, seed = NULL, threads = NULL, data = NULL, group = NULL) {
  if (inherits(fit, "korvel_groups")) {
    check_no_group_boot(check_boot(boot))
    return(groups_modelfit(fit, data, group, function(view, part) {
      modelfit(view, 0, seed, threads, part)
    }))
  }
  check_no_group(group)
  threads <- resolve_threads(threads)
  counts <- check_fit(fit, threads = threads)
  if (!is.null(data)) counts <- NULL
  fit <- fit_with_data(fit, data)
  boot <- check_boot(boot)
  seed <- check_seed(seed)
  n <- nrow(fit$items)
  if (n > max_m2_items) {
    stop_input(sprintf("`fit` has %d items; M2 is computed for at most %d (its weight matrix ",
                       n, max_m2_items), "grows with the fourth power of the items)")
  }
  margins <- n + n * (n - 1) / 2
  check_memory(bytes_per[["margin_pair"]] * margins^2,
               sprintf("M2 for %d items (%d margins)", n, margins))
  df <- margins - n * params_per_item(fit$model)
  if (df < 1) {
    warning(sprintf("M2 has no degrees of freedom: %d margins for %d item parameters",
                    margins, n * params_per_item(fit$model)), call. = FALSE)
    out <- data.frame(M2 = NA_real_, df = as.integer(df), p = NA_real_, RMSEA = NA_real_,
                      RMSEA_5 = NA_real_, RMSEA_95 = NA_real_, SRMSR = NA_real_)
    return(new_modelfit(fit, out))
  }
  input <- statistic_input(fit)
  if (has_missing(input, counts)) {
    raw <- observed_margin_m2(fit, input, threads)
    message(sprintf(paste0("modelfit: M2 from the %d of %d margins that examinees answered ",
                           "(the pairs never answered together are left out), %s examinees"),
                    raw$margins, raw$all_margins, format_count(raw$used)))
    df <- raw$margins - n * params_per_item(fit$model)
    if (df < 1) {
      warning(sprintf("M2 has no degrees of freedom: %d observed margins for %d item parameters",
                      raw$margins, n * params_per_item(fit$model)), call. = FALSE)
      out <- data.frame(M2 = NA_real_, df = as.integer(df), p = NA_real_, RMSEA = NA_real_,
                        RMSEA_5 = NA_real_, RMSEA_95 = NA_real_, SRMSR = NA_real_)
      return(new_modelfit(fit, out))
    }
  } else {
    rule <- fit_rule(fit)
    raw <- .Call("Korvel_modelfit", fit_params(fit), input$data, model_number(fit$model),
                 rule$nodes, rule$weights, threads, input$weights, PACKAGE = "Korvel")
    report_complete_cases(raw$used, fit, "modelfit")
  }
  if (is.na(raw$M2)) {
    warning("M2 is undefined: the covariance matrix of the margins is not positive definite ",
            "(items answered almost always alike?)", call. = FALSE)
  } else if (raw$rank < raw$parameters) {
    warning(sprintf("the margins identify only %d of the %d item parameters", raw$rank,
                    raw$parameters), call. = FALSE)
  }
  rmsea <- rmsea_interval(raw$M2, df, raw$used)
  out <- data.frame(M2 = raw$M2, df = as.integer(df),
                    p = stats::pchisq(raw$M2, df, lower.tail = FALSE),
                    RMSEA = rmsea[1], RMSEA_5 = rmsea[2], RMSEA_95 = rmsea[3],
                    SRMSR = srmsr(raw$observed, raw$expected, n))
  if (boot > 0) {
    out$p_boot <- bootstrap_p(fit, out$M2, boot, seed, threads, function(refit) {
      modelfit(refit, threads = threads)$M2
    })
  }
  new_modelfit(fit, out)
}

new_modelfit <- function(fit, table) {
  structure(table, AIC = fit$AIC, BIC = fit$BIC, class = c("korvel_modelfit", "data.frame"))
}

print.korvel_modelfit <- function(x, digits = 4, ...) {
  digits <- check_digits(digits, lowest = 1)
  print(structure(x, class = "data.frame", AIC = NULL, BIC = NULL), digits = digits, ...)
  cat(sprintf("AIC %.3f, BIC %.3f\n", attr(x, "AIC"), attr(x, "BIC")))
  invisible(x)
}

residuals.korvel_fit <- function(object, type = c("LD", "Q3"), min_pair = default_min_pair,
                                 threads = NULL, data = NULL, ...) {
  type <- check_choice(type, c("LD", "Q3"), "type")
  check_no_group(list(...)[["group"]])
  threads <- resolve_threads(threads)
  tally <- if (is.null(data) && type == "LD") {
    statistic_tally("Korvel_localdependencetally", max_table_items)
  }
  counts <- check_fit(object, max_table_items, pairs = TRUE,
                      what = sprintf("residuals(type = \"%s\")", type), threads = threads,
                      tally = tally)
  if (!is.null(data)) counts <- NULL
  object <- fit_with_data(object, data)
  min_pair <- check_min_count(min_pair, "min_pair")
  params <- fit_params(object)
  model <- model_number(object$model)
  input <- statistic_input(object)
  names <- rownames(object$items)
  if (has_missing(input, counts)) {
    out <- if (type == "LD") {
      pairwise_local_dependence(object, input, min_pair, threads)
    } else {
      pairwise_residual_correlation(object, input, min_pair, threads)
    }
    dimnames(out) <- list(names, names)
    return(out)
  }
  if (type == "LD") {
    raw <- counts
    if (is.null(raw[["LD"]])) {
      rule <- fit_rule(object)
      raw <- .Call("Korvel_localdependence", params, input$data, model, rule$nodes,
                   rule$weights, input$weights, threads, PACKAGE = "Korvel")
    }
    out <- raw$LD
    # An item has no local dependence with itself.
    diag(out) <- NA_real_
  } else {
    traits <- pattern_scores(object, "EAP", input$data, threads)
    raw <- .Call("Korvel_rowresidualcorrelation", params, input$data, model, traits$trait,
                 traits$row, input$weights, threads, PACKAGE = "Korvel")
    out <- raw$Q3
  }
  report_complete_cases(raw$used, object, "residuals")
  dimnames(out) <- list(names, names)
  out
}

# Observed and expected proportions right per summed-score group, with exact (Clopper-
# Pearson) binomial intervals: the table behind plot(fit, type = "fit"). Data with missing
# responses are grouped within each booklet of at least `min_booklet` examinees: booklet
# number `booklet` alone, or all of them pooled by summed score (NULL).
score_group_table <- function(fit, items, level = 0.95, booklet = NULL,
                              min_booklet = default_min_booklet) {
  input <- statistic_input(fit)
  threads <- resolve_threads()
  n <- nrow(fit$items)
  parts <- if (anyNA(input$data)) {
    plotted_booklets(fit, input, booklet, min_booklet, threads)
  } else {
    list(list(rows = seq_len(nrow(input$data)), items = seq_len(n)))
  }
  counts <- lapply(parts, function(b) {
    part <- subset_input(input, b$rows, b$items)
    raw <- summed_score_groups(fit, fit_params(fit)[b$items, , drop = FALSE], part,
                               default_mincell,
                        threads)
    m <- length(b$items)
    scores <- seq_len(m + 1) - 1
    # The extreme scores fix the answer to every item, so they are not shown.
    keep <- raw$examinees > 0 & scores > 0 & scores < m
    do.call(rbind, lapply(intersect(items, b$items), function(i) {
      column <- match(i, b$items)
      data.frame(item = i, score = scores[keep], examinees = raw$examinees[keep],
                 right = raw$observed[keep, column], expected = raw$expected[keep, column])
    }))
  })
  counts <- do.call(rbind, c(list(data.frame(item = integer(0), score = numeric(0),
                                             examinees = numeric(0), right = numeric(0),
                                             expected = numeric(0))), counts))
  if (length(parts) > 1) counts <- pool_score_groups(counts)
  alpha <- (1 - level) / 2
  tables <- lapply(items, function(i) {
    g <- counts[counts$item == i, , drop = FALSE]
    size <- g$examinees
    right <- g$right
    data.frame(item = rep(rownames(fit$items)[i], nrow(g)), score = g$score, examinees = size,
               observed = right / size, expected = g$expected,
               lower = ifelse(right > 0, stats::qbeta(alpha, right, size - right + 1), 0),
               upper = ifelse(right < size, stats::qbeta(1 - alpha, right + 1, size - right), 1))
  })
  do.call(rbind, tables)
}

# S-X2 (score groups pooled up to `mincell`) with its table of observed and expected
# proportions right per summed score, for the items of `params` (rows of a, b, c) on the
# statistics' input (data and case weights), the expected proportions integrated over the
# fit's quadrature rule. `threads` is resolved already.
summed_score_groups <- function(fit, params, input, mincell, threads) {
  rule <- fit_rule(fit)
  .Call("Korvel_itemfit", params, input$data, model_number(fit$model), rule$nodes,
        rule$weights, input$weights, threads, mincell, PACKAGE = "Korvel")
}

# Score-group counts of several booklets summed per item and summed score; the expected
# proportion is the examinee-weighted mean of the booklets'.
pool_score_groups <- function(counts) {
  key <- list(score = counts$score, item = counts$item)
  pooled <- stats::aggregate(cbind(examinees = counts$examinees, right = counts$right,
                                   expected_count = counts$examinees * counts$expected),
                             key, sum)
  pooled$expected <- pooled$expected_count / pooled$examinees
  pooled[order(pooled$item, pooled$score), c("item", "score", "examinees", "right", "expected")]
}

# The booklets plot(type = "fit") groups: booklet number `booklet` of those with at least
# `min_booklet` examinees (largest first), or all of them.
plotted_booklets <- function(fit, input, booklet, min_booklet, threads) {
  books <- Filter(function(b) b$examinees >= min_booklet && length(b$items) >= 2,
                  data_booklets(input, threads))
  if (length(books) == 0) {
    stop_input(sprintf(paste0("plot() found no booklet (examinees who answered the same items) ",
                              "of at least %s examinees with two or more items"),
                       format(min_booklet)))
  }
  if (is.null(booklet)) {
    message(sprintf(paste0("plot: score groups within %d booklet%s of at least %s examinees ",
                           "(%s examinees), pooled by summed score"),
                    length(books), if (length(books) == 1) "" else "s", format(min_booklet),
                    format_count(sum(vapply(books, `[[`, 0, "examinees")))))
    return(books)
  }
  if (!is.numeric(booklet) || length(booklet) != 1 || !is.finite(booklet) ||
      booklet != round(booklet) || booklet < 1 || booklet > length(books)) {
    stop_input(sprintf("`booklet` must be a booklet number between 1 and %d", length(books)))
  }
  books[booklet]
}

# Stops unless `fit` is a sound fit with at most `most` items; `pairs` says the statistic
# keeps tables of items x items, whose size the memory guard then checks. Returns the
# response counts of the fit's data (see response_counts()), counted on `threads` threads
# (already resolved), by `tally` where given (see validated_facts()).
check_fit <- function(fit, most = Inf, pairs = FALSE, what = NULL, threads = 1L, tally = NULL) {
  arg <- deparse(substitute(fit))
  if (inherits(fit, "korvel_groups")) {
    stop_input(sprintf("`%s` is a multiple-group fit; take one group with group_fit(%s, group)",
                       arg, arg))
  }
  facts <- validated_facts(fit, arg, threads = threads, tally = tally)
  check_unlinked(fit, arg)
  require_fit_data(fit, arg)
  n <- nrow(fit$items)
  if (n > most) {
    stop_input(sprintf("`%s` has %d items; this statistic is computed for at most %d",
                       arg, n, most))
  }
  if (pairs) {
    check_memory(bytes_per[["item_pair"]] * as.numeric(n)^2,
                 sprintf("%s for %d items", what, n))
  }
  invisible(facts$counts)
}

# A tally for validated_facts(): the data check's counts taken by the compiled `entry`
# (Korvel_itemfittally or Korvel_localdependencetally) in the same pass over the data as
# the statistic, which it returns beside them. It runs before the fields after the data
# are checked, so it takes the statistic only where what it reads is sound already and the
# statistic's own path would take it (no case weights, at most `most` items, tables within
# the memory limit, a sound quadrature rule); otherwise, or when the entry refuses its
# arguments, the counts come from response_counts() and the statistic from its own path
# later, with its own checks and messages.
statistic_tally <- function(entry, most) {
  function(data, fit, threads) {
    n <- ncol(data)
    affordable <- tryCatch(bytes_per[["item_pair"]] * as.numeric(n)^2 <= memory_limit(),
                           error = function(e) FALSE)
    if (!is.null(fit$weights) || n > most || !affordable ||
        !is.null(check_fit_quadrature(fit$quadrature, fit, NULL))) {
      return(response_counts(data, threads))
    }
    raw <- tryCatch(.Call(entry, fit_params(fit), data, model_number(fit$model),
                          fit$quadrature$theta, fit$quadrature$weight, numeric(0), threads,
                          PACKAGE = "Korvel"),
                    error = function(e) NULL)
    if (is.null(raw)) return(response_counts(data, threads))
    raw$answered <- nrow(data) - raw$missing
    raw
  }
}

# The items as the compiled fit statistics read them: an items x 3 matrix of a, b, c.
fit_params <- function(fit) {
  items <- fit$items
  # What unname(as.matrix(items[, c("a", "b", "c")])) gives, without the data frame's
  # subsetting and conversion, which take longer than the small statistics.
  matrix(c(items$a, items$b, items$c), ncol = 3)
}

# Trait estimate of every distinct response pattern ("trait"), in the module's pattern order,
# and every row's pattern position ("row"): score()'s EAP (or MAP). NA in the fit's data is a
# response not given, as in the fit statistics' pattern store. `threads` is resolved already.
# With `lz`, also "lz", each pattern's lz at its trait value.
pattern_scores <- function(fit, method, data = fit$data, threads = resolve_threads(),
                           lz = FALSE) {
  pattern_posterior(fit$items, fit$model, data, method, TRUE, threads, score_rules("auto"), lz)
}


report_complete_cases <- function(used, fit, what) {
  # Computed from no examinee, the statistics would read as a perfect fit.
  if (used <= 0) {
    stop_input(what, "() needs examinees who answered every item, and this fit has none; ",
               "compute it on items answered together (in a booklet design, calibrate and ",
               "check each booklet's items)")
  }
  # Sums of case weights taken in another order differ in the last bits.
  if (used < fit$nobs * (1 - 1e-12)) {
    message(sprintf("%s: used the %s of %s examinees with complete responses", what,
                    format_count(used), format_count(fit$nobs)))
  }
}

# The fit's data and case weights as the compiled statistics take them: every row counts by
# its weight, rows of weight zero are left out (so that the patterns are those of the data
# that remain), and the weights are numeric(0) for a fit without them.
statistic_input <- function(fit) {
  if (is.null(fit$weights)) return(list(data = fit$data, weights = numeric(0)))
  keep <- fit$weights > 0
  list(data = fit$data[keep, , drop = FALSE], weights = fit$weights[keep])
}

# Whether the statistics' input holds a missing response. `counts`, the response counts of
# the fit's data when the caller has them, spare scanning the data: rows of weight zero
# left out of the input can only take missing responses away.
has_missing <- function(input, counts = NULL) {
  if (is.null(counts)) return(anyNA(input$data))
  if (!any(counts$missing > 0)) return(FALSE)
  length(input$weights) == 0 || anyNA(input$data)
}

# Noncentralities above this use Patnaik's approximation, c chi-square(nu) with
# c = (df + 2 ncp) / (df + ncp) and nu = (df + ncp)^2 / (df + 2 ncp): R's series for the
# noncentral chi-square stops converging for noncentralities in the millions. From 1e4 on
# the approximation's probabilities are within about 3e-4, which moves the RMSEA bounds by
# less than 1e-5 of their value.
max_exact_ncp <- 1e4

noncentral_chisq_cdf <- function(x, df, ncp) {
  if (ncp <= max_exact_ncp) return(stats::pchisq(x, df, ncp = ncp))
  scale <- (df + 2 * ncp) / (df + ncp)
  stats::pchisq(x / scale, (df + ncp)^2 / (df + 2 * ncp))
}

# RMSEA with its 90% interval from the noncentral chi-square: the bounds are the
# noncentralities at which M2 is the 95th and the 5th percentile.
rmsea_interval <- function(m2, df, n) {
  if (!is.finite(m2) || df < 1) return(rep(NA_real_, 3))
  to_rmsea <- function(ncp) sqrt(max(ncp, 0) / (n * df))
  bound <- function(prob) {
    f <- function(ncp) noncentral_chisq_cdf(m2, df, ncp) - prob
    if (f(0) <= 0) return(0)
    upper <- max(m2, 1)
    while (f(upper) > 0) upper <- 2 * upper
    stats::uniroot(f, c(0, upper), tol = 1e-10)$root
  }
  c(to_rmsea(m2 - df), to_rmsea(bound(0.95)), to_rmsea(bound(0.05)))
}

# Standardised root mean square residual: the root mean square, over item pairs, of the
# observed minus the model-implied correlations. Margins in the module's order: items, then
# pairs (1,2), (1,3), ..., (n-1, n).
srmsr <- function(observed, expected, n) {
  pairs <- which(upper.tri(diag(n)), arr.ind = TRUE)
  pairs <- pairs[order(pairs[, 1], pairs[, 2]), , drop = FALSE]
  correlation <- function(m) {
    p <- m[seq_len(n)]
    both <- m[-seq_len(n)]
    pi <- p[pairs[, 1]]
    pj <- p[pairs[, 2]]
    (both - pi * pj) / sqrt(pi * (1 - pi) * pj * (1 - pj))
  }
  # Pairs that nobody answered together have no observed correlation.
  sqrt(mean((correlation(observed) - correlation(expected))^2, na.rm = TRUE))
}
