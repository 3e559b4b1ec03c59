# Installs the CRAN packages that a target needs and that are missing. Packages go into
# the first library R can write to; a user without one gets a personal library created.
args <- commandArgs(trailingOnly = TRUE)
wanted <- unique(args)
missing <- wanted[!vapply(wanted, requireNamespace, logical(1), quietly = TRUE)]
if (length(missing) == 0) quit(status = 0)

writable <- .libPaths()[file.access(.libPaths(), 2) == 0]
if (length(writable) == 0) {
  personal <- Sys.getenv("R_LIBS_USER")
  dir.create(personal, recursive = TRUE, showWarnings = FALSE)
  .libPaths(c(personal, .libPaths()))
  writable <- personal
}
repos <- getOption("repos")
if (is.null(repos) || identical(unname(repos["CRAN"]), "@CRAN@")) {
  repos <- c(CRAN = "https://cloud.r-project.org")
}
message("Installing R packages: ", paste(missing, collapse = ", "), " into ", writable[1])
install.packages(missing, lib = writable[1], repos = repos,
                 Ncpus = max(1L, parallel::detectCores() - 1L))
still <- missing[!vapply(missing, requireNamespace, logical(1), quietly = TRUE)]
if (length(still) > 0) {
  message("Could not install: ", paste(still, collapse = ", "))
  quit(status = 1)
}
