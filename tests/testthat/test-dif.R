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
    list(quote(dif(d$x * 2, d$group)), "values other than 0, 1 and NA"),
    list(quote(dif(fit, d$group)), "`x` is a calibration of one group"),
    list(quote(dif(d$x, d$group, method = "LR")), "method \"LR\" .* multiple-group"),
    list(quote(dif(d$x, d$group, method = "Wald")), "method \"Wald\" .* multiple-group"))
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
