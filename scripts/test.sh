#!/usr/bin/env bash
# The one test command: installs dependencies, builds everything and runs every test.
# Exits non-zero on any failure. Network tests run in a private namespace that has only loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${SONORIX_JOBS:-$(nproc)}
# Clones in different folders share the compiler cache.
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1

step() { printf '\n==== %s (%s)\n' "$*" "$(date +%T)"; }

step deps
scripts/deps.sh

step "build (release)"
# -O2 without debug info: GCC 12 at -O3 warns falsely (-Wrestrict) inside std::string.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" >/dev/null
cmake --build build -j "$jobs"

# One clang build serves both the address/undefined sanitizer run of the unit tests and the
# libFuzzer targets: everything in it is compiled with both sanitizers and coverage.
step "build (address,undefined sanitizers and fuzz targets, clang)"
CC=clang-14 CXX=clang++-14 cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" \
  -DSONORIX_FUZZ=ON -DSONORIX_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs" --target sanitize_tests fuzzers sonorix_node sonorix_binding_test_node

step "build (thread sanitizer)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1" -DSONORIX_SANITIZE=thread \
  -DSONORIX_BENCH=OFF >/dev/null
cmake --build build-tsan -j "$jobs" --target tsan_tests

# Everything below runs with no network but loopback.
step "tests"
exec unshare -n -- "$root/scripts/test-in-namespace.sh" "$root" "$jobs"
