# Multiple-group calibration, the Rasch model with its latent SD and fixed item parameters,
# against the multiple-group likelihood written in R, single-group fits, finite differences
# and TAM's numbers.

group_a <- c(0.8, 1.2, 1.5, 1.0, 2.0, 0.7, 1.3, 1.1)
group_b <- c(-1.5, -0.8, -0.3, 0, 0.4, 0.9, 1.3, -0.2)
two_groups <- simulate_groups(c(1000, 800), c(0, 0.5), c(1, 1.3), group_a, group_b, seed = 7)
small_groups <- simulate_groups(c(300, 250), c(0, -0.4), c(1, 0.8), group_a[1:5], group_b[1:5],
                                seed = 3)

central_gradient <- function(f, x, h = 1e-5) {
  vapply(seq_along(x), function(i) {
    e <- replace(numeric(length(x)), i, h)
    (f(x + e) - f(x - e)) / (2 * h)
  }, numeric(1))
}

test_that("the log-likelihood and its gradient are those of the groups' likelihood in R", {
  cases <- list(
    list(model = "2PL", free = "I3", fixed = NULL),
    list(model = "3PL", free = NULL, fixed = NULL),
    list(model = "Rasch", free = "I2", fixed = NULL),
    list(model = "2PL", free = NULL, fixed = data.frame(a = 1, b = 0, row.names = "I4"))
  )
  for (case in cases) {
    fit <- suppressWarnings(calibrate(small_groups$data, model = case$model,
                                      group = small_groups$group, free = case$free,
                                      fixed = case$fixed, se = FALSE, quadrature = 21))
    expect_equal(fit$loglik, loglik_at(fit, fit$design), tolerance = 1e-10)
    # Away from the maximum, where the gradient is far from zero.
    x <- free_vector(fit) * 1.05 + 0.02
    compiled <- group_derivatives(fit, design = design_at(fit, x))
    expect_equal(compiled$value, loglik_at(fit, design_at(fit, x)), tolerance = 1e-10)
    numeric <- central_gradient(function(v) loglik_at(fit, design_at(fit, v)), x)
    expect_equal(compiled$gradient, numeric, tolerance = 1e-6, info = case$model)
    expect_length(compiled$gradient, fit$df)
  }
})

test_that("one group gives today's fit", {
  for (model in c("1PL", "2PL", "3PL")) {
    data <- if (model == "3PL") {
      simulate_responses(2000, rep(c(1, 1.6), 5), seq(-1.5, 1.5, length.out = 10),
                         rep(0.15, 10), seed = 11)
    } else {
      two_groups$data
    }
    today <- suppressWarnings(calibrate(data, model = model, tol = 1e-6))
    grouped <- suppressWarnings(calibrate(data, model = model, group = rep(1, nrow(data)),
                                          tol = 1e-6))
    expect_s3_class(grouped, "korvel_groups")
    # Both end with a quasi-Newton finish at the maximum.
    slack <- 2e-4
    expect_equal(grouped$items, today$items, tolerance = slack, info = model)
    expect_equal(grouped$loglik, today$loglik, tolerance = slack / 1e3, info = model)
    expect_equal(grouped$df, today$df)
    expect_equal(unname(sqrt(diag(vcov(grouped)))), unname(sqrt(diag(vcov(today)))),
                 tolerance = 2e-3, info = model)
    expect_equal(AIC(grouped), today$AIC, tolerance = 1e-7)
  }
})

test_that("a 3PL group fit ends at the maximum of the groups' likelihood in R", {
  data <- simulate_groups(c(700, 600), c(0, 0.6), c(1, 1.2), group_a[1:6], group_b[1:6],
                          c = rep(0.2, 6), seed = 5)
  fit <- suppressWarnings(calibrate(data$data, model = "3PL", group = data$group, se = FALSE,
                                    quadrature = 21))
  expect_true(fit$converged)
  expect_lt(fit$max_gradient, 1e-3)
  x <- free_vector(fit)
  f <- function(v) loglik_at(fit, design_at(fit, v))
  # The compiled gradient and the R likelihood's differences vanish at the estimates.
  expect_lt(max(abs(group_derivatives(fit)$gradient)), 1e-3)
  expect_lt(max(abs(central_gradient(f, x))), 1e-3)
  # Another optimiser, on the likelihood written in R, finds no more.
  best <- optim(x, f, function(v) central_gradient(f, v), method = "BFGS",
                control = list(fnscale = -1, reltol = 1e-14, maxit = 500))
  expect_lt(best$value - fit$loglik, 1e-4)
  expect_equal(fit$loglik, f(x), tolerance = 1e-10)
})

test_that("bounds hold the group estimates in their box, with NA standard errors there", {
  data <- simulate_groups(c(700, 600), c(0, 0.6), c(1, 1.2), group_a[1:6], group_b[1:6],
                          c = rep(0.2, 6), seed = 5)
  box <- list(a = c(0.9, 1.6), c = c(0.1, 0.3))
  # I2 is fixed outside the box: a fixed value is held as given.
  fixed <- data.frame(a = 2.5, b = -0.8, c = 0.35, row.names = "I2")
  fit <- suppressWarnings(calibrate(data$data, model = "3PL", group = data$group,
                                    bounds = box, fixed = fixed, quadrature = 21))
  expect_identical(fit$bounds$a, box$a)
  expect_identical(unlist(fit$items["I2", ]), unlist(fixed))
  free <- fit$items[rownames(fit$items) != "I2", ]
  expect_true(all(free$a >= 0.9 & free$a <= 1.6 & free$c >= 0.1 - 1e-12 & free$c <= 0.3))
  held <- fit$at_bound[fit$at_bound$held, ]
  expect_true(all(c("I1", "I5") %in% held$item))
  on_a <- held[held$parameter == "a", ]
  expect_true(all(on_a$value %in% box$a))
  expect_equal(fit$loglik, loglik_at(fit, fit$design), tolerance = 1e-10)
  # Held estimates have no variance; the others are computed with them fixed.
  se <- sqrt(diag(vcov(fit)))
  labels <- paste(held$item, held$parameter, sep = ".")
  expect_true(all(is.na(se[labels])))
  expect_true(all(is.finite(se[setdiff(names(se), labels)])))
  out <- capture.output(print(summary(fit)))
  expect_true(any(grepl("Standard errors NA for estimates held on a bound", out)))
  # The log-likelihood's gradient points out of the box at each held estimate and vanishes
  # at the others.
  gradient <- group_derivatives(fit)$gradient
  names(gradient) <- group_parameter_names(fit)
  held_names <- paste(held$item, c(a = "a", c = "g")[held$parameter], sep = ".")
  outward <- ifelse(held$bound == "upper", 1, -1)
  expect_true(all(gradient[held_names] * outward > 0))
  expect_lt(max(abs(gradient[setdiff(names(gradient), held_names)])), 1e-3)
  expect_error(calibrate(data$data, group = data$group, bounds = list(c = c(0.1, 0.3))),
               "no guessing parameter", fixed = TRUE)
})

test_that("quadrature = \"auto\" refines the groups' rule on their own log-likelihood", {
  # Twelve steep items (slopes 2.5 to 4.5): 40 Gauss-Hermite points are too coarse for them.
  steep <- simulate_groups(c(500, 400), c(0, 0.5), c(1, 0.8), seq(2.5, 4.5, length.out = 12),
                           seq(-1.5, 1.5, length.out = 12), seed = 7)
  # The exact integral: a fine normal grid mapped to each group's N(mean, sd).
  nodes <- seq(-8, 8, length.out = 801)
  exact <- function(fit) {
    group_loglik(fit$data, as.character(fit$groups), fit$group_items, fit$latent$mean,
                 fit$latent$sd, nodes, dnorm(nodes) / sum(dnorm(nodes)))
  }
  auto <- calibrate(steep$data, group = steep$group, se = FALSE)
  fixed <- calibrate(steep$data, group = steep$group, se = FALSE, quadrature = 40)
  expect_identical(auto$rule$type, "grid")
  expect_gt(auto$rule$refinements, 0)
  expect_lte(auto$rule$error, 0.01)
  expect_equal(nrow(auto$quadrature), 60 * 2^(auto$rule$refinements - 1))
  expect_output(print(auto), "normal grid")
  expect_lt(abs(auto$loglik - exact(auto)), 0.02)
  expect_gt(abs(fixed$loglik - exact(fixed)), 0.05)
  expect_identical(fixed$rule$type, "Gauss-Hermite")
  # One group refines as a single-group fit does.
  rows <- steep$group == "A"
  one <- calibrate(steep$data[rows, ], group = steep$group[rows], se = FALSE)
  single <- calibrate(steep$data[rows, ], se = FALSE)
  expect_identical(one$quadrature, single$quadrature)
  expect_equal(one$loglik, single$loglik, tolerance = 1e-7)
})

test_that("two groups agree with TAM for the Rasch model and the 2PL", {
  # Reference numbers from tools/groups_reference.R (TAM 61-point grid on [-6, 6]).
  rasch <- calibrate(two_groups$data, model = "Rasch", group = two_groups$group, tol = 1e-6)
  expect_equal(rasch$items$b,
               c(-1.2602, -0.9545, -0.4101, 0.0675, 0.6265, 0.7469, 1.5503, -0.2253),
               tolerance = 2e-3)
  expect_equal(rasch$latent$mean, c(0, 0.6120), tolerance = 3e-3)
  expect_equal(rasch$latent$sd, c(1.0508, 1.4709), tolerance = 3e-3)
  expect_equal(rasch$loglik, -8447.319, tolerance = 2e-5)
  expect_true(all(rasch$items$a == 1))

  twopl <- calibrate(two_groups$data, group = two_groups$group, tol = 1e-6)
  expect_equal(twopl$items$a,
               c(0.6994, 1.0468, 1.4492, 0.9244, 1.9639, 0.5919, 1.3624, 0.9423),
               tolerance = 2e-3)
  expect_equal(twopl$items$b,
               c(-1.6757, -0.9154, -0.2978, 0.0512, 0.4942, 0.9597, 1.3107, -0.2463),
               tolerance = 2e-3)
  expect_equal(twopl$latent$mean, c(0, 0.5812), tolerance = 2e-3)
  expect_equal(twopl$latent$sd, c(1, 1.4318), tolerance = 2e-3)
  expect_equal(twopl$loglik, -8365.693, tolerance = 1e-5)
})

test_that("fixed items never move and set the scale, also with groups and booklets", {
  full <- calibrate(two_groups$data, group = two_groups$group, tol = 1e-6)
  anchors <- full$items[c("I1", "I5", "I7"), c("a", "b")]
  data <- two_groups$data
  # A booklet design: group B never saw I2 and I3, group A never saw I8.
  data[two_groups$group == "B", c("I2", "I3")] <- NA
  data[two_groups$group == "A", "I8"] <- NA
  for (grouped in c(FALSE, TRUE)) {
    rows <- if (grouped) TRUE else two_groups$group == "A"
    cols <- if (grouped) TRUE else -8
    fit <- calibrate(data[rows, cols], fixed = anchors,
                     group = if (grouped) two_groups$group)
    expect_identical(fit$items[rownames(anchors), c("a", "b")], anchors)
    expect_true(is.finite(fit$latent$mean_se[1]) && is.finite(fit$latent$sd_se[1]))
    expect_false(any(grepl("^I1\\.|^I5\\.|^I7\\.", rownames(vcov(fit)))))
    # Fixed at the estimates of the full fit, the reference group comes back as N(0, 1).
    if (!grouped) next
    expect_true(all(abs(fit$latent$mean - full$latent$mean) < 3 * fit$latent$mean_se))
    expect_true(all(abs(fit$latent$sd - full$latent$sd) < 3 * fit$latent$sd_se))
  }
  # Complete data and fixed values at the estimates: the same maximum.
  same <- calibrate(two_groups$data, group = two_groups$group, fixed = anchors, tol = 1e-6)
  expect_equal(same$latent$mean, full$latent$mean, tolerance = 2e-3)
  expect_equal(same$latent$sd, full$latent$sd, tolerance = 2e-3)
  expect_equal(same$items, full$items, tolerance = 2e-3)
})

test_that("the information is the finite-difference curvature of the R likelihood", {
  fit <- calibrate(small_groups$data, group = small_groups$group, free = "I2", quadrature = 21,
                   tol = 1e-7)
  x <- free_vector(fit)
  f <- function(v) loglik_at(fit, design_at(fit, v))
  h <- 1e-4
  p <- length(x)
  hessian <- matrix(0, p, p)
  for (i in seq_len(p)) {
    for (j in seq_len(i)) {
      ei <- replace(numeric(p), i, h)
      ej <- replace(numeric(p), j, h)
      hessian[i, j] <- hessian[j, i] <-
        (f(x + ei + ej) - f(x + ei - ej) - f(x - ei + ej) + f(x - ei - ej)) / (4 * h^2)
    }
  }
  expect_equal(unname(vcov(fit, form = "slope-intercept")), solve(-hessian), tolerance = 1e-4)
  expect_equal(fit$latent$sd_se[2], sqrt(solve(-hessian)[p, p]), tolerance = 1e-4)
  expect_equal(tail(rownames(vcov(fit)), 2), c("B.mean", "B.sd"))
  expect_true(all(c("A.I2.a", "B.I2.b", "I1.a") %in% rownames(vcov(fit))))
})

test_that("free items have their own estimates in each group; anova compares the nesting", {
  anchored <- calibrate(two_groups$data, group = two_groups$group)
  free <- calibrate(two_groups$data, group = two_groups$group, free = c("I4", "I6"))
  expect_false(isTRUE(all.equal(coef(free, group = "A")["I4", ], coef(free, group = "B")["I4", ])))
  expect_identical(coef(free, group = "A")["I1", ], coef(free, group = "B")["I1", ])
  expect_identical(coef(free), coef(free, group = "A"))
  expect_equal(free$df - anchored$df, 4)
  table <- anova(anchored, free)
  expect_equal(table$Chisq[2], 2 * (free$loglik - anchored$loglik))
  expect_equal(table$Df[2], 4)
  expect_equal(BIC(free), -2 * free$loglik + log(1800) * free$df)
  expect_equal(free$latent$n, c(1000, 800))
  out <- capture.output(print(free), print(summary(free)))
  expect_true(any(grepl("B.*0\\.5", out)) && any(grepl("Free in each group", out)))
})

test_that("scores use each examinee's group density", {
  fit <- calibrate(small_groups$data, group = small_groups$group)
  scores <- score(fit, quadrature = 40)
  rule <- gauss_hermite_rule(40)
  # The EAP and posterior SD written directly: the standard rule mapped to N(mean, sd).
  for (row in c(1, 400)) {
    g <- match(small_groups$group[row], fit$latent$group)
    nodes <- fit$latent$mean[g] + fit$latent$sd[g] * rule$nodes
    items <- coef(fit, group = fit$latent$group[g])
    p <- plogis(outer(nodes, items$b, "-") * rep(items$a, each = length(nodes)))
    x <- small_groups$data[row, ]
    post <- rule$weights * apply(p^rep(x, each = 40) * (1 - p)^rep(1 - x, each = 40), 1, prod)
    post <- post / sum(post)
    expect_equal(scores$theta[row], sum(post * nodes), tolerance = 1e-8)
    expect_equal(scores$se[row], sqrt(sum(post * (nodes - sum(post * nodes))^2)), tolerance = 1e-6)
  }
  fresh <- score(fit, data = small_groups$data[c(1, 400), ], group = c("A", "B"),
                 quadrature = 40)
  expect_equal(fresh$theta, scores$theta[c(1, 400)])
  ml <- score(fit, method = "ML")
  expect_equal(ml$group, factor(small_groups$group))
  expect_error(score(fit, data = small_groups$data[1:2, ]), "`group` is needed")
  expect_error(score(fit, data = small_groups$data[1:2, ], group = c("A", "C")), "`group`")
})

test_that("group fits do not depend on the number of threads", {
  one <- calibrate(two_groups$data, group = two_groups$group, free = "I2", threads = 1)
  four <- calibrate(two_groups$data, group = two_groups$group, free = "I2", threads = 4)
  one$call <- four$call <- NULL
  expect_identical(one, four)
})

test_that("group arguments are checked", {
  data <- small_groups$data
  g <- small_groups$group
  cases <- list(
    list(args = list(group = replace(g, 3, NA)), message = "`group` must not contain NA"),
    list(args = list(group = g[-1]), message = "one value per row"),
    list(args = list(group = g, free = "I9"), message = "`free` names items not in `data`"),
    list(args = list(group = g, free = colnames(data)), message = "at least one item"),
    list(args = list(fixed = data.frame(a = 1, b = 0, row.names = "X")), message = "`fixed` names"),
    list(args = list(fixed = data.frame(b = 0, row.names = "I1")), message = "columns"),
    list(args = list(fixed = data.frame(a = -1, b = 0, row.names = "I1")), message = "a > 0"),
    list(args = list(group = g, free = "I1", fixed = data.frame(a = 1, b = 0, row.names = "I1")),
         message = "both fixed and free"),
    list(args = list(group = g, latent = "kernel"), message = "`latent`")
  )
  for (case in cases) {
    expect_error(do.call(calibrate, c(list(data), case$args)), case$message, fixed = TRUE)
  }
})

test_that("histogram densities are the groups' posterior shares, the reference standardised", {
  fit <- calibrate(two_groups$data, group = two_groups$group, latent = "histogram")
  normal <- calibrate(two_groups$data, group = two_groups$group, se = FALSE)
  expect_identical(rownames(fit$vcov), group_parameter_names(normal)[1:16])
  moments <- vapply(fit$densities, function(d) {
    m <- sum(d$weight * d$theta)
    c(m, sqrt(sum(d$weight * (d$theta - m)^2)))
  }, numeric(2))
  expect_equal(moments[, "A"], c(0, 1), tolerance = 1e-6)
  expect_equal(fit$latent$mean, moments[1, ], ignore_attr = TRUE)
  expect_equal(fit$latent$sd, moments[2, ], ignore_attr = TRUE)
  # Free weights fit better than the normal, which they contain up to the rule.
  expect_gt(fit$loglik, normal$loglik)
  # The log-likelihood in R over each group's own nodes and weights, and the weights as
  # the posterior shares of the group's examinees at those nodes (the EM's fixed point).
  items <- fit$items
  total <- 0
  for (level in c("A", "B")) {
    rows <- two_groups$group == level
    d <- fit$densities[[level]]
    total <- total + marginal_loglik(two_groups$data[rows, ], items$a, items$b, items$c,
                                     d$theta, d$weight)
    p <- plogis(outer(d$theta, items$b, "-") * rep(items$a, each = nrow(d)))
    x <- two_groups$data[rows, ]
    like <- exp(x %*% t(log(p)) + (1 - x) %*% t(log(1 - p))) *
      matrix(d$weight, sum(rows), nrow(d), byrow = TRUE)
    shares <- colMeans(like / rowSums(like))
    expect_lt(max(abs(shares - d$weight)), 5e-4)
  }
  expect_equal(fit$loglik, total, tolerance = 1e-10)
  expect_equal(fit$df, 16 + 2 * 60 - 2)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(fit, type = "latent"))
  expect_invisible(plot(normal))
  expect_error(score(fit, method = "MAP"), "normal")
  eap <- score(fit)
  expect_equal(tapply(eap$theta, eap$group, mean)[["B"]], fit$latent$mean[2], tolerance = 0.02)
})

test_that("group_fit() puts one group on its own standard scale for the fit statistics", {
  fit <- calibrate(two_groups$data, group = two_groups$group)
  b <- group_fit(fit, "B")
  expect_s3_class(b, "korvel_fit")
  expect_equal(b$items$a, coef(fit, group = "B")$a * fit$latent$sd[2])
  rows <- two_groups$group == "B"
  expect_identical(b$data, two_groups$data[rows, ])
  # Scores on the group's scale are the fit's scores standardised by the group's moments.
  expect_equal(score(b)$theta, (score(fit)$theta[rows] - fit$latent$mean[2]) / fit$latent$sd[2],
               tolerance = 1e-6)
  expect_equal(nrow(itemfit(b)), 8)
  expect_equal(itemfit(fit, group = "B")[-1], itemfit(b))
  expect_error(group_fit(fit, "C"), "`group`")
  expect_output(print(b), "8 items")
})

test_that("case weights count rows as often as they say, in every group", {
  data <- small_groups$data
  g <- small_groups$group
  w <- rep(c(1, 2, 3), length.out = nrow(data))
  weighted <- calibrate(data, group = g, free = "I2", weights = w)
  rows <- rep(seq_len(nrow(data)), w)
  expanded <- calibrate(data[rows, ], group = g[rows], free = "I2")
  expect_equal(weighted$latent[c("mean", "sd", "mean_se", "sd_se")],
               expanded$latent[c("mean", "sd", "mean_se", "sd_se")], tolerance = 1e-6)
  expect_equal(weighted$loglik, expanded$loglik, tolerance = 1e-10)
  expect_equal(weighted$latent$n, as.vector(tapply(w, g, sum)))
  expect_equal(weighted$group_items, expanded$group_items, tolerance = 1e-6)
})
