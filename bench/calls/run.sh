#!/usr/bin/env bash
# CPU and memory per call: the kit and @roamhq/wrtc each make the same one-to-one audio calls
# on loopback (both directions, Opus 60 ms packets with FEC) for the same time, in one run.
# CPU per call is the process's CPU time (user + system) over the measured stretch divided by
# call-seconds; memory per call is the growth of the resident set from before the calls to
# their end, divided by the number of calls. Ratios are kit / wrtc (below 1: the kit is
# lighter).
#   bench/calls/run.sh [build dir] [seconds] [call counts...]
# Runs inside a private network namespace with only loopback, as the tests do.
set -euo pipefail
# The build folder is taken relative to where the script was started, or absolute.
build=$(cd "${1:-$(dirname "$0")/../../build}" && pwd)
cd "$(dirname "$0")/../.."
seconds=${2:-60}
shift $(( $# > 2 ? 2 : $# ))
counts=("${@:-1 10}")
exec unshare -n -- bash -euo pipefail -c '
  ip link set lo up
  export SONORIX_LOOPBACK_ONLY=1
  build=$1 seconds=$2
  shift 2
  for calls in $*; do
    kit=$("$build/bench/calls/bench_calls_kit_audio" "$calls" "$seconds")
    wrtc=$(node bench/calls/wrtc_audio_calls.js "$calls" "$seconds")
    echo "$kit"
    echo "$wrtc"
    python3 -c "
import json, sys
k, w = json.loads(sys.argv[1]), json.loads(sys.argv[2])
print(\"audio_calls=%d cpu_per_call kit %.2f%% wrtc %.2f%% ratio %.3f; memory_per_call kit %d KiB wrtc %d KiB ratio %.3f\" % (
    k[\"calls\"], k[\"cpu_per_call_percent\"], w[\"cpu_per_call_percent\"],
    k[\"cpu_per_call_percent\"] / w[\"cpu_per_call_percent\"], k[\"rss_per_call_kb\"],
    w[\"rss_per_call_kb\"], k[\"rss_per_call_kb\"] / max(w[\"rss_per_call_kb\"], 1)))
" "$kit" "$wrtc"
  done
' bash "$build" "$seconds" ${counts[*]}
