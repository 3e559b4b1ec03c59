# Response patterns with their counts, counted where the data live: in R for a matrix or a
# data frame, and inside the database engine for a table reached through DBI and dbplyr, so
# that only one row per distinct pattern travels to R. The functions that take responses
# accept such a table and use the counts as frequency weights.

count_patterns <- function(x, items = NULL) {
  counted <- tryCatch(pattern_counts(x, items), error = function(e) {
    # The checks behind the counting speak of `data`, the argument of the other functions.
    stop_input(gsub("`data`", "`x`", conditionMessage(e), fixed = TRUE))
  })
  patterns_frame(counted)
}

# A lazy dplyr table of a database (dbplyr's tbl_lazy, which sparklyr's Spark tables and
# every DBI back end share).
is_database_table <- function(x) inherits(x, "tbl_lazy")

# The distinct patterns of the chosen item columns of `x`, as list(patterns, n, query): the
# checked 0/1/NA response matrix with one row per pattern in the pattern store's order, the
# count of each pattern (doubles, so that counts beyond R's integers stay exact), and the SQL
# that counted them for a database table (NULL otherwise).
pattern_counts <- function(x, items = NULL) {
  if (is_database_table(x)) {
    items <- chosen_items(items, colnames(x))
    query <- engine_count_query(x, items)
    counts <- as.data.frame(dplyr::collect(query))
    patterns <- checked_responses(counts[items], "missing")$responses
    merged <- merge_patterns(patterns, as.double(counts$n))
    merged$query <- dbplyr::sql_render(query)
    merged
  } else {
    if (!(is.matrix(x) || is.data.frame(x))) {
      stop_input("`data` must be a numeric matrix or data frame of 0/1 responses, or a ",
                 "database table (a dbplyr tbl); got an object of class ",
                 paste(class(x), collapse = "/"))
    }
    # Every column in order is the data as they are, without a copy.
    items <- chosen_items(items, colnames(x), ncol(x))
    if (!(is.numeric(items) && identical(as.integer(items), seq_len(ncol(x))))) {
      x <- x[, items, drop = FALSE]
    }
    merge_patterns(checked_responses(x, "missing")$responses)
  }
}

# `items` as the columns to take: NULL (every column), names of columns, or for data held in
# R also column positions (`columns` is then their number).
chosen_items <- function(items, names, columns = NULL) {
  if (is.null(items)) {
    items <- if (is.null(columns)) names else seq_len(columns)
  } else if (is.character(items)) {
    unknown <- setdiff(items, names)
    if (anyNA(items) || length(unknown) > 0) {
      stop_input("`items` names columns that `data` does not have: ",
                 name_list(as.character(unknown)))
    }
  } else if (is.numeric(items) && !is.null(columns)) {
    if (anyNA(items) || any(items != round(items)) || any(items < 1 | items > columns)) {
      stop_input(sprintf("`items` must be column positions between 1 and %d", columns))
    }
  } else {
    stop_input("`items` must be NULL or a character vector of column names",
               if (!is.null(columns)) " or positions")
  }
  if (length(items) == 0) stop_input("`items` selects no columns")
  if (anyDuplicated(items)) stop_input("`items` selects columns more than once")
  chosen <- if (is.character(items)) items else names[items]
  if (count_column %in% chosen) {
    stop_input(sprintf("`data` has an item column named \"%s\", the name of the count column; ",
                       count_column), "rename it")
  }
  items
}

# The name of the column that holds each pattern's count.
count_column <- "n"

# The query that counts the patterns in the engine: one GROUP BY of the item columns with
# COUNT(*). GROUP BY puts NULLs in one group like any other value, so missing responses are
# counted as patterns of their own.
engine_count_query <- function(x, items) {
  if (!requireNamespace("dplyr", quietly = TRUE) || !requireNamespace("dbplyr", quietly = TRUE)) {
    stop_input("counting the patterns of a database table needs the packages dplyr and dbplyr")
  }
  grouped <- dplyr::group_by(x, dplyr::across(dplyr::all_of(items)))
  dplyr::summarise(grouped, n = dplyr::n(), .groups = "drop")
}

# Patterns and counts in the pattern store's order, with rows that are the same pattern merged:
# a database may hold one pattern in values R reads alike (1 and 1.0, say). Without counts
# every row counts once.
merge_patterns <- function(responses, counts = NULL) {
  position <- .Call("Korvel_patternrows", responses, TRUE, resolve_threads(), PACKAGE = "Korvel")
  distinct <- max(position)
  n <- if (is.null(counts)) {
    as.double(tabulate(position, distinct))
  } else {
    as.vector(rowsum(counts, position, reorder = TRUE))
  }
  patterns <- responses[match(seq_len(distinct), position), , drop = FALSE]
  rownames(patterns) <- NULL
  list(patterns = patterns, n = n, query = NULL)
}

# The counted patterns as a data frame: the item columns as integers (NA where a response is
# missing) and the count column, with the counting query as attribute "query" for a database.
patterns_frame <- function(counted) {
  patterns <- counted$patterns
  storage.mode(patterns) <- "integer"
  out <- as.data.frame(patterns)
  out[[count_column]] <- counted$n
  attr(out, "query") <- counted$query
  out
}

# `data` as the functions that take responses read it: a database table becomes the matrix
# of its distinct patterns, with their counts as frequency weights; anything else is left as
# it is. "counted" says which it was. The patterns counted are of 0/1 responses, so chosen
# options (with a `key`) are scored in the database first.
database_input <- function(data, weights = NULL, key = NULL) {
  if (!is_database_table(data)) {
    return(list(data = data, weights = weights, counted = FALSE))
  }
  if (!is.null(key)) {
    stop_input("`key` cannot be given with a database table: score the options in the ",
               "database first (dplyr::mutate(q01 = as.integer(q01 == \"B\")), ...)")
  }
  if (!is.null(weights)) {
    stop_input("`weights` cannot be given with a database table: its rows are counted by ",
               "pattern in the database, and the counts are the weights")
  }
  counted <- pattern_counts(data)
  list(data = counted$patterns, weights = counted$n, counted = TRUE)
}

# A fit with other response data in place of its calibration data, for the fit statistics:
# the data in the fit's item order (a database table counted into patterns with their counts
# as weights) and the number of examinees with an answer.
fit_with_data <- function(fit, data) {
  if (is.null(data)) return(fit)
  counted <- database_input(data)
  responses <- scoring_input(fit, counted$data, NULL, na_choices, TRUE)$responses
  answered <- answered_rows(responses)
  fit$data <- responses
  fit$weights <- counted$weights
  fit$nobs <- if (is.null(counted$weights)) sum(answered) else sum(counted$weights[answered])
  fit
}

# Scores of a database table's patterns, ready to be joined to its examinees: the item columns
# as counted (NA where a response is missing), the count and the scores of each pattern.
scores_by_pattern <- function(patterns, n, scores) {
  cbind(patterns_frame(list(patterns = patterns, n = n)), scores)
}
