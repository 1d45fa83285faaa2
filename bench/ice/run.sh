#!/usr/bin/env bash
# Time to ICE connected on loopback: two kit ICE channels against two @roamhq/wrtc peers, in one
# run, reported as a ratio (kit / wrtc; below 1 means the kit connects faster). Both sides time
# the same work: from handing over the gathered candidates (parameters already exchanged) to
# both connected.
#   bench/ice/run.sh [build dir] [runs]
# Runs inside a private network namespace with only loopback, as the tests do.
set -euo pipefail
# The build folder is taken relative to where the script was started, or absolute.
build=$(cd "${1:-$(dirname "$0")/../../build}" && pwd)
cd "$(dirname "$0")/../.."
runs=${2:-20}
exec unshare -n -- bash -euo pipefail -c '
  ip link set lo up
  export SONORIX_LOOPBACK_ONLY=1
  kit=$("$1/bench/ice/bench_ice_connect_kit" "$3")
  wrtc=$(node bench/ice/ice_connect_wrtc.js "$3")
  echo "$kit"
  echo "$wrtc"
  awk -v k="$kit" -v w="$wrtc" "BEGIN { split(k, a, \" \"); split(w, b, \" \");
    printf \"ice_connect_ratio_kit_over_wrtc %.3f (median %s ms vs %s ms)\n\", a[2] / b[2], a[2], b[2] }"
' bash "$build" "$PWD" "$runs"
