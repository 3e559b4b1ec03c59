#!/usr/bin/env bash
# The command behind `make check`: installs what the build needs, builds the source tarball
# as CRAN would receive it (R CMD build, which builds the vignette) in build/check, and runs
# R CMD check --as-cran on it. The check's log is build/check/Korvel.Rcheck/00check.log.
# The NOTEs it leaves are explained in README.md (Development).
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
Rscript tools/install_deps.R Rcpp testthat knitr rmarkdown DBI dbplyr dplyr RSQLite
bash tools/install_system_deps.sh pandoc qpdf
# The PDF manual needs LaTeX; where there is none, it is the one part left out of the check.
manual=()
command -v pdflatex >/dev/null 2>&1 || { echo "pdflatex is missing: checking without the PDF manual"; manual=(--no-manual); }
rm -rf build/check
mkdir -p build/check
cd build/check
export MAKEFLAGS="-j${KORVEL_CHECK_JOBS:-4}"
R CMD build "$root"
tarball=$(ls Korvel_*.tar.gz | tail -n 1)
R CMD check --as-cran "${manual[@]}" "$tarball"
