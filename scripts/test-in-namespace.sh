#!/usr/bin/env bash
# The test half of scripts/test.sh, run by it inside a private network namespace that has only
# loopback (unshare -n): every test, sanitizer run, fuzz run and script test.
#   scripts/test-in-namespace.sh <source root> <jobs>
set -euo pipefail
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
# One fuzz target on one core; as many at a time as there are jobs.
fuzz_one() {
  local f=$1 root=$2
  local corpus="$root/tests/fuzz/corpus/$f" seconds=${SONORIX_FUZZ_SECONDS:-10}
  mkdir -p "build-asan/corpus/$f"
  local args=("build-asan/corpus/$f")
  # The parsers of what any peer on the network can send get longer runs.
  case "$f" in stun_message_fuzzer|candidate_line_fuzzer) seconds=$((seconds * 3)) ;; esac
  [[ -d "$corpus" ]] && args+=("$corpus")
  # The target's own flags (dictionary, input size), as its build wrote them.
  local options=()
  [[ -f "build-asan/fuzz-options/$f" ]] && mapfile -t options <"build-asan/fuzz-options/$f"
  if ! "build-asan/$(find build-asan -name "$f" -type f -executable -printf "%P\n" | head -1)" \
      -max_total_time="$seconds" -rss_limit_mb=2048 -artifact_prefix="build-asan/$f-" -print_final_stats=0 \
      "${options[@]}" "${args[@]}" >"build-asan/$f.log" 2>&1; then
    echo "fuzz target $f failed:"; tail -40 "build-asan/$f.log"; return 1
  fi
  echo "fuzz target $f: ok"
}
export -f fuzz_one
grep -v '^$' build-asan/fuzzers.txt | xargs -P "$jobs" -I{} bash -c 'fuzz_one "$1" "$2"' _ {} "$root" || status=1
if [[ -n "$(find tests/js -name "*.test.*js" -print -quit 2>/dev/null)" ]]; then
  echo "-- script tests"
  SONORIX_NODE="$root/build/sonorix.node" node --test tests/js/ || status=1
  # The tests of the binding itself again with the sanitized modules, the sanitizer runtime
  # preloaded into node (which is not built with it); what node allocates at exit is not ours.
  echo "-- script tests of the binding (address,undefined sanitizers)"
  LD_PRELOAD="$(clang-14 -print-file-name=libclang_rt.asan-x86_64.so)" \
    ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 SONORIX_NODE="$root/build-asan/sonorix.node" \
    node --test tests/js/binding/ || status=1
fi
echo "-- unit and integration tests"
(cd build && ctest --output-on-failure -j "$jobs") || status=1
exit $status
