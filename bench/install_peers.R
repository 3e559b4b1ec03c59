# Installs the reference packages (mirt, ltm, TAM) that are missing, one at a time so one
# that will not install on this R leaves the others alone. mirt needs Deriv, whose current
# CRAN release may need a newer R than this one: then up to two older Deriv releases from
# the CRAN archive are tried before mirt again. Writes "package: reason" lines for the
# packages still missing to the file given as the first argument (for the report) and
# always exits 0.
# Usage: Rscript bench/install_peers.R [NOTES_FILE]
notes_file <- commandArgs(trailingOnly = TRUE)[1]
peers <- c("mirt", "ltm", "TAM")
have <- function(p) requireNamespace(p, quietly = TRUE)
repos <- getOption("repos")
if (is.null(repos) || identical(unname(repos["CRAN"]), "@CRAN@")) {
  repos <- c(CRAN = "https://cloud.r-project.org")
}
writable <- .libPaths()[file.access(.libPaths(), 2) == 0]
lib <- if (length(writable) > 0) writable[1] else {
  personal <- Sys.getenv("R_LIBS_USER")
  dir.create(personal, recursive = TRUE, showWarnings = FALSE)
  personal
}
install_quietly <- function(what, ...) {
  notes <- character(0)
  tryCatch(withCallingHandlers(
    utils::capture.output(install.packages(what, lib = lib, quiet = TRUE, ...), type = "message"),
    warning = function(w) {
      notes <<- c(notes, conditionMessage(w))
      invokeRestart("muffleWarning")
    }), error = function(e) notes <<- c(notes, conditionMessage(e)))
  notes
}

# Older Deriv releases from the archive, newest first; none when the index cannot be read.
archived_deriv <- function() {
  base <- paste0(sub("/$", "", repos[["CRAN"]]), "/src/contrib/Archive/Deriv/")
  index <- tryCatch(suppressWarnings(readLines(base)), error = function(e) character(0))
  files <- unique(regmatches(index, regexpr("Deriv_[0-9.-]+\\.tar\\.gz", index)))
  if (length(files) == 0) return(character(0))
  versions <- package_version(sub("^Deriv_(.*)\\.tar\\.gz$", "\\1", files))
  paste0(base, files[order(versions, decreasing = TRUE)])
}

reasons <- character(0)
for (p in peers[!vapply(peers, have, logical(1))]) {
  message("Installing reference package ", p, " into ", lib)
  log <- install_quietly(p, repos = repos, Ncpus = max(1L, parallel::detectCores() - 1L))
  if (p == "mirt" && !have(p) && !have("Deriv")) {
    tries <- head(archived_deriv(), 2)
    if (length(tries) == 0) log <- c(log, "no older Deriv could be listed from the CRAN archive")
    for (url in tries) {
      message("  trying ", basename(url))
      install_quietly(url, repos = NULL, type = "source")
      if (have("Deriv")) break
    }
    if (have("Deriv")) log <- install_quietly(p, repos = repos)
  }
  if (!have(p)) {
    why <- grep("not available|dependenc|ERROR|needs R|requires R|archive", log, value = TRUE)
    why <- if (length(why) > 0) paste(unique(trimws(why))[seq_len(min(3, length(why)))],
                                      collapse = "; ") else "install.packages failed"
    message("  ", p, " did not install on R ", getRversion(), ": ", why)
    reasons <- c(reasons, sprintf("%s: not installable on R %s (%s)", p, getRversion(), why))
  }
}
if (!is.na(notes_file)) writeLines(reasons, notes_file)
