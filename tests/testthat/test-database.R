# Response patterns counted in a database (SQLite through DBI and dbplyr): the counts against
# a direct count in R, and every function that takes responses on the table against the same
# function on the rows collected into R.

skip_if_not_installed("DBI")
skip_if_not_installed("dplyr")
skip_if_not_installed("dbplyr")
skip_if_not_installed("RSQLite")

db_items <- sprintf("q%02d", 1:10)
db_responses <- local({
  x <- simulate_responses(30000, a = seq(0.7, 1.9, length.out = 10),
                          b = seq(-1.6, 1.4, length.out = 10), seed = 29)
  set.seed(29)
  x[sample(length(x), 0.08 * length(x))] <- NA
  x[sample(nrow(x), 40), ] <- NA  # examinees who answered nothing
  dimnames(x) <- list(NULL, db_items)
  x
})

db_con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
withr::defer(DBI::dbDisconnect(db_con), teardown_env())
local({
  stored <- db_responses
  storage.mode(stored) <- "integer"
  DBI::dbWriteTable(db_con, "responses",
                    data.frame(examinee = seq_len(nrow(stored)), stored, region = "north"))
})
db_all <- dplyr::tbl(db_con, "responses")
db_table <- dplyr::select(db_all, dplyr::all_of(db_items))

# A pattern as one string per row, NA written as "NA", to match rows to patterns in R.
pattern_key <- function(x) do.call(paste, c(as.data.frame(x), sep = ","))

test_that("count_patterns counts each distinct pattern once, in R and in the database", {
  direct <- table(pattern_key(db_responses))
  in_db <- count_patterns(db_all, items = db_items)
  expect_named(in_db, c(db_items, "n"))
  expect_equal(nrow(in_db), length(direct))
  expect_equal(in_db$n, as.vector(direct[pattern_key(in_db[db_items])]))
  expect_identical(sum(in_db$n), as.double(nrow(db_responses)))
  expect_true(anyNA(in_db$q01))
  expect_true(any(rowSums(is.na(in_db[db_items])) == length(db_items)))

  # One grouped query, so that only the counts leave the engine.
  query <- as.character(attr(in_db, "query"))
  expect_equal(lengths(regmatches(query, gregexpr("GROUP BY", query))), 1L)
  expect_equal(lengths(regmatches(query, gregexpr("SELECT", query))), 1L)
  expect_match(query, "COUNT(*)", fixed = TRUE)

  # The same table from the matrix, the data frame, by name or position, in any row order.
  plain <- function(x) structure(x, query = NULL)
  same <- function(x) expect_identical(plain(x), plain(in_db))
  same(count_patterns(db_responses))
  same(count_patterns(as.data.frame(db_responses)[rev(seq_len(nrow(db_responses))), ]))
  same(count_patterns(cbind(id = 1, db_responses), items = 1 + seq_along(db_items)))
  same(count_patterns(db_table))
  expect_null(attr(count_patterns(db_responses), "query"))
})

test_that("count_patterns refuses what is not a response table, naming the argument", {
  DBI::dbWriteTable(db_con, "odd", data.frame(a = c(0, 1, 2), n = c(1, 0, 1)),
                    overwrite = TRUE)
  odd <- dplyr::tbl(db_con, "odd")
  cases <- list(
    list(x = odd, items = "a", error = "`x` has values other than 0, 1 and NA in columns: a"),
    list(x = odd, items = NULL, error = "`x` has an item column named \"n\""),
    list(x = db_all, items = "q99", error = "`items` names columns that `x` does not"),
    list(x = db_all, items = 2, error = "`items` must be NULL or a character vector"),
    list(x = db_responses, items = 0:1, error = "`items` must be column positions between 1"),
    list(x = db_responses, items = c(1, 1), error = "`items` selects columns more than once"),
    list(x = list(1, 0), items = NULL, error = "`x` must be a numeric matrix or data frame"),
    list(x = db_responses[0, ], items = NULL, error = "`x` has no rows")
  )
  for (case in cases) {
    expect_error(count_patterns(case$x, case$items), case$error, fixed = TRUE)
  }
  expect_error(calibrate(db_table, weights = 1), "`weights` cannot be given with a database")
  expect_error(calibrate(db_table, key = rep("A", 10)), "`key` cannot be given with a database")
})

test_that("calibrate on a database table is the fit of the collected rows", {
  for (case in list(list(model = "2PL", na = "missing"), list(model = "1PL", na = "incorrect"))) {
    rows <- calibrate(db_responses, case$model, na = case$na)
    table <- calibrate(db_table, case$model, na = case$na)
    # The counts are the pattern frequencies of the rows, so the EM sees the same numbers.
    expect_identical(table$items, rows$items)
    expect_identical(table$loglik, rows$loglik)
    expect_identical(table$iterations, rows$iterations)
    expect_equal(table$vcov, rows$vcov, tolerance = 1e-10)
    expect_equal(table$nobs, rows$nobs)
    expect_equal(table$responses, rows$responses)
    expect_equal(nrow(table$data), nrow(count_patterns(db_table)))
  }
})

test_that("scores of a database table join back to its examinees in the engine", {
  fit <- calibrate(db_responses, se = FALSE)
  for (method in c("EAP", "MAP", "WLE")) {
    by_pattern <- suppressMessages(score(fit, data = db_table, method = method))
    rows <- suppressMessages(score(fit, data = db_responses, method = method))
    expect_named(by_pattern, c(db_items, "n", names(rows)))
    at <- match(pattern_key(db_responses), pattern_key(by_pattern[db_items]))
    expect_equal(by_pattern[at, names(rows)], rows, tolerance = 1e-10, ignore_attr = TRUE)
  }

  # The join of the help page: NULL matches NULL, so every examinee finds the pattern.
  by_pattern <- suppressMessages(score(fit, data = db_table))
  scores_db <- dplyr::copy_to(db_con, by_pattern, "pattern_scores", overwrite = TRUE)
  joined <- dplyr::collect(dplyr::arrange(
    dplyr::left_join(db_all, scores_db, by = db_items, na_matches = "na"), examinee))
  expect_equal(nrow(joined), nrow(db_responses))
  rows <- suppressMessages(score(fit, data = db_responses))
  expect_equal(joined$theta, rows$theta, tolerance = 1e-10)
  expect_equal(joined$se, rows$se, tolerance = 1e-10)
})

test_that("score_table and plausible values on a database table are those of its rows", {
  complete <- dplyr::filter(db_table, !is.na(q01) & !is.na(q02))
  collected <- as.matrix(dplyr::collect(complete))
  fit <- calibrate(db_responses, se = FALSE)
  expect_equal(score_table(fit, data = complete, na = "incorrect"),
               score_table(fit, data = collected, na = "incorrect"), tolerance = 1e-10)

  # One value per examinee counted, the patterns in the order count_patterns() gives them;
  # the collected rows put in that order draw the same values.
  drawn <- plausible_values(fit, draws = 3, data = db_table, seed = 5)
  expect_named(drawn, c(db_items, "PV1", "PV2", "PV3"))
  counts <- count_patterns(db_table)
  in_order <- as.matrix(counts[rep(seq_len(nrow(counts)), counts$n), db_items])
  expect_equal(as.matrix(drawn[db_items]), in_order, ignore_attr = TRUE)
  expect_identical(unname(as.matrix(drawn[c("PV1", "PV2", "PV3")])),
                   unname(plausible_values(fit, draws = 3, data = in_order, seed = 5)))
})

test_that("the fit statistics on a database table are those of its rows", {
  fit <- calibrate(db_responses, se = FALSE)
  from_table <- calibrate(db_table, se = FALSE)
  quietly <- function(code) suppressMessages(code)
  same <- function(x, y) expect_equal(x, y, tolerance = 1e-10)
  stats <- c("S_X2", "infit", "outfit")
  same(quietly(itemfit(fit, stats, data = db_table)), quietly(itemfit(fit, stats)))
  same(quietly(itemfit(from_table, stats)), quietly(itemfit(fit, stats)))
  same(quietly(modelfit(fit, data = db_table)), quietly(modelfit(fit)))
  same(quietly(modelfit(from_table)), quietly(modelfit(fit)))
  for (type in c("LD", "Q3")) {
    same(quietly(residuals(fit, type, data = db_table)), quietly(residuals(fit, type)))
    same(quietly(residuals(from_table, type)), quietly(residuals(fit, type)))
  }
  # Other data held in R are matched to the fit's items by column name.
  half <- db_responses[seq_len(15000), ]
  on_half <- quietly(itemfit(fit, data = half))
  same(quietly(itemfit(fit, data = half[, rev(db_items)])), on_half)
  expect_false(isTRUE(all.equal(on_half, quietly(itemfit(fit)))))
})
