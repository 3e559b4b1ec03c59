#!/usr/bin/env bash
# Instructions per E-step and per run of its limit kernel on 10,000 distinct patterns of 40
# and of 100 items, one thread, counted by callgrind (which the machine's load does not
# disturb) in the -O2 build of bench/cpp. Each figure is the inclusive cost of every call of
# the function, divided by the number of calls: the whole korvel::Estep (node tables,
# pattern loop, counts added into the item rows) against multiplyAllPatternsAvx2, which only
# multiplies each pattern's 40 node factors item by item.
#
# Usage: bash bench/estep_instructions.sh OUT_FILE; writes lines "<benchmark>/10000/<items>
# <instructions>" that bench/speed.R reports. Needs build/bench-cpp/bench_em_O2 (bench/run.sh
# builds it) and valgrind; without them it writes nothing and says why.
set -u
cd "$(dirname "$0")/.."
out_file=$1
bench=build/bench-cpp/bench_em_O2
if [ ! -x "$bench" ] || ! command -v valgrind >/dev/null 2>&1; then
  echo "E-step instructions not counted: $bench or valgrind is missing"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Inclusive cost and number of calls of the function whose name starts `function`, summed
# over its callers' lines "<cost> (<share>) < <file>:<caller> (<calls>x)" above its entry
# "<cost> (<share>) * <file>:<function>".
per_call() {  # callgrind_out function
  callgrind_annotate --inclusive=yes --tree=caller "$1" 2>/dev/null |
    awk -v name="$2" '
      / < / { gsub(",", "", $1); match($0, /\(([0-9,]+)x\)/);
              calls = substr($0, RSTART + 1, RLENGTH - 3); gsub(",", "", calls);
              cost += $1; count += calls; next }
      / \* / { if (index($0, name) && count > 0) { printf "%d\n", cost / count; exit }
               cost = 0; count = 0; next }
      { cost = 0; count = 0 }'
}

for items in 40 100; do
  for run in "BM_Estep|korvel::Estep(" "BM_LimitKernel|multiplyAllPatternsAvx2("; do
    IFS='|' read -r name function <<<"$run"
    valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$bench" \
      --benchmark_filter="^$name/10000/$items/" --benchmark_min_time=0.01 >/dev/null 2>&1 ||
      continue
    cost=$(per_call "$work/cg.out" "$function")
    [ -n "$cost" ] && echo "$name/10000/$items $cost"
  done
done > "$out_file"
