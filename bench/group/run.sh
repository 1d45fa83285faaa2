#!/usr/bin/env bash
# Group calls from a script, against the group-call test server:
# - one joined call (a tone and 640x360 video at 30 fps each way): time from the start of the
#   join to connected, and the process's CPU while media flow, for the library (sonorix.node)
#   and for @roamhq/wrtc joining the same way, in one run; the ratios are library / wrtc (below
#   1: the library is faster or lighter). The library's video comes from an ffmpeg child
#   process, which is not counted; wrtc's is drawn in its own process, which is.
# - 200 calls made and stopped one after another: resident memory, threads and file
#   descriptors after the first 10 and after all (fails when memory grew more than 10 % or a
#   thread or descriptor was left behind).
#   bench/group/run.sh [build dir] [seconds] [calls]
# Runs inside a private network namespace with only loopback, as the tests do.
set -euo pipefail
# The build folder is taken relative to where the script was started, or absolute.
build=$(cd "${1:-$(dirname "$0")/../../build}" && pwd)
cd "$(dirname "$0")/../.."
seconds=${2:-10}
calls=${3:-200}
[[ -f "$build/sonorix.node" && -x "$build/tests/support/join_payload_tool" ]] ||
  { echo "build it first: cmake --build $build --target sonorix_node join_payload_tool" >&2; exit 1; }
exec unshare -n -- bash -euo pipefail -c '
  ip link set lo up
  export SONORIX_LOOPBACK_ONLY=1 SONORIX_NODE="$1/sonorix.node"
  export SONORIX_JOIN_PAYLOAD_TOOL="$1/tests/support/join_payload_tool"
  seconds=$2 calls=$3
  wrtc=$(node bench/group/join_cpu.js wrtc "$seconds")
  library=$(node bench/group/join_cpu.js library "$seconds")
  echo "$wrtc"
  echo "$library"
  python3 -c "
import json, sys
w, l = json.loads(sys.argv[1]), json.loads(sys.argv[2])
print(\"group_call join: library %d ms, wrtc %d ms, ratio %.2f; cpu library %.1f%% wrtc %.1f%% of a core, ratio %.2f\" % (
    l[\"connect_ms\"], w[\"connect_ms\"], l[\"connect_ms\"] / w[\"connect_ms\"],
    l[\"cpu_percent\"], w[\"cpu_percent\"], l[\"cpu_percent\"] / w[\"cpu_percent\"]))
" "$wrtc" "$library"
  node --expose-gc bench/group/calls_memory.js "$calls"
' bash "$build" "$seconds" "$calls"
