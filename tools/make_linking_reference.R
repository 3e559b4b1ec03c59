# Reference numbers for tests/testthat/test-linking.R from plink and equateIRT (CRAN), on
# the Kolen & Brennan (2004) example that plink ships as KB04: two 36-item 3PL forms whose
# items 3, 6, ..., 36 are common. Both packages are run with D = 1 (the logistic metric).
# plink: constants on the grid theta = -4, -3.95, ..., 4 with normal-density weights, and
# observed-score equating over a fine grid (-8 to 8 by 0.005) of the standard normal, which
# stands for the exact integral. equateIRT: constants and both equatings with its 30-point
# Gauss-Hermite rule. Prints the numbers as R literals to paste into the test.
# Usage: Rscript tools/make_linking_reference.R
suppressMessages({
  library(plink)
  library(equateIRT)
})
show <- function(name, x, digits = 10) {
  cat(name, " <- c(", paste(trimws(formatC(x, digits = digits, format = "g")), collapse = ", "),
      ")\n",
      sep = "")
}
common <- seq(3, 36, by = 3)
pars <- KB04$pars

# plink
grid <- seq(-4, 4, by = 0.05)
on_grid <- as.weight(theta = grid, weight = dnorm(grid))
forms <- as.irt.pars(pars, KB04$common, cat = list(rep(2, 36), rep(2, 36)),
                     poly.mod = list(as.poly.mod(36), as.poly.mod(36)),
                     grp.names = c("form.x", "form.y"))
for (symmetric in c(FALSE, TRUE)) {
  out <- plink(forms, rescale = "SL", base.grp = 2, D = 1, weights.t = on_grid,
               weights.f = on_grid, symmetric = symmetric)
  constants <- link.con(out)
  show(sprintf("plink_%s", if (symmetric) "symmetric" else "constants"),
       as.vector(t(constants[c("Mean/Mean", "Mean/Sigma", "Haebara", "Stocking-Lord"), ])))
  if (!symmetric) linked <- out
}
fine <- seq(-8, 8, by = 0.005)
exact <- as.weight(theta = fine, weight = dnorm(fine))
tse <- plink::equate(linked, method = "TSE", D = 1)
ose <- plink::equate(linked, method = "OSE", D = 1, syn.weights = c(0.5, 0.5), weights1 = exact,
                     weights2 = exact)
show("plink_true", tse$form.y)
show("plink_observed", ose$scores$form.y)

# equateIRT: the forms' other items get names of their own, so only the common items match.
coefficients <- function(p, own) {
  m <- cbind(Gussng = p[[3]], Dffclt = p[[2]], Dscrmn = p[[1]])
  rownames(m) <- ifelse(seq_len(36) %in% common, paste0("I", seq_len(36)),
                        paste0(own, seq_len(36)))
  m
}
cx <- coefficients(pars$form.x, "X")
cy <- coefficients(pars$form.y, "Y")
# The constants do not depend on the covariances, which these published tables lack.
placeholder <- function(m) diag(1e-4, 3 * nrow(m))
mods <- modIRT(coef = list(x = cx, y = cy), var = list(placeholder(cx), placeholder(cy)),
               names = c("x", "y"), ltparam = FALSE, lparam = FALSE, display = FALSE)
constants <- sapply(c("mean-mean", "mean-sigma", "Haebara", "Stocking-Lord"), function(m) {
  e <- direc(mods, which = c("x", "y"), method = m, D = 1, nq = 30)
  c(e$A, e$B)
})
show("equateirt_constants", as.vector(constants))
e <- direc(mods, which = c("x", "y"), method = "Stocking-Lord", D = 1, nq = 30)
# equateIRT's score() takes scores of the second form (y) to the first (x).
tse <- suppressMessages(equateIRT::score(e, method = "TSE", D = 1, scores = 0:36, se = FALSE))
ose <- equateIRT::score(e, method = "OSE", D = 1, scores = 0:36, se = FALSE, nq = 30, w = 0.5)
show("equateirt_true_scores", tse$y)
show("equateirt_true", tse$x.as.y)
show("equateirt_observed", ose$x.as.y)

# The forms' parameters themselves, for the test's tables.
for (form in c("x", "y")) {
  p <- pars[[paste0("form.", form)]]
  show(sprintf("kb_%s_a", form), p[[1]])
  show(sprintf("kb_%s_b", form), p[[2]])
  show(sprintf("kb_%s_c", form), p[[3]])
}
