#!/usr/bin/env bash
# The test command behind `make test`: installs what is missing, builds and installs the
# package into build/rlib, runs the C++ core tests (GoogleTest via CTest) and the R tests
# (testthat), and ends with one line "N passed, N failed" totalling both suites.
set -u
cd "$(dirname "$0")/.."
root=$(pwd)
build="$root/build"
mkdir -p "$build/rlib"
export KORVEL_LIB="$build/rlib"
cpp_passed=0; cpp_failed=0; r_passed=0; r_failed=0; setup_failed=0

Rscript tools/install_deps.R Rcpp testthat || setup_failed=1

# C++ core tests.
if bash tools/install_system_deps.sh cmake gtest; then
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
else
  echo "C++ tests skipped: CMake or GoogleTest is missing"; cpp_failed=1
fi

# R tests against the freshly installed package.
if R CMD INSTALL --preclean --no-multiarch -l "$build/rlib" . >"$build/install.log" 2>&1; then
  Rscript tools/run_r_tests.R 2>&1 | tee "$build/rtests.log"
  line=$(grep -E '^R: [0-9]+ passed, [0-9]+ failed$' "$build/rtests.log" | tail -n 1)
  if [ -n "$line" ]; then
    r_passed=$(sed -E 's/^R: ([0-9]+) passed.*/\1/' <<<"$line")
    r_failed=$(sed -E 's/.* ([0-9]+) failed$/\1/' <<<"$line")
  else
    r_failed=1
  fi
else
  cat "$build/install.log"; echo "The package did not install"; r_failed=1
fi
./cleanup

echo "C++: $cpp_passed passed, $cpp_failed failed"
passed=$((cpp_passed + r_passed))
failed=$((cpp_failed + r_failed + setup_failed))
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
