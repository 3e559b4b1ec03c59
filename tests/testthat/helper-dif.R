# A seeded data set for the DIF tests: a 2PL test taken by a reference group and one or more
# focal groups (rows alternate between the groups), with a lower trait mean in the focal
# groups, and DIF in chosen items: their difficulty shifted by `shift` (positive: harder)
# and their slope multiplied by `slope` for the focal groups.
dif_fixture <- function(n = 1200, items = 10, dif_items = intersect(c(2, 7), seq_len(items)),
                        shift = 0.8, slope = 1, focal = "focal", impact = -0.4, seed = 24) {
  set.seed(seed)
  group_names <- c("reference", focal)
  group <- factor(rep_len(group_names, n), levels = group_names)
  theta <- rnorm(n) + ifelse(group == "reference", 0, impact)
  a <- seq(0.8, 1.8, length.out = items)
  b <- seq(-1.5, 1.5, length.out = items)
  in_focal <- group != "reference"
  a_mat <- matrix(a, n, items, byrow = TRUE)
  b_mat <- matrix(b, n, items, byrow = TRUE)
  b_mat[in_focal, dif_items] <- b_mat[in_focal, dif_items] + shift
  a_mat[in_focal, dif_items] <- a_mat[in_focal, dif_items] * slope
  p <- plogis(a_mat * (theta - b_mat))
  x <- matrix(as.numeric(runif(n * items) < p), n, items,
              dimnames = list(NULL, sprintf("I%02d", seq_len(items))))
  list(x = x, group = group)
}
