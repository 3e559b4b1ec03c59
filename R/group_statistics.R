# The fit statistics, reliability, summed-score tables and plausible values of a
# multiple-group fit. Each group is taken on its own standard scale (group_fit()), where its
# trait is N(0, 1) and the single-group statistics apply unchanged: statistics defined per
# group come back as one table with a `group` column (or a list by group), statistics of
# examinees for every row in data order, with trait values mapped back to the fit's scale.

# The groups a statistic is computed for, each with the numbers of its rows in `data` (NULL:
# the fit's own data). `group` names one group of the fit's own data, or gives the group of
# every row of new `data` (a single value for all of them).
statistic_groups <- function(fit, data, group) {
  levels <- fit$latent$group
  if (identical(fit$latent_type, "histogram")) {
    stop_input("the statistics of a multiple-group fit need normal latent densities; ",
               "this fit has histograms")
  }
  if (is.null(data)) {
    if (!is.null(group)) {
      if (length(group) != 1 || is.na(group) || !(as.character(group) %in% levels)) {
        stop_input("`group` must be one of the fit's groups: ", name_list(levels))
      }
      levels <- as.character(group)
    }
    return(lapply(stats::setNames(levels, levels), function(l) which(fit$groups == l)))
  }
  if (is_database_table(data)) {
    stop_input("`data` must be a matrix or data frame for a multiple-group fit: a database ",
               "table's patterns carry no group")
  }
  rows <- NROW(data)
  if (is.null(group) || !(length(group) %in% c(1, rows)) || anyNA(group) ||
      !all(as.character(group) %in% levels)) {
    stop_input(sprintf(paste0("`group` is needed with new `data`: one of the fit's groups (%s) ",
                              "for all %d rows, or one for each row"), name_list(levels), rows))
  }
  group <- rep_len(as.character(group), rows)
  present <- levels[levels %in% group]
  lapply(stats::setNames(present, present), function(l) which(group == l))
}

# `statistic(view, part)` of every group in `rows` (from statistic_groups()): `view` the
# group on its own scale, `part` its rows of new `data` (NULL for the fit's own data).
# Messages and warnings name the group.
for_each_group <- function(fit, data, rows, statistic) {
  lapply(stats::setNames(names(rows), names(rows)), function(level) {
    view <- group_fit(fit, level)
    part <- if (!is.null(data)) data[rows[[level]], , drop = FALSE]
    in_group(level, statistic(view, part))
  })
}

in_group <- function(level, code) {
  withCallingHandlers(code,
    message = function(m) {
      message(sprintf("group %s: %s", level, sub("\n$", "", conditionMessage(m))))
      invokeRestart("muffleMessage")
    },
    warning = function(w) {
      warning(sprintf("group %s: %s", level, conditionMessage(w)), call. = FALSE)
      invokeRestart("muffleWarning")
    })
}

# Per-group tables stacked, with the group in the first column.
stack_groups <- function(tables) {
  out <- do.call(rbind, lapply(names(tables), function(level) {
    cbind(data.frame(group = rep(level, nrow(tables[[level]])), stringsAsFactors = FALSE),
          tables[[level]])
  }))
  rownames(out) <- NULL
  out
}

# The examinees' results of every group (a table or matrix each, rows in the order of
# `rows`) put together in data order, named by the data's row names, or by the row numbers
# when these are missing and only some rows are taken.
in_data_order <- function(results, rows, data) {
  at <- unlist(rows[names(results)], use.names = FALSE)
  out <- do.call(rbind, unname(results))[order(at), , drop = FALSE]
  names <- rownames(data)
  if (is.null(names) && length(at) < NROW(data)) names <- seq_len(NROW(data))
  rownames(out) <- if (is.null(names)) NULL else names[sort(at)]
  out
}

# A trait value on a group's own scale mapped to the fit's: theta = mean + sd z.
to_fit_scale <- function(view, z) view$scale[["mean"]] + view$scale[["sd"]] * z

# A bootstrap of a multiple-group fit would calibrate the groups again together.
check_no_group_boot <- function(boot) {
  if (boot > 0) {
    stop_input("`boot` is not available for a multiple-group fit; take one group with ",
               "group_fit() for a bootstrap of that group calibrated alone")
  }
}

# `group` picks groups of a multiple-group fit; other fits and item tables have none.
check_no_group <- function(group) {
  if (!is.null(group)) {
    stop_input("`group` is for a multiple-group fit from calibrate(group = ...)")
  }
}

# A statistic of every group chosen by `data` and `group`, in a list by group.
by_group <- function(fit, data, group, compute) {
  for_each_group(fit, data, statistic_groups(fit, data, group), compute)
}

groups_modelfit <- function(fit, data, group, compute) {
  tables <- by_group(fit, data, group, function(view, part) {
    structure(compute(view, part), class = "data.frame", AIC = NULL, BIC = NULL)
  })
  new_modelfit(fit, stack_groups(tables))
}

groups_score_table <- function(fit, data, group, compute) {
  rows <- statistic_groups(fit, data, group)
  stack_groups(for_each_group(fit, data, rows, function(view, part) {
    out <- compute(view, part)
    out$theta <- to_fit_scale(view, out$theta)
    out$se <- view$scale[["sd"]] * out$se
    out
  }))
}

# Examinee statistics: the trait columns (theta, theta_WLE, ...) on the fit's scale, and
# each examinee's group.
groups_personfit <- function(fit, group, compute) {
  rows <- statistic_groups(fit, NULL, group)
  parts <- for_each_group(fit, NULL, rows, function(view, part) {
    out <- compute(view)
    traits <- grepl("^theta", names(out))
    out[traits] <- lapply(out[traits], function(z) to_fit_scale(view, z))
    out$group <- factor(rep(view$group, nrow(out)), levels = fit$latent$group)
    out
  })
  in_data_order(parts, rows, fit$data)
}

groups_plausible_values <- function(fit, data, group, seed, compute) {
  rows <- statistic_groups(fit, data, group)
  # One seeded stream for the groups in turn, so that no two groups draw the same numbers.
  parts <- with_seed(seed, for_each_group(fit, data, rows, function(view, part) {
    to_fit_scale(view, compute(view, part))
  }))
  in_data_order(parts, rows, if (is.null(data)) fit$data else data)
}

residuals.korvel_groups <- function(object, type = c("LD", "Q3"), min_pair = default_min_pair,
                                    threads = NULL, data = NULL, group = NULL, ...) {
  type <- check_choice(type, c("LD", "Q3"), "type")
  by_group(object, data, group, function(view, part) {
    stats::residuals(view, type, min_pair, threads, part)
  })
}
