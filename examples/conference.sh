#!/usr/bin/env bash
# A three-party conference from scripts (examples/conference.js): three node processes join the
# test server's forwarder, agree on one emoji fingerprint and hear and see each other through
# media the forwarder cannot read. The test server runs only where loopback is the only network,
# so this runs itself again in a fresh network namespace that has nothing else.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ "${SONORIX_LOOPBACK_ONLY:-}" != 1 ]]; then
  exec unshare -n -- env SONORIX_LOOPBACK_ONLY=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
[[ -f build/sonorix.node ]] || { echo "build/sonorix.node is not built" >&2; exit 1; }
exec node examples/conference.js "$@"
