#!/usr/bin/env bash
# The test command behind `make test`: installs what is missing, builds and installs the
# package into build/rlib, runs the C++ core tests (GoogleTest via CTest) and the R tests
# (testthat), builds the vignette against the installed package (tools/build_vignette.R),
# then runs the sanitizer pass (tools/sanitize.sh), and ends with one line
# "N passed, N failed" totalling all of them.
set -u
cd "$(dirname "$0")/.."
root=$(pwd)
build="$root/build"
mkdir -p "$build/rlib"
export KORVEL_LIB="$build/rlib"
cpp_passed=0; cpp_failed=0; r_passed=0; r_failed=0; setup_failed=0
vig_passed=0; vig_failed=0

# Reads the last "<label>: N passed, N failed" line of a log into two variables; a suite
# that printed no such line counts as one failure.
read_counts() {  # log label passed_var failed_var
  local line
  line=$(grep -E "^$2: [0-9]+ passed, [0-9]+ failed\$" "$1" | tail -n 1)
  if [ -n "$line" ]; then
    printf -v "$3" '%s' "$(sed -E 's/^[^:]+: ([0-9]+) passed.*/\1/' <<<"$line")"
    printf -v "$4" '%s' "$(sed -E 's/.* ([0-9]+) failed$/\1/' <<<"$line")"
  else
    printf -v "$3" '%s' 0
    printf -v "$4" '%s' 1
  fi
}

# The database tests count response patterns in SQLite through DBI and dbplyr.
Rscript tools/install_deps.R DBI dbplyr dplyr RSQLite || setup_failed=1

# equateIRT, difR and tools/mirt_reference_group_estimates.R need mirt, which needs Deriv; CRAN's Deriv
# needs a newer R than this one, so the release kept in shared/vendor beside the repository is
# installed first where it is missing.
deriv="$root/../shared/vendor/Deriv_4.2.1.tar.gz"
if ! Rscript -e 'quit(status = !requireNamespace("Deriv", quietly = TRUE))' && [ -f "$deriv" ]; then
  R CMD INSTALL "$deriv" >"$build/deriv.log" 2>&1 || echo "Deriv did not install (see $build/deriv.log)"
fi
# difR's dependencies include the R package curl, which builds against libcurl's headers.
bash tools/install_system_deps.sh curl || setup_failed=1
Rscript tools/install_deps.R Rcpp testthat knitr rmarkdown plink equateIRT TAM difR mirt || setup_failed=1

# C++ core tests.
if bash tools/install_system_deps.sh cmake gtest lapack; then
  if cmake -S tests/cpp -B "$build/cpp" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build/cmake.log" 2>&1 &&
     cmake --build "$build/cpp" -j "$(nproc)" >>"$build/cmake.log" 2>&1; then
    (cd "$build/cpp" && ctest --output-on-failure -j "$(nproc)") | tee "$build/ctest.log"
    summary=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$build/ctest.log" | tail -n 1)
    if [ -n "$summary" ]; then
      cpp_failed=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$summary")
      total=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$summary")
      cpp_passed=$((total - cpp_failed))
    else
      cpp_failed=1
    fi
  else
    cat "$build/cmake.log"; echo "C++ tests did not build"; cpp_failed=1
  fi
elif [ "$(id -u)" -eq 0 ]; then
  echo "C++ tests not run: CMake or GoogleTest could not be installed"; cpp_failed=1
else
  echo "C++ tests skipped: CMake or GoogleTest is missing and installing them needs root"
fi

# R tests against the freshly installed package.
if R CMD INSTALL --preclean --no-multiarch -l "$build/rlib" . >"$build/install.log" 2>&1; then
  Rscript tools/run_r_tests.R 2>&1 | tee "$build/rtests.log"
  read_counts "$build/rtests.log" R r_passed r_failed
  installed=1
else
  cat "$build/install.log"; echo "The package did not install"; r_failed=1
  installed=0
fi
./cleanup

# The vignette, built as R CMD build builds it (knitr, rmarkdown and pandoc), against the
# package just installed; one test that passes when it builds.
if [ "$installed" -eq 1 ]; then
  if bash tools/install_system_deps.sh pandoc; then
    Rscript tools/build_vignette.R "$build/vignette" 2>&1 | tee "$build/vignette.log"
    read_counts "$build/vignette.log" vignette vig_passed vig_failed
  elif [ "$(id -u)" -eq 0 ]; then
    echo "Vignette not built: pandoc could not be installed"; vig_failed=1
  else
    echo "Vignette build skipped: pandoc is missing and installing it needs root"
  fi
fi

# The same suites under AddressSanitizer + UBSan, with the fuzz and interrupt tests; the
# pass skips itself, with a message, where the toolchain has no sanitizer runtime.
bash tools/sanitize.sh 2>&1 | tee "$build/sanitize.log"
read_counts "$build/sanitize.log" sanitize san_passed san_failed

echo "C++: $cpp_passed passed, $cpp_failed failed"
echo "vignette: $vig_passed passed, $vig_failed failed"
passed=$((cpp_passed + r_passed + vig_passed + san_passed))
failed=$((cpp_failed + r_failed + vig_failed + setup_failed + san_failed))
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
