# Base-graphics plots of a calibration: item characteristic curves, item information
# curves, the test information curve, the standard error of measurement, and observed
# against expected proportions right.

max_legend_items <- 10L

# Panels drawn by type = "fit" when no items are chosen.
default_fit_panels <- 9L

plot_types <- c("icc", "info", "test", "sem", "fit", "options")

plot.korvel_fit <- function(x, type = c("icc", "info", "test", "sem", "fit", "options"),
                            items = NULL, theta = seq(-4, 4, length.out = 201), legend = NULL,
                            booklet = NULL, ...) {
  validate_fit(x, "x")
  type <- check_choice(type, plot_types, "type")
  table <- x$items
  if (!is.null(items)) table <- table[check_items(items, rownames(table)), , drop = FALSE]
  if (type %in% c("fit", "options")) {
    if (is.null(items)) table <- table[seq_len(min(nrow(table), default_fit_panels)), , drop = FALSE]
    chosen <- match(rownames(table), rownames(x$items))
    return(if (type == "fit") plot_score_groups(x, chosen, booklet, ...) else plot_options(x, chosen, ...))
  }
  # Sized before the values are read: a long `theta` costs memory to check as well.
  if (is.numeric(theta)) {
    check_memory(bytes_per[["curve_point"]] * length(theta) * nrow(table),
                 sprintf("plotting %d items at %.0f trait values", nrow(table), length(theta)),
                 "give fewer `theta` values")
  }
  if (!is.numeric(theta) || length(theta) < 2 || !all(is.finite(theta))) {
    stop_input("`theta` must be at least two finite trait values")
  }
  theta <- sort(as.vector(theta))
  if (type != "icc") curves <- information(x, theta, rownames(table))
  # A legend helps with a handful of curves and hides the plot with many.
  if (is.null(legend)) legend <- nrow(table) <= max_legend_items
  legend <- check_flag(legend, "legend")

  if (type == "icc") {
    values <- item_probabilities(table, theta)
    graphics::matplot(theta, values, type = "l", lty = 1, col = item_colours(nrow(table)),
                      ylim = c(0, 1), xlab = expression(theta), ylab = "P(correct)",
                      main = sprintf("Item characteristic curves (%s)", x$model), ...)
  } else if (type == "info") {
    values <- as.matrix(curves[, 1 + seq_len(nrow(table)), drop = FALSE])
    graphics::matplot(theta, values, type = "l", lty = 1, col = item_colours(nrow(table)),
                      ylim = upper_limit(values), xlab = expression(theta),
                      ylab = "Information",
                      main = sprintf("Item information (%s)", x$model), ...)
  } else if (type == "test") {
    values <- curves$test
    graphics::plot(theta, values, type = "l", ylim = upper_limit(values),
                   xlab = expression(theta), ylab = "Information",
                   main = sprintf("Test information (%s, %d items)", x$model, nrow(table)),
                   ...)
  } else {
    # Standard error of measurement of the maximum-likelihood trait estimate.
    values <- curves$sem
    graphics::plot(theta, values, type = "l", ylim = upper_limit(values),
                   xlab = expression(theta), ylab = "Standard error",
                   main = sprintf("Standard error of measurement (%s, %d items)", x$model,
                                  nrow(table)), ...)
  }
  if (legend && type %in% c("icc", "info")) {
    graphics::legend(if (type == "icc") "bottomright" else "topright",
                     legend = rownames(table), col = item_colours(nrow(table)),
                     lty = 1, bty = "n", cex = 0.8)
  }
  colnames_out <- if (type %in% c("icc", "info")) rownames(table) else type
  invisible(data.frame(theta = theta, matrix(values, nrow = length(theta),
                                             dimnames = list(NULL, colnames_out)),
                       check.names = FALSE))
}

# The vertical range from 0 to the largest finite value. Far from every item the
# information underflows to 0 and the standard error is infinite, so the range may have
# no finite value to reach, or only 0; it is then [0, 1].
upper_limit <- function(values) {
  finite <- values[is.finite(values)]
  top <- if (length(finite) > 0) max(finite) else 0
  c(0, if (top > 0) top else 1)
}

# The row numbers of the chosen items: names or whole numbers, at least one, none twice.
# `arg` is the argument's name in the messages.
check_items <- function(items, names, arg = "items") {
  what <- sprintf("`%s`", arg)
  if (length(items) == 0) stop_input(what, " must name at least one item")
  if (is.character(items)) {
    unknown <- setdiff(items, names)
    if (length(unknown) > 0) stop_input(what, " names unknown items: ", name_list(unknown))
    rows <- match(items, names)
  } else if (!is.numeric(items) || anyNA(items) || any(items < 1 | items > length(names))) {
    stop_input(what, " must be item names or numbers between 1 and ", length(names))
  } else if (any(items != round(items))) {
    stop_input(what, " must be whole numbers; got ", name_list(items[items != round(items)]))
  } else {
    rows <- as.integer(items)
  }
  repeated <- duplicated(rows)
  if (any(repeated)) {
    stop_input(what, " chooses items more than once: ", name_list(unique(names[rows[repeated]])))
  }
  rows
}

item_colours <- function(n) grDevices::hcl.colors(max(n, 2), "Dark 3")[seq_len(n)]

# One panel per item: observed proportion right in each summed-score group (points with
# 95% binomial intervals) and the model's expected proportion (line).
plot_score_groups <- function(x, items, booklet = NULL, ...) {
  check_fit(x, max_table_items, pairs = TRUE, what = "plot(type = \"fit\")")
  groups <- score_group_table(x, items, booklet = booklet)
  # Within booklets the scores run up to the booklet's length.
  top <- if (anyNA(x$data)) max(c(groups$score, 1)) + 1 else nrow(x$items)
  old <- graphics::par(mfrow = grDevices::n2mfrow(length(items)))
  on.exit(graphics::par(old))
  for (name in rownames(x$items)[items]) {
    g <- groups[groups$item == name, , drop = FALSE]
    graphics::plot(g$score, g$observed, ylim = c(0, 1), pch = 19, cex = 0.6,
                   xlim = c(0, top), xlab = "Summed score", ylab = "Proportion right",
                   main = name, ...)
    graphics::arrows(g$score, g$lower, g$score, g$upper, angle = 90, code = 3,
                     length = 0.02, col = "grey50")
    graphics::lines(g$score, g$expected, col = item_colours(1), lwd = 2)
  }
  rownames(groups) <- NULL
  invisible(groups)
}
