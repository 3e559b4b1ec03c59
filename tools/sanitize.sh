#!/usr/bin/env bash
# The sanitizer pass behind `make sanitize` (and the last step of `make test`). With gcc it
#   1. builds and runs the C++ core tests with AddressSanitizer + UBSan, leak detection on,
#      and again with ThreadSanitizer (the threaded tests run teams of 1, 2 and 8 threads);
#   2. rebuilds the package from a private copy of the tree with the same instrumentation
#      (flags through a user Makevars in build/asan, --preclean so that no stale object
#      escapes it) into build/asan-lib;
#   3. runs the R tests, the fuzz and interrupt tests among them, in an R with the ASan
#      runtime preloaded; their child R processes inherit the preload and the options.
# Every report halts its process. R's own allocations are never freed at exit, so leak
# detection is off for the R processes (valgrind.sh checks leaks there).
# Ends with "sanitize: N passed, N failed". Without a usable ASan/UBSan toolchain it says so
# and skips (0 passed, 0 failed).
set -u
cd "$(dirname "$0")/.."
root=$(pwd)
build="$root/build"
work="$build/asan"
lib="$build/asan-lib"
mkdir -p "$work"
passed=0
failed=0

finish() {
  echo "sanitize: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit
}

sanitize_flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
# Huge requests come back as std::bad_alloc instead of ending the process.
common_asan="halt_on_error=1:allocator_may_return_null=1:print_summary=1"

# Toolchain check: a trivial program must build, link the runtimes and run.
if ! echo 'int main() { return 0; }' |
     g++ $sanitize_flags -x c++ - -o "$work/probe" >"$work/probe.log" 2>&1 ||
   ! ASAN_OPTIONS="$common_asan" "$work/probe" >>"$work/probe.log" 2>&1; then
  echo "sanitize: skipped: g++ cannot build or run with $sanitize_flags (ASan/UBSan runtime missing?)"
  sed -n 1,5p "$work/probe.log"
  finish
fi
libasan=$(g++ -print-file-name=libasan.so)
if [ ! -e "$libasan" ]; then
  echo "sanitize: skipped: the ASan runtime to preload into R is missing (g++ -print-file-name=libasan.so)"
  finish
fi

# Prints the sanitizer reports found in log files, if any.
show_reports() {
  grep -h -E -A 30 'ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:' "$@" 2>/dev/null |
    head -n 80
}

# Builds the C++ core tests into build/<dir> with the given CMake option, runs them with the
# given environment (VAR=value words) and adds their counts; $4 is the report pattern to show.
run_cpp_tests() {  # dir cmake_option environment report_pattern
  local dir=$1 option=$2 environment=$3 reports=$4 summary cpp_failed total
  if cmake -S tests/cpp -B "$build/$dir" "$option" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
       >"$work/$dir-cmake.log" 2>&1 &&
     cmake --build "$build/$dir" -j 8 >>"$work/$dir-cmake.log" 2>&1; then
    (cd "$build/$dir" && env $environment ctest --output-on-failure -j 8) >"$work/$dir-ctest.log" 2>&1
    summary=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$work/$dir-ctest.log" | tail -n 1)
    if [ -n "$summary" ]; then
      cpp_failed=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$summary")
      total=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$summary")
      passed=$((passed + total - cpp_failed))
      failed=$((failed + cpp_failed))
      if [ "$cpp_failed" -ne 0 ]; then
        grep -E 'Failed|\*\*\*' "$work/$dir-ctest.log" | head -n 20
        grep -h -E -A 30 "$reports" "$work/$dir-ctest.log" | head -n 80
      fi
    else
      tail -n 30 "$work/$dir-ctest.log"; failed=$((failed + 1))
    fi
  else
    tail -n 30 "$work/$dir-cmake.log"; echo "sanitize: the $dir C++ tests did not build"
    failed=$((failed + 1))
  fi
}

# 1. C++ core tests, leaks included.
started=$SECONDS
run_cpp_tests asan-cpp -DKORVEL_SANITIZE=ON "ASAN_OPTIONS=$common_asan:detect_leaks=1" \
  'ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:'
echo "sanitize: C++ tests done in $((SECONDS - started)) s"

# 1b. The same tests under ThreadSanitizer: any data race report fails its test. The threaded
# tests run teams of 1, 2 and 8 threads.
started=$SECONDS
if echo 'int main() { return 0; }' | g++ -fsanitize=thread -x c++ - -o "$work/tsan-probe" \
     >"$work/tsan-probe.log" 2>&1 && "$work/tsan-probe" >>"$work/tsan-probe.log" 2>&1; then
  run_cpp_tests tsan-cpp -DKORVEL_TSAN=ON "TSAN_OPTIONS=halt_on_error=1:exitcode=66" \
    'WARNING: ThreadSanitizer'
  echo "sanitize: ThreadSanitizer C++ tests done in $((SECONDS - started)) s"
else
  echo "sanitize: ThreadSanitizer pass skipped: g++ cannot build or run with -fsanitize=thread"
fi

# 2. The instrumented package, built from a private copy (others may be building in src/).
started=$SECONDS
cat >"$work/Makevars" <<EOF
CXX17FLAGS = -g -O1 $sanitize_flags
LDFLAGS = -fsanitize=address,undefined
EOF
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
tar -C "$root" --exclude=./build --exclude=./.git --exclude='*.o' --exclude='*.so' \
  --exclude=./Korvel.Rcheck -cf - . | tar -xf - -C "$copy"
rm -rf "$lib"
mkdir -p "$lib"
# No load test: the library only loads into an R with the runtime preloaded (step 3).
if ! R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --preclean --no-multiarch --no-test-load \
       -l "$lib" "$copy" >"$work/install.log" 2>&1; then
  tail -n 30 "$work/install.log"; echo "sanitize: the instrumented package did not install"
  failed=$((failed + 1))
  finish
fi
if ! grep -q -- '-fsanitize=address,undefined' "$work/install.log"; then
  echo "sanitize: the package was compiled without the sanitizer flags (see $work/install.log)"
  failed=$((failed + 1))
  finish
fi
echo "sanitize: instrumented package installed in $((SECONDS - started)) s"

# 3. R tests (fuzz and interrupt included) with the runtime preloaded.
started=$SECONDS
LD_PRELOAD="$libasan" ASAN_OPTIONS="$common_asan:detect_leaks=0" KORVEL_LIB="$lib" \
  KORVEL_FUZZ_CALLS="${KORVEL_FUZZ_CALLS:-4000}" \
  timeout 2400 Rscript tools/run_r_tests.R >"$work/rtests.log" 2>&1
status=$?
line=$(grep -E '^R: [0-9]+ passed, [0-9]+ failed$' "$work/rtests.log" | tail -n 1)
if [ -n "$line" ]; then
  passed=$((passed + $(sed -E 's/^R: ([0-9]+) passed.*/\1/' <<<"$line")))
  r_failed=$(sed -E 's/.* ([0-9]+) failed$/\1/' <<<"$line")
  failed=$((failed + r_failed))
  [ "$r_failed" -eq 0 ] || grep -E -A 12 '── (Failure|Error)' "$work/rtests.log" | head -n 80
else
  tail -n 40 "$work/rtests.log"
  echo "sanitize: the R tests ended without their summary (status $status)"
  failed=$((failed + 1))
fi
show_reports "$work/rtests.log"
grep -o -h -E 'FUZZ (OK [0-9]+ calls [0-9.]+ s|FAILED .*)' "$work/rtests.log" | sed 's/^/sanitize: /'
echo "sanitize: R tests done in $((SECONDS - started)) s"
finish
