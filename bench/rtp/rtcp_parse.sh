#!/usr/bin/env bash
# Parses the same compound RTCP packets with the kit (kit_rtcp_bench) and with aiortc's parser
# (Debian's python3-aiortc), one after the other on this machine, and prints compound packets per
# second for each with the kit's ratio to aiortc's.
# Usage: bench/rtp/rtcp_parse.sh [build dir]   (default: build)
set -euo pipefail
# The build folder is taken relative to where the script was started, or absolute.
build=$(cd "${1:-$(dirname "$0")/../../build}" && pwd)
cd "$(dirname "$0")/../.."
bench="$build/bench/rtp/kit_rtcp_bench"
[[ -x "$bench" ]] || { echo "build $bench first (cmake --build $build --target kit_rtcp_bench)" >&2; exit 1; }
ours=$(mktemp)
packets=$(mktemp)
trap 'rm -f "$ours" "$packets"' EXIT
"$bench" --packets >"$packets"
"$bench" --benchmark_format=json >"$ours"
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
