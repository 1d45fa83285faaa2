#!/usr/bin/env bash
# VP8 at 720p: packetize, build RTP, parse, depacketize and assemble frames, with the kit and
# with aiortc (python3-aiortc) on the same frames, one after the other; prints the ratio.
#   bench/rtp/vp8_packetize.sh [build dir] [seconds]
set -euo pipefail
# The build folder is taken relative to where the script was started, or absolute.
build=$(cd "${1:-$(dirname "$0")/../../build}" && pwd)
cd "$(dirname "$0")/../.."
seconds=${2:-2}
bench="$build/bench/rtp/rtp_packetizer_bench"
[[ -x "$bench" ]] || { echo "build $bench first (cmake --build $build --target rtp_packetizer_bench)" >&2; exit 1; }
frames=$(mktemp)
trap 'rm -f "$frames"' EXIT
"$bench" write "$frames" >/dev/null
kit=$("$bench" run "$frames" "$seconds")
aiortc=$(/usr/bin/python3 bench/rtp/aiortc_vp8_bench.py "$frames" "$seconds")
echo "$kit"
echo "$aiortc"
awk -v k="$kit" -v a="$aiortc" 'BEGIN { split(k, x, " "); split(a, y, " ");
  printf "vp8_packets_per_second_ratio_kit_over_aiortc %.1f\n", x[2] / y[2] }'
