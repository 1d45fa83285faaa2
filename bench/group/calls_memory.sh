#!/usr/bin/env bash
# The 200-call memory check alone (bench/group/calls_memory.js) in a loopback-only namespace.
#   bench/group/calls_memory.sh [build dir] [calls]
set -euo pipefail
# The build folder is taken relative to where the script was started, or absolute.
build=$(cd "${1:-$(dirname "$0")/../../build}" && pwd)
cd "$(dirname "$0")/../.."
exec unshare -n -- env SONORIX_LOOPBACK_ONLY=1 SONORIX_NODE="$build/sonorix.node" \
  bash -c 'ip link set lo up && exec node --expose-gc bench/group/calls_memory.js "$0"' "${2:-200}"
