#!/usr/bin/env bash
# Installs the Debian packages that a target needs and that are missing: CMake and
# GoogleTest and LAPACK for the C++ tests, pandoc for the vignette, qpdf for R CMD check,
# Google Benchmark for the benchmarks, libcurl's headers for the R package curl (which the
# DIF tests' reference difR needs). Without root it says what is missing and leaves it to
# the caller to skip what cannot run.
set -u
need=()
for what in "$@"; do
  case "$what" in
    cmake) command -v cmake >/dev/null 2>&1 || need+=(cmake) ;;
    gtest) [ -e /usr/lib/x86_64-linux-gnu/cmake/GTest ] || [ -e /usr/lib/cmake/GTest ] ||
             [ -e /usr/src/googletest/CMakeLists.txt ] || need+=(libgtest-dev) ;;
    benchmark) [ -e /usr/lib/x86_64-linux-gnu/cmake/benchmark ] || [ -e /usr/lib/cmake/benchmark ] ||
             need+=(libbenchmark-dev) ;;
    pandoc) command -v pandoc >/dev/null 2>&1 || need+=(pandoc) ;;
    qpdf) command -v qpdf >/dev/null 2>&1 || need+=(qpdf) ;;
    lapack) [ -e /usr/lib/x86_64-linux-gnu/liblapack.so ] || [ -e /usr/lib/liblapack.so ] ||
             need+=(liblapack-dev libblas-dev) ;;
    valgrind) command -v valgrind >/dev/null 2>&1 || need+=(valgrind) ;;
    curl) [ -e /usr/include/x86_64-linux-gnu/curl/curl.h ] || [ -e /usr/include/curl/curl.h ] ||
             need+=(libcurl4-openssl-dev) ;;
  esac
done
[ ${#need[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "Installing system packages: ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -q "${need[@]}" >/dev/null 2>&1 ||
    { apt-get update -q >/dev/null 2>&1 && apt-get install -y -q "${need[@]}" >/dev/null 2>&1; } ||
    { echo "apt-get could not install: ${need[*]}"; exit 1; }
else
  echo "Missing system packages: ${need[*]} (installing them needs root: sudo apt-get install ${need[*]})"
  exit 1
fi
