# Builds data/lsat7.rda from the published response-pattern frequencies of the Law School
# Admission Test, Section 7 (Bock & Lieberman, 1970): 1,000 examinees, 5 items.
# Run from the repository root: Rscript tools/make_lsat7.R
#
# Each pattern string lists the five responses with the first item first; the rows of the
# data set follow the patterns in this order, each repeated by its frequency.

pattern_frequencies <- c(
  "00000" = 12, "00001" = 19, "00010" = 1, "00011" = 7,
  "00100" = 3, "00101" = 19, "00110" = 3, "00111" = 17,
  "01000" = 10, "01001" = 5, "01010" = 3, "01011" = 7,
  "01100" = 7, "01101" = 23, "01110" = 8, "01111" = 28,
  "10000" = 7, "10001" = 39, "10010" = 11, "10011" = 34,
  "10100" = 14, "10101" = 51, "10110" = 15, "10111" = 90,
  "11000" = 6, "11001" = 25, "11010" = 7, "11011" = 35,
  "11100" = 18, "11101" = 136, "11110" = 32, "11111" = 308
)
stopifnot(sum(pattern_frequencies) == 1000, length(pattern_frequencies) == 32)

patterns <- do.call(rbind, lapply(strsplit(names(pattern_frequencies), ""), as.integer))
rows <- rep(seq_len(nrow(patterns)), times = pattern_frequencies)
lsat7 <- as.data.frame(patterns[rows, , drop = FALSE])
names(lsat7) <- paste0("Item", 1:5)
rownames(lsat7) <- NULL

# Published proportions correct of the five items.
stopifnot(isTRUE(all.equal(unname(colMeans(lsat7)), c(0.828, 0.658, 0.772, 0.606, 0.843))))

# mirt ships the same table; when it is installed, the two must agree row for row after
# sorting (it serves only as a cross-check of the transcription).
if (requireNamespace("mirt", quietly = TRUE)) {
  env <- new.env()
  utils::data("LSAT7", package = "mirt", envir = env)
  reference <- mirt::expand.table(env$LSAT7)
  key <- function(x) sort(apply(as.matrix(x), 1, paste, collapse = ""))
  stopifnot(identical(key(reference), key(lsat7)))
  message("lsat7 agrees with mirt's LSAT7")
}

save(lsat7, file = file.path("data", "lsat7.rda"), compress = "bzip2", version = 2)
message("wrote data/lsat7.rda: ", nrow(lsat7), " examinees x ", ncol(lsat7), " items")
