# The bundled booklet data hold the design their help page describes.

test_that("booklets follow the rotated three-booklet design with not-reached items", {
  x <- booklets
  expect_identical(dim(x), c(3000L, 36L))
  expect_identical(names(x), sprintf("Q%02d", 1:36))
  expect_true(all(vapply(x, is.integer, logical(1))))
  expect_true(all(unlist(x) %in% c(0L, 1L, NA)))

  block <- function(k) (k - 1) * 12 + 1:12
  order_of <- list(c(block(1), block(2)), c(block(2), block(3)), c(block(3), block(1)))
  for (k in 1:3) {
    rows <- (k - 1) * 1000 + 1:1000
    shown <- !is.na(as.matrix(x[rows, order_of[[k]]]))
    # Nothing outside the booklet's two blocks, and within them answered items form an
    # unbroken run from the start: only the last 0 to 6 items can be missing.
    expect_true(all(is.na(as.matrix(x[rows, -order_of[[k]]]))))
    reached <- rowSums(shown)
    expect_true(all(reached >= 18))
    expect_true(all(shown == outer(reached, 1:24, ">=")))
    expect_equal(mean(reached < 24), 0.12, tolerance = 0.25)
  }
})
