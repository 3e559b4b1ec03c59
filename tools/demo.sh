#!/usr/bin/env bash
# The command behind `make demo`: installs what is missing, builds and installs the package
# into build/rlib, then runs the vignette's analysis in short (tools/demo.R), which writes
# its pictures to build/.
set -eu
cd "$(dirname "$0")/.."
mkdir -p build/rlib
Rscript tools/install_deps.R Rcpp
echo "Installing Korvel into build/rlib ..."
if ! R CMD INSTALL --preclean --no-multiarch -l build/rlib . >build/demo-install.log 2>&1; then
  cat build/demo-install.log
  echo "The package did not install (log: build/demo-install.log)"
  ./cleanup
  exit 1
fi
./cleanup
KORVEL_LIB="$(pwd)/build/rlib" KORVEL_DEMO_OUT="$(pwd)/build" Rscript tools/demo.R
