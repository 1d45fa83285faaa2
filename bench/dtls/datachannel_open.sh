#!/usr/bin/env bash
# Loopback time to an open data channel: two kit stacks against two @roamhq/wrtc peer
# connections, in a network namespace with only loopback. Prints both medians and the ratio.
#
#   bench/dtls/datachannel_open.sh [build dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
exec unshare -n -- bash -euo pipefail -c '
  ip link set lo up
  export SONORIX_LOOPBACK_ONLY=1 NODE_PATH="${NODE_PATH:-$1/node_modules}"
  kit=$("$2/bench/dtls/datachannel_open_bench")
  wrtc=$(node "$1/bench/dtls/wrtc_datachannel_open.js")
  awk -v k="$kit" -v w="$wrtc" "BEGIN { printf \"data channel open on loopback: kit %.2f ms, wrtc %.2f ms, ratio kit/wrtc %.3f\n\", k, w, k / w }"
' bash "$root" "$build"
