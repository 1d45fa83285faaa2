#!/usr/bin/env bash
# Two comparisons against aiortc (Debian's python3-aiortc), each side run one after the other on
# this machine:
#  - compound RTCP packets parsed per second by the kit (kit_rtcp_bench) and by aiortc's parser;
#  - VP8 at 720p: packetize, build RTP, parse, depacketize and assemble frames, kit and aiortc on
#    the same frames.
# Usage: bench/rtp/run.sh [build dir] [seconds for the VP8 run]   (defaults: build, 2)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
seconds=${2:-2}
rtcp_bench="$build/bench/rtp/kit_rtcp_bench"
vp8_bench="$build/bench/rtp/rtp_packetizer_bench"
for bench in "$rtcp_bench" "$vp8_bench"; do
  [[ -x "$bench" ]] || { echo "build $bench first (cmake --build $build --target $(basename "$bench"))" >&2; exit 1; }
done
ours=$(mktemp)
packets=$(mktemp)
frames=$(mktemp)
trap 'rm -f "$ours" "$packets" "$frames"' EXIT
"$rtcp_bench" --packets >"$packets"
"$rtcp_bench" --benchmark_format=json >"$ours"
/usr/bin/python3 - "$ours" "$packets" <<'PY'
import json, sys, time
from aiortc.rtp import RtcpPacket

kit = {r["name"].split("/")[1]: r["items_per_second"]
       for r in json.load(open(sys.argv[1]))["benchmarks"]}
print(f"{'compound packet':<22}{'kit /s':>14}{'aiortc /s':>12}{'ratio':>9}")
for line in open(sys.argv[2]):
    name, hex_bytes = line.split()
    data = bytes.fromhex(hex_bytes)
    assert len(RtcpPacket.parse(data)) > 1
    # Whole seconds of parsing, as the kit's side runs.
    count, start = 0, time.perf_counter()
    while time.perf_counter() - start < 1.0:
        for _ in range(1000):
            RtcpPacket.parse(data)
        count += 1000
    theirs = count / (time.perf_counter() - start)
    print(f"{name:<22}{kit[name]:>14.0f}{theirs:>12.0f}{kit[name] / theirs:>9.1f}")
PY
"$vp8_bench" write "$frames" >/dev/null
kit=$("$vp8_bench" run "$frames" "$seconds")
aiortc=$(/usr/bin/python3 bench/rtp/aiortc_vp8_bench.py "$frames" "$seconds")
echo "$kit"
echo "$aiortc"
awk -v k="$kit" -v a="$aiortc" 'BEGIN { split(k, x, " "); split(a, y, " ");
  printf "vp8_packets_per_second_ratio_kit_over_aiortc %.1f\n", x[2] / y[2] }'
