#!/usr/bin/env bash
# The memcheck pass behind `make valgrind`:
#   1. the C++ core tests under valgrind memcheck: any error or definite leak fails;
#   2. the R tests in `R -d valgrind` against a package built from a private copy of the
#      tree into build/valgrind-lib (their fuzz and interrupt children run natively);
#   3. the fuzz child itself under valgrind (KORVEL_VALGRIND_FUZZ_CALLS calls, default 600);
#   4. the interrupt child under valgrind, interrupted with SIGINT from here.
# In the R runs only errors and definite leaks with a frame in Korvel.so count, so reports
# about R itself (it frees little at exit) never fail the pass. Reports are kept as XML in
# build/valgrind. Ends with "valgrind: N passed, N failed".
set -u
shopt -s nullglob
cd "$(dirname "$0")/.."
root=$(pwd)
build="$root/build"
work="$build/valgrind"
lib="$build/valgrind-lib"
mkdir -p "$work"
rm -f "$work"/*.xml
passed=0
failed=0

finish() {
  echo "valgrind: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit
}

if ! bash tools/install_system_deps.sh valgrind cmake gtest lapack; then
  echo "valgrind: valgrind, CMake or GoogleTest is missing"
  failed=1
  finish
fi

memcheck="valgrind --tool=memcheck --error-exitcode=42 --leak-check=full \
--show-leak-kinds=definite --errors-for-leak-kinds=definite --num-callers=40 -q"

# Counts the errors in valgrind XML reports whose stack passes through Korvel.so, and
# prints the first of them: kind, then the Korvel frames.
korvel_errors() {
  if [ "$#" -eq 0 ]; then
    echo 0
    return
  fi
  awk '
    /<error>/ { inside = 1; korvel = 0; kind = ""; frames = ""; shown = 0 }
    inside && /<kind>/ { kind = $0; gsub(/.*<kind>|<\/kind>.*/, "", kind) }
    inside && /<obj>[^<]*Korvel\.so<\/obj>/ { korvel = 1 }
    inside && /<fn>/ && shown < 8 {
      fn = $0; gsub(/.*<fn>|<\/fn>.*/, "", fn); frames = frames "    " fn "\n"; shown++
    }
    /<\/error>/ {
      inside = 0
      if (korvel) { count++; if (count <= 5) printf "  %s\n%s", kind, frames }
    }
    END { print count + 0 > "/dev/stderr" }
  ' "$@" 2>"$work/count.tmp" | sed 's/&lt;/</g; s/&gt;/>/g; s/&amp;/\&/g' | head -n 60
  cat "$work/count.tmp"
}

# 1. C++ core tests.
started=$SECONDS
if cmake -S tests/cpp -B "$build/valgrind-cpp" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
     >"$work/cmake.log" 2>&1 &&
   cmake --build "$build/valgrind-cpp" -j "$(nproc)" >>"$work/cmake.log" 2>&1; then
  $memcheck "$build/valgrind-cpp/core_tests" >"$work/cpp.log" 2>&1
  status=$?
  ok=$(grep -E '^\[  PASSED  \] [0-9]+ test' "$work/cpp.log" | sed -E 's/.* ([0-9]+) test.*/\1/')
  bad=$(grep -E '^\[  FAILED  \] [0-9]+ test' "$work/cpp.log" | sed -E 's/.* ([0-9]+) test.*/\1/')
  passed=$((passed + ${ok:-0}))
  failed=$((failed + ${bad:-0}))
  if [ "$status" -eq 42 ] || [ -z "$ok" ]; then
    echo "valgrind: memcheck errors or a crash in the C++ tests (status $status):"
    grep -E '^==[0-9]+==' "$work/cpp.log" | head -n 40
    failed=$((failed + 1))
  fi
else
  tail -n 30 "$work/cmake.log"; echo "valgrind: the C++ tests did not build"; failed=$((failed + 1))
fi
echo "valgrind: C++ tests done in $((SECONDS - started)) s"

# The package with R's usual flags (-g -O2), from a private copy of the tree.
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
tar -C "$root" --exclude=./build --exclude=./.git --exclude='*.o' --exclude='*.so' \
  --exclude=./Korvel.Rcheck -cf - . | tar -xf - -C "$copy"
rm -rf "$lib"
mkdir -p "$lib"
if ! R CMD INSTALL --preclean --no-multiarch -l "$lib" "$copy" >"$work/install.log" 2>&1; then
  tail -n 30 "$work/install.log"; echo "valgrind: the package did not install"
  failed=$((failed + 1))
  finish
fi
export R_LIBS="$lib${R_LIBS:+:$R_LIBS}"
r_memcheck="$memcheck --xml=yes"

# Adds one check's outcome: $1 name, $2 0 when its own test passed, $3.. XML reports.
count_run() {
  local name=$1 own=$2
  shift 2
  local errors
  errors=$(korvel_errors "$@" | tee "$work/$name.errors" | tail -n 1)
  if [ "$own" -eq 0 ] && [ "$errors" -eq 0 ]; then
    passed=$((passed + 1))
  else
    echo "valgrind: $name failed ($errors memcheck reports in Korvel):"
    head -n -1 "$work/$name.errors"
    failed=$((failed + 1))
  fi
}

# 2. R tests.
started=$SECONDS
KORVEL_LIB="$lib" timeout 3600 R -d "$r_memcheck --xml-file=$work/rtests-%p.xml" --vanilla -s \
  -f tools/run_r_tests.R >"$work/rtests.log" 2>&1
line=$(grep -E '^R: [0-9]+ passed, [0-9]+ failed$' "$work/rtests.log" | tail -n 1)
if [ -n "$line" ]; then
  passed=$((passed + $(sed -E 's/^R: ([0-9]+) passed.*/\1/' <<<"$line")))
  failed=$((failed + $(sed -E 's/.* ([0-9]+) failed$/\1/' <<<"$line")))
else
  tail -n 30 "$work/rtests.log"; echo "valgrind: the R tests ended without their summary"
  failed=$((failed + 1))
fi
errors=$(korvel_errors "$work"/rtests-*.xml | tee "$work/rtests.errors" | tail -n 1)
if [ "$errors" -ne 0 ]; then
  echo "valgrind: $errors memcheck reports in Korvel during the R tests:"
  head -n -1 "$work/rtests.errors"
  failed=$((failed + 1))
fi
echo "valgrind: R tests done in $((SECONDS - started)) s"

# 3. The fuzz child under memcheck. The long-vector trial needs 2 GB, too much for it.
started=$SECONDS
KORVEL_FUZZ_CALLS="${KORVEL_VALGRIND_FUZZ_CALLS:-600}" KORVEL_FUZZ_LONG_VECTORS=0 \
  R_MAX_VSIZE=256Mb timeout 3600 \
  R -d "$r_memcheck --xml-file=$work/fuzz-%p.xml" --vanilla -s \
  -f tests/testthat/fuzz/fuzz_entry_points.R >"$work/fuzz.out" 2>"$work/fuzz.err"
grep -q -E '^FUZZ OK [0-9]+ calls [0-9.]+ s$' "$work/fuzz.err"
fuzz_status=$?
[ "$fuzz_status" -eq 0 ] || tail -n 20 "$work/fuzz.err"
count_run fuzz "$fuzz_status" "$work"/fuzz-*.xml
grep -h -E '^FUZZ (OK|FAILED)' "$work/fuzz.err" | sed 's/^/valgrind: /'
echo "valgrind: fuzz done in $((SECONDS - started)) s"

# 4. The interrupt child under memcheck: everything an interrupted calibration made must
# be freed (a definite leak at exit would show it) and the session must carry on.
started=$SECONDS
handshake=$(mktemp -d)
timeout 1800 R -d "$r_memcheck --xml-file=$work/interrupt-%p.xml" --vanilla -s \
  -f tests/testthat/fuzz/interrupt_child.R --args "$handshake" >"$work/interrupt.log" 2>&1 &
child=$!
wait_for() {
  local deadline=$((SECONDS + $2))
  while [ ! -e "$handshake/$1" ] && [ "$SECONDS" -lt "$deadline" ] && kill -0 "$child" 2>/dev/null; do
    sleep 0.2
  done
  [ -e "$handshake/$1" ]
}
if wait_for pid 600; then
  pid=$(cat "$handshake/pid")
  for k in 1 2; do
    wait_for "started-$k" 900 || break
    sleep 5  # several passes under memcheck
    kill -INT "$pid"
  done
fi
wait "$child"
grep -q '^SURVIVED$' "$work/interrupt.log"
interrupt_status=$?
[ "$interrupt_status" -eq 0 ] || tail -n 20 "$work/interrupt.log"
rm -rf "$handshake"
count_run interrupt "$interrupt_status" "$work"/interrupt-*.xml
echo "valgrind: interrupt done in $((SECONDS - started)) s"
finish
