#!/usr/bin/env bash
# Start-up of the process-wide factory against the first RTCPeerConnection of @roamhq/wrtc, each
# measured in fresh processes (the factory is made once per process), in a network namespace
# with only loopback. Prints the medians and the ratios kit/wrtc (below 1: the kit is faster or
# smaller).
#
#   bench/pc/run.sh [build dir] [runs]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
runs=${2:-15}
exec unshare -n -- bash -euo pipefail -c '
  ip link set lo up
  export SONORIX_LOOPBACK_ONLY=1
  root=$1 build=$2 runs=$3
  median() { sort -n | awk "{ v[NR] = \$1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }"; }
  kit=() wrtc=()
  for ((i = 0; i < runs; i++)); do
    kit+=("$("$build/bench/pc/bench_pc_factory_startup")")
    wrtc+=("$(node "$root/bench/pc/wrtc_factory_startup.js")")
  done
  kit_ms=$(printf "%s\n" "${kit[@]}" | awk "{ print \$2 }" | median)
  kit_kb=$(printf "%s\n" "${kit[@]}" | awk "{ print \$3 }" | median)
  wrtc_ms=$(printf "%s\n" "${wrtc[@]}" | awk "{ print \$2 }" | median)
  wrtc_kb=$(printf "%s\n" "${wrtc[@]}" | awk "{ print \$3 }" | median)
  awk -v km="$kit_ms" -v wm="$wrtc_ms" -v kk="$kit_kb" -v wk="$wrtc_kb" -v n="$runs" "BEGIN {
    printf \"factory start-up (median of %d fresh processes): kit %.2f ms, wrtc %.2f ms, ratio kit/wrtc %.3f\n\", n, km, wm, km / wm
    printf \"idle factory memory (resident growth): kit %d KiB, wrtc %d KiB, ratio kit/wrtc %.3f\n\", kk, wk, kk / wk }"
' bash "$root" "$build" "$runs"
