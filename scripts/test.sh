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
exec unshare -n -- bash -euo pipefail -c '
  ip link set lo up
  export SONORIX_LOOPBACK_ONLY=1
  root=$1 jobs=$2
  cd "$root"
  status=0
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  echo "-- sanitizer run (address,undefined)"
  (cd build-asan && ctest -L sanitize --output-on-failure -j "$jobs") || status=1
  echo "-- sanitizer run (thread)"
  (cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest -L tsan --output-on-failure -j "$jobs") || status=1
  echo "-- fuzz runs"
  while read -r f; do
    [[ -n "$f" ]] || continue
    corpus="$root/tests/fuzz/corpus/$f"
    mkdir -p "build-asan/corpus/$f"
    args=("build-asan/corpus/$f")
    seconds=${SONORIX_FUZZ_SECONDS:-10}
    # The parsers of what any peer on the network can send get longer runs.
    case "$f" in stun_message_fuzzer|candidate_line_fuzzer) seconds=$((seconds * 3)) ;; esac
    [[ -d "$corpus" ]] && args+=("$corpus")
    if ! "build-asan/$(find build-asan -name "$f" -type f -executable -printf "%P\n" | head -1)" \
        -max_total_time="$seconds" -rss_limit_mb=2048 -artifact_prefix="build-asan/$f-" -print_final_stats=0 \
        "${args[@]}" >"build-asan/$f.log" 2>&1; then
      echo "fuzz target $f failed:"; tail -40 "build-asan/$f.log"; status=1
    else
      echo "fuzz target $f: ok"
    fi
  done < build-asan/fuzzers.txt
  if [[ -n "$(find tests/js -name "*.test.*js" -print -quit 2>/dev/null)" ]]; then
    echo "-- script tests"
    SONORIX_NODE="$root/build/sonorix.node" node --test tests/js/ || status=1
    # The binding's own tests again with the sanitized modules, the sanitizer runtime preloaded
    # into node (which is not built with it); node's own allocations at exit are not leaks of ours.
    echo "-- script tests of the binding (address,undefined sanitizers)"
    LD_PRELOAD="$(clang-14 -print-file-name=libclang_rt.asan-x86_64.so)" \
      ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 SONORIX_NODE="$root/build-asan/sonorix.node" \
      node --test tests/js/binding/ || status=1
  fi
  echo "-- unit and integration tests"
  (cd build && ctest --output-on-failure -j "$jobs") || status=1
  exit $status
' bash "$root" "$jobs"
