# Item priors for Bayesian modal estimation in calibrate(): constructors that check their
# arguments, and the check of calibrate()'s `prior` list.

new_korvel_prior <- function(family, first, second, names) {
  structure(list(family = family, parameters = stats::setNames(c(first, second), names)),
            class = "korvel_prior")
}

check_prior_number <- function(value, arg, positive = FALSE) {
  if (!is.numeric(value) || length(value) != 1 || !is.finite(value) ||
      (positive && value <= 0)) {
    stop_input(sprintf("`%s` must be a single %snumber", arg,
                       if (positive) "positive finite " else "finite "))
  }
  as.numeric(value)
}

prior_norm <- function(mean = 0, sd = 1) {
  new_korvel_prior("normal", check_prior_number(mean, "mean"),
                   check_prior_number(sd, "sd", positive = TRUE), c("mean", "sd"))
}

prior_lnorm <- function(meanlog = 0, sdlog = 1) {
  new_korvel_prior("lognormal", check_prior_number(meanlog, "meanlog"),
                   check_prior_number(sdlog, "sdlog", positive = TRUE), c("meanlog", "sdlog"))
}

prior_beta <- function(shape1, shape2) {
  new_korvel_prior("beta", check_prior_number(shape1, "shape1", positive = TRUE),
                   check_prior_number(shape2, "shape2", positive = TRUE),
                   c("shape1", "shape2"))
}

format.korvel_prior <- function(x, ...) {
  values <- vapply(x$parameters, function(v) format(v, digits = 4), "")
  sprintf("%s(%s)", x$family, paste(values, collapse = ", "))
}

print.korvel_prior <- function(x, ...) {
  cat("Item prior: ", format(x), "\n", sep = "")
  invisible(x)
}

# The families each parameter accepts, and the code the compiled routine reads.
prior_families <- list(a = c("lognormal", "normal"), b = "normal", c = "beta")
prior_family_codes <- c(normal = 1, lognormal = 2, beta = 3)
prior_constructors <- c(normal = "prior_norm()", lognormal = "prior_lnorm()",
                        beta = "prior_beta()")

# `prior` as a list of korvel_prior objects named by parameter (missing ones dropped), or
# stops. NULL and an empty list mean no prior.
check_prior <- function(prior, model) {
  if (is.null(prior)) return(list())
  if (!is.list(prior) || inherits(prior, "korvel_prior")) {
    stop_input("`prior` must be a list such as list(a = prior_lnorm(0, 0.5), ",
               "b = prior_norm(0, 2), c = prior_beta(5, 17))")
  }
  if (length(prior) == 0) return(list())
  names <- names(prior)
  if (is.null(names) || any(is.na(names) | names == "")) {
    stop_input("every element of `prior` must be named a, b or c")
  }
  unknown <- setdiff(names, names(prior_families))
  if (length(unknown) > 0) {
    stop_input("`prior` has unknown names: ", name_list(unknown), "; use a, b or c")
  }
  if (anyDuplicated(names)) {
    stop_input("`prior` names a parameter more than once: ",
               name_list(unique(names[duplicated(names)])))
  }
  prior <- prior[!vapply(prior, is.null, logical(1))]
  for (name in names(prior)) {
    if (!(name %in% free_columns(model))) {
      what <- if (name == "a") "free slopes (they are fixed at 1)" else "guessing parameter"
      stop_input(sprintf("`prior$%s` is given, but the %s has no %s", name, model, what))
    }
    p <- prior[[name]]
    allowed <- prior_families[[name]]
    if (!inherits(p, "korvel_prior") || !(p$family %in% allowed)) {
      stop_input(sprintf("`prior$%s` must be made by %s", name,
                         paste(prior_constructors[allowed], collapse = " or ")))
    }
  }
  prior[intersect(c("a", "b", "c"), names(prior))]
}

# The nine numbers the compiled routine reads: (family, first, second) for a, b and c.
prior_vector <- function(prior) {
  unlist(lapply(c("a", "b", "c"), function(name) {
    p <- prior[[name]]
    if (is.null(p)) c(0, 0, 1) else c(prior_family_codes[[p$family]], unname(p$parameters))
  }))
}
