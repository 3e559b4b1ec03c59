#!/usr/bin/env bash
# The long run of the R-function fuzz test (tests/testthat/fuzz/fuzz_functions.R): several
# seeds of many calls each, four child R processes at a time, against the package installed
# in build/rlib (make test installs it). Writes bench/results/fuzz_functions.md with each
# seed's final line and the table of Korvel errors met; exits 1 if any seed failed.
#
#   bash tools/fuzz_functions_long.sh [calls per seed] [number of seeds]
#
# Defaults: 25000 calls for each of 8 seeds (about two minutes).
set -u
cd "$(dirname "$0")/.."
calls=${1:-25000}
seeds=${2:-8}
lib="$(pwd)/build/rlib"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
record=bench/results/fuzz_functions.md

run_seed() {  # seed
  KORVEL_FUZZ_FUNCTION_CALLS=$calls KORVEL_FUZZ_SEED=$1 KORVEL_FUZZ_REPORT="$out/errors-$1.txt" \
    R_LIBS="$lib" R_MAX_VSIZE=2Gb timeout 3600 \
    Rscript --vanilla tests/testthat/fuzz/fuzz_functions.R >"$out/stdout-$1.txt" 2>"$out/stderr-$1.txt"
  echo "$?" >"$out/status-$1.txt"
}

started=$SECONDS
for seed in $(seq 1 "$seeds"); do
  run_seed "$seed" &
  while [ "$(jobs -rp | wc -l)" -ge 4 ]; do sleep 1; done
done
wait

failed=0
{
  echo "# Fuzz run of the R functions"
  echo
  echo "$(date -u +%Y-%m-%d), Korvel $(grep '^Version:' DESCRIPTION | cut -d' ' -f2), $(R --version | head -n 1)."
  echo "Each seed: $calls calls of the R functions and methods with generated arguments and"
  echo "edited, broken or class-only fits (tests/testthat/fuzz/fuzz_functions.R), memory limit 64 MB."
  echo "Every error must be a Korvel error and every accepted EAP/MAP/EAPsum score finite."
  echo "Total time $((SECONDS - started)) s with four processes at a time."
  echo
  echo '```'
  for seed in $(seq 1 "$seeds"); do
    status=$(cat "$out/status-$seed.txt")
    [ "$status" -eq 0 ] || failed=1
    echo "seed $seed (status $status): $(grep -E '^FUZZ FUNCTIONS' "$out/stderr-$seed.txt" | tail -n 1)"
    [ "$status" -eq 0 ] || grep -E '^FUZZ FAIL' "$out/stderr-$seed.txt" | head -n 10 | cut -c 1-400
  done
  echo '```'
  echo
  echo "Korvel errors met over all seeds (numbers shown as #), the 40 most frequent:"
  echo
  echo '```'
  cat "$out"/errors-*.txt 2>/dev/null | grep -E '^ +[0-9]+  ' |
    awk '{ n = $1; $1 = ""; sub(/^ /, ""); count[$0] += n } END { for (m in count) printf "%7d  %s\n", count[m], m }' |
    sort -rn | head -n 40
  echo '```'
} >"$record"
cat "$record"
exit "$failed"
