# Builds the vignette against the installed package, the way R CMD build does (the engine
# declared in the vignette: knitr + rmarkdown + pandoc), into the directory given as the
# first argument, and prints "vignette: N passed, N failed". The figures embedded in the
# HTML are also written out as <dir>/figures/figure-N.png, so they can be looked at.
# Run by tools/run_tests.sh (`make test`).
lib <- Sys.getenv("KORVEL_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args) > 0) args[1] else file.path("build", "vignette")
unlink(out_dir, recursive = TRUE)
dir.create(out_dir, recursive = TRUE, showWarnings = FALSE)
source_file <- file.path("vignettes", "korvel.Rmd")
invisible(file.copy(source_file, out_dir))

# The self-contained HTML carries its figures as base64 data; writes each to a PNG file.
extract_figures <- function(html, dir) {
  text <- paste(readLines(html, warn = FALSE), collapse = "\n")
  data <- regmatches(text, gregexpr("data:image/png;base64,[A-Za-z0-9+/=]+", text))[[1]]
  dir.create(dir, showWarnings = FALSE)
  paths <- file.path(dir, sprintf("figure-%d.png", seq_along(data)))
  for (k in seq_along(data)) {
    encoded <- sub("^data:image/png;base64,", "", data[k])
    writeBin(jsonlite::base64_dec(encoded), paths[k])
  }
  paths
}

built <- tryCatch({
  output <- tools::buildVignette(file.path(out_dir, basename(source_file)), dir = out_dir,
                                 tangle = TRUE, quiet = TRUE)
  html <- file.path(out_dir, "korvel.html")
  if (!file.exists(html)) stop("no korvel.html was written")
  figures <- extract_figures(html, file.path(out_dir, "figures"))
  message(sprintf("vignette built: %s (%d figures in %s)", normalizePath(html),
                  length(figures), file.path(out_dir, "figures")))
  TRUE
}, error = function(e) {
  message("the vignette did not build: ", conditionMessage(e))
  FALSE
})
cat(sprintf("vignette: %d passed, %d failed\n", as.integer(built), as.integer(!built)))
