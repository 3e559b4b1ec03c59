# Multiple-choice responses: the chosen options scored against a key (right where the choice
# is the keyed option, wrong for any other, missing where NA), and the distractor analysis
# behind plot(fit, type = "options"): the share of examinees choosing each option by
# summed-score group.

# Score groups of the distractor analysis.
default_option_groups <- 5L

# `data` (chosen options: letters, numbers or factors; NA for no response) scored against
# `key`, as list(scored = 0/1/NA numeric matrix, choices = character matrix, key = the key
# as text named by item). Columns are matched to the key's names when both have names.
score_choices <- function(data, key) {
  if (!(is.data.frame(data) || (is.matrix(data) && is.atomic(data)))) {
    stop_input("`data` must be a matrix or data frame of chosen options when `key` is ",
               "given; got an object of class ", paste(class(data), collapse = "/"))
  }
  if (ncol(data) == 0) stop_input("`data` has no columns (items)")
  if (nrow(data) == 0) stop_input("`data` has no rows (examinees)")
  reorder <- !is.null(names(key)) && !is.null(colnames(data))
  key <- check_key(key, data)
  rows <- examinee_names(data)
  columns <- if (is.data.frame(data)) {
    as.list(data)
  } else {
    lapply(seq_len(ncol(data)), function(j) data[, j])
  }
  if (reorder) {
    columns <- columns[match(names(key), colnames(data))]
  }
  names(columns) <- names(key)
  bad <- !vapply(columns, function(col) is.atomic(col) && is.null(dim(col)), logical(1))
  if (any(bad)) {
    stop_input("`data` has columns that are not vectors of chosen options: ",
               name_list(names(key)[bad]))
  }
  choices <- vapply(columns, function(col) {
    text <- as.character(col)
    text[is.na(col)] <- NA_character_
    text
  }, character(nrow(data)))
  choices <- matrix(choices, nrow(data), length(key), dimnames = list(rows, names(key)))
  scored <- 1 * (choices == matrix(key, nrow(choices), ncol(choices), byrow = TRUE))
  dimnames(scored) <- dimnames(choices)
  list(scored = scored, choices = choices, key = key)
}

# The key as text, one entry per column of `data` in the data's order, named by item: names
# taken from the data's columns (or the key's own names, or Item<j>); a named key must name
# exactly the data's columns, in any order.
check_key <- function(key, data) {
  if (is.factor(key)) key <- as.character(key)
  if (!is.atomic(key) || !is.null(dim(key)) || length(key) != ncol(data)) {
    stop_input(sprintf("`key` must be a vector with one keyed option per column of `data` (%d)",
                       ncol(data)))
  }
  if (anyNA(key)) {
    stop_input("`key` has no keyed option for items: ",
               name_list(as.character(which(is.na(key)))))
  }
  given <- names(key)
  columns <- colnames(data)
  if (!is.null(given) && !is.null(columns)) {
    unknown <- setdiff(given, columns)
    absent <- setdiff(columns, given)
    if (length(unknown) > 0 || length(absent) > 0 || anyDuplicated(given)) {
      stop_input("`key` names must be the columns of `data`",
                 if (length(unknown) > 0) paste0("; unknown: ", name_list(unknown)),
                 if (length(absent) > 0) paste0("; missing: ", name_list(absent)))
    }
    return(stats::setNames(as.character(key[columns]), columns))
  }
  names <- if (!is.null(columns)) item_names(data) else if (!is.null(given)) {
    make.unique(given)
  } else {
    paste0("Item", seq_along(key))
  }
  stats::setNames(as.character(key), names)
}

# Share choosing each option per score group, for the chosen items (row numbers). Groups cut
# the summed scores (answered items right) at their quantiles; equal scores stay together.
option_table <- function(fit, items, groups = default_option_groups) {
  if (is.null(fit$key) || is.null(fit$choices)) {
    stop_input("`type` \"options\" needs a fit calibrated with `key` from the chosen options")
  }
  scores <- rowSums(fit$data, na.rm = TRUE)
  weights <- if (is.null(fit$weights)) rep(1, length(scores)) else fit$weights
  cuts <- unique(stats::quantile(scores, seq(0, 1, length.out = groups + 1), type = 1,
                                 names = FALSE))
  group <- if (length(cuts) < 2) rep(1L, length(scores)) else {
    as.integer(cut(scores, cuts, include.lowest = TRUE))
  }
  ranges <- vapply(split(scores, group), function(s) {
    if (min(s) == max(s)) format(min(s)) else paste0(min(s), "-", max(s))
  }, "")
  tables <- lapply(items, function(i) {
    chosen <- fit$choices[, i]
    answered <- !is.na(chosen)
    options <- sort(unique(c(chosen[answered], fit$key[[i]])))
    counts <- tapply(weights[answered], list(factor(group[answered], seq_along(ranges)),
                                             factor(chosen[answered], options)),
                     sum, default = 0)
    totals <- rowSums(counts)
    data.frame(item = rownames(fit$items)[i], group = rep(seq_along(ranges), length(options)),
               scores = rep(ranges, length(options)),
               examinees = rep(totals, length(options)),
               option = rep(options, each = length(ranges)),
               share = as.vector(counts / ifelse(totals > 0, totals, NA_real_)),
               key = rep(options == fit$key[[i]], each = length(ranges)))
  })
  do.call(rbind, tables)
}

# One panel per item: the share choosing each option (keyed option solid, distractors
# dashed) across the score groups.
plot_options <- function(x, items, ...) {
  table <- option_table(x, items)
  old <- graphics::par(mfrow = grDevices::n2mfrow(length(items)))
  on.exit(graphics::par(old))
  for (name in rownames(x$items)[items]) {
    t <- table[table$item == name, , drop = FALSE]
    options <- unique(t$option)
    colours <- item_colours(length(options))
    groups <- unique(t$group)
    graphics::plot(range(groups), c(0, 1), type = "n", xaxt = "n", xlab = "Summed score",
                   ylab = "Share choosing", main = name, ...)
    graphics::axis(1, at = groups, labels = t$scores[match(groups, t$group)])
    for (k in seq_along(options)) {
      o <- t[t$option == options[k], , drop = FALSE]
      graphics::lines(o$group, o$share, col = colours[k], lwd = if (o$key[1]) 2.5 else 1,
                      lty = if (o$key[1]) 1 else 2, type = "b", pch = 19, cex = 0.6)
    }
    graphics::legend("topleft", legend = options, col = colours,
                     lty = ifelse(options == x$key[[name]], 1, 2), bty = "n", cex = 0.7)
  }
  rownames(table) <- NULL
  invisible(table)
}
