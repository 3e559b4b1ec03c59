# Differential item functioning: dif() checks the arguments and hands the responses to the
# method's own function. The Mantel-Haenszel procedure works on the observed score: per item,
# a score x group x response table, and from it the Mantel-Haenszel chi-square, the common
# odds ratio, the ETS delta scale and class, and the generalised Mantel-Haenszel statistic
# for several focal groups at once.

dif_methods <- c("MH", "LR", "Wald")

# The delta scale of the ETS procedures: delta = -2.35 log(alpha).
ets_delta_scale <- 2.35

# The ETS classes judge significance at the 5% level whatever `alpha` the flags use.
ets_level <- 0.05
ets_small_delta <- 1
ets_large_delta <- 1.5

# Purification passes before dif() gives up on a flagged set that keeps changing.
max_purify_passes <- 20L

dif_columns <- c("item", "focal", "method", "statistic", "df", "p", "p_adjusted", "flagged",
                 "alpha_MH", "delta_MH", "se_delta_MH", "class", "signed_area",
                 "unsigned_area")

dif <- function(x, group, method = c("MH", "LR", "Wald"), model = "2PL", anchors = NULL,
                purify = FALSE, focal = NULL, alpha = 0.05, correct = TRUE,
                p.adjust = "none") {
  method <- check_choice(method, dif_methods, "method")
  purify <- check_flag(purify, "purify")
  correct <- check_flag(correct, "correct")
  alpha <- check_dif_alpha(alpha)
  p.adjust <- check_choice(p.adjust, stats::p.adjust.methods, "p.adjust")
  settings <- list(purify = purify, alpha = alpha, correct = correct, p.adjust = p.adjust,
                   weights = NULL, prior = NULL, na = "missing",
                   tol = eval(formals(calibrate)$tol))
  if (inherits(x, "korvel_fit")) {
    stop_input("`x` is a calibration of one group; dif() needs the response matrix ",
               "or a multiple-group calibration (calibrate() with `group`)")
  }
  if (inherits(x, "korvel_groups")) {
    return(dif_groups_fit(x, if (!missing(group)) group, method,
                          if (!missing(model)) model, anchors, focal, settings))
  }
  if (missing(group)) stop_input("`group` is needed: each examinee's group, one per row of `x`")
  settings$model <- settings$core_model <- check_model(model)
  responses <- dif_responses(x)
  groups <- dif_groups(group, focal, nrow(responses))
  settings$anchors <- if (!is.null(anchors)) check_items(anchors, colnames(responses), "anchors")
  switch(method,
    "MH" = dif_mh(responses, groups, settings),
    "LR" = dif_lr(responses, groups, settings),
    "Wald" = dif_wald(responses, groups, settings)
  )
}

# dif() on a multiple-group fit: its responses, groups, model, weights, item prior and
# missing-answer rule stand for the arguments. "Wald" reads the tests off the fit itself;
# "LR" and "MH" work on the fit's responses as they would on a matrix.
dif_groups_fit <- function(fit, group, method, model, anchors, focal, settings) {
  if (identical(fit$latent_type, "histogram")) {
    stop_input("`x` has histogram latent densities; dif() needs a fit with normal ones ",
               "(calibrate(latent = \"normal\"))")
  }
  responses <- fit$data
  if (!is.null(group) && !identical(as.character(group), as.character(fit$groups))) {
    stop_input("`group` differs from the groups of the fit `x`; leave it out to use the ",
               "fit's groups")
  }
  if (!is.null(model)) {
    given <- if (identical(toupper(model), "RASCH")) "Rasch" else check_model(model)
    if (given != fit$model) {
      stop_input(sprintf("`model` \"%s\" differs from the model of the fit `x` (\"%s\"); ",
                         given, fit$model), "leave it out to use the fit's model")
    }
  }
  groups <- dif_groups(fit$groups, focal, nrow(responses))
  settings$model <- fit$model
  settings$core_model <- fit$core_model
  settings$anchors <- if (!is.null(anchors)) check_items(anchors, colnames(responses), "anchors")
  settings$weights <- fit$weights
  settings$prior <- fit$prior
  settings$na <- fit$na
  settings$tol <- fit$tol
  switch(method,
    "MH" = {
      if (!is.null(fit$weights)) {
        stop_input("method \"MH\" counts examinees and cannot use the case weights of `x`")
      }
      dif_mh(responses, groups, settings)
    },
    "LR" = {
      if (!is.null(fit$fixed)) {
        stop_input("method \"LR\" refits the groups from the responses of `x`, which has ",
                   "fixed item parameters; pass the responses and `group` instead")
      }
      dif_lr(responses, groups, settings)
    },
    "Wald" = dif_wald_fit(fit, groups, settings)
  )
}

# The response checks of calibrate(), with their messages naming dif()'s argument.
dif_responses <- function(x) {
  tryCatch(check_responses(x, "missing"), error = function(e) {
    stop_input(sub("^`data`", "`x`", conditionMessage(e)))
  })
}

# ---- Likelihood-ratio and Wald tests ------------------------------------------------------

# Each studied item is tested on multiple-group calibrations of the reference and focal
# groups (examinees in neither are left out), whose focal latent means and SDs are free.
# Without anchors every other item is anchored; with anchors the non-anchor items are free
# in every fit and only the studied item's constraint differs between the two fits of "LR".
dif_lr <- function(responses, groups, settings) {
  dif_irt(responses, groups, settings, "LR")
}

dif_wald <- function(responses, groups, settings) {
  dif_irt(responses, groups, settings, "Wald")
}

dif_irt <- function(responses, groups, settings, method) {
  items <- colnames(responses)
  anchored <- if (is.null(settings$anchors)) integer(0) else settings$anchors
  studied <- setdiff(seq_along(items), anchored)
  if (length(studied) == 0) stop_input("`anchors` leaves no item to study")
  if (length(anchored) == 0 && length(items) < 2) {
    stop_input("`x` needs at least two items: the items not studied link the groups' scales")
  }
  compared <- c(groups$reference, groups$focal)
  sample <- dif_sample(responses, groups, settings, compared)
  if (method == "LR") {
    joint <- dif_lr_tests(sample, items, studied, anchored, settings)
    curves <- lapply(joint, `[[`, "curves")
    tests <- dif_lr_families(joint, sample, responses, groups, items, studied, anchored, settings)
  } else {
    fit_with <- function(free) dif_calibrate(sample, settings, free, se = TRUE)
    # With anchors every free fit is the same: all non-anchor items free.
    shared <- if (length(anchored) > 0) fit_with(items[studied])
    wald <- lapply(studied, function(j) {
      dif_wald_tests(if (is.null(shared)) fit_with(items[j]) else shared, items[j], groups)
    })
    curves <- lapply(wald, `[[`, "curves")
    tests <- lapply(wald, `[[`, "tests")
  }
  dif_irt_result(items, studied, tests, curves, method, groups, settings)
}

# The examinees of the `levels` groups, with their group as a factor of those levels (the
# reference first) and their case weights.
dif_sample <- function(responses, groups, settings, levels) {
  keep <- groups$code %in% match(levels, c(groups$reference, groups$focal))
  list(data = responses[keep, , drop = FALSE],
       group = factor(c(groups$reference, groups$focal)[groups$code[keep]], levels = levels),
       weights = if (!is.null(settings$weights)) settings$weights[keep])
}

dif_calibrate <- function(sample, settings, free, se) {
  calibrate(sample$data, model = settings$model, group = sample$group, free = free, se = se,
            weights = sample$weights, prior = settings$prior, na = settings$na,
            tol = settings$tol)
}

# Per studied item, the likelihood-ratio statistic of freeing it in every group of the
# sample, and its curves in the fit where it is free.
dif_lr_tests <- function(sample, items, studied, anchored, settings) {
  fit_with <- function(free) dif_calibrate(sample, settings, free, se = FALSE)
  others_free <- items[studied]
  shared_free <- if (length(anchored) > 0) fit_with(others_free)
  shared_anchored <- if (length(anchored) == 0) fit_with(character(0))
  lapply(studied, function(j) {
    free_fit <- if (is.null(shared_free)) fit_with(items[j]) else shared_free
    anchored_fit <- if (is.null(shared_anchored)) {
      fit_with(setdiff(others_free, items[j]))
    } else shared_anchored
    list(statistic = 2 * (free_fit$loglik - anchored_fit$loglik),
         curves = dif_item_curves(free_fit, items[j]))
  })
}

# The families of likelihood-ratio tests per item: with one focal group its test; with
# several, each focal group against the reference by fits on the two groups' examinees
# alone (areas from those fits), then the joint test of all groups.
dif_lr_families <- function(joint, sample, responses, groups, items, studied, anchored, settings) {
  k <- length(form_parameters(settings$core_model, "slope-intercept"))
  n_focal <- length(groups$focal)
  family <- function(tests, focal, df) {
    lapply(tests, function(t) {
      areas <- if (is.na(focal)) c(NA_real_, NA_real_) else {
        dif_curve_areas(t$curves, groups$reference, focal)
      }
      list(focal = focal, statistic = t$statistic, df = df, areas = areas)
    })
  }
  if (n_focal == 1) return(lapply(family(joint, groups$focal, k), list))
  pairs <- lapply(groups$focal, function(f) {
    pair <- dif_sample(responses, groups, settings, c(groups$reference, f))
    family(dif_lr_tests(pair, items, studied, anchored, settings), f, k)
  })
  families <- c(pairs, list(family(joint, NA_character_, k * n_focal)))
  lapply(seq_along(studied), function(i) lapply(families, `[[`, i))
}

# Lord's chi-square of one free item of a multiple-group fit: each focal group against the
# reference, with its areas, and with several focal groups the joint test; and the item's
# curves in the fit.
dif_wald_tests <- function(fit, item, groups) {
  curves <- dif_item_curves(fit, item)
  tests <- lapply(groups$focal, function(f) {
    c(list(focal = f, areas = dif_curve_areas(curves, groups$reference, f)),
      lord_chisquare(fit, item, groups$reference, f))
  })
  if (length(groups$focal) > 1) {
    joint <- lord_chisquare(fit, item, groups$reference, groups$focal)
    tests <- c(tests, list(c(list(focal = NA_character_, areas = c(NA_real_, NA_real_)), joint)))
  }
  list(tests = tests, curves = curves)
}

# Lord's chi-square read off a multiple-group fit: its free items are studied (or, with
# anchors, every item but the anchors, all of which must be free in the fit).
dif_wald_fit <- function(fit, groups, settings) {
  items <- colnames(fit$data)
  free <- items[items %in% fit$free]
  if (is.null(settings$anchors)) {
    if (length(free) == 0) {
      stop_input("`x` has no item free in every group, so method \"Wald\" has nothing to ",
                 "test; calibrate with the studied items in `free`")
    }
    studied <- match(free, items)
  } else {
    studied <- setdiff(seq_along(items), settings$anchors)
    if (length(studied) == 0) stop_input("`anchors` leaves no item to study")
    not_free <- setdiff(items[studied], free)
    if (length(not_free) > 0) {
      stop_input("method \"Wald\" tests items free in every group of `x`; not free there: ",
                 name_list(not_free), " (calibrate with them in `free`, or name them in ",
                 "`anchors`)")
    }
    free_anchors <- intersect(items[settings$anchors], free)
    if (length(free_anchors) > 0) {
      stop_input("`anchors` names items free in every group of `x`: ", name_list(free_anchors))
    }
  }
  if (is.null(fit$vcov)) fit <- add_group_vcov(fit, resolve_threads())
  wald <- lapply(items[studied], function(item) dif_wald_tests(fit, item, groups))
  dif_irt_result(items, studied, lapply(wald, `[[`, "tests"), lapply(wald, `[[`, "curves"),
             "Wald", groups, settings)
}

# The result of "LR" or "Wald": the rows, and in the attribute the settings and, per studied
# item, its curves in every group of the fit with it free (for plot()).
dif_irt_result <- function(items, studied, tests, curves, method, groups, settings) {
  anchored <- if (is.null(settings$anchors)) integer(0) else settings$anchors
  result <- irt_rows(items[studied], tests, method, settings)
  info <- list(method = method, reference = groups$reference, focal = groups$focal,
               sizes = groups$sizes, anchors = items[anchored], model = settings$model,
               alpha = settings$alpha, p.adjust = settings$p.adjust, items = items,
               curves = stats::setNames(curves, items[studied]))
  structure(result, class = c("korvel_dif", "data.frame"), dif = info)
}

# The rows of the result, one family of tests per focal group (and the joint test), with
# the p-values adjusted and the flags taken within each family as for Mantel-Haenszel.
irt_rows <- function(items, tests, method, settings) {
  families <- length(tests[[1]])
  rows <- lapply(seq_len(families), function(f) {
    part <- lapply(tests, `[[`, f)
    statistic <- vapply(part, function(t) t$statistic, numeric(1))
    df <- vapply(part, function(t) as.numeric(t$df), numeric(1))
    areas <- t(vapply(part, function(t) unname(t$areas), numeric(2)))
    p <- stats::pchisq(statistic, df, lower.tail = FALSE)
    p_adjusted <- stats::p.adjust(p, settings$p.adjust)
    na <- rep(NA_real_, length(items))
    data.frame(item = items, focal = vapply(part, function(t) t$focal, character(1)),
               method = method, statistic = statistic, df = df, p = p,
               p_adjusted = p_adjusted, flagged = p_adjusted < settings$alpha,
               alpha_MH = na, delta_MH = na, se_delta_MH = na,
               class = rep(NA_character_, length(items)), signed_area = areas[, 1],
               unsigned_area = areas[, 2], stringsAsFactors = FALSE)
  })
  result <- do.call(rbind, rows)
  rownames(result) <- NULL
  result[dif_columns]
}

# An item's parameters in every group of a multiple-group fit, with each group's latent
# normal mean and SD: one row per group.
dif_item_curves <- function(fit, item) {
  rows <- lapply(fit$latent$group, function(g) coef(fit, group = g)[item, c("a", "b", "c")])
  curves <- do.call(rbind, rows)
  data.frame(group = fit$latent$group, curves, mean = fit$latent$mean, sd = fit$latent$sd,
             row.names = NULL, stringsAsFactors = FALSE)
}

# The signed and unsigned areas between the reference and one focal group's curves of an
# item, weighted by the focal group's estimated latent normal density.
dif_curve_areas <- function(curves, reference, focal) {
  at <- function(g) curves[curves$group == g, c("a", "b", "c")]
  f <- curves[curves$group == focal, ]
  unlist(dif_areas(at(reference), at(focal), f$mean, f$sd)[1, ])
}

# Lord's chi-square: the differences between the focal groups' and the reference group's
# slope-intercept parameters of a free item, against their covariance from the fit's
# observed information. With several focal groups the differences are stacked (the joint
# test of equal parameters in all groups).
lord_chisquare <- function(fit, item, reference, focal) {
  v <- vcov(fit, form = "slope-intercept")
  labels <- form_parameters(fit$core_model, "slope-intercept")
  names_of <- function(g) paste(g, item, labels, sep = ".")
  estimate <- function(g) {
    unlist(slope_intercept(coef(fit, group = g)[item, ], fit$core_model)[labels])
  }
  reference_names <- names_of(reference)
  difference <- unlist(lapply(focal, function(f) estimate(f) - estimate(reference)))
  all_names <- c(reference_names, unlist(lapply(focal, names_of)))
  # Contrast of each focal group's parameters with the reference group's.
  k <- length(labels)
  contrast <- cbind(-do.call(rbind, rep(list(diag(k)), length(focal))),
                    diag(k * length(focal)))
  covariance <- contrast %*% v[all_names, all_names] %*% t(contrast)
  if (anyNA(covariance)) return(list(statistic = NA_real_, df = k * length(focal)))
  solved <- pseudo_solve(covariance, difference)
  list(statistic = sum(difference * solved$solution), df = solved$rank)
}

check_dif_alpha <- function(alpha) {
  if (!is.numeric(alpha) || length(alpha) != 1 || !is.finite(alpha) || alpha <= 0 ||
      alpha >= 1) {
    stop_input("`alpha` must be a single number between 0 and 1")
  }
  as.numeric(alpha)
}

# The examinees' groups as codes: 1 for the reference (the first level of `group`), 2, 3, ...
# for the focal groups in the order of `focal`, NA for examinees in neither (or with NA as
# group), who are left out. Returns list(code, reference, focal, sizes).
dif_groups <- function(group, focal, rows) {
  if (is.null(group) || !is.atomic(group) || !is.null(dim(group)) || length(group) != rows) {
    stop_input(sprintf("`group` must be a vector or factor with one entry per row of `x` (%d)",
                       rows))
  }
  group <- if (is.factor(group)) group else factor(group)
  levels <- levels(group)
  if (length(levels) < 2) stop_input("`group` must have at least two groups")
  counts <- tabulate(group, length(levels))
  reference <- levels[1]
  if (counts[1] == 0) stop_input("the reference group (the first level of `group`, \"",
                                 reference, "\") has no examinees")
  if (is.null(focal)) {
    focal <- levels[-1][counts[-1] > 0]
    if (length(focal) == 0) stop_input("`group` has examinees in one group only")
  } else {
    if (!is.atomic(focal) || length(focal) == 0 || anyNA(focal)) {
      stop_input("`focal` must name one or more levels of `group`")
    }
    focal <- as.character(focal)
    unknown <- setdiff(focal, levels)
    if (length(unknown) > 0) stop_input("`focal` names no level of `group`: ", name_list(unknown))
    if (reference %in% focal) {
      stop_input("`focal` names the reference group \"", reference, "\" (the first level of ",
                 "`group`); put another level first to choose another reference")
    }
    if (anyDuplicated(focal)) stop_input("`focal` names a group more than once")
    empty <- focal[counts[match(focal, levels)] == 0]
    if (length(empty) > 0) stop_input("`focal` groups without examinees: ", name_list(empty))
  }
  code <- match(as.character(group), c(reference, focal))
  list(code = code, reference = reference, focal = focal,
       sizes = stats::setNames(tabulate(code, length(focal) + 1L), c(reference, focal)))
}

# The Mantel-Haenszel procedure, purified when asked: the matching set starts as the anchors
# (or every item) and loses the items flagged in the last pass, until a pass flags the same
# items as the one before.
dif_mh <- function(responses, groups, settings) {
  items <- colnames(responses)
  base <- seq_along(items)
  if (!is.null(settings$anchors)) base <- settings$anchors
  matching <- base
  flagged_before <- integer(0)
  passes <- 0L
  seen <- list()
  repeat {
    passes <- passes + 1L
    tables <- mh_tables(responses, groups, matching)
    result <- mh_results(tables, groups, settings)
    if (!settings$purify) break
    flagged <- sort(unique(match(result$item[result$flagged %in% TRUE], items)))
    if (identical(flagged, flagged_before)) break
    if (any(vapply(seen, identical, logical(1), flagged))) {
      warning("purification cycles between flagged sets; the tests of the last pass are ",
              "reported", call. = FALSE)
      break
    }
    if (passes >= max_purify_passes) {
      warning(sprintf("the flagged set did not settle in %d purification passes; the tests of ",
                      max_purify_passes), "the last pass are reported", call. = FALSE)
      break
    }
    left <- setdiff(base, flagged)
    if (length(left) == 0) {
      warning("every item of the matching score is flagged; the tests of the last pass are ",
              "reported", call. = FALSE)
      break
    }
    seen <- c(seen, list(flagged_before))
    flagged_before <- flagged
    matching <- left
  }
  info <- list(method = "MH", reference = groups$reference, focal = groups$focal,
               sizes = groups$sizes, anchors = items[settings$anchors],
               matching = items[matching], purify = settings$purify, passes = passes,
               alpha = settings$alpha, correct = settings$correct,
               p.adjust = settings$p.adjust, tables = tables)
  structure(result, class = c("korvel_dif", "data.frame"), dif = info)
}

# Score x group x response counts of every item, as an array items x (scores 0..n) x groups x
# (wrong, right). An examinee's matching score for item j is the number of right answers
# among the `matching` items, plus item j when it is not one of them; missing answers count
# as wrong there, and examinees who did not answer item j are not in its table.
mh_tables <- function(responses, groups, matching) {
  n_items <- ncol(responses)
  scores <- n_items + 1L
  n_groups <- length(groups$focal) + 1L
  base <- numeric(nrow(responses))
  for (j in matching) base <- base + answered_right(responses[, j])
  # Offset of each examinee's group in a table laid out score fastest, then group, then
  # response; NA for examinees in no compared group.
  group_offset <- scores * (groups$code - 1L) + 1
  cells <- scores * n_groups
  tables <- array(0, c(n_items, scores, n_groups, 2L),
                  dimnames = list(colnames(responses), 0:n_items,
                                  c(groups$reference, groups$focal), c("wrong", "right")))
  in_matching <- seq_len(n_items) %in% matching
  for (j in seq_len(n_items)) {
    x <- responses[, j]
    score <- if (in_matching[j]) base else base + x
    tables[j, , , ] <- tabulate(score + group_offset + cells * x, 2L * cells)
  }
  tables
}

answered_right <- function(x) {
  x[is.na(x)] <- 0
  x
}

# The result table from the count tables: each focal group against the reference, then,
# with several focal groups, the joint test of all groups. Adjusted p-values and flags are
# taken within each of these families of tests.
mh_results <- function(tables, groups, settings) {
  items <- dimnames(tables)[[1]]
  focal <- groups$focal
  rows <- lapply(seq_along(focal), function(f) {
    pair <- mh_pairwise(tables[, , c(1L, f + 1L), , drop = FALSE], settings$correct)
    dif_rows(items, focal[f], pair, 1, settings)
  })
  if (length(focal) > 1) {
    joint <- mh_generalised(tables)
    rows <- c(rows, list(dif_rows(items, NA_character_, joint, joint$df, settings)))
  }
  result <- do.call(rbind, rows)
  rownames(result) <- NULL
  result
}

dif_rows <- function(items, focal, tests, df, settings) {
  p <- stats::pchisq(tests$statistic, df, lower.tail = FALSE)
  p_adjusted <- stats::p.adjust(p, settings$p.adjust)
  na <- rep(NA_real_, length(items))
  result <- data.frame(item = items, focal = rep(focal, length(items)), method = "MH",
                       statistic = tests$statistic, df = as.numeric(df), p = p,
                       p_adjusted = p_adjusted, flagged = p_adjusted < settings$alpha,
                       alpha_MH = na, delta_MH = na, se_delta_MH = na,
                       class = rep(NA_character_, length(items)), signed_area = na,
                       unsigned_area = na, stringsAsFactors = FALSE)
  if (!is.null(tests$alpha_MH)) {
    result$alpha_MH <- tests$alpha_MH
    result$delta_MH <- -ets_delta_scale * log(tests$alpha_MH)
    result$se_delta_MH <- ets_delta_scale * tests$se_log_alpha
    result$class <- ets_class(result$delta_MH, result$se_delta_MH, p)
  }
  result[dif_columns]
}

# Mantel-Haenszel statistics of the reference group against one focal group, for every item
# at once, from tables items x scores x 2 groups x (wrong, right). Scores with fewer than
# two examinees carry no information and are left out. The standard error of log(alpha_MH)
# is the estimator of Robins, Breslow and Greenland (1986).
mh_pairwise <- function(tables, correct) {
  a <- tables[, , 1, 2]  # reference, right
  b <- tables[, , 1, 1]  # reference, wrong
  c <- tables[, , 2, 2]  # focal, right
  d <- tables[, , 2, 1]  # focal, wrong
  dim(a) <- dim(b) <- dim(c) <- dim(d) <- dim(tables)[1:2]
  n <- a + b + c + d
  used <- n > 1
  a[!used] <- b[!used] <- c[!used] <- d[!used] <- 0
  n[!used] <- Inf  # every term below is then 0
  n_ref <- a + b
  n_foc <- c + d
  right <- a + c
  wrong <- b + d
  deviation <- rowSums(a - n_ref * right / n)
  variance <- rowSums(n_ref * n_foc * right * wrong / (n^2 * (n - 1)))
  size <- pmax(abs(deviation) - if (correct) 0.5 else 0, 0)
  statistic <- ifelse(variance > 0, size^2 / variance, NA_real_)

  r <- a * d / n
  s <- b * c / n
  p <- (a + d) / n
  q <- (b + c) / n
  sum_r <- rowSums(r)
  sum_s <- rowSums(s)
  var_log <- rowSums(p * r) / (2 * sum_r^2) + rowSums(p * s + q * r) / (2 * sum_r * sum_s) +
    rowSums(q * s) / (2 * sum_s^2)
  alpha_mh <- sum_r / sum_s
  alpha_mh[sum_r == 0 & sum_s == 0] <- NA
  list(statistic = statistic, alpha_MH = alpha_mh, se_log_alpha = sqrt(var_log))
}

# The generalised Mantel-Haenszel statistic of all groups at once, per item: the focal
# groups' right answers summed over scores, less their expectation under no DIF, against
# the sum of their hypergeometric covariance matrices. Its degrees of freedom are the rank
# of that covariance (the number of focal groups when every group has informative scores).
mh_generalised <- function(tables) {
  n_items <- dim(tables)[1]
  statistic <- rep(NA_real_, n_items)
  df <- rep(NA_real_, n_items)
  for (j in seq_len(n_items)) {
    right <- tables[j, , , 2]
    size <- right + tables[j, , , 1]
    dim(right) <- dim(size) <- dim(tables)[2:3]
    n <- rowSums(size)
    total_right <- rowSums(right)
    used <- n > 1
    right <- right[used, -1, drop = FALSE]
    focal_size <- size[used, -1, drop = FALSE]
    n <- n[used]
    total_right <- total_right[used]
    deviation <- colSums(right - focal_size * total_right / n)
    spread <- total_right * (n - total_right) / (n^2 * (n - 1))
    covariance <- diag(colSums(spread * n * focal_size), ncol(focal_size)) -
      crossprod(focal_size * sqrt(spread))
    solved <- pseudo_solve(covariance, deviation)
    if (solved$rank > 0) {
      statistic[j] <- sum(deviation * solved$solution)
      df[j] <- solved$rank
    }
  }
  list(statistic = statistic, df = df)
}

# The solution of a symmetric positive semi-definite system by the Moore-Penrose inverse,
# with the rank of the matrix; directions with eigenvalues below a relative tolerance count
# as null.
pseudo_solve <- function(m, v) {
  eig <- eigen(m, symmetric = TRUE)
  tol <- max(dim(m)) * max(abs(eig$values), 0) * sqrt(.Machine$double.eps)
  keep <- eig$values > tol
  vectors <- eig$vectors[, keep, drop = FALSE]
  list(solution = vectors %*% (crossprod(vectors, v) / eig$values[keep]), rank = sum(keep))
}

# ETS classes: "A" when the Mantel-Haenszel test is not significant at the 5% level or
# |delta| < 1; "C" when |delta| >= 1.5 and |delta| is significantly above 1 (one-sided z
# test at 5%); "B" otherwise. NA where delta or, for B and C, its standard error is missing.
ets_class <- function(delta, se, p) {
  size <- abs(delta)
  negligible <- p >= ets_level | size < ets_small_delta
  large <- size >= ets_large_delta &
    (size - ets_small_delta) / se > stats::qnorm(1 - ets_level)
  class <- ifelse(large, "C", "B")
  class[!is.finite(se)] <- NA
  class[negligible %in% TRUE] <- "A"
  class[is.na(delta) | is.na(p)] <- NA
  class
}

print.korvel_dif <- function(x, digits = 3, ...) {
  digits <- check_digits(digits, lowest = 1)
  info <- attr(x, "dif")
  if (!is.null(info)) {
    cat(sprintf("Differential item functioning: %s\n", method_line(info)))
    cat(sprintf("Reference group: %s (n = %d); focal: %s\n", info$reference, info$sizes[1],
                paste(sprintf("%s (n = %d)", info$focal, info$sizes[-1]), collapse = ", ")))
    if (info$method == "MH") cat(matching_line(info), "\n", sep = "")
  }
  cat("\n")
  print(dif_display(x, digits), row.names = FALSE)
  adjusted <- !is.null(info) && info$p.adjust != "none"
  cat(sprintf("\n* flagged: %s < %s%s\n", if (adjusted) "p_adjusted" else "p",
              if (is.null(info)) "alpha" else format(info$alpha),
              if (adjusted) sprintf(" (p.adjust = \"%s\")", info$p.adjust) else ""))
  if (any(!is.na(x$class))) cat("ETS classes: A negligible, B moderate, C large DIF\n")
  invisible(x)
}

# The result as text columns: numbers rounded, columns that hold nothing (or, for one focal
# group, the same group throughout) left out, and a star beside each flagged test.
dif_display <- function(x, digits) {
  x <- as.data.frame(unclass(x), stringsAsFactors = FALSE)
  number <- function(v, decimals) ifelse(is.na(v), "", formatC(v, format = "f", digits = decimals))
  pval <- function(v) ifelse(is.na(v), "", format.pval(v, digits = digits, eps = 1e-16))
  shown <- data.frame(item = x$item, stringsAsFactors = FALSE)
  if (length(unique(x$focal)) > 1) shown$focal <- ifelse(is.na(x$focal), "(joint)", x$focal)
  shown$statistic <- number(x$statistic, digits)
  shown$df <- ifelse(is.na(x$df), "", format(x$df))
  shown$p <- pval(x$p)
  if (!identical(x$p, x$p_adjusted)) shown$p_adjusted <- pval(x$p_adjusted)
  shown[[" "]] <- ifelse(x$flagged %in% TRUE, "*", "")
  for (column in c("alpha_MH", "delta_MH", "se_delta_MH", "signed_area", "unsigned_area")) {
    if (!all(is.na(x[[column]]))) shown[[column]] <- number(x[[column]], digits)
  }
  if (!all(is.na(x$class))) shown$class <- ifelse(is.na(x$class), "", x$class)
  shown
}

method_line <- function(info) {
  switch(info$method,
    "MH" = paste0("Mantel-Haenszel", if (info$correct) {
      ", chi-square with continuity correction"
    } else ""),
    "LR" = sprintf("likelihood-ratio tests on %s multiple-group calibrations%s", info$model,
                   anchor_phrase(info)),
    "Wald" = sprintf("Lord's chi-square (Wald) on %s multiple-group calibrations%s",
                     info$model, anchor_phrase(info)))
}

anchor_phrase <- function(info) {
  if (length(info$anchors) == 0) "; the other items anchored" else {
    sprintf("; %d anchor items", length(info$anchors))
  }
}

matching_line <- function(info) {
  what <- if (length(info$anchors) == 0) {
    sprintf("total score (%d items, each studied item among them)", length(info$matching))
  } else {
    sprintf("score on %d anchor items plus the studied item", length(info$matching))
  }
  left_out <- if (length(info$anchors) == 0) {
    length(dimnames(info$tables)[[1]]) - length(info$matching)
  } else {
    length(info$anchors) - length(info$matching)
  }
  paste0("Matching: ", what, if (info$purify) {
    sprintf("; purified in %d passes, %d left out of the matching score", info$passes,
            left_out)
  } else "")
}

# Per chosen item: for "MH", the proportion right at each matching score in each group, from
# the tables of the last pass (points where a group has examinees, joined by lines); for
# "LR" and "Wald", the item's curves in every group from the fit with the item free, over
# the focal groups' latent densities, shaded.
plot.korvel_dif <- function(x, items = NULL, ...) {
  info <- attr(x, "dif")
  if (is.null(info)) stop_input("`x` has lost the tables that dif() attached to it")
  if (info$method == "MH") {
    plot_mh_dif(x, info, items, ...)
  } else {
    plot_irt_dif(x, info, items, ...)
  }
}

# The items to draw, as positions among `names`: those chosen, or the flagged ones, or when
# none is flagged the first of the tested items, at most a page of panels.
dif_plot_items <- function(x, items, names) {
  if (!is.null(items)) return(check_items(items, names))
  chosen <- unique(x$item[x$flagged %in% TRUE])
  if (length(chosen) == 0) chosen <- unique(x$item)
  match(chosen, names)[seq_len(min(length(chosen), default_fit_panels))]
}

plot_mh_dif <- function(x, info, items, ...) {
  tables <- info$tables
  names <- dimnames(tables)[[1]]
  items <- dif_plot_items(x, items, names)
  groups <- dimnames(tables)[[3]]
  colours <- item_colours(length(groups))
  points <- mh_proportions(tables, items)
  old <- graphics::par(mfrow = grDevices::n2mfrow(length(items)))
  on.exit(graphics::par(old))
  for (name in names[items]) {
    panel <- points[points$item == name, , drop = FALSE]
    graphics::plot(NA, xlim = range(panel$score), ylim = c(0, 1), xlab = "Matching score",
                   ylab = "Proportion right", main = name, ...)
    for (g in seq_along(groups)) {
      line <- panel[panel$group == groups[g], , drop = FALSE]
      graphics::lines(line$score, line$proportion, type = "b", pch = 19, cex = 0.6,
                      col = colours[g])
    }
    graphics::legend("bottomright", legend = groups, col = colours, lty = 1, pch = 19,
                     bty = "n", cex = 0.8)
  }
  invisible(points)
}

# The trait range of the curve panels: every group's mean +- this many SDs.
dif_curve_sds <- 3.5
dif_curve_points <- 201L
# The shaded focal densities are scaled so that the highest peak reaches this height on
# the probability axis.
dif_density_peak <- 0.3
dif_density_alpha <- 0.25

plot_irt_dif <- function(x, info, items, ...) {
  if (is.null(info$curves)) stop_input("`x` has lost the curves that dif() attached to it")
  studied <- names(info$curves)
  chosen <- info$items[dif_plot_items(x, items, info$items)]
  unstudied <- setdiff(chosen, studied)
  if (length(unstudied) > 0) {
    stop_input("`items` names items that were not studied (the anchors): ",
               name_list(unstudied))
  }
  groups <- c(info$reference, info$focal)
  colours <- stats::setNames(item_colours(length(groups)), groups)
  panels <- lapply(chosen, function(item) {
    curves <- info$curves[[item]]
    curves[curves$group %in% groups, , drop = FALSE]
  })
  all_curves <- do.call(rbind, panels)
  theta <- seq(min(all_curves$mean - dif_curve_sds * all_curves$sd),
               max(all_curves$mean + dif_curve_sds * all_curves$sd),
               length.out = dif_curve_points)
  points <- do.call(rbind, lapply(seq_along(chosen), function(i) {
    curves <- panels[[i]]
    data.frame(item = chosen[i], group = rep(curves$group, each = length(theta)),
               theta = rep(theta, nrow(curves)),
               probability = as.vector(item_probabilities(curves, theta)),
               density = as.vector(vapply(seq_len(nrow(curves)), function(g) {
                 stats::dnorm(theta, curves$mean[g], curves$sd[g])
               }, numeric(length(theta)))), stringsAsFactors = FALSE)
  }))
  focal_rows <- points$group %in% info$focal
  scale <- dif_density_peak / max(points$density[focal_rows])
  old <- graphics::par(mfrow = grDevices::n2mfrow(length(chosen)))
  on.exit(graphics::par(old))
  for (item in chosen) {
    panel <- points[points$item == item, , drop = FALSE]
    graphics::plot(NA, xlim = range(theta), ylim = c(0, 1), xlab = expression(theta),
                   ylab = "P(right)", main = item, ...)
    for (g in info$focal) {
      line <- panel[panel$group == g, , drop = FALSE]
      graphics::polygon(c(theta, rev(theta)), c(line$density * scale, rep(0, length(theta))),
                        col = grDevices::adjustcolor(colours[[g]], alpha.f = dif_density_alpha),
                        border = NA)
    }
    for (g in groups) {
      line <- panel[panel$group == g, , drop = FALSE]
      graphics::lines(line$theta, line$probability, col = colours[[g]], lwd = 2)
    }
    graphics::legend("topleft", legend = groups, col = colours, lty = 1, lwd = 2, bty = "n",
                     cex = 0.8)
  }
  rownames(points) <- NULL
  invisible(points)
}

mh_proportions <- function(tables, items) {
  dims <- dimnames(tables)
  grid <- expand.grid(score = as.numeric(dims[[2]]), group = dims[[3]], item = dims[[1]][items],
                      stringsAsFactors = FALSE)
  right <- aperm(tables[items, , , 2, drop = FALSE], c(2, 3, 1, 4))
  wrong <- aperm(tables[items, , , 1, drop = FALSE], c(2, 3, 1, 4))
  grid$n <- as.vector(right + wrong)
  grid$right <- as.vector(right)
  grid$proportion <- grid$right / grid$n
  grid <- grid[grid$n > 0, c("item", "group", "score", "n", "right", "proportion")]
  rownames(grid) <- NULL
  grid
}

# ---- Area effect sizes ---------------------------------------------------------------------

# The area integrals run over the focal mean +- this many focal SDs: the normal mass outside
# is below 1e-23.
area_half_width <- 10
# Gauss-Legendre points per piece of the integrals. The pieces are at most one SD and at most
# 1 / (largest slope) wide, so that the curves' nearest complex poles (pi / a away) lie well
# outside each piece and the rule reaches rounding level.
area_points <- 20L
# Grid of the search for the points where two item curves cross.
crossing_grid <- 4096L

# The signed and unsigned areas between the reference and focal groups' item curves,
# weighted by the focal group's normal trait density: the integrals of P_ref - P_focal and
# of |P_ref - P_focal| over that density. Positive when the item favours the reference
# group. `reference` and `focal` are item tables with the same rows and columns a, b and
# (for the 3PL) c. The integrals are split where the curves cross, so that the integrand is
# smooth on every piece.
dif_areas <- function(reference, focal, mean = 0, sd = 1) {
  if (nrow(reference) != nrow(focal)) {
    stop_input("`reference` and `focal` must have the same items")
  }
  if (!is.numeric(mean) || length(mean) != 1 || !is.finite(mean) || !is.numeric(sd) ||
      length(sd) != 1 || !is.finite(sd) || sd <= 0) {
    stop_input("`mean` and `sd` must be single finite numbers, `sd` positive")
  }
  reference <- with_guessing(reference)
  focal <- with_guessing(focal)
  rule <- gauss_legendre(area_points)
  range <- mean + c(-1, 1) * area_half_width * sd
  areas <- t(vapply(seq_len(nrow(reference)), function(i) {
    difference <- function(theta) {
      as.vector(item_probabilities(reference[i, , drop = FALSE], theta) -
                  item_probabilities(focal[i, , drop = FALSE], theta))
    }
    width <- min(sd, 1 / max(abs(reference$a[i]), abs(focal$a[i])))
    steps <- ceiling(diff(range) / width)
    breaks <- sort(c(seq(range[1], range[2], length.out = steps + 1),
                     curve_crossings(difference, range)))
    signed <- unsigned <- 0
    for (k in seq_len(length(breaks) - 1)) {
      half <- (breaks[k + 1] - breaks[k]) / 2
      theta <- breaks[k] + half * (rule$nodes + 1)
      piece <- half * sum(rule$weights * difference(theta) * stats::dnorm(theta, mean, sd))
      signed <- signed + piece
      unsigned <- unsigned + abs(piece)
    }
    c(signed_area = signed, unsigned_area = unsigned)
  }, numeric(2)))
  rownames(areas) <- rownames(reference)
  as.data.frame(areas)
}

with_guessing <- function(items) {
  if (is.null(items$c)) items$c <- 0
  items
}

# The trait values in `range` where a difference of item curves changes sign: bracketed on
# a fine grid and refined by uniroot. Between two crossings the difference keeps its sign,
# so |difference| is smooth on each piece between them.
curve_crossings <- function(difference, range) {
  theta <- seq(range[1], range[2], length.out = crossing_grid)
  values <- difference(theta)
  change <- which(sign(values[-1]) * sign(values[-length(values)]) < 0)
  vapply(change, function(k) {
    stats::uniroot(difference, theta[c(k, k + 1)], tol = .Machine$double.eps)$root
  }, numeric(1))
}

# The n-point Gauss-Legendre rule on [-1, 1] from the eigen decomposition of its Jacobi
# matrix (Golub and Welsch).
gauss_legendre <- function(n) {
  k <- seq_len(n - 1)
  off <- k / sqrt(4 * k^2 - 1)
  jacobi <- matrix(0, n, n)
  jacobi[cbind(k, k + 1)] <- off
  jacobi[cbind(k + 1, k)] <- off
  eig <- eigen(jacobi, symmetric = TRUE)
  list(nodes = rev(eig$values), weights = rev(2 * eig$vectors[1, ]^2))
}
