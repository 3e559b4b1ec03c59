# Infit and outfit mean squares against the formulas computed here from the residuals at
# score()'s trait estimates, and against TAM's numbers for LSAT-7 (tools/tam_meansquares.R).

# Wright and Masters' mean squares and t forms over the rows (margin 1) or columns (2) of
# the observed responses x and model probabilities p; NA responses are left out.
direct_mean_squares <- function(x, p, margin, weights = rep(1, nrow(x))) {
  w <- p * (1 - p)
  y2 <- (x - p)^2
  kurt <- w * (1 - 3 * w)
  answered <- !is.na(x)
  total <- function(v) {
    v[!answered] <- 0
    if (margin == 1) rowSums(v) else colSums(v * weights)
  }
  n <- total(ifelse(answered, 1, 0))
  outfit <- total(y2 / w) / n
  infit <- total(y2) / total(w)
  q_out <- sqrt(total(kurt / w^2) / n^2 - 1 / n)
  q_in <- sqrt(total(kurt - w^2)) / total(w)
  t_form <- function(ms, q) (ms^(1 / 3) - 1) * (3 / q) + q / 3
  list(infit = infit, infit_t = t_form(infit, q_in), outfit = outfit,
       outfit_t = t_form(outfit, q_out))
}

model_probabilities <- function(items, theta) {
  sapply(seq_len(nrow(items)), function(i) {
    items$c[i] + (1 - items$c[i]) * plogis(items$a[i] * (theta - items$b[i]))
  })
}

test_that("item and person infit and outfit equal the formulas at each trait estimate", {
  data <- simulate_responses(400, seq(0.7, 1.9, length.out = 8), seq(-1.5, 1.5, length.out = 8),
                             seed = 21)
  set.seed(22)
  data[sample(length(data), 0.15 * length(data))] <- NA
  fit <- suppressWarnings(calibrate(data, "2PL"))
  for (trait in c("WLE", "ML", "EAP", "MAP")) {
    theta <- suppressMessages(score(fit, method = trait))$theta
    p <- model_probabilities(fit$items, theta)
    # ML has no finite estimate for examinees with every answer right or every one wrong;
    # they are left out of the item sums.
    finite <- is.finite(theta)
    items <- direct_mean_squares(data[finite, ], p[finite, ], 2)
    persons <- direct_mean_squares(data, p, 1)
    got <- itemfit(fit, stats = c("infit", "outfit"), trait = trait)
    expect_equal(names(got), c("item", "infit", "infit_t", "outfit", "outfit_t"))
    for (column in names(items)) {
      expect_equal(got[[column]], unname(items[[column]]), tolerance = 1e-10,
                   label = paste(trait, "item", column))
    }
    pf <- personfit(fit, stats = c("infit", "outfit"), trait = trait)
    expect_equal(pf[[paste0("theta_", trait)]], theta, tolerance = 1e-12)
    for (column in names(persons)) {
      expect_equal(pf[[column]], unname(ifelse(finite, persons[[column]], NA)),
                   tolerance = 1e-10, label = paste(trait, "person", column))
    }
  }
  expect_true(any(!is.finite(score(fit, method = "ML")$theta)))
})

test_that("item mean squares count each row by its case weight", {
  data <- simulate_responses(300, c(1, 1.4, 0.8, 1.1, 1.6), c(-1, -0.3, 0, 0.4, 1), seed = 5)
  weights <- rep(c(1, 2, 3, 0), length.out = nrow(data))
  fit <- calibrate(data, "1PL", weights = weights)
  theta <- score(fit, method = "WLE")$theta
  direct <- direct_mean_squares(data, model_probabilities(fit$items, theta), 2, weights)
  got <- itemfit(fit, stats = c("infit", "outfit"))
  for (column in names(direct)) {
    expect_equal(got[[column]], unname(direct[[column]]), tolerance = 1e-10)
  }
})

test_that("infit and outfit of LSAT-7 equal TAM's at the WLE", {
  # From tools/tam_meansquares.R: TAM's Rasch model with these difficulties and variance 1.
  # Item difficulties fixed in TAM
  b <- c(-1.8630889, -0.78859055, -1.4567791, -0.51985737, -1.9875198)
  item_infit <- c(0.76668331, 0.80200258, 0.733559, 0.82458277, 0.82630845)
  item_outfit <- c(0.56602896, 0.68977743, 0.56264977, 0.70996976, 0.613614)
  # Rows of lsat7 where each distinct response pattern first occurs
  rows <- c(1, 13, 32, 33, 40, 43, 62, 65, 82, 92, 97, 100, 107, 114, 137, 145, 173, 180, 219, 230, 264, 278, 329, 344, 434, 440, 465, 472, 507, 525, 661, 693)
  person_infit <- c(0.10954799, 0.70305873, 1.2714834, 1.1894176, 0.96024347, 0.82573476, 1.424223, 1.1587801, 1.2009199, 1.0975219, 1.6960101, 1.4523152, 1.3323273, 1.0416081, 1.6567329, 1.2196485, 0.76786835, 0.64560866, 1.2440969, 0.99861285, 0.88041399, 0.58790576, 1.2030305, 0.78417495, 1.1522012, 0.88144093, 1.4965657, 1.0841984, 1.0858586, 0.64050823, 1.2542081, 0.11373895)
  person_infit_t <- c(-0.71911159, -0.46337686, 0.65325779, 0.73337657, 0.09662971, -0.57230824, 1.438928, 0.61318588, 0.53579869, 0.43189868, 2.16456, 1.4538417, 1.1727692, 0.2377486, 1.9741572, 0.56286732, -0.31083499, -1.3672097, 0.90544737, 0.092930347, -0.35425599, -1.5638278, 0.74837263, -0.26065126, 0.61322075, -0.3241067, 1.5704285, 0.33139357, 0.38269103, -0.59932249, 0.61915513, -0.70533298)
  person_outfit <- c(0.089450061, 0.57732592, 1.8192528, 1.2744784, 0.86677215, 0.78243513, 1.4893163, 1.1668624, 1.4580123, 1.1017858, 1.808667, 1.4430468, 1.3166238, 1.054183, 1.7244948, 1.4689282, 0.63662685, 0.6186422, 1.3255234, 0.96065033, 0.83348014, 0.57178648, 1.2420983, 0.64381751, 1.1528309, 0.84797088, 1.5182827, 1.0671293, 1.1294189, 0.51981071, 1.6255319, 0.089232397)
  person_outfit_t <- c(-0.46048705, -0.51110404, 1.2002735, 0.88655403, 0.021533645, -0.61771984, 1.4207309, 0.60374057, 0.8173764, 0.41173637, 2.1269672, 1.3321104, 0.99583374, 0.27336187, 1.9840669, 0.83367159, -0.38945821, -1.2591997, 1.0186104, -0.019261457, -0.43637211, -1.4967482, 0.81264563, -0.38362868, 0.55695989, -0.39821911, 1.5141438, 0.32201558, 0.49641253, -0.64839116, 1.0075803, -0.45899758)
  fit <- calibrate(lsat7, "1PL")
  expect_equal(fit$items$b, b, tolerance = 1e-6)
  items <- itemfit(fit, stats = c("S_X2", "infit", "outfit"))
  # TAM's WLE stops at a looser tolerance, which moves its mean squares in the sixth digit.
  expect_equal(items$infit, item_infit, tolerance = 1e-5)
  expect_equal(items$outfit, item_outfit, tolerance = 1e-5)
  expect_equal(items$S_X2, itemfit(fit)$S_X2)
  persons <- personfit(fit, stats = c("lz", "infit", "outfit"))[rows, ]
  expect_equal(persons$infit, person_infit, tolerance = 1e-5)
  expect_equal(persons$infit_t, person_infit_t, tolerance = 1e-5)
  expect_equal(persons$outfit, person_outfit, tolerance = 1e-5)
  expect_equal(persons$outfit_t, person_outfit_t, tolerance = 1e-5)
  expect_equal(persons[c("theta", "lz")], personfit(fit)[rows, ])
})

test_that("mean squares do not depend on the thread count and refuse bad choices", {
  fit <- calibrate(lsat7, "2PL")
  expect_identical(itemfit(fit, stats = c("infit", "outfit"), threads = 1),
                   itemfit(fit, stats = c("infit", "outfit"), threads = 4))
  expect_identical(personfit(fit, stats = "outfit", threads = 1),
                   personfit(fit, stats = "outfit", threads = 3))
  expect_error(itemfit(fit, stats = "lz"), "`stats` must name some of \"S_X2\"")
  expect_error(personfit(fit, stats = character(0)), "`stats` must name some of \"lz\"")
  expect_error(itemfit(fit, stats = "infit", trait = "EAPsum"), "`trait` must be one of")
})

test_that("infit and outfit equal those TAM computes now, on data with missing responses", {
  skip_if_not_installed("TAM")
  data <- simulate_responses(500, rep(1, 8), seq(-1.5, 1.5, length.out = 8), seed = 14)
  set.seed(15)
  data[sample(length(data), 400)] <- NA
  colnames(data) <- paste0("I", 1:8)
  fit <- calibrate(data, "1PL")
  model <- TAM::tam.mml(data, xsi.fixed = cbind(1:8, fit$items$b),
                        variance.fixed = matrix(c(1, 1, 1), 1), verbose = FALSE)
  tam <- TAM::msq.itemfitWLE(model)$fit_data
  ours <- itemfit(fit, stats = c("infit", "outfit"))
  expect_equal(ours$infit, tam$Infit, tolerance = 1e-5)
  expect_equal(ours$outfit, tam$Outfit, tolerance = 1e-5)
})
