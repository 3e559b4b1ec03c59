# Rasch mean-square fit: infit and outfit (Wright and Masters) with their standardised forms,
# for items and for examinees, at a trait estimate of every examinee (the WLE by default,
# the Rasch programs' convention). The sums are taken in the compiled core over the
# distinct response patterns; the mean squares and their t forms are formed here.

mean_square_traits <- c("WLE", "ML", "EAP", "MAP")

# The bounds of the ML and WLE search for the mean squares, those of score().
mean_square_bounds <- c(-6, 6)

# Trait estimate of every distinct pattern of `data`, in the fit statistics' pattern order.
# ML leaves the patterns with all answers right or all wrong without a finite estimate (NA).
pattern_traits <- function(fit, trait, data, threads) {
  if (trait %in% c("EAP", "MAP")) return(pattern_scores(fit, trait, data, threads))
  res <- .Call("Korvel_likelihoodtraitsthreaded", fit_params(fit), data,
               match(trait, c("ML", "WLE")) - 1L, mean_square_bounds, threads,
               PACKAGE = "Korvel")
  res$trait <- nan_as_na(res$trait)
  res
}

# The compiled sums at the pattern traits `theta` (non-finite values: patterns left out).
mean_square_sums <- function(fit, data, weights, theta, threads) {
  theta[!is.finite(theta)] <- NaN
  .Call("Korvel_meansquares", fit_params(fit), data, model_number(fit$model), theta, weights,
        threads, PACKAGE = "Korvel")
}

# Infit and outfit with their t forms (Wilson-Hilferty cube-root transformation of the mean
# square with its model variance) from the sums of one kind of unit ("item" or "pattern").
# NA where a unit has no response counted.
mean_square_columns <- function(raw, unit, stats) {
  get <- function(what) raw[[paste0(unit, "_", what)]]
  count <- get("count")
  none <- count <= 0
  outfit <- get("standardized") / count
  infit <- get("squared") / get("variance")
  outfit_sd <- sqrt(pmax(get("outfit_spread") / count^2 - 1 / count, 0))
  infit_sd <- sqrt(pmax(get("infit_spread"), 0)) / get("variance")
  columns <- list()
  if ("infit" %in% stats) {
    columns$infit <- infit
    columns$infit_t <- cube_root_t(infit, infit_sd)
  }
  if ("outfit" %in% stats) {
    columns$outfit <- outfit
    columns$outfit_t <- cube_root_t(outfit, outfit_sd)
  }
  lapply(columns, function(x) {
    x[none | !is.finite(x)] <- NA_real_
    x
  })
}

# t = (MS^(1/3) - 1) (3 / q) + q / 3 for a mean square MS with standard deviation q.
cube_root_t <- function(ms, q) (ms^(1 / 3) - 1) * (3 / q) + q / 3

# The mean-square statistics the caller asked for, as a subset of `choices` in their order.
check_stats <- function(stats, choices) {
  if (!is.character(stats) || length(stats) == 0 || anyNA(stats) ||
      !all(stats %in% choices)) {
    stop_input(sprintf("`stats` must name some of %s",
                       paste0("\"", choices, "\"", collapse = ", ")))
  }
  choices[choices %in% stats]
}

# Item infit and outfit columns of itemfit().
item_mean_squares <- function(fit, stats, trait, threads) {
  input <- statistic_input(fit)
  traits <- pattern_traits(fit, trait, input$data, threads)
  raw <- mean_square_sums(fit, input$data, input$weights, traits$trait, threads)
  mean_square_columns(raw, "item", stats)
}

# Examinee infit and outfit columns of personfit(), one row per row of the fit's data, with
# the trait estimate they were taken at.
person_mean_squares <- function(fit, stats, trait, threads) {
  traits <- pattern_traits(fit, trait, fit$data, threads)
  raw <- mean_square_sums(fit, fit$data, numeric(0), traits$trait, threads)
  row <- traits$row
  columns <- lapply(mean_square_columns(raw, "pattern", stats), function(x) x[row])
  c(stats::setNames(list(traits$trait[row]), paste0("theta_", trait)), columns)
}
