# Multiple-choice input: chosen options scored against a key equal the same responses scored
# by hand, for calibration and for scoring new data; the distractor table against counts
# taken here.

# Chosen options from 0/1 responses: the keyed option where right, one of the others where
# wrong, NA where missing.
as_choices <- function(scored, key, options = c("A", "B", "C", "D"), seed = 1) {
  set.seed(seed)
  choices <- matrix(NA_character_, nrow(scored), ncol(scored), dimnames = dimnames(scored))
  for (j in seq_len(ncol(scored))) {
    wrong <- setdiff(options, key[j])
    choices[, j] <- ifelse(scored[, j] == 1, key[j], sample(wrong, nrow(scored), TRUE))
  }
  choices
}

test_that("calibrate(key = ) and score() of raw choices equal hand scoring", {
  scored <- simulate_responses(600, c(1, 1.3, 0.8, 1.6, 1.1), c(-1, -0.2, 0, 0.5, 1), seed = 2)
  colnames(scored) <- paste0("Q", 1:5)
  scored[sample(length(scored), 200)] <- NA
  key <- c("B", "D", "A", "C", "A")
  choices <- as_choices(scored, key)
  hand <- calibrate(scored, "2PL")
  keyed <- calibrate(as.data.frame(choices, stringsAsFactors = TRUE), "2PL", key = key)
  expect_equal(keyed$items, hand$items)
  expect_identical(unname(keyed$data), unname(scored))
  expect_identical(keyed$key, setNames(key, colnames(scored)))
  # New raw responses, columns in another order: matched by name and scored by the key.
  new <- choices[1:40, 5:1]
  expect_equal(score(keyed, new), score(hand, scored[1:40, ]))
  expect_equal(plausible_values(keyed, 2, new, seed = 1),
               plausible_values(hand, 2, scored[1:40, ], seed = 1))
  # Numbers as options, a named key in another order, and na = "incorrect".
  numbers <- matrix(match(choices, c("A", "B", "C", "D")), nrow(choices),
                    dimnames = dimnames(choices))
  numeric_key <- setNames(match(key, c("A", "B", "C", "D")), colnames(scored))[5:1]
  wrong <- calibrate(numbers, "2PL", key = numeric_key, na = "incorrect")
  expect_equal(wrong$items, calibrate(scored, "2PL", na = "incorrect")$items)
})

test_that("key errors name the argument", {
  choices <- matrix(c("A", "B", "C", "A", "B", "C"), 3, 2, dimnames = list(NULL, c("x", "y")))
  expect_error(calibrate(choices, key = "A"), "`key` must be a vector with one keyed option")
  expect_error(calibrate(choices, key = c("A", NA)), "`key` has no keyed option for items: 2")
  expect_error(calibrate(choices, key = c(x = "A", z = "B")),
               "`key` names must be the columns of `data`; unknown: z; missing: y")
  expect_error(calibrate(list(1, 2), key = c("A", "B")), "`data` must be a matrix or data frame")
  fit <- calibrate(lsat7)
  pdf(NULL)
  on.exit(dev.off())
  expect_error(plot(fit, type = "options"), "needs a fit calibrated with `key`")
})

test_that("the distractor table holds the share choosing each option per score group", {
  scored <- simulate_responses(800, c(1, 1.3, 0.8, 1.6), c(-1, -0.2, 0.4, 1), seed = 6)
  key <- c("C", "A", "D", "B")
  choices <- as_choices(scored, key, seed = 7)
  choices[c(5, 9), 2] <- NA
  fit <- calibrate(choices, "2PL", key = key)
  pdf(NULL)
  on.exit(dev.off())
  table <- plot(fit, type = "options", items = 2)
  total <- rowSums(fit$data, na.rm = TRUE)
  for (g in unique(table$group)) {
    range <- as.numeric(strsplit(table$scores[table$group == g][1], "-")[[1]])
    members <- total >= min(range) & total <= max(range) & !is.na(choices[, 2])
    for (option in c("A", "B", "C", "D")) {
      row <- table[table$group == g & table$option == option, ]
      expect_equal(row$share, mean(choices[members, 2] == option))
      expect_equal(row$examinees, sum(members))
      expect_identical(row$key, option == "A")
    }
  }
  expect_equal(sort(unique(table$group)), seq_len(max(table$group)))
  expect_lte(max(table$group), 5)
})
