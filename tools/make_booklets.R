# Builds data/booklets.rda: a simulated four-option multiple-choice test given in a booklet
# design, key-scored, with the responses not presented or not reached left missing.
# Run from the repository root: Rscript tools/make_booklets.R
#
# Design
# - 36 items Q01..Q36 in three blocks of 12 (Q01-Q12, Q13-Q24, Q25-Q36).
# - Three booklets of two blocks each, with the blocks rotated so that every block comes
#   first in one booklet and second in another: booklet 1 = blocks 1, 2; booklet 2 =
#   blocks 2, 3; booklet 3 = blocks 3, 1. The booklets are spiralled, 1,000 examinees each,
#   so every item is presented to 2,000 of the 3,000 examinees.
# - Timed test: 12% of the examinees run out of time 1 to 6 items before the end of their
#   booklet; the items they did not reach are missing. Running out of time is drawn
#   independently of the trait, so the missing responses are ignorable.
# - Traits are standard normal. Each item follows a 3PL curve with slope log-normal(0.3, 0.3),
#   difficulty normal(0.3, 1) and lower asymptote beta(5, 17) (mean 0.23, about what guessing
#   among four options gives); Q01 is made very easy and Q36 very hard.
# - Every examinee picks one of the options A-D: the key with the item's 3PL probability,
#   otherwise one of the three distractors with the item's own distractor weights. The
#   choices are then scored against the key (1 = the key, 0 = a distractor).
# - One flawed item, Q20: its distractor C is a defensible answer that the strongest
#   examinees are drawn to, so its proportion correct falls again at the top of the scale,
#   which no logistic curve can follow. Item fit statistics should find it.

set.seed(20261224)

n_items <- 36
block_size <- 12
n_per_booklet <- 1000
booklets <- list(c(1, 2), c(2, 3), c(3, 1))
share_not_reached <- 0.12
max_not_reached <- 6
flawed_item <- 20
options <- c("A", "B", "C", "D")

items <- data.frame(
  a = round(rlnorm(n_items, 0.3, 0.3), 3),
  b = round(rnorm(n_items, 0.3, 1), 3),
  c = round(rbeta(n_items, 5, 17), 3),
  key = sample(options, n_items, replace = TRUE),
  row.names = sprintf("Q%02d", seq_len(n_items))
)
items$b[1] <- -2.6
items$b[n_items] <- 2.4
# The flawed item is fairly easy and discriminates well below the top of the scale.
items[flawed_item, c("a", "b")] <- c(2, -0.8)
# The flawed item's trap is distractor C, so its key must be another option.
if (items$key[flawed_item] == "C") items$key[flawed_item] <- "B"

# How strongly the flawed item's trap draws an examinee: rising steeply above theta = 0.4,
# taking up to nine in ten of those who would otherwise pick the key.
trap_pull <- function(theta) plogis(3 * (theta - 0.4))
trap_share <- 0.9

p_key <- function(theta, item) {
  p <- items$c[item] + (1 - items$c[item]) * plogis(items$a[item] * (theta - items$b[item]))
  if (item == flawed_item) {
    # Strong examinees read a second meaning into the stem and pick the trap instead.
    p <- p * (1 - trap_share * trap_pull(theta))
  }
  p
}

# Chosen options for one item and the examinees who see it.
choose_options <- function(theta, item) {
  distractors <- setdiff(options, items$key[item])
  if (item == flawed_item) distractors <- c("C", setdiff(distractors, "C"))
  weights <- as.numeric(prop.table(rgamma(3, 2)))
  is_key <- runif(length(theta)) < p_key(theta, item)
  picked <- sample(distractors, length(theta), replace = TRUE, prob = weights)
  if (item == flawed_item) {
    # At the top of the scale the wrong answers are nearly all the trap C.
    trap <- runif(length(theta)) < trap_pull(theta)
    picked[trap] <- "C"
  }
  ifelse(is_key, items$key[item], picked)
}

n <- n_per_booklet * length(booklets)
booklet <- rep(seq_along(booklets), each = n_per_booklet)
theta <- rnorm(n)
choices <- matrix(NA_character_, n, n_items, dimnames = list(NULL, rownames(items)))
block_items <- function(block) (block - 1) * block_size + seq_len(block_size)
for (k in seq_along(booklets)) {
  rows <- which(booklet == k)
  order_in_booklet <- unlist(lapply(booklets[[k]], block_items))
  # How many items at the end of the booklet each examinee did not reach.
  not_reached <- ifelse(runif(length(rows)) < share_not_reached,
                        sample.int(max_not_reached, length(rows), replace = TRUE), 0L)
  for (pos in seq_along(order_in_booklet)) {
    item <- order_in_booklet[pos]
    reached <- rows[pos <= length(order_in_booklet) - not_reached]
    choices[reached, item] <- choose_options(theta[reached], item)
  }
}

# Key scoring: NA (not presented or not reached) stays NA.
scored <- sweep(choices, 2, items$key, `==`)
booklets <- as.data.frame(ifelse(scored, 1L, 0L))
rownames(booklets) <- NULL

# Every item is seen by two booklets, less the examinees who did not reach it.
answered <- colSums(!is.na(booklets))
stopifnot(all(answered <= 2 * n_per_booklet), all(answered > 0.9 * 2 * n_per_booklet),
          all(rowSums(!is.na(booklets)) >= 2 * block_size - max_not_reached))

save(booklets, file = file.path("data", "booklets.rda"), compress = "bzip2", version = 2)
message(sprintf("wrote data/booklets.rda: %d examinees x %d items, %.1f%% missing",
                nrow(booklets), ncol(booklets), 100 * mean(is.na(booklets))))
message("generating item parameters (slope a, difficulty b, lower asymptote c, key):")
print(items)
