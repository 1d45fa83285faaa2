#!/usr/bin/env bash
# CPU of a one-way VP8 video call (sending and receiving side together, in one process), the
# kit against @roamhq/wrtc, at 640x360 and 1280x720, 30 fps, in one run. wrtc goes first; the
# kit's call then runs at the bitrate wrtc's congestion control settled on, so that both
# encoders have the same budget. CPU is the process's CPU time (user + system) over the
# measured stretch, as a share of one core; the ratio is kit / wrtc (below 1: the kit is
# lighter).
#   bench/calls/video.sh [build dir] [seconds]
# Runs inside a private network namespace with only loopback, as the tests do.
set -euo pipefail
# The build folder is taken relative to where the script was started, or absolute.
build=$(cd "${1:-$(dirname "$0")/../../build}" && pwd)
cd "$(dirname "$0")/../.."
seconds=${2:-20}
[[ -x "$build/bench/calls/bench_calls_kit_video" ]] ||
  { echo "build it first: cmake --build $build --target bench_calls_kit_video" >&2; exit 1; }
exec unshare -n -- bash -euo pipefail -c '
  ip link set lo up
  export SONORIX_LOOPBACK_ONLY=1
  build=$1 seconds=$2
  for size in "640 360" "1280 720"; do
    set -- $size
    wrtc=$(node bench/calls/wrtc_video_calls.js "$1" "$2" "$seconds")
    kbps=$(python3 -c "import json, sys; print(json.loads(sys.argv[1])[\"kbps\"])" "$wrtc")
    kit=$("$build/bench/calls/bench_calls_kit_video" "$1" "$2" "$seconds" "$kbps")
    echo "$wrtc"
    echo "$kit"
    python3 -c "
import json, sys
w, k = json.loads(sys.argv[1]), json.loads(sys.argv[2])
print(\"video_call %dx%d: cpu kit %.1f%% wrtc %.1f%% of a core, ratio %.2f (kit %s fps received at %dx%d, %s kbit/s; wrtc %s fps at %dx%d, %s kbit/s)\" % (
    k[\"width\"], k[\"height\"], k[\"cpu_percent\"], w[\"cpu_percent\"], k[\"cpu_percent\"] / w[\"cpu_percent\"],
    k[\"received_fps\"], k[\"received_width\"], k[\"received_height\"], k[\"kbps\"],
    w[\"received_fps\"], w[\"received_width\"], w[\"received_height\"], w[\"kbps\"]))
" "$wrtc" "$kit"
  done
' bash "$build" "$seconds"
