# Fit statistics on incomplete data (booklet designs): S-X2 within each booklet (the
# examinees who answered the same items), combined per item; LD X2 and Q3 over the examinees
# who answered both items of a pair. Each booklet's and each pair's statistic is the
# complete-data statistic of that subset, so on complete data nothing changes.

# The fewest examinees a booklet needs for its S-X2, and a pair for its LD X2 and Q3.
default_min_booklet <- 100
default_min_pair <- 50

# The booklets of the statistics' data: for every set of answered items that some examinees
# share, the rows ("rows"), the items ("items", column numbers) and the examinees (their
# number, or the sum of their case weights). Rows without any answered item are left out.
data_booklets <- function(input, threads) {
  answered <- !is.na(input$data)
  id <- .Call("Korvel_patternrows", 1 * answered, FALSE, threads, PACKAGE = "Korvel")
  rows <- split(seq_len(nrow(answered)), id)
  weights <- if (length(input$weights) == 0) NULL else input$weights
  books <- lapply(rows, function(r) {
    list(rows = r, items = which(answered[r[1], ]),
         examinees = if (is.null(weights)) length(r) else sum(weights[r]))
  })
  books <- Filter(function(b) length(b$items) > 0, books)
  # Largest booklets first, so that their numbers say something.
  books[order(-vapply(books, `[[`, 0, "examinees"))]
}

check_min_count <- function(value, arg) {
  if (!is.numeric(value) || length(value) != 1 || !is.finite(value) || value < 1) {
    stop_input(sprintf("`%s` must be a single number of examinees, at least 1", arg))
  }
  as.numeric(value)
}

# The statistics' input restricted to some rows and items.
subset_input <- function(input, rows, items) {
  list(data = input$data[rows, items, drop = FALSE],
       weights = if (length(input$weights) == 0) numeric(0) else input$weights[rows])
}

# S-X2 of every item, combined over the booklets of at least `min_booklet` examinees where
# its statistic is defined: the sum of the booklets' statistics, with the booklets' score
# groups less the item's free parameters as degrees of freedom.
# The per-booklet table is the attribute "booklets".
booklet_orlando_thissen <- function(fit, input, mincell, min_booklet, threads, quiet) {
  books <- data_booklets(input, threads)
  large <- Filter(function(b) b$examinees >= min_booklet && length(b$items) >= 2, books)
  if (length(large) == 0) {
    stop_input(sprintf(paste0("itemfit() found no booklet (examinees who answered the same ",
                              "items) of at least %s examinees with two or more items; ",
                              "lower `min_booklet`"), format(min_booklet)))
  }
  params <- fit_params(fit)
  names <- rownames(fit$items)
  tables <- lapply(seq_along(large), function(k) {
    b <- large[[k]]
    part <- subset_input(input, b$rows, b$items)
    raw <- summed_score_groups(fit, params[b$items, , drop = FALSE], part, mincell, threads)
    data.frame(booklet = k, item = names[b$items], items = length(b$items),
               examinees = b$examinees, groups = as.integer(raw$groups), S_X2 = raw$S_X2,
               df = as.integer(raw$df), p = stats::pchisq(raw$S_X2, raw$df, lower.tail = FALSE))
  })
  booklets <- do.call(rbind, tables)
  defined <- !is.na(booklets$S_X2)
  booklets$p[!defined] <- NA_real_
  item <- factor(booklets$item[defined], levels = names)
  statistic <- as.vector(tapply(booklets$S_X2[defined], item, sum))
  # The item's parameters are estimated once, from every booklet, so they are subtracted
  # once from the score groups of all its booklets; subtracting them in every booklet
  # would leave too few degrees of freedom and reject a fitting item far too often.
  df <- as.vector(tapply(booklets$groups[defined], item, sum)) - params_per_item(fit$model)
  if (!quiet) {
    message(sprintf(paste0("itemfit: S-X2 within %d of %d booklets (examinees who answered ",
                           "the same items), those of at least %s examinees: %s of %s ",
                           "examinees; per booklet in attr(, \"booklets\")"),
                    length(large), length(books), format(min_booklet),
                    format_count(sum(vapply(large, `[[`, 0, "examinees"))),
                    format_count(fit$nobs)))
  }
  out <- data.frame(S_X2 = statistic, df = as.integer(df),
                    p = stats::pchisq(statistic, df, lower.tail = FALSE))
  rownames(booklets) <- NULL
  attr(out, "booklets") <- booklets
  out
}

# Pairs answered together by at least `min_pair` examinees, as a logical items x items
# matrix (FALSE on the diagonal), with the counts behind it.
answered_together <- function(input, min_pair) {
  answered <- 1 * !is.na(input$data)
  weighted <- if (length(input$weights) == 0) answered else answered * input$weights
  together <- crossprod(weighted, answered)
  enough <- together >= min_pair
  diag(enough) <- FALSE
  list(enough = enough, together = together)
}

report_pairs <- function(pairs, min_pair, what) {
  upper <- upper.tri(pairs$enough)
  message(sprintf(paste0("%s: from the examinees who answered both items of a pair; %d of %d ",
                         "pairs answered together by at least %s examinees (the others NA)"),
                  what, sum(pairs$enough[upper]), sum(upper), format(min_pair)))
}

# LD X2 of every pair over the examinees who answered both of its items: the Pearson X2 of
# their 2 x 2 table against the model's, signed positive where both are right more often
# than expected.
pairwise_local_dependence <- function(fit, input, min_pair, threads) {
  pairs <- answered_together(input, min_pair)
  answered <- 1 * !is.na(input$data)
  right <- input$data
  right[is.na(right)] <- 0
  weighted <- if (length(input$weights) == 0) right else right * input$weights
  total <- pairs$together
  o11 <- crossprod(weighted, right)
  # Element (i, j): right answers to item i of the examinees who also answered item j.
  o1 <- crossprod(weighted, answered)
  o10 <- o1 - o11
  o01 <- t(o1) - o11
  o00 <- total - o11 - o10 - o01
  q <- fit$quadrature
  p <- item_probabilities(fit$items, q$theta)
  pij <- crossprod(p * q$weight, p)
  pi <- matrix(colSums(p * q$weight), nrow(pij), ncol(pij))
  cell <- function(observed, expected) (observed - expected)^2 / expected
  x2 <- cell(o11, total * pij) + cell(o10, total * (pi - pij)) +
    cell(o01, total * (t(pi) - pij)) + cell(o00, total * (1 - pi - t(pi) + pij))
  out <- ifelse(o11 >= total * pij, x2, -x2)
  out[!pairs$enough] <- NA_real_
  report_pairs(pairs, min_pair, "residuals")
  unname(out)
}

# Q3 of every pair: the correlation, over the examinees who answered both items, of the
# residuals x - P at each examinee's EAP (case-weighted where the fit has weights).
pairwise_residual_correlation <- function(fit, input, min_pair, threads) {
  pairs <- answered_together(input, min_pair)
  traits <- pattern_scores(fit, "EAP", input$data, threads)
  theta <- traits$trait[traits$row]
  residual <- input$data - item_probabilities(fit$items, theta)
  answered <- 1 * !is.na(residual)
  residual[is.na(residual)] <- 0
  w <- if (length(input$weights) == 0) rep(1, nrow(residual)) else input$weights
  total <- crossprod(answered * w, answered)
  # Sums over the rows that answered both: of item i's residual (row i, column j), of its
  # square, and of the products.
  first <- crossprod(residual * w, answered) / total
  second <- crossprod(residual^2 * w, answered) / total
  cross <- crossprod(residual * w, residual) / total
  spread <- second - first^2
  q3 <- (cross - first * t(first)) / sqrt(spread * t(spread))
  q3[!pairs$enough] <- NA_real_
  diag(q3) <- 1
  report_pairs(pairs, min_pair, "residuals")
  unname(q3)
}

# The most items of M2 on incomplete data, whose covariance matrix of the margins (margins x
# margins) is built here: 80 items make 3240 margins and matrices of 84 MB.
max_observed_m2_items <- 80L

# Margins in the module's order, items then pairs (1, 2), (1, 3), ..., (n - 1, n), as a
# margins x items 0/1 matrix of the items each margin holds.
margin_membership <- function(n) {
  pairs <- which(upper.tri(diag(n)), arr.ind = TRUE)
  pairs <- pairs[order(pairs[, 1], pairs[, 2]), , drop = FALSE]
  both <- matrix(0, nrow(pairs), n)
  both[cbind(seq_len(nrow(pairs)), pairs[, 1])] <- 1
  both[cbind(seq_len(nrow(pairs)), pairs[, 2])] <- 1
  list(membership = rbind(diag(n), both), pairs = pairs)
}

# Derivatives of the item curves at the nodes (nodes x items) with respect to the free
# parameters, in the output form: b; a, b; a, b, c. M2 depends only on the space their
# columns span, so any parametrisation gives the same statistic.
curve_derivatives <- function(items, theta, model) {
  p <- item_probabilities(items, theta)
  c_mat <- matrix(items$c, length(theta), nrow(items), byrow = TRUE)
  slope <- (p - c_mat) * (1 - p) / (1 - c_mat)  # (1 - c) L (1 - L)
  distance <- outer(theta, items$b, "-")
  a_mat <- matrix(items$a, length(theta), nrow(items), byrow = TRUE)
  all <- list(a = slope * distance, b = -slope * a_mat, c = (1 - p) / (1 - c_mat))
  all[free_columns(model)]
}

# M2 of data with missing responses from the first- and second-order margins that some
# examinee observed: each margin is the proportion right among the examinees who answered
# its items, and the covariance of two margins is N_rs / (N_r N_s) times the model's
# covariance of their indicators, N_rs being the examinees who answered the items of both.
# On complete data this is the usual M2.
observed_margin_m2 <- function(fit, input, threads) {
  n <- nrow(fit$items)
  if (n > max_observed_m2_items) {
    stop_input(sprintf(paste0("`fit` has %d items and missing responses; M2 from the observed ",
                              "margins is computed for at most %d items"),
                       n, max_observed_m2_items))
  }
  margins <- margin_membership(n)
  member <- margins$membership
  size <- rowSums(member)
  books <- data_booklets(input, threads)
  counts <- vapply(books, `[[`, 0, "examinees")
  answered <- t(vapply(books, function(b) replace(numeric(n), b$items, 1), numeric(n)))
  # Which margins each booklet observes, and the examinees behind every margin and pair.
  seen <- 1 * (answered %*% t(member) == matrix(size, length(books), length(size), byrow = TRUE))
  n_r <- colSums(seen * counts)
  n_rs <- crossprod(seen * counts, seen)
  right <- input$data
  right[is.na(right)] <- 0
  if (length(input$weights) > 0) right_w <- right * input$weights else right_w <- right
  observed <- c(colSums(right_w), crossprod(right_w, right)[margins$pairs]) / n_r

  q <- fit$quadrature
  log_p <- log(item_probabilities(fit$items, q$theta))  # nodes x items
  log_g <- log_p %*% t(member)  # nodes x margins: log P(margin's items all right | node)
  expected <- colSums(exp(log_g) * q$weight)
  # P(items of margin r and of margin s all right): the product over their union, that is
  # the two margins' products divided by the shared items' probabilities.
  union <- matrix(0, length(size), length(size))
  for (k in seq_len(nrow(log_p))) {
    shared <- member %*% (log_p[k, ] * t(member))
    union <- union + q$weight[k] * exp(outer(log_g[k, ], log_g[k, ], "+") - shared)
  }
  derivatives <- curve_derivatives(fit$items, q$theta, fit$model)
  delta <- do.call(cbind, lapply(derivatives, function(d) {
    vapply(seq_len(n), function(i) {
      colSums(exp(log_g - log_p[, i]) * d[, i] * q$weight) * member[, i]
    }, numeric(length(size)))
  }))

  keep <- n_r > 0
  e <- (observed - expected)[keep]
  xi <- (n_rs / outer(n_r, n_r) * (union - outer(expected, expected)))[keep, keep]
  delta <- delta[keep, , drop = FALSE]
  m2 <- quadratic_residual(xi, delta, e)
  list(M2 = m2$value, margins = sum(keep), all_margins = length(size),
       parameters = ncol(delta), rank = m2$rank, used = sum(counts),
       observed = replace(observed, !keep, NA), expected = expected)
}

# Relative size below which a direction of the whitened derivatives counts as absent.
rank_tolerance <- 1e-10

# e' (X^-1 - X^-1 D (D' X^-1 D)^-1 D' X^-1) e, NA when X is not positive definite, as the
# residual sum of squares of the whitened e regressed on the whitened D; with the rank of
# the whitened D.
quadratic_residual <- function(xi, delta, e) {
  # Extreme parameters (a difficulty of 1e10, say) overflow the margins' derivatives; the
  # statistic is then not defined, and the decompositions below would refuse the matrix.
  if (!all(is.finite(xi)) || !all(is.finite(delta)) || !all(is.finite(e))) {
    stop_input("M2 is not defined at these item parameters: the model's margins or their ",
               "derivatives are not finite numbers")
  }
  root <- tryCatch(chol(xi), error = function(err) NULL)
  if (is.null(root)) return(list(value = NA_real_, rank = qr(delta)$rank))
  whiten <- function(v) forwardsolve(t(root), v)
  z <- whiten(e)
  decomposition <- qr(whiten(delta), tol = rank_tolerance)
  list(value = sum(qr.resid(decomposition, z)^2), rank = decomposition$rank)
}
