# Fisher information of the items and the test along the trait scale, with the standard
# error of measurement of the maximum-likelihood estimate; the information plots draw it.

information <- function(fit, theta = seq(-4, 4, by = 0.1), items = NULL) {
  validate_fit(fit, "fit")
  # Sized before the values are read: a long `theta` costs memory to check as well.
  if (is.numeric(theta)) {
    check_memory(bytes_per[["curve_point"]] * length(theta) * nrow(fit$items),
                 sprintf("the information of %d items at %.0f trait values", nrow(fit$items),
                         length(theta)), "give fewer `theta` values")
  }
  theta <- check_theta_grid(theta)
  table <- fit$items
  if (!is.null(items)) table <- table[check_items(items, rownames(table)), , drop = FALSE]
  values <- item_information(table, theta)
  test <- rowSums(values)
  out <- data.frame(theta = theta, values, test = test, sem = 1 / sqrt(test),
                    check.names = FALSE)
  names(out)[seq_len(nrow(table)) + 1] <- rownames(table)
  out
}

check_theta_grid <- function(theta) {
  if (!is.numeric(theta) || length(theta) < 1 || !all(is.finite(theta))) {
    stop_input("`theta` must be finite trait values")
  }
  as.numeric(theta)
}
