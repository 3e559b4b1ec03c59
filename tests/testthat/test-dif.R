# dif(): the Mantel-Haenszel procedure against statistics computed here stratum by stratum
# from the 2 x 2 x K tables, against stats::mantelhaen.test, and against difR's numbers.

# Per item, the Mantel-Haenszel statistics of `focal` against `reference`, matching on the
# right answers among `matching` plus the studied item when it is not one of them; missing
# answers count as wrong in the score, and examinees without an answer to the studied item
# are left out of its table. Strata with fewer than two examinees carry no information.
direct_mh <- function(x, group, matching = seq_len(ncol(x)), reference = "reference",
                      focal = "focal", correct = TRUE) {
  zeroed <- x
  zeroed[is.na(zeroed)] <- 0
  base <- rowSums(zeroed[, matching, drop = FALSE])
  rows <- lapply(seq_len(ncol(x)), function(j) {
    score <- base + if (j %in% matching) 0 else zeroed[, j]
    keep <- !is.na(x[, j]) & group %in% c(reference, focal)
    tab <- table(factor(group[keep], levels = c(reference, focal)),
                 factor(x[keep, j], levels = c(1, 0)), score[keep])
    storage.mode(tab) <- "double"
    deviation <- variance <- sum_r <- sum_s <- pr <- ps_qr <- qs <- 0
    for (k in seq_len(dim(tab)[3])) {
      a <- tab[1, 1, k]; b <- tab[1, 2, k]; c <- tab[2, 1, k]; d <- tab[2, 2, k]
      n <- a + b + c + d
      if (n < 2) next
      deviation <- deviation + a - (a + b) * (a + c) / n
      variance <- variance + (a + b) * (c + d) * (a + c) * (b + d) / (n^2 * (n - 1))
      r <- a * d / n; s <- b * c / n; p <- (a + d) / n; q <- (b + c) / n
      sum_r <- sum_r + r; sum_s <- sum_s + s
      pr <- pr + p * r; ps_qr <- ps_qr + p * s + q * r; qs <- qs + q * s
    }
    size <- abs(deviation) - if (correct) 0.5 else 0
    alpha <- sum_r / sum_s
    var_log <- pr / (2 * sum_r^2) + ps_qr / (2 * sum_r * sum_s) + qs / (2 * sum_s^2)
    c(statistic = max(size, 0)^2 / variance, alpha_MH = alpha, delta_MH = -2.35 * log(alpha),
      se_delta_MH = 2.35 * sqrt(var_log))
  })
  as.data.frame(do.call(rbind, rows))
}

mh_columns <- c("statistic", "alpha_MH", "delta_MH", "se_delta_MH")

expect_mh_equal <- function(result, direct) {
  expect_equal(as.data.frame(result)[mh_columns], direct, tolerance = 1e-10,
               ignore_attr = TRUE)
  expect_equal(result$p, pchisq(direct$statistic, 1, lower.tail = FALSE), tolerance = 1e-10)
}

test_that("MH statistics equal a direct computation from the 2 x 2 x K tables", {
  d <- dif_fixture()
  for (correct in c(TRUE, FALSE)) {
    result <- dif(d$x, d$group, correct = correct)
    expect_mh_equal(result, direct_mh(d$x, d$group, correct = correct))
    expect_equal(result$df, rep(1, ncol(d$x)))
  }
  expect_equal(result$item, colnames(d$x))
  expect_true(all(result$flagged[c(2, 7)]))
  expect_true(all(is.na(result$signed_area)) && all(is.na(result$unsigned_area)))
})

test_that("without correction, statistic, odds ratio and its interval agree with mantelhaen.test", {
  d <- dif_fixture(n = 800, items = 6)
  result <- dif(d$x, d$group, correct = FALSE)
  score <- rowSums(d$x)
  for (j in seq_len(ncol(d$x))) {
    tab <- table(d$group, factor(d$x[, j], levels = c(1, 0)), score)
    tab <- tab[, , apply(tab, 3, sum) > 1, drop = FALSE]
    reference <- mantelhaen.test(tab, correct = FALSE)
    expect_equal(result$statistic[j], unname(reference$statistic), tolerance = 1e-10)
    expect_equal(result$alpha_MH[j], unname(reference$estimate), tolerance = 1e-10)
    # The interval is exp(log(alpha) +- z se(log alpha)) with the same variance estimator.
    se_log <- diff(log(reference$conf.int)) / (2 * qnorm(0.975))
    expect_equal(result$se_delta_MH[j], 2.35 * se_log, tolerance = 1e-10)
  }
})

test_that("anchors set the matching score, the studied item added when not an anchor", {
  d <- dif_fixture()
  anchors <- c(1, 4, 5, 9)
  result <- dif(d$x, d$group, anchors = colnames(d$x)[anchors])
  expect_mh_equal(result, direct_mh(d$x, d$group, matching = anchors))
  expect_equal(dif(d$x, d$group, anchors = anchors)$statistic, result$statistic)
})

test_that("purification drops flagged items from the matching score until the set is stable", {
  d <- dif_fixture(n = 2000, items = 12, dif_items = c(3, 8, 11), shift = 0.7)
  # The fixed point reached by hand: flag with the full score, rematch on the items left,
  # repeat until the flags do not change.
  matching <- seq_len(12)
  flagged <- integer(0)
  repeat {
    direct <- direct_mh(d$x, d$group, matching = matching)
    now <- which(pchisq(direct$statistic, 1, lower.tail = FALSE) < 0.05)
    if (identical(now, flagged)) break
    flagged <- now
    matching <- setdiff(seq_len(12), flagged)
  }
  result <- dif(d$x, d$group, purify = TRUE)
  expect_mh_equal(result, direct)
  expect_equal(which(result$flagged), flagged)
  info <- attr(result, "dif")
  expect_equal(info$matching, colnames(d$x)[matching])
  expect_gt(info$passes, 1)
  # Without purification the first pass stands.
  expect_mh_equal(dif(d$x, d$group), direct_mh(d$x, d$group))

  # With anchors, purification prunes the anchors.
  anchors <- c(1, 3, 5, 6, 9)
  pruned <- dif(d$x, d$group, anchors = anchors, purify = TRUE)
  kept <- match(attr(pruned, "dif")$matching, colnames(d$x))
  expect_true(all(kept %in% anchors))
  expect_mh_equal(pruned, direct_mh(d$x, d$group, matching = kept))
})

test_that("several focal groups: each against the reference, and the generalised MH test", {
  d <- dif_fixture(n = 1500, items = 8, focal = c("F1", "F2"))
  result <- dif(d$x, d$group, p.adjust = "holm")
  expect_equal(result$focal, rep(c("F1", "F2", NA), each = 8))
  for (f in c("F1", "F2")) {
    rows <- which(result$focal %in% f)
    expect_mh_equal(result[rows, ], direct_mh(d$x, d$group, focal = f))
    expect_equal(result$p_adjusted[rows], p.adjust(result$p[rows], "holm"))
  }
  joint <- which(is.na(result$focal))
  score <- rowSums(d$x)
  for (j in seq_len(8)) {
    tab <- table(d$group, factor(d$x[, j], levels = c(1, 0)), score)
    reference <- mantelhaen.test(tab[, , apply(tab, 3, sum) > 1])
    expect_equal(result$statistic[joint[j]], unname(reference$statistic), tolerance = 1e-10)
    expect_equal(result$df[joint[j]], unname(reference$parameter))
  }
  expect_true(all(is.na(result$alpha_MH[joint])) && all(is.na(result$class[joint])))
  expect_equal(result$flagged, result$p_adjusted < 0.05)

  # With two groups the generalised statistic is the uncorrected MH chi-square.
  two <- dif(d$x, d$group, focal = "F1", correct = FALSE)
  expect_equal(nrow(two), 8)
  sub <- d$group != "F2"
  three_way <- dif(d$x[sub, ], droplevels(d$group[sub]), correct = FALSE)
  expect_equal(two$statistic, three_way$statistic)
  expect_equal(Korvel:::mh_generalised(attr(two, "dif")$tables)$statistic, two$statistic,
               tolerance = 1e-10)

  # `focal` chooses and orders the focal groups; examinees of other groups are left out.
  f2 <- dif(d$x, d$group, focal = "F2")
  expect_mh_equal(f2, direct_mh(d$x, d$group, focal = "F2"))
  expect_equal(attr(f2, "dif")$sizes, c(reference = 500L, F2 = 500L))
})

test_that("ETS classes follow the size and significance rule", {
  cases <- data.frame(
    delta = c(0.5, -0.9, 1.2, -1.2, 1.6, -2.0, 1.6, 2.5, 2.5, NA),
    se = c(0.1, 0.1, 0.1, 0.1, 0.1, 0.3, 0.5, 0.1, NaN, 0.1),
    p = c(0.001, 0.001, 0.001, 0.001, 0.001, 0.001, 0.001, 0.2, 0.001, 0.01),
    class = c("A", "A", "B", "B", "C", "C", "B", "A", NA, NA), stringsAsFactors = FALSE)
  expect_equal(Korvel:::ets_class(cases$delta, cases$se, cases$p), cases$class)
})

test_that("missing answers: left out for the studied item, wrong in the matching score", {
  d <- dif_fixture(n = 900, items = 7)
  set.seed(5)
  x <- d$x
  x[sample(length(x), 400)] <- NA
  result <- dif(x, d$group)
  expect_mh_equal(result, direct_mh(x, d$group))
  # Examinees whose group is NA are left out.
  group <- d$group
  group[1:50] <- NA
  expect_mh_equal(dif(x, group), direct_mh(x[-(1:50), ], d$group[-(1:50)]))
})

test_that("items without information give NA instead of failing", {
  d <- dif_fixture(n = 400, items = 5)
  x <- d$x
  x[, 3] <- 1
  result <- dif(x, d$group, purify = TRUE)
  expect_true(is.na(result$statistic[3]) && is.na(result$p[3]) && is.na(result$flagged[3]))
  expect_true(is.na(result$alpha_MH[3]) && is.na(result$class[3]))
  expect_true(all(is.finite(result$statistic[-3])))
  # One group only right on an item at every score: the odds ratio is infinite.
  x[d$group == "reference", 4] <- 1
  result <- dif(x, d$group)
  expect_equal(result$alpha_MH[4], Inf)
  expect_equal(result$delta_MH[4], -Inf)
})

test_that("bad arguments stop with messages that name them", {
  d <- dif_fixture(n = 200, items = 4)
  fit <- calibrate(d$x, se = FALSE)
  groups_fit <- calibrate(d$x, group = d$group, se = FALSE)
  cases <- list(
    list(quote(dif(d$x, d$group[-1])), "`group` must be a vector or factor"),
    list(quote(dif(d$x, rep("a", 200))), "`group` must have at least two groups"),
    list(quote(dif(d$x, d$group, focal = "reference")), "`focal` names the reference"),
    list(quote(dif(d$x, d$group, focal = "nobody")), "`focal` names no level"),
    list(quote(dif(d$x, d$group, alpha = 1)), "`alpha` must be a single number"),
    list(quote(dif(d$x, d$group, anchors = "X")), "`anchors` names unknown items"),
    list(quote(dif(d$x, d$group, p.adjust = "nope")), "`p.adjust` must be one of"),
    list(quote(dif(d$x, d$group, method = "MH2")), "`method` must be one of"),
    list(quote(dif(d$x, d$group, correct = NA)), "`correct` must be TRUE or FALSE"),
    list(quote(dif(d$x * 2, d$group)), "`x` has values other than 0, 1 and NA"),
    list(quote(dif(list(1), d$group)), "`x` must be a numeric matrix"),
    list(quote(dif(fit, d$group)), "`x` is a calibration of one group"),
    list(quote(dif(d$x)), "`group` is needed"),
    list(quote(dif(d$x, d$group, method = "LR", anchors = 1:4)), "`anchors` leaves no item"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
  empty <- factor(as.character(d$group), levels = c("none", "reference", "focal"))
  expect_error(dif(d$x, empty), "reference group .* has no examinees")
})

test_that("print marks flagged items and plot draws the groups' proportions right", {
  d <- dif_fixture()
  result <- dif(d$x, d$group, p.adjust = "BH")
  out <- capture.output(print(result))
  starred <- grep("\\*$|\\* ", out[grepl("^ *I[0-9]", out)], value = TRUE)
  expect_equal(sub("^ *(I[0-9]+).*", "\\1", starred), result$item[result$flagged])
  expect_true(any(grepl("p.adjust = \"BH\"", out)))

  pdf(NULL)
  on.exit(dev.off())
  points <- plot(result, items = c("I02", "I07"))
  expect_equal(unique(points$item), c("I02", "I07"))
  score <- rowSums(d$x)
  chosen <- points$item == "I07" & points$group == "focal"
  focal <- d$group == "focal"
  expected <- tapply(d$x[focal, 7], score[focal], mean)
  expect_equal(points$proportion[chosen], as.vector(expected))
  expect_equal(points$score[chosen], as.numeric(names(expected)))
  expect_error(plot(result, items = "nope"), "`items` names unknown items")
})

test_that("MH numbers agree with difR's on the fixture", {
  # difR 6.1.0's difMH() and difGMH() on dif_fixture(), from tools/difr_reference.R.
  difr <- list(
    plain = list(
      statistic = c(2.698396136, 5.667540638, 1.222352998, 1.568062081, 0.009852710341,
                    1.648818277, 31.10455897, 0.2378837911, 1.263126904, 0.1689108601),
      alpha_MH = c(0.7732412188, 1.412506587, 0.8448080604, 0.8286662392, 0.9748391752,
                   0.8160498357, 2.651125373, 0.9064155564, 0.7801815809, 0.8793111463),
      var_log_alpha = c(0.02238922856, 0.01999703556, 0.02073167635, 0.02029030039,
                        0.02160160064, 0.02265795148, 0.03074201532, 0.02961361409,
                        0.04108492294, 0.05742931007)),
    uncorrected = list(
      statistic = c(2.947500299, 6.011242885, 1.386572319, 1.750551985, 0.02962724324,
                    1.847169319, 32.04814682, 0.3296438409, 1.500537921, 0.2805333354)),
    purified = list(
      statistic = c(0.949232058, 8.590070398, 0.02233968144, 0.1547543088, 1.182149906,
                    0.005849907852, 35.64742332, 0.2759975556, 0.01181998437, 0.03638388958),
      alpha_MH = c(0.8538359744, 1.529938372, 0.9680603258, 0.935228259, 1.185620451,
                   0.999989874, 2.857713827, 1.111326622, 0.9600635702, 1.078151493),
      var_log_alpha = c(0.02277107237, 0.020156824, 0.02134932458, 0.02071822841,
                        0.0213548268, 0.02315830392, 0.03131692111, 0.02987137984,
                        0.03896436696, 0.05821688453)),
    # difR does not test the anchors themselves (items 1, 4, 5, 9).
    anchored = list(
      statistic = c(7.542025944, 0.003118282687, 0.03556093754, 29.41487768, 0.3591261523,
                    0.3731817445),
      alpha_MH = c(1.525640225, 0.9969471249, 1.042469623, 2.788182002, 1.134228225,
                   1.207094221),
      var_log_alpha = c(0.02254068399, 0.02310865376, 0.02446933499, 0.03633100348,
                        0.03343814466, 0.06520295175)),
    generalised = c(1.540878957, 28.08851285, 6.057922732, 9.566943389, 3.096619215,
                    4.72423088, 37.04464696, 0.3798458833))
  d <- dif_fixture()
  se_of <- function(var_log) 2.35 * sqrt(var_log)
  # Where the deviation ends within 0.5 of its expectation the corrected statistic is 0
  # here, while difR squares the negative difference 0.5 - |deviation|.
  expect_corrected_equal <- function(ours, theirs, clamped) {
    expect_equal(which(ours == 0), clamped)
    expect_equal(ours[ours > 0], theirs[ours > 0], tolerance = 1e-8)
  }

  plain <- dif(d$x, d$group)
  expect_equal(plain$statistic, difr$plain$statistic, tolerance = 1e-8)
  expect_equal(plain$alpha_MH, difr$plain$alpha_MH, tolerance = 1e-8)
  expect_equal(plain$se_delta_MH, se_of(difr$plain$var_log_alpha), tolerance = 1e-8)
  expect_equal(dif(d$x, d$group, correct = FALSE)$statistic, difr$uncorrected$statistic,
               tolerance = 1e-8)

  purified <- dif(d$x, d$group, purify = TRUE)
  expect_corrected_equal(purified$statistic, difr$purified$statistic, 6L)
  expect_equal(purified$alpha_MH, difr$purified$alpha_MH, tolerance = 1e-8)
  expect_equal(purified$se_delta_MH, se_of(difr$purified$var_log_alpha), tolerance = 1e-8)

  studied <- c(2, 3, 6, 7, 8, 10)
  anchored <- dif(d$x, d$group, anchors = c(1, 4, 5, 9))[studied, ]
  expect_corrected_equal(anchored$statistic, difr$anchored$statistic, 2L)
  expect_equal(anchored$alpha_MH, difr$anchored$alpha_MH, tolerance = 1e-8)
  expect_equal(anchored$se_delta_MH, se_of(difr$anchored$var_log_alpha), tolerance = 1e-8)

  d3 <- dif_fixture(n = 1500, items = 8, focal = c("F1", "F2"))
  joint <- dif(d3$x, d3$group)
  expect_equal(joint$statistic[is.na(joint$focal)], difr$generalised, tolerance = 1e-8)
})

test_that("MH statistics agree with difR run now on another data set", {
  skip_if_not_installed("difR")
  d <- dif_fixture(n = 3000, items = 15, dif_items = c(3, 11), shift = 0.5, seed = 7)
  for (purify in c(FALSE, TRUE)) {
    ours <- dif(d$x, d$group, purify = purify)
    theirs <- difR::difMH(Data = d$x, group = as.character(d$group), focal.name = "focal",
                          purify = purify)
    # Where the deviation is within 0.5 of its expectation the two corrections differ
    # (see above).
    close <- ours$statistic == 0
    expect_equal(ours$statistic[!close], unname(theirs$MH)[!close], tolerance = 1e-8)
    expect_equal(ours$alpha_MH, unname(theirs$alphaMH), tolerance = 1e-8)
    expect_equal(ours$se_delta_MH, 2.35 * sqrt(unname(theirs$varLambda)), tolerance = 1e-8)
    expect_equal(which(ours$flagged), unname(theirs$DIFitems[theirs$DIFitems != "No DIF item detected"]))
  }
})

test_that("area effect sizes equal numerical integration over the focal density", {
  reference <- data.frame(a = c(1, 1.5, 0.8, 1.2, 1), b = c(0, 0.5, -1, 0.2, 0.3),
                          c = c(0, 0, 0.2, 0.15, 0))
  focal <- data.frame(a = c(1, 0.7, 1.6, 1.2, 1), b = c(0.6, 0.2, -0.5, 0.2, 0.3),
                      c = c(0, 0, 0.1, 0.25, 0))
  curve <- function(items, i, theta) {
    items$c[i] + (1 - items$c[i]) * plogis(items$a[i] * (theta - items$b[i]))
  }
  for (density in list(c(0, 1), c(-0.5, 1.3))) {
    areas <- Korvel:::dif_areas(reference, focal, mean = density[1], sd = density[2])
    for (i in seq_len(nrow(reference))) {
      gap <- function(theta) {
        (curve(reference, i, theta) - curve(focal, i, theta)) * dnorm(theta, density[1], density[2])
      }
      signed <- integrate(gap, -Inf, Inf, rel.tol = 1e-12)$value
      unsigned <- integrate(function(t) abs(gap(t)), -Inf, Inf, rel.tol = 1e-12,
                            subdivisions = 1000L)$value
      expect_equal(areas$signed_area[i], signed, tolerance = 1e-8)
      expect_equal(areas$unsigned_area[i], unsigned, tolerance = 1e-8)
    }
  }
  # Harder for the focal group: positive, and with no crossing both areas agree.
  expect_gt(areas$signed_area[1], 0)
  expect_equal(areas$unsigned_area[1], areas$signed_area[1])
  expect_equal(unlist(areas[5, ]), c(signed_area = 0, unsigned_area = 0))
  # Crossing curves: the unsigned area exceeds the absolute signed one.
  expect_gt(areas$unsigned_area[2], abs(areas$signed_area[2]) + 0.01)
  expect_error(Korvel:::dif_areas(reference, focal[1:2, ]), "same items")
  expect_error(Korvel:::dif_areas(reference, focal, sd = 0), "`sd` positive")
})

# ---- Likelihood-ratio and Wald tests -------------------------------------------------------

# Lord's chi-square of `item` between groups `g0` and `g1` of a multiple-group fit, from the
# fit's slope-intercept covariance: d = (a, -a b) differences, Var(d) = V11 + V00 - V10 - V01.
direct_lord <- function(fit, item, g0, g1) {
  v <- vcov(fit, form = "slope-intercept")
  at <- function(g) paste(g, item, c("a", "d"), sep = ".")
  si <- function(g) {
    it <- coef(fit, group = g)[item, ]
    c(it$a, -it$a * it$b)
  }
  diff <- si(g1) - si(g0)
  cov <- v[at(g1), at(g1)] + v[at(g0), at(g0)] - v[at(g1), at(g0)] - v[at(g0), at(g1)]
  drop(diff %*% solve(cov, diff))
}

test_that("LR is twice the log-likelihood gain of freeing the item; areas from that fit", {
  d <- dif_fixture(n = 1200, items = 6, dif_items = 2, shift = 1)
  lr <- dif(d$x, d$group, method = "LR")
  anchored <- calibrate(d$x, group = d$group, se = FALSE)
  for (j in c(1, 2, 5)) {
    item <- colnames(d$x)[j]
    free <- calibrate(d$x, group = d$group, free = item, se = FALSE)
    expect_equal(lr$statistic[j], 2 * (as.numeric(logLik(free)) - as.numeric(logLik(anchored))),
                 tolerance = 1e-8)
    areas <- Korvel:::dif_areas(coef(free, "reference")[item, ], coef(free, "focal")[item, ],
                                free$latent$mean[2], free$latent$sd[2])
    expect_equal(unlist(lr[j, c("signed_area", "unsigned_area")]), unlist(areas[1, ]),
                 tolerance = 1e-10)
  }
  expect_equal(lr$df, rep(2, 6))
  expect_equal(lr$p, pchisq(lr$statistic, 2, lower.tail = FALSE))
  expect_equal(lr$method, rep("LR", 6))
  # The harder item for the focal group is flagged with a positive area; a clean one is not.
  expect_true(lr$flagged[2])
  expect_gt(lr$signed_area[2], 0.1)
  expect_false(lr$flagged[4])

  # With anchors the non-anchor items are free in both fits.
  anchors <- c("I04", "I05", "I06")
  lr_anchored <- dif(d$x, d$group, method = "LR", anchors = anchors)
  expect_equal(lr_anchored$item, c("I01", "I02", "I03"))
  both <- calibrate(d$x, group = d$group, free = c("I01", "I02", "I03"), se = FALSE)
  without <- calibrate(d$x, group = d$group, free = c("I01", "I03"), se = FALSE)
  expect_equal(lr_anchored$statistic[2],
               2 * (as.numeric(logLik(both)) - as.numeric(logLik(without))), tolerance = 1e-8)
  expect_output(print(lr_anchored), "likelihood-ratio tests .* 3 anchor items")
  expect_error(plot(lr_anchored, items = "I05"), "not studied \\(the anchors\\): I05")
})

test_that("Wald equals Lord's chi-square from the free fit's covariance", {
  d <- dif_fixture(n = 1200, items = 6, dif_items = 2, shift = 1)
  wald <- dif(d$x, d$group, method = "Wald")
  for (j in c(2, 4)) {
    item <- colnames(d$x)[j]
    free <- calibrate(d$x, group = d$group, free = item)
    expect_equal(wald$statistic[j], direct_lord(free, item, "reference", "focal"),
                 tolerance = 1e-8)
  }
  expect_equal(wald$df, rep(2, 6))
  expect_true(wald$flagged[2])
  expect_false(wald$flagged[4])
  expect_output(print(wald), "Lord's chi-square")
})

test_that("several focal groups: LR joint test, Wald per group and joint", {
  d <- dif_fixture(n = 1500, items = 5, dif_items = 1, shift = 1, focal = c("f1", "f2"))
  anchors <- c("I03", "I04", "I05")
  lr <- dif(d$x, d$group, method = "LR", model = "1PL", anchors = anchors)
  both <- calibrate(d$x, model = "1PL", group = d$group, free = c("I01", "I02"), se = FALSE)
  one <- calibrate(d$x, model = "1PL", group = d$group, free = "I02", se = FALSE)
  joint <- which(is.na(lr$focal))
  expect_equal(lr$statistic[joint[1]],
               2 * (as.numeric(logLik(both)) - as.numeric(logLik(one))), tolerance = 1e-8)
  expect_equal(lr$focal, c("f1", "f1", "f2", "f2", NA, NA))
  expect_equal(lr$df, c(1, 1, 1, 1, 2, 2))
  # Each focal group against the reference: the same pair of fits on their examinees alone.
  for (f in c("f1", "f2")) {
    rows <- d$group %in% c("reference", f)
    pair <- droplevels(d$group[rows])
    both <- calibrate(d$x[rows, ], model = "1PL", group = pair, free = c("I01", "I02"),
                      se = FALSE)
    one <- calibrate(d$x[rows, ], model = "1PL", group = pair, free = "I02", se = FALSE)
    at <- which(lr$focal %in% f & lr$item == "I01")
    expect_equal(lr$statistic[at], 2 * (as.numeric(logLik(both)) - as.numeric(logLik(one))),
                 tolerance = 1e-8)
    areas <- Korvel:::dif_areas(coef(both, "reference")["I01", ], coef(both, f)["I01", ],
                                both$latent$mean[2], both$latent$sd[2])
    expect_equal(unlist(lr[at, c("signed_area", "unsigned_area")]), unlist(areas[1, ]),
                 tolerance = 1e-10)
  }
  expect_true(all(is.na(lr$signed_area[joint])))
  # Flags and adjustments are taken within each family.
  holm <- dif(d$x, d$group, method = "LR", model = "1PL", anchors = anchors,
              p.adjust = "holm")
  for (family in list(1:2, 3:4, 5:6)) {
    expect_equal(holm$p_adjusted[family], p.adjust(lr$p[family], "holm"))
  }

  # Without anchors: the anchored fit of the two groups is shared by every item.
  lr2 <- dif(d$x, d$group, method = "LR", focal = c("f2", "f1"))
  rows <- d$group %in% c("reference", "f2")
  pair <- droplevels(d$group[rows])
  anchored <- calibrate(d$x[rows, ], group = pair, se = FALSE)
  free <- calibrate(d$x[rows, ], group = pair, free = "I03", se = FALSE)
  expect_equal(lr2$statistic[lr2$focal %in% "f2" & lr2$item == "I03"],
               2 * (as.numeric(logLik(free)) - as.numeric(logLik(anchored))), tolerance = 1e-8)
  expect_equal(lr2$focal, rep(c("f2", "f1", NA), each = 5))
  expect_equal(lr2$df, rep(c(2, 2, 4), each = 5))

  wald <- dif(d$x, d$group, method = "Wald", anchors = anchors)
  expect_equal(wald$focal, c("f1", "f1", "f2", "f2", NA, NA))
  expect_equal(wald$df, c(2, 2, 2, 2, 4, 4))
  free <- calibrate(d$x, group = d$group, free = c("I01", "I02"))
  expect_equal(wald$statistic[c(1, 3)],
               c(direct_lord(free, "I01", "reference", "f1"),
                 direct_lord(free, "I01", "reference", "f2")), tolerance = 1e-8)
  # Joint: both focal groups' differences from the reference against their covariance.
  v <- vcov(free, form = "slope-intercept")
  at <- function(g) paste(g, "I01", c("a", "d"), sep = ".")
  si <- function(g) with(coef(free, group = g)["I01", ], c(a, -a * b))
  contrast <- cbind(rbind(-diag(2), -diag(2)), diag(4))
  names <- c(at("reference"), at("f1"), at("f2"))
  diff <- c(si("f1") - si("reference"), si("f2") - si("reference"))
  cov <- contrast %*% v[names, names] %*% t(contrast)
  expect_equal(wald$statistic[5], drop(diff %*% solve(cov, diff)), tolerance = 1e-8)
  expect_true(wald$flagged[5])
})

test_that("Wald from a multiple-group fit equals Wald from the responses", {
  d <- dif_fixture(n = 1000, items = 5, dif_items = 2, shift = 0.8, focal = c("f1", "f2"))
  from_data <- dif(d$x, d$group, method = "Wald")
  fit <- calibrate(d$x, group = d$group, free = "I02", se = FALSE)
  from_fit <- dif(fit, method = "Wald")
  expect_equal(from_fit$item, rep("I02", 3))
  expect_equal(as.data.frame(from_fit), as.data.frame(from_data[from_data$item == "I02", ]),
               ignore_attr = TRUE, tolerance = 1e-8)
  # The fit's own groups may be given again; `focal` chooses among them.
  expect_equal(dif(fit, d$group, method = "Wald", focal = "f2")$statistic,
               from_fit$statistic[2])

  # With anchors, every other item free in the fit, as dif() fits it itself.
  anchors <- c("I04", "I05")
  free <- calibrate(d$x, group = d$group, free = c("I01", "I02", "I03"))
  expect_equal(as.data.frame(dif(free, method = "Wald", anchors = anchors)),
               as.data.frame(dif(d$x, d$group, method = "Wald", anchors = anchors)),
               ignore_attr = TRUE, tolerance = 1e-8)

  # The 1PL compares the intercepts alone: d = -b, one degree of freedom per focal group.
  rasch <- calibrate(d$x, model = "1PL", group = d$group, free = "I02")
  wald <- dif(rasch, method = "Wald", focal = "f1")
  v <- vcov(rasch, form = "slope-intercept")
  at <- c("reference.I02.d", "f1.I02.d")
  gap <- coef(rasch, "reference")["I02", "b"] - coef(rasch, "f1")["I02", "b"]
  expect_equal(wald$statistic, gap^2 / drop(c(1, -1) %*% v[at, at] %*% c(1, -1)),
               tolerance = 1e-8)
  expect_equal(wald$df, 1)
})

test_that("LR and MH from a multiple-group fit refit or count the fit's responses", {
  d <- dif_fixture(n = 600, items = 4, dif_items = 2, shift = 1)
  w <- rep(c(1, 2), 300)
  fit <- calibrate(d$x, group = d$group, free = "I01", se = FALSE)
  expect_equal(as.data.frame(dif(fit, method = "LR")),
               as.data.frame(dif(d$x, d$group, method = "LR")), ignore_attr = TRUE)
  expect_equal(as.data.frame(dif(fit)), as.data.frame(dif(d$x, d$group)), ignore_attr = TRUE)
  # The refits keep the fit's case weights: a weight of 2 counts a row twice.
  weighted <- calibrate(d$x, group = d$group, weights = w, se = FALSE)
  doubled <- rep(seq_len(600), w)
  expect_equal(dif(weighted, method = "LR", anchors = "I04")$statistic,
               dif(d$x[doubled, ], d$group[doubled], method = "LR", anchors = "I04")$statistic,
               tolerance = 1e-5)
  expect_error(dif(weighted), "cannot use the case weights")
})

test_that("a multiple-group fit that dif() cannot use is refused with a clear message", {
  d <- dif_fixture(n = 400, items = 4)
  anchored <- calibrate(d$x, group = d$group, se = FALSE)
  free <- calibrate(d$x, group = d$group, free = c("I01", "I02"), se = FALSE)
  fixed <- calibrate(d$x, group = d$group, fixed = data.frame(a = 1, b = 0, row.names = "I04"),
                     se = FALSE)
  histogram <- suppressWarnings(calibrate(d$x, group = d$group, latent = "histogram",
                                          se = FALSE))
  cases <- list(
    list(quote(dif(anchored, method = "Wald")), "has no item free in every group"),
    list(quote(dif(free, method = "Wald", anchors = "I04")), "not free there: I03"),
    list(quote(dif(free, method = "Wald", anchors = c("I01", "I03", "I04"))),
         "`anchors` names items free in every group of `x`: I01"),
    list(quote(dif(free, rev(d$group), method = "Wald")), "`group` differs from the groups"),
    list(quote(dif(free, method = "Wald", model = "1PL")), "`model` \"1PL\" differs"),
    list(quote(dif(fixed, method = "LR")), "fixed item parameters"),
    list(quote(dif(histogram, method = "Wald")), "histogram latent densities"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
})

test_that("plot draws LR and Wald results as each group's curves from the free fit", {
  d <- dif_fixture(n = 900, items = 5, dif_items = 2, shift = 1, focal = c("f1", "f2"))
  pdf(NULL)
  on.exit(dev.off())
  wald <- dif(d$x, d$group, method = "Wald")
  points <- plot(wald, items = c("I02", "I04"))
  expect_equal(unique(points$item), c("I02", "I04"))
  expect_equal(unique(points$group), c("reference", "f1", "f2"))
  free <- calibrate(d$x, group = d$group, free = "I02", se = FALSE)
  curve <- points[points$item == "I02" & points$group == "f2", ]
  expect_equal(curve$probability,
               as.vector(Korvel:::item_probabilities(coef(free, "f2")["I02", ], curve$theta)),
               tolerance = 1e-8)
  latent <- free$latent[free$latent$group == "f2", ]
  expect_equal(curve$density, dnorm(curve$theta, latent$mean, latent$sd), tolerance = 1e-8)
  # By default the flagged items; a result with `focal` draws only the compared groups.
  expect_true("I02" %in% plot(wald)$item)
  lr <- dif(d$x, d$group, method = "LR", focal = "f1", anchors = c("I03", "I04", "I05"))
  expect_equal(unique(plot(lr, items = 1:2)$group), c("reference", "f1"))
  # Nothing flagged: the studied items, not the anchors.
  unflagged <- dif(d$x, d$group, method = "LR", focal = "f1", anchors = c("I03", "I04", "I05"),
                   alpha = 1e-300)
  expect_equal(unique(plot(unflagged)$item), c("I01", "I02"))
  expect_error(plot(lr, items = "nope"), "`items` names unknown items")
})
