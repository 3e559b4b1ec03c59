# Fisher information of the items and the test along the trait scale, with the standard
# error of measurement of the maximum-likelihood estimate; the information plots draw it.

information <- function(fit, theta = seq(-4, 4, by = 0.1), items = NULL) {
  if (!inherits(fit, "korvel_fit")) {
    stop_input("`fit` must be a korvel_fit from calibrate(); got an object of class ",
               paste(class(fit), collapse = "/"))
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
