# Argument checks and small helpers shared by calibrate() and score(). Every check stops
# with a message that names the argument, says what is wrong and, where it can, where.

# The most names a message lists before it abbreviates the rest.
max_listed_names <- 10L

name_list <- function(x) {
  if (length(x) > max_listed_names) {
    x <- c(x[seq_len(max_listed_names)], sprintf("... (%d more)", length(x) - max_listed_names))
  }
  paste(x, collapse = ", ")
}

# Korvel's errors carry the class "korvel_error", so that callers can tell a refused
# argument from a failure elsewhere.
stop_input <- function(...) {
  stop(structure(class = c("korvel_error", "error", "condition"),
                 list(message = .makeMessage(...), call = NULL)))
}

# Item names from the column names, with "Item<j>" where a name is missing; duplicates
# are made unique so that every item can be addressed by name.
item_names <- function(data) {
  n <- ncol(data)
  names <- colnames(data)
  if (is.null(names)) names <- rep(NA_character_, n)
  missing <- is.na(names) | names == ""
  names[missing] <- paste0("Item", seq_len(n))[missing]
  make.unique(names)
}

# Row names worth keeping: a matrix's, or a data frame's when they are not just 1..N.
examinee_names <- function(data) {
  if (is.data.frame(data)) {
    if (.row_names_info(data) > 0) rownames(data) else NULL
  } else if (is.matrix(data)) {
    rownames(data)
  } else {
    NULL
  }
}

# The responses that missing-response settings accept for `na`.
na_choices <- c("missing", "error", "incorrect")

# Turns `data` into a numeric examinee-by-item matrix of 0/1 responses with item names as
# column names, or stops. With na = "missing" NA stays NA (a response not given); with
# "incorrect" missing responses become 0; with "error" they are refused. NaN counts as
# missing, like NA. The counts of the checks are counted on `threads` threads.
check_responses <- function(data, na, threads = 1L) {
  checked_responses(data, na, threads)$responses
}

# check_responses() with the response_counts() of the matrix it returns, as list(responses,
# counts), so that a caller who needs both reads a large matrix once.
checked_responses <- function(data, na, threads = 1L) {
  general <- "`data` must be a numeric matrix or data frame of 0/1 responses"
  row_names <- examinee_names(data)
  if (is.data.frame(data)) {
    if (length(data) == 0) stop_input("`data` has no columns (items)")
    usable <- vapply(data, function(col) {
      (is.numeric(col) || is.logical(col)) && !is.factor(col) && is.null(dim(col))
    }, logical(1))
    if (!all(usable)) {
      bad <- item_names(data)[!usable]
      stop_input(general, "; columns that are not numeric or logical: ", name_list(bad))
    }
    names <- item_names(data)
    data <- matrix(unlist(lapply(data, as.numeric), use.names = FALSE),
                   nrow = nrow(data), ncol = length(names))
  } else if (is.matrix(data) && (is.numeric(data) || is.logical(data))) {
    names <- item_names(data)
    # Either assignment copies the whole matrix, so it is made only when it changes something.
    if (!is.double(data)) storage.mode(data) <- "double"
  } else {
    stop_input(general, "; got an object of class ", paste(class(data), collapse = "/"))
  }
  if (!identical(dimnames(data), list(row_names, names))) dimnames(data) <- list(row_names, names)

  if (ncol(data) == 0) stop_input("`data` has no columns (items)")
  if (nrow(data) == 0) stop_input("`data` has no rows (examinees)")

  counts <- response_counts(data, threads)
  wrong <- counts$invalid > 0
  missing <- counts$missing > 0
  if (any(wrong)) {
    stop_input("`data` has values other than 0, 1 and NA in columns: ", name_list(names[wrong]))
  }
  if (any(missing) && na != "missing") {
    if (na == "error") {
      stop_input("`data` has NA responses in columns: ", name_list(names[missing]),
                 "; use na = \"missing\" to leave them out of the likelihood or ",
                 "na = \"incorrect\" to score them as wrong")
    }
    data[is.na(data)] <- 0
    # What the counts of the matrix with its NA turned into wrong answers would say.
    counts$missing[] <- 0
    counts$empty_rows <- 0
    counts$answered[] <- nrow(data)
  }
  list(responses = data, counts = counts)
}

# Per-item counts of a checked response matrix, in one compiled pass so that no temporary
# as large as the data is made: "invalid", "missing" and "correct" responses per column,
# "answered" (not missing) per column, and "empty_rows", the rows without any answer.
response_counts <- function(responses, threads = 1L) {
  counts <- .Call("Korvel_responsecounts", responses, threads, PACKAGE = "Korvel")
  counts$answered <- nrow(responses) - counts$missing
  counts
}

# Items that nobody answered, or that every examinee who answered them answered the same
# way, carry no information about the trait and drive their parameters to infinity, so
# calibration refuses them.
check_items_vary <- function(responses, counts = response_counts(responses)) {
  names <- colnames(responses)
  unanswered <- counts$answered == 0
  if (any(unanswered)) {
    stop_input("`data` has items that nobody answered (every response NA): ",
               name_list(names[unanswered]), "; remove them before calibrating")
  }
  correct <- counts$correct
  constant <- correct == 0 | correct == counts$answered
  if (any(constant)) {
    which <- names[constant]
    stop_input("`data` has items answered alike by every examinee: ",
               name_list(sprintf("%s (all %d)", which, ifelse(correct[constant] == 0, 0L, 1L))),
               "; remove them before calibrating")
  }
  invisible(responses)
}

# Case weights, one per row: NULL, or a numeric vector of finite non-negative values, not all
# zero. Returned as doubles.
check_weights <- function(weights, rows) {
  if (is.null(weights)) return(NULL)
  if (!is.numeric(weights) || !is.null(dim(weights)) || length(weights) != rows) {
    stop_input(sprintf("`weights` must be a numeric vector with one weight per row of `data` (%d)",
                       rows))
  }
  bad <- !is.finite(weights) | weights < 0
  if (any(bad)) {
    stop_input("`weights` must be finite and non-negative; rows: ",
               name_list(as.character(which(bad))))
  }
  if (all(weights == 0)) stop_input("`weights` are all zero")
  if (!is.finite(sum(weights))) {
    stop_input("`weights` add up to more than the largest double; divide them by a common ",
               "factor")
  }
  as.double(weights)
}

# A number of examinees as text: whole numbers as they are ("1000"), a sum of case weights
# that is not whole with one decimal ("1249.3"), or three significant digits below 1.
format_count <- function(x) {
  if (!is.finite(x)) return(format(x))
  if (x == round(x) && abs(x) < 1e15) return(format(x, scientific = FALSE))
  if (abs(x) >= 1) formatC(x, format = "f", digits = 1) else format(signif(x, 3))
}

# "1000 examinees", or "1249.3 examinees (sum of the case weights)" when the count is not
# whole.
examinees_phrase <- function(x) {
  whole <- is.finite(x) && x == round(x)
  sprintf("%s %s%s", format_count(x), if (whole && x == 1) "examinee" else "examinees",
          if (whole) "" else " (sum of the case weights)")
}

model_names <- c("1PL", "2PL", "3PL")

# `model` as one of "1PL", "2PL", "3PL" (case does not matter). An argument left at its
# default vector takes that vector's first entry. `also` names models the caller has
# already taken care of, so the message lists every model it accepts.
check_model <- function(model, default = NULL, also = character()) {
  if (!is.null(default) && identical(model, default)) return(default[1])
  if (!is.character(model) || length(model) != 1 || is.na(model) ||
      !(toupper(model) %in% model_names)) {
    stop_input(sprintf("`model` must be one of %s",
                       paste0("\"", c(model_names, also), "\"", collapse = ", ")))
  }
  toupper(model)
}

check_choice <- function(value, choices, arg) {
  if (identical(value, choices)) return(choices[1])
  if (!is.character(value) || length(value) != 1 || is.na(value) || !(value %in% choices)) {
    stop_input(sprintf("`%s` must be one of %s", arg,
                       paste0("\"", choices, "\"", collapse = ", ")))
  }
  value
}

check_tol <- function(tol) {
  if (!is.numeric(tol) || length(tol) != 1 || !is.finite(tol) || tol <= 0) {
    stop_input("`tol` must be a single positive number")
  }
  as.numeric(tol)
}

# `digits` of the print methods: one whole number from `lowest` to 22, R's largest.
check_digits <- function(digits, lowest = 0) {
  if (!is.numeric(digits) || length(digits) != 1 || !is.finite(digits) ||
      digits != round(digits) || digits < lowest || digits > 22) {
    stop_input(sprintf("`digits` must be a single whole number from %d to 22", lowest))
  }
  as.integer(digits)
}

check_flag <- function(value, arg) {
  if (!is.logical(value) || length(value) != 1 || is.na(value)) {
    stop_input(sprintf("`%s` must be TRUE or FALSE", arg))
  }
  value
}

model_number <- function(model) match(model, model_names)

# Number of parameters per item, and so the width of each item's block in the module's
# parameter vector.
params_per_item <- function(model) model_number(model)

# Output-form parameters (a, b, c) as the matrix that the EAP routine reads: (b), (a, b)
# or (a, b, c).
eap_params <- function(items, model) {
  as.matrix(switch(model,
    "1PL" = items[, "b", drop = FALSE],
    "2PL" = items[, c("a", "b"), drop = FALSE],
    "3PL" = items[, c("a", "b", "c"), drop = FALSE]
  ))
}

# Output-form parameters as the matrix that the MAP routine reads, the estimation form:
# (b), (a, d) with d = -a b, or (a, d, g) with g = logit(c).
map_params <- function(items, model) {
  si <- slope_intercept(items, model)
  as.matrix(switch(model,
    "1PL" = items[, "b", drop = FALSE],
    "2PL" = si[, c("a", "d"), drop = FALSE],
    "3PL" = si[, c("a", "d", "g"), drop = FALSE]
  ))
}

# The slope-intercept form of output-form parameters: d = -a b, and for the 3PL the
# guessing logit g = log(c / (1 - c)).
slope_intercept <- function(items, model) {
  si <- data.frame(a = items$a, d = -items$a * items$b, row.names = rownames(items))
  if (model == "3PL") si$g <- stats::qlogis(items$c)
  si
}

# Probability of a right answer at each trait value (rows) for each item (columns).
item_probabilities <- function(items, theta) {
  logistic <- stats::plogis(outer(theta, items$a) - rep(items$a * items$b, each = length(theta)))
  c_mat <- matrix(items$c, length(theta), nrow(items), byrow = TRUE)
  c_mat + (1 - c_mat) * logistic
}

# Fisher information of each item at each trait value. For the 3PL,
# a^2 (P - c)^2 (1 - P) / ((1 - c)^2 P); with c = 0 this is the 2PL's a^2 P (1 - P).
# With the logistic L = P*(a (theta - b)) and P = c + (1 - c) L it is taken as
# a^2 (1 - c) L (1 - L) L / P, whose factors underflow to 0 far from b instead of making
# 0 / 0, so that the information is finite at any finite trait value.
item_information <- function(items, theta) {
  x <- outer(theta, items$a) - rep(items$a * items$b, each = length(theta))
  logistic <- stats::plogis(x)
  spread <- logistic * stats::plogis(-x)  # L (1 - L)
  c_mat <- matrix(items$c, length(theta), nrow(items), byrow = TRUE)
  # L / P: 1 without guessing, where it would be 0 / 0 as L underflows.
  share <- ifelse(c_mat == 0, 1, logistic / (c_mat + (1 - c_mat) * logistic))
  a2 <- matrix(items$a^2, length(theta), nrow(items), byrow = TRUE)
  a2 * (1 - c_mat) * spread * share
}

# The mean and SD of the trait in the population of a fit (of its reference group when it
# has a `latent` table of groups); the standard normal of the calibration otherwise, and for
# item parameter tables.
latent_moments <- function(x) {
  latent <- if (inherits(x, "korvel_fit")) x$latent
  if (is.data.frame(latent) && all(c("mean", "sd") %in% names(latent)) && nrow(latent) > 0) {
    return(c(mean = latent$mean[1], sd = latent$sd[1]))
  }
  c(mean = 0, sd = 1)
}

# A fit that apply_link() put on another scale keeps its items and latent distribution on
# that scale, but the statistics that integrate over the trait take the standard normal of
# the calibration, so they are refused for it rather than computed on a mixed scale.
check_unlinked <- function(fit, arg) {
  if (length(fit$linked) > 0) {
    stop_input(sprintf(paste0("`%s` was put on another scale by apply_link(); use the fit ",
                              "as calibrated (its scores map to the new scale as A theta + B, ",
                              "their SEs as A se)"), arg))
  }
  invisible(fit)
}
