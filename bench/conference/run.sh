#!/usr/bin/env bash
# CPU per participant of a three-party conference (a tone and 320x240 video at 15 fps from each,
# relayed by the test server's forwarder) against the same three participants in a group call
# through the same forwarder, without end-to-end encryption, in one run: each participant is a
# node process of its own and its CPU is measured while media flow; the ratio is conference /
# group call. The group call sends three camera layers where the conference sends one, so the
# ratio is the whole difference between the two kinds of call, not the encryption's alone.
#   bench/conference/run.sh [build dir] [seconds]
# Runs inside a private network namespace with only loopback, as the tests do.
set -euo pipefail
# The build folder is taken relative to where the script was started, or absolute.
build=$(cd "${1:-$(dirname "$0")/../../build}" && pwd)
cd "$(dirname "$0")/../.."
seconds=${2:-10}
[[ -f "$build/sonorix.node" ]] || { echo "build it first: cmake --build $build --target sonorix_node" >&2; exit 1; }
exec unshare -n -- bash -euo pipefail -c '
  ip link set lo up
  export SONORIX_LOOPBACK_ONLY=1 SONORIX_NODE="$1/sonorix.node"
  plain=$(node examples/conference.js "$2" --plain --json | tail -1)
  conference=$(node examples/conference.js "$2" --json | tail -1)
  python3 -c "
import json, sys
p, c = json.loads(sys.argv[1]), json.loads(sys.argv[2])
mean = lambda xs: sum(xs) / len(xs)
print(\"conference cpu per participant: %s%% of a core; group call: %s%%; ratio %.2f\" % (
    \"/\".join(\"%.1f\" % x for x in c[\"cpu_percent\"]), \"/\".join(\"%.1f\" % x for x in p[\"cpu_percent\"]),
    mean(c[\"cpu_percent\"]) / mean(p[\"cpu_percent\"])))
" "$plain" "$conference"
' bash "$build" "$seconds"
