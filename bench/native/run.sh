#!/usr/bin/env bash
# Loopback time to an open data channel: two native transports (ICE, DTLS, the DTLS-SRTP wrapper
# and the data-channel provider) against two @roamhq/wrtc peer connections, in a network
# namespace with only loopback. Prints both medians and the ratio.
#
#   bench/native/run.sh [build dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
exec unshare -n -- bash -euo pipefail -c '
  ip link set lo up
  export SONORIX_LOOPBACK_ONLY=1 NODE_PATH="${NODE_PATH:-$1/node_modules}"
  native=$("$2/bench/native/provider_open_bench")
  wrtc=$(node "$1/bench/dtls/wrtc_datachannel_open.js")
  awk -v k="$native" -v w="$wrtc" "BEGIN { printf \"data channel open on loopback: provider %.2f ms, wrtc %.2f ms, ratio provider/wrtc %.3f\n\", k, w, k / w }"
' bash "$root" "$build"
