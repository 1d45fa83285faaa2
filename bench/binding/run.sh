#!/usr/bin/env bash
# The script thread's cost of feeding external video: sendExternalFrame with one 1280x720 I420
# frame given as a Buffer and as a plain Array, against Buffer.from copying the same bytes in the
# same run (the peer: one copy of the frame is the least any hand-over can cost). Ratios are to
# that copy (a Buffer frame should cost a few copies at most).
#   bench/binding/run.sh [build dir] [runs]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
runs=${2:-15}
[[ -f "$build/sonorix.node" ]] || { echo "build it first: cmake --build $build --target sonorix_node" >&2; exit 1; }
result=$(node "$root/bench/binding/external_frame.js" "$build/sonorix.node" "$runs")
echo "$result"
python3 -c "
import json, sys
r = json.loads(sys.argv[1])
print('sendExternalFrame, 1280x720 I420 (%d bytes), script-thread time, median of %d: Buffer %.3f ms, Array %.1f ms; Buffer.from copy %.3f ms; Buffer/copy %.2f, Array/copy %.0f, Array/Buffer %.0f' % (
    r['frame_bytes'], r['runs'], r['buffer_ms'], r['array_ms'], r['buffer_from_copy_ms'],
    r['buffer_to_copy'], r['array_to_copy'], r['array_to_buffer']))
" "$result"
