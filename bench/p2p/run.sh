#!/usr/bin/env bash
# Private calls against @roamhq/wrtc in the same run, on loopback in a network namespace:
#  - set-up: the median time over the same span of work on both sides: from making the two
#    connections (certificates, port allocators) to both connected. sonorix: connectP2p on both
#    sides (it makes the connection) to CONNECTED on both, the key exchange done before; wrtc:
#    new RTCPeerConnection for both, negotiation, to "connected" on both. The signaling is
#    relayed on the next event-loop turn in both;
#  - CPU: the process's CPU (user + system, percent of one core) while one established call
#    carries audio and 320x240@30 video both ways (sonorix reads both from files; wrtc is fed
#    from the script).
# Ratios are sonorix / wrtc (below 1: sonorix is faster or lighter).
#   bench/p2p/run.sh [build dir] [connects] [seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
connects=${2:-10}
seconds=${3:-10}
exec unshare -n -- bash -euo pipefail -c '
  ip link set lo up
  export SONORIX_LOOPBACK_ONLY=1 NODE_PATH="${NODE_PATH:-$1/node_modules}"
  sonorix=$(node "$1/bench/p2p/sonorix_p2p.js" "$2/sonorix.node" "$3" "$4")
  wrtc=$(node "$1/bench/p2p/wrtc_p2p.js" "$3" "$4")
  echo "$sonorix"
  echo "$wrtc"
  python3 -c "
import json, sys
s, w = json.loads(sys.argv[1]), json.loads(sys.argv[2])
print(\"private call set-up (making both connections to both connected): sonorix %.1f ms, wrtc %.1f ms, ratio %.3f; cpu of audio+video both ways: sonorix %.1f%%, wrtc %.1f%%, ratio %.3f (video frames received per second: sonorix %d, wrtc %d)\" % (
    s[\"setup_ms_median\"], w[\"setup_ms_median\"], s[\"setup_ms_median\"] / w[\"setup_ms_median\"],
    s[\"cpu_percent\"], w[\"cpu_percent\"], s[\"cpu_percent\"] / w[\"cpu_percent\"],
    s[\"video_frames_per_second\"], w[\"video_frames_per_second\"]))
" "$sonorix" "$wrtc"
' bash "$root" "$build" "$connects" "$seconds"
