# Linking and equating: constants recovered from exactly transformed tables, the criteria
# and their gradients against direct computations, delta-method standard errors against
# re-solving with perturbed estimates, and reference numbers from plink and equateIRT.

# Kolen & Brennan's example as plink ships it (KB04): two 36-item 3PL forms, items 3, 6,
# ..., 36 common. The parameters are written out so the test does not need plink.
kb_form_x <- data.frame(
  a = c(0.5496, 0.7891, 0.4551, 1.4443, 0.974, 0.5839, 0.8604, 1.1445, 0.7544, 0.917, 0.9592,
      0.6633, 1.2324, 1.0492, 1.069, 0.9193, 0.8935, 0.9672, 0.6562, 1.0556, 0.3479, 0.8432,
      1.1142, 1.4579, 0.5137, 0.9194, 1.8811, 1.5045, 0.9664, 0.702, 1.2651, 0.8567, 1.408,
      0.5808, 0.9257, 1.2993),
  b = c(-1.796, -0.4796, -0.7101, 0.4833, -0.168, -0.8567, 0.4546, -0.1301, 0.0212, 1.0139,
      0.7218, 0.0506, 0.4167, 0.7882, 0.961, 0.6099, 0.5128, 0.195, 0.3953, 0.9481, 2.2768,
      1.0601, 0.5826, 1.0241, 1.379, 1.0782, 1.4062, 1.5093, 1.5443, 2.2401, 1.8759, 1.714,
      1.5556, 3.4728, 3.1202, 2.1589),
  c = c(0.1751, 0.1165, 0.2087, 0.2826, 0.2625, 0.2038, 0.3224, 0.2209, 0.16, 0.3648, 0.2399,
      0.124, 0.2535, 0.1569, 0.2986, 0.2521, 0.2273, 0.0535, 0.1201, 0.2036, 0.1489, 0.2332,
      0.0644, 0.2453, 0.1427, 0.0879, 0.1992, 0.1642, 0.1431, 0.0853, 0.2443, 0.0865, 0.0789,
      0.1399, 0.109, 0.1075)
)
kb_form_y <- data.frame(
  a = c(0.8704, 0.4628, 0.4416, 0.5448, 0.62, 0.573, 1.1752, 0.445, 0.5987, 0.8479, 1.032,
      0.6041, 0.8297, 0.7252, 0.9902, 0.7749, 0.5942, 0.8081, 0.964, 0.7836, 0.414, 0.7618,
      1.1959, 1.3554, 1.1869, 1.0296, 1.0417, 1.2055, 0.9697, 0.6336, 1.0822, 1.0195, 1.1347,
      1.1948, 1.1961, 0.9255),
  b = c(-1.4507, -0.407, -1.3349, -0.9017, -1.4865, -1.321, 0.0691, 0.2324, -0.7098, -0.4253,
      -0.8184, -0.3539, -0.0191, -0.3155, 0.532, 0.5394, 0.8987, -0.1156, -0.1948, 0.3506,
      2.5538, -0.1581, 0.5056, 0.5811, 0.6229, 0.3898, 0.9392, 1.135, 0.6976, 1.896, 1.3864,
      0.9197, 1.079, 1.8411, 2.0297, 2.1337),
  c = c(0.1576, 0.1094, 0.1559, 0.1381, 0.2114, 0.1913, 0.2947, 0.2723, 0.1177, 0.1445, 0.0936,
      0.0818, 0.1283, 0.0854, 0.3024, 0.2179, 0.2299, 0.0648, 0.1633, 0.1299, 0.241, 0.1137,
      0.2397, 0.2243, 0.2577, 0.1856, 0.1651, 0.2323, 0.107, 0.0794, 0.1855, 0.1027, 0.063,
      0.0999, 0.0832, 0.1259)
)
rownames(kb_form_x) <- rownames(kb_form_y) <- paste0("I", 1:36)
kb_common <- paste0("I", seq(3, 36, by = 3))

# Numbers from tools/make_linking_reference.R (plink 1.5-1 and equateIRT, D = 1). The four
# constants run (A, B) of mean/mean, mean/sigma, Haebara, Stocking-Lord.
plink_constants <- c(
  1.217266, -0.557155, 1.168892, -0.515543, 1.101075, -0.515775, 1.12386, -0.532355
)
plink_symmetric <- c(
  1.217266, -0.557155, 1.168892, -0.515543, 1.088233, -0.50462, 1.10953, -0.519902
)
plink_true <- c(
  0, 0.8880207136, 1.776041427, 2.664062141, 3.552082855, 4.440103568, 5.328124282, 6.220744,
  7.287882, 8.400054, 9.513566, 10.617396, 11.709664, 12.791534, 13.86506, 14.932283, 15.99482,
  17.053686, 18.109256, 19.161366, 20.209508, 21.253109, 22.291829, 23.32582, 24.355866,
  25.383371, 26.41016, 27.438095, 28.46851, 29.50147, 30.5348, 31.562854, 32.574982, 33.553884,
  34.474682, 35.306764, 36
)
plink_observed <- c(
  0, 0.7068749593, 1.69550624, 2.687692535, 3.684093324, 4.685296068, 5.691762268, 6.703775852,
  7.721403034, 8.744473014, 9.772586216, 10.80515109, 11.84144306, 12.88067259, 13.92204662,
  14.96480995, 16.00826103, 17.05174551, 18.09463927, 19.13633584, 20.17625116, 21.21385188,
  22.24870363, 23.28052656, 24.30923789, 25.33495904, 26.35796717, 27.37857821, 28.39695901,
  29.41288046, 30.42544216, 31.43282834, 32.43219879, 33.41987396, 34.39200603, 35.3458461,
  36.28140739
)
equateirt_constants <- c(
  1.217265719, -0.5571557361, 1.168891002, -0.5155425958, 1.101069322, -0.5157697573,
  1.123856938, -0.5323520947
)
equateirt_true_scores <- c(
  6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29,
  30, 31, 32, 33, 34, 35, 36
)
equateirt_true <- c(
  6.772909591, 7.73754923, 8.641428214, 9.537992866, 10.43938051, 11.34908765, 12.26747959,
  13.1936269, 14.12613525, 15.06359898, 16.00487108, 16.94921244, 17.89634083, 18.84638871,
  19.79977961, 20.75703991, 21.71857272, 22.68443386, 23.65416171, 24.62671826, 25.60058901,
  26.57406238, 27.54567457, 28.51478503, 29.48226889, 30.4513978, 31.42916676, 32.42873144,
  33.47468599, 34.61629406, 36
)
equateirt_observed <- c(
  0.5142402363, 1.523231916, 2.526577571, 3.523979696, 4.515229332, 5.500208786, 6.459259035,
  7.417318249, 8.374600341, 9.331094391, 10.28684106, 11.24193716, 12.19652702, 13.15078786,
  14.10491854, 15.05913106, 16.01363826, 16.96864666, 17.92437646, 18.88110175, 19.8391603,
  20.79890265, 21.76061994, 22.72449894, 23.69058712, 24.65873042, 25.62851314, 26.59926777,
  27.5701713, 28.54039338, 29.5092758, 30.48457604, 31.46574584, 32.45257849, 33.44837155,
  34.45630628, 35.47671446
)

# Gauss-Hermite rule of the standard normal (Golub-Welsch), so the test needs no statmod.
statmod_free_gauss_hermite <- function(n) {
  off <- sqrt(seq_len(n - 1))
  jacobi <- matrix(0, n, n)
  jacobi[cbind(1:(n - 1), 2:n)] <- off
  jacobi[cbind(2:n, 1:(n - 1))] <- off
  e <- eigen(jacobi, symmetric = TRUE)
  list(nodes = rev(e$values), weights = rev(e$vectors[1, ]^2))
}

transformed <- function(items, A, B) {
  items$a <- items$a * A
  items$b <- (items$b - B) / A
  items
}

test_that("the constants of tables transformed by known A and B are recovered exactly", {
  set.seed(11)
  n <- 15
  to <- data.frame(a = rlnorm(n, 0, 0.3), b = rnorm(n), c = runif(n, 0, 0.25),
                   row.names = paste0("Q", seq_len(n)))
  cases <- list(
    list(to = to, A = 1.3, B = -0.4),
    list(to = transform(to, c = 0), A = 0.7, B = 0.9),
    list(to = transform(to, a = 1, c = 0), A = 1, B = 0.55)
  )
  for (case in cases) {
    from <- transformed(case$to, case$A, case$B)
    for (method in c("Stocking-Lord", "Haebara", "mean/sigma", "mean/mean")) {
      for (symmetric in if (method %in% c("Stocking-Lord", "Haebara")) c(FALSE, TRUE) else FALSE) {
        linked <- link(from, case$to, method = method, symmetric = symmetric)
        expect_equal(coef(linked), c(A = case$A, B = case$B), tolerance = 1e-9)
        expect_equal(apply_link(from, linked), case$to, tolerance = 1e-9)
      }
    }
  }
  # Common items under other names in the two forms, and a part of them chosen.
  from <- transformed(to, 1.3, -0.4)
  rownames(from) <- paste0("R", seq_len(n))
  pairs <- data.frame(from = rownames(from)[3:9], to = rownames(to)[3:9])
  linked <- link(from, to, items = pairs)
  expect_equal(coef(linked), c(A = 1.3, B = -0.4), tolerance = 1e-9)
  expect_identical(linked$items, pairs)
})

test_that("the criteria and their gradients agree with direct computations", {
  from <- kb_form_x[kb_common, ]
  to <- kb_form_y[kb_common, ]
  theta <- seq(-3, 3, by = 0.25)
  weights <- dnorm(theta) / sum(dnorm(theta))
  tcc <- function(items, t) {
    sapply(t, function(v) sum(items$c + (1 - items$c) * plogis(items$a * (v - items$b))))
  }
  icc <- function(items, t) {
    sapply(seq_len(nrow(items)), function(j) {
      items$c[j] + (1 - items$c[j]) * plogis(items$a[j] * (t - items$b[j]))
    })
  }
  # The one-directional criteria on the `to` scale plus, when symmetric, on the `from` scale.
  direct <- function(x, criterion, symmetric) {
    moved <- transform(from, a = a / x[1], b = x[1] * b + x[2])
    back <- transform(to, a = a * x[1], b = (b - x[2]) / x[1])
    one <- function(fixed, other) {
      if (criterion == "Haebara") {
        sum(weights * (icc(fixed, theta) - icc(other, theta))^2)
      } else {
        sum(weights * (tcc(fixed, theta) - tcc(other, theta))^2)
      }
    }
    one(to, moved) + if (symmetric) one(from, back) else 0
  }
  point <- c(1.05, -0.45)
  h <- 1e-6
  for (method in c("Stocking-Lord", "Haebara")) {
    for (symmetric in c(FALSE, TRUE)) {
      problem <- list(from = from, to = to, grid = list(theta = theta, weights = weights),
                      method = method, symmetric = symmetric)
      at <- Korvel:::link_criterion(point, problem)
      expect_equal(at[["value"]], direct(point, method, symmetric), tolerance = 1e-12)
      numeric_gradient <- c(
        (direct(point + c(h, 0), method, symmetric) - direct(point - c(h, 0), method, symmetric)),
        (direct(point + c(0, h), method, symmetric) - direct(point - c(0, h), method, symmetric))
      ) / (2 * h)
      expect_equal(unname(at[c("A", "B")]), numeric_gradient, tolerance = 1e-7)
      # The minimum found by the analytic-gradient search is that of a derivative-free one.
      linked <- link(from, to, method = method, theta = theta, weights = dnorm(theta),
                     symmetric = symmetric)
      best <- optim(c(1, 0), direct, criterion = method, symmetric = symmetric,
                    control = list(reltol = 1e-14, maxit = 5000))
      expect_equal(unname(coef(linked)), best$par, tolerance = 1e-5)
      expect_lte(linked$criterion, best$value + 1e-12)
    }
  }
})

test_that("the constants and equating tables agree with plink and equateIRT", {
  rows <- function(v) matrix(v, ncol = 2, byrow = TRUE)
  methods <- c("mean/mean", "mean/sigma", "Haebara", "Stocking-Lord")
  ours <- t(sapply(methods, function(m) coef(link(kb_form_x, kb_form_y, m, items = kb_common))))
  # plink prints six decimals.
  expect_equal(unname(ours), rows(plink_constants), tolerance = 1e-6)
  ours <- t(sapply(methods[3:4], function(m) {
    coef(link(kb_form_x, kb_form_y, m, items = kb_common, symmetric = TRUE))
  }))
  expect_equal(unname(ours), rows(plink_symmetric)[3:4, ], tolerance = 1e-6)
  # equateIRT integrates the criteria with 30-point Gauss-Hermite quadrature of N(0, 1).
  rule <- statmod_free_gauss_hermite(30)
  ours <- t(sapply(methods, function(m) {
    coef(link(kb_form_x, kb_form_y, m, items = kb_common, theta = rule$nodes,
              weights = rule$weights))
  }))
  expect_equal(unname(ours), rows(equateirt_constants), tolerance = 1e-6)

  linked <- link(kb_form_x, kb_form_y, items = kb_common)
  x_on_y <- apply_link(kb_form_x, linked)
  true <- equate(x_on_y, kb_form_y)
  expect_s3_class(true, "data.frame")
  expect_identical(names(true), c("score", "equivalent"))
  expect_equal(true$score, 0:36)
  expect_equal(true$equivalent, plink_true, tolerance = 1e-6)
  # plink's observed-score table gives score 0 the equivalent 0; the percentile-rank rule
  # gives a value in [-1/2, 0]. Its grid stands for the exact normal integral.
  observed <- equate(x_on_y, kb_form_y, method = "observed")
  expect_equal(observed$equivalent[-1], plink_observed[-1], tolerance = 1e-6)
  expect_true(observed$equivalent[1] >= -0.5 && observed$equivalent[1] <= 0)

  # equateIRT takes the scores of y to x, with x's population N(0, 1) on its own scale, so
  # N(B, A^2) on y's: a fit on the linked scale carries it.
  linked <- link(kb_form_x, kb_form_y, items = kb_common, theta = rule$nodes,
                 weights = rule$weights)
  x_fit <- structure(list(items = apply_link(kb_form_x, linked), model = "3PL",
                          latent = data.frame(mean = linked$B, sd = linked$A)),
                     class = "korvel_fit")
  true <- equate(kb_form_y, x_fit)
  expect_equal(true$equivalent[equateirt_true_scores + 1], equateirt_true, tolerance = 1e-6)
  observed <- equate(kb_form_y, x_fit, method = "observed")
  expect_equal(observed$equivalent, equateirt_observed, tolerance = 1e-5)
})

test_that("true-score and observed-score equating follow their definitions", {
  set.seed(5)
  form <- data.frame(a = rlnorm(6, 0, 0.3), b = rnorm(6), c = runif(6, 0.1, 0.25))
  # A form equated with itself gives the identity, by either method.
  expect_equal(equate(form, form)$equivalent, 0:6, tolerance = 1e-10)
  expect_equal(equate(form, form, "observed")$equivalent, 0:6, tolerance = 1e-10)

  other <- data.frame(a = rlnorm(5, 0, 0.3), b = rnorm(5, 0.3), c = runif(5, 0.05, 0.2))
  true <- equate(form, other)$equivalent
  tcc <- function(items, t) sum(items$c + (1 - items$c) * plogis(items$a * (t - items$b)))
  floor_x <- sum(form$c)
  for (s in 0:6) {
    if (s <= floor_x) {
      expect_equal(true[s + 1], s * sum(other$c) / floor_x)
    } else if (s < 6) {
      theta <- uniroot(function(t) tcc(form, t) - s, c(-40, 40), tol = 1e-13)$root
      expect_equal(true[s + 1], tcc(other, theta), tolerance = 1e-8)
    }
  }
  expect_equal(true[7], 5)

  # Observed scores: distributions by brute force over every response pattern and a fine
  # grid of each population, then the percentile-rank rule written out.
  distribution <- function(items, mean, sd) {
    t <- seq(-10, 10, by = 0.002)
    w <- dnorm(t, mean, sd)
    w <- w / sum(w)
    patterns <- as.matrix(expand.grid(rep(list(0:1), nrow(items))))
    p <- sapply(seq_len(nrow(items)), function(j) {
      items$c[j] + (1 - items$c[j]) * plogis(items$a[j] * (t - items$b[j]))
    })
    like <- exp(log(p) %*% t(patterns) + log(1 - p) %*% t(1 - patterns))
    as.vector(tapply(colSums(w * like), rowSums(patterns), sum))
  }
  pop_x <- c(0.4, 1.2)
  x_fit <- structure(list(items = form, model = "3PL",
                          latent = data.frame(mean = pop_x[1], sd = pop_x[2])),
                     class = "korvel_fit")
  synthetic <- 0.3
  f <- synthetic * distribution(form, pop_x[1], pop_x[2]) +
    (1 - synthetic) * distribution(form, 0, 1)
  g <- synthetic * distribution(other, pop_x[1], pop_x[2]) +
    (1 - synthetic) * distribution(other, 0, 1)
  rank <- cumsum(f) - f / 2
  expected <- sapply(rank, function(p) {
    upper <- min(which(cumsum(g) > p))
    (p - c(0, cumsum(g))[upper]) / g[upper] + upper - 1.5
  })
  observed <- equate(x_fit, other, "observed", synthetic = synthetic)
  expect_equal(observed$equivalent, expected, tolerance = 1e-6)
})

test_that("the standard errors of the constants are those of re-solving with moved estimates", {
  set.seed(2)
  a <- rlnorm(14, 0, 0.25)
  b <- rnorm(14)
  x <- simulate_responses(1500, a[1:10], b[1:10], seed = 3)
  y <- simulate_responses(1500, a[5:14], b[5:14], seed = 4)
  colnames(x) <- paste0("I", 1:10)
  colnames(y) <- paste0("I", 5:14)
  fit_x <- calibrate(x)
  fit_y <- calibrate(y)
  common <- paste0("I", 5:10)
  labels <- paste(rep(common, each = 2), c("a", "b"), sep = ".")
  for (method in c("Stocking-Lord", "Haebara", "mean/sigma", "mean/mean")) {
    linked <- link(fit_x, fit_y, method = method)
    # Derivatives of the constants by re-linking the tables with one estimate moved.
    jacobian <- function(fit, side) {
      values <- as.vector(t(as.matrix(fit$items[common, c("a", "b")])))
      sapply(seq_along(values), function(k) {
        moved <- function(d) {
          table <- fit$items
          v <- values
          v[k] <- v[k] + d
          table[common, c("a", "b")] <- matrix(v, ncol = 2, byrow = TRUE)
          pair <- if (side == "from") list(table, fit_y$items) else list(fit_x$items, table)
          coef(link(pair[[1]], pair[[2]], method = method))
        }
        (moved(1e-4) - moved(-1e-4)) / 2e-4
      })
    }
    j_x <- jacobian(fit_x, "from")
    j_y <- jacobian(fit_y, "to")
    expected <- j_x %*% vcov(fit_x)[labels, labels] %*% t(j_x) +
      j_y %*% vcov(fit_y)[labels, labels] %*% t(j_y)
    expect_equal(unname(vcov(linked)), unname(expected), tolerance = 1e-5)
    expect_equal(unname(linked$se), unname(sqrt(diag(expected))), tolerance = 1e-5)
  }
  # Tables carry no covariances.
  expect_true(all(is.na(link(coef(fit_x), fit_y)$se)))

  # A linked fit: items, covariances and latent distribution on the new scale.
  linked <- link(fit_x, fit_y)
  A <- linked$A
  B <- linked$B
  moved <- apply_link(fit_x, linked)
  expect_equal(moved$items$a, fit_x$items$a / A)
  expect_equal(moved$items$b, A * fit_x$items$b + B)
  before <- vcov(fit_x)
  after <- vcov(moved)
  scale <- rep(c(1 / A, A), 10)
  expect_equal(after, before * outer(scale, scale), tolerance = 1e-10)
  expect_equal(Korvel:::latent_moments(moved), c(mean = B, sd = A))
  expect_error(score(moved), "`object` was put on another scale by apply_link")
  expect_error(itemfit(moved), "`fit` was put on another scale by apply_link")
  expect_output(print(summary(moved)), "normal with mean")
  # Linking the linked fit to the same form again finds the identity.
  again <- link(moved, fit_y)
  expect_equal(coef(again), c(A = 1, B = 0), tolerance = 1e-7)

  # A chain composes: x to y through the linked scale, as one link.
  third <- link(fit_y, transformed(fit_y$items, 1.2, 0.3))
  chain <- apply_link(linked, third)
  expect_equal(coef(chain), c(A = third$A * A, B = third$A * B + third$B))
  expect_equal(apply_link(coef(fit_x), chain), apply_link(coef(fit_x), list(linked, third)))
  expect_output(print(chain), "chain of 2 links")
})

test_that("bad arguments stop with messages that name them", {
  x <- kb_form_x
  y <- kb_form_y
  cases <- list(
    list(quote(link(x, y, method = "LS")), "`method` must be one of"),
    list(quote(link(list(1), y)), "`from` must be a korvel_fit or an item parameter table"),
    list(quote(link(x, y[, c("a", "c")])), "`to` .* has no column b"),
    list(quote(link(x, y, items = c("I3", "Z9"))), "`items` names items that `from` does not have"),
    list(quote(link(x, y, items = "I3")), "`items` must name at least two common items"),
    list(quote(link(x, y, items = c("I3", "I3"))), "`items` names items of `from` more than once"),
    list(quote(link(x[1:3, ], `rownames<-`(y[1:3, ], c("A", "B", "C")))),
         "share 0 item names"),
    list(quote(link(x, y, theta = c(0, NA))), "`theta` must be"),
    list(quote(link(x, y, weights = rep(0, 161))), "`weights` must be 161 finite"),
    list(quote(link(x, y, method = "mean/sigma", symmetric = TRUE)), "`symmetric` applies"),
    list(quote(link(x, transform(y, b = 1), method = "mean/sigma")),
         "needs common items whose difficulties b differ"),
    list(quote(apply_link(x, list(1))), "`link` must be a korvel_link"),
    list(quote(equate(x, y, method = "kernel")), "`method` must be one of"),
    list(quote(equate(x, y, synthetic = 2)), "`synthetic` must be a single number"),
    list(quote(equate(x, "y")), "`y` must be a korvel_fit or an item parameter table")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
  fit <- calibrate(simulate_responses(300, rep(1, 6), seq(-1, 1, length.out = 6)), model = "1PL")
  expect_error(apply_link(fit, link(x, y, method = "mean/sigma")),
               "`x` is a 1PL fit, whose slopes stay 1")
})

test_that("two 1PL forms are linked by a shift alone, and the methods print and plot", {
  to <- data.frame(a = 1, b = seq(-1.5, 1.5, length.out = 8), c = 0)
  from <- transform(to, b = b - 0.7 + sin(seq_len(8)) / 10)
  for (method in c("Stocking-Lord", "Haebara", "mean/sigma", "mean/mean")) {
    linked <- link(from, to, method = method)
    expect_identical(linked$A, 1)
  }
  expect_equal(link(from, to, method = "mean/mean")$B, mean(to$b) - mean(from$b))
  linked <- link(kb_form_x, kb_form_y, items = kb_common)
  expect_output(print(linked), "Stocking-Lord.*12 common items")
  expect_output(print(equate(kb_form_x, kb_form_y)), "true-score equating")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  curves <- plot(linked)
  expect_identical(names(curves), c("theta", "to", "before", "after"))
  # After linking the curves are closer to that of `to`.
  expect_lt(sum((curves$after - curves$to)^2), sum((curves$before - curves$to)^2))
})
