#!/usr/bin/env bash
# Loopback comparisons with @roamhq/wrtc, in a network namespace with only loopback:
#  - time to an open data channel: two native transports (ICE, DTLS, the DTLS-SRTP wrapper and
#    the data-channel provider) against two wrtc peer connections;
#  - time to connected: two whole native connections (certificate, ICE, DTLS, DTLS-SRTP, the
#    Call) against two wrtc peer connections with an audio track.
# Prints both medians and the ratio of each.
#
#   bench/native/run.sh [build dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
exec unshare -n -- bash -euo pipefail -c '
  ip link set lo up
  export SONORIX_LOOPBACK_ONLY=1 NODE_PATH="${NODE_PATH:-$1/node_modules}"
  native=$("$2/bench/native/provider_open_bench")
  wrtc=$(node "$1/bench/dtls/wrtc_datachannel_open.js")
  awk -v k="$native" -v w="$wrtc" "BEGIN { printf \"data channel open on loopback: provider %.2f ms, wrtc %.2f ms, ratio provider/wrtc %.3f\n\", k, w, k / w }"
  native=$("$2/bench/native/native_connected_bench")
  wrtc=$(node "$1/bench/native/wrtc_connected.js")
  awk -v k="$native" -v w="$wrtc" "BEGIN { printf \"connected on loopback: native connections %.2f ms, wrtc %.2f ms, ratio native/wrtc %.3f\n\", k, w, k / w }"
' bash "$root" "$build"
