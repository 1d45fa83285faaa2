#!/usr/bin/env bash
# Both RTP benchmarks against aiortc: RTCP parsing and VP8 packetize + depacketize.
#   bench/rtp/run.sh [build dir]
set -euo pipefail
here=$(dirname "$0")
"$here/rtcp_parse.sh" "${1:-build}"
"$here/vp8_packetize.sh" "${1:-build}"
