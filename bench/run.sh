#!/usr/bin/env bash
# make bench: installs what is missing (Rcpp, the reference packages mirt/ltm/TAM, CMake and
# Google Benchmark), installs Korvel into build/rlib, runs the C++ scaling benchmarks and the
# R calibration and scoring benchmarks, and writes bench/results/<YYYY-MM-DD>.md.
# Measurements go to build/bench/. BENCH_QUICK=1 runs a small grid (for trying changes).
set -u
cd "$(dirname "$0")/.."
root=$(pwd)
out=$root/build/bench
lib=$root/build/rlib
report=$root/bench/results/$(date +%F).md
mkdir -p "$out" "$lib"
rm -f "$out"/*.rds "$out"/cpp_*.csv "$out"/cpp_speed.txt "$out"/peers.txt "$out"/korvel_version.txt
start=$(date +%s)

# Every program runs on one thread: the comparison is single-threaded throughout (Korvel
# too, through options(Korvel.threads = 1) in bench/common.R), except in bench/threads.R.
export OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 MKL_NUM_THREADS=1 RCPP_PARALLEL_NUM_THREADS=1
export KORVEL_BENCH_LIB=$lib BENCH_OUT=$out

echo "== dependencies"
Rscript tools/install_deps.R Rcpp || { echo "Rcpp is needed to build Korvel"; exit 1; }
Rscript bench/install_peers.R "$out/peers.txt"
cpp_ok=1
bash tools/install_system_deps.sh cmake benchmark || cpp_ok=0

echo "== installing Korvel into build/rlib"
# The report names the tree that was measured, as it was at install time.
{
  printf '%s at %s' "$(git rev-parse --short HEAD 2>/dev/null || echo unknown)" "$(date -u '+%F %H:%M UTC')"
  [ -n "$(git status --porcelain -- src R 2>/dev/null | head -1)" ] && printf ' with uncommitted changes in src/ or R/'
  echo
} > "$out/korvel_version.txt"
# From a copy of the tracked and new files, so no object files of the work tree get in.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
git ls-files -co --exclude-standard | grep -v -E '\.(o|so)$' | tar -cf - -T - | tar -xf - -C "$tmp"
if ! R CMD INSTALL --no-multiarch -l "$lib" "$tmp" > "$out/install.log" 2>&1; then
  grep -E 'error|Error' "$out/install.log" | head -20
  echo "Korvel did not install; see $out/install.log"
  exit 1
fi

if [ "$cpp_ok" -eq 1 ]; then
  echo "== C++ scaling benchmarks"
  if cmake -S bench/cpp -B build/bench-cpp > "$out/cmake.log" 2>&1 &&
     cmake --build build/bench-cpp -j"$(nproc)" >> "$out/cmake.log" 2>&1; then
    quick_filter=()
    [ "${BENCH_QUICK:-0}" = 1 ] && quick_filter=(--benchmark_filter='/(1000|10000)/(10|40)/')
    for flavour in O2 O3; do
      build/bench-cpp/bench_em_$flavour "${quick_filter[@]}" \
        --benchmark_out="$out/cpp_$flavour.csv" --benchmark_out_format=csv ||
        echo "bench_em_$flavour failed"
    done
  else
    echo "the C++ benchmarks did not build; see $out/cmake.log"
  fi
else
  echo "CMake or Google Benchmark missing: the C++ scaling benchmarks are skipped"
fi

echo "== calibration benchmark"
Rscript bench/calibration.R || echo "calibration benchmark failed"
echo "== estimates at the maximum and the 3PL modes"
Rscript bench/estimates.R || echo "estimates benchmark failed"
echo "== scoring benchmark"
Rscript bench/scoring.R || echo "scoring benchmark failed"
echo "== threads benchmark"
# First as on a 2-core machine (a process restricted to two CPUs), then on all cores; the
# second run writes bench/results/threads.md with both.
if command -v taskset >/dev/null 2>&1; then
  BENCH_THREADS_PART=two-cores taskset -c 0,1 Rscript bench/threads.R ||
    echo "2-core threads benchmark failed"
fi
Rscript bench/threads.R || echo "threads benchmark failed"
echo "== speed benchmark (the 3PL start search on one thread, the 1PL over score groups)"
# The C++ figures that bench/results/speed.md quotes, with the load before and after.
if [ -x build/bench-cpp/bench_em_O2 ]; then
  { uptime; build/bench-cpp/bench_em_O2 \
      --benchmark_filter='BM_ScoreGroup|BM_(Estep|LimitKernel)/(10000|100000)/(40|100)/|BM_OneplCalibration|BM_RaschGroupCalibration'
    uptime; } > "$out/cpp_speed.txt" 2>&1
fi
# Instructions per E-step and per run of the limit kernel (callgrind), for speed.md.
bash bench/estep_instructions.sh "$out/cpp_instructions.txt"
Rscript bench/speed.R || echo "speed benchmark failed"
echo "== scoring methods benchmark (ML, WLE, summed-score table, plausible values)"
BENCH_REPORT=$root/bench/results/scoring_methods.md Rscript bench/scoring_methods.R ||
  echo "scoring methods benchmark failed"
echo "== fit statistics benchmark (timing at N = 100,000, n = 100; S-X2 and M2 replications)"
BENCH_REPORT=$root/bench/results/fit_statistics.md Rscript bench/fit_statistics.R ||
  echo "fit statistics benchmark failed"
echo "== bootstrap p-values benchmark (uniform under the model over 300 replications)"
BENCH_REPORT=$root/bench/results/bootstrap.md Rscript bench/bootstrap.R ||
  echo "bootstrap benchmark failed"
echo "== booklet fit benchmark (rejection rates under the model; time on 4,668 x 174)"
BENCH_REPORT=$root/bench/results/booklet_fit.md Rscript bench/booklet_fit.R ||
  echo "booklet fit benchmark failed"
echo "== missing responses benchmark (100,000 x 100, half missing by design)"
# The tables of bench/results/missing_responses.md; its E-step section comes from the C++ run.
Rscript bench/missing.R "$out/missing_responses.md" || echo "missing responses benchmark failed"
echo "== standard errors benchmark (coverage of Wald intervals, cost of the information)"
Rscript bench/standard_errors.R "$root/bench/results/standard-errors.md" ||
  echo "standard errors benchmark failed"

echo "== DIF benchmark (Mantel-Haenszel type-I error and power, time at N = 1,000,000)"
Rscript bench/dif.R "$root/bench/results/dif.md" || echo "DIF benchmark failed"

echo "== multiple-group benchmark (recovery of latent means and SDs; two-group fit time)"
Rscript bench/groups.R "$root/bench/results/groups.md" || echo "groups benchmark failed"

echo "== report"
Rscript bench/report.R "$out" "$report" || exit 1
echo "bench: done in $(( $(date +%s) - start )) s; report $report"
