#!/usr/bin/env bash
# The 200-call memory check alone (bench/group/calls_memory.js) in a loopback-only namespace.
#   bench/group/calls_memory.sh [build dir] [calls]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
exec unshare -n -- env SONORIX_LOOPBACK_ONLY=1 SONORIX_NODE="$PWD/$build/sonorix.node" \
  bash -c 'ip link set lo up && exec node --expose-gc bench/group/calls_memory.js "$0"' "${2:-200}"
