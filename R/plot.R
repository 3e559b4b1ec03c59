# Base-graphics plots of a calibration: item characteristic curves, item information
# curves and the test information curve.

max_legend_items <- 10L

plot.korvel_fit <- function(x, type = c("icc", "info", "test"), items = NULL,
                            theta = seq(-4, 4, length.out = 201), legend = NULL, ...) {
  type <- check_choice(type, c("icc", "info", "test"), "type")
  table <- x$items
  if (!is.null(items)) {
    if (is.character(items)) {
      unknown <- setdiff(items, rownames(table))
      if (length(unknown) > 0) stop_input("`items` names unknown items: ", name_list(unknown))
    } else if (!is.numeric(items) || anyNA(items) || any(items < 1 | items > nrow(table))) {
      stop_input("`items` must be item names or numbers between 1 and ", nrow(table))
    }
    table <- table[items, , drop = FALSE]
  }
  if (!is.numeric(theta) || length(theta) < 2 || !all(is.finite(theta))) {
    stop_input("`theta` must be at least two finite trait values")
  }
  theta <- sort(theta)
  # A legend helps with a handful of curves and hides the plot with many.
  if (is.null(legend)) legend <- nrow(table) <= max_legend_items
  legend <- check_flag(legend, "legend")

  if (type == "icc") {
    values <- item_probabilities(table, theta)
    graphics::matplot(theta, values, type = "l", lty = 1, col = item_colours(nrow(table)),
                      ylim = c(0, 1), xlab = expression(theta), ylab = "P(correct)",
                      main = sprintf("Item characteristic curves (%s)", x$model), ...)
  } else if (type == "info") {
    values <- item_information(table, theta)
    graphics::matplot(theta, values, type = "l", lty = 1, col = item_colours(nrow(table)),
                      ylim = c(0, max(values)), xlab = expression(theta),
                      ylab = "Information",
                      main = sprintf("Item information (%s)", x$model), ...)
  } else {
    values <- rowSums(item_information(table, theta))
    graphics::plot(theta, values, type = "l", ylim = c(0, max(values)),
                   xlab = expression(theta), ylab = "Information",
                   main = sprintf("Test information (%s, %d items)", x$model, nrow(table)),
                   ...)
  }
  if (legend && type != "test") {
    graphics::legend(if (type == "icc") "bottomright" else "topright",
                     legend = rownames(table), col = item_colours(nrow(table)),
                     lty = 1, bty = "n", cex = 0.8)
  }
  colnames_out <- if (type == "test") "test" else rownames(table)
  invisible(data.frame(theta = theta, matrix(values, nrow = length(theta),
                                             dimnames = list(NULL, colnames_out)),
                       check.names = FALSE))
}

item_colours <- function(n) grDevices::hcl.colors(max(n, 2), "Dark 3")[seq_len(n)]
