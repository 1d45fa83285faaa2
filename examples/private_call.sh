#!/usr/bin/env bash
# A private call between two Sonorix objects in two node processes (examples/private_call.js):
# key exchange with matching emoji, encrypted signaling relayed by the script, ICE, DTLS and SRTP
# over loopback, and a tone from a file on each side heard in a file on the other. Runs in a
# network namespace with only loopback when it can make one, like the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
export SONORIX_LOOPBACK_ONLY=1
run=(node examples/private_call.js "$@")
if unshare -n true 2>/dev/null; then
  unshare -n -- bash -c 'ip link set lo up && exec "$@"' _ "${run[@]}"
else
  "${run[@]}"
fi
