#!/usr/bin/env bash
# A group call from a script (examples/group_call.js): the library joins the group-call test
# server, sends a tone and a test pattern, receives the server's tone and video, and prints what
# happened. The test server runs only where loopback is the only network, so this runs itself
# again in a fresh network namespace that has nothing else.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ "${SONORIX_LOOPBACK_ONLY:-}" != 1 ]]; then
  exec unshare -n -- env SONORIX_LOOPBACK_ONLY=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
[[ -f build/sonorix.node ]] || { echo "build/sonorix.node is not built" >&2; exit 1; }
exec node examples/group_call.js "${1:-5}"
