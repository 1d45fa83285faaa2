#!/usr/bin/env bash
# Runs the crypto benchmark and `openssl speed -evp aes-256-ctr` on the same sizes, one after
# the other on this machine, and prints each throughput with its ratio to OpenSSL's.
# Usage: bench/crypto/run.sh [build dir]   (default: build)
set -euo pipefail
# The build folder is taken relative to where the script was started, or absolute.
build=$(cd "${1:-$(dirname "$0")/../../build}" && pwd)
cd "$(dirname "$0")/../.."
bench="$build/bench/crypto/wrtc_crypto_bench"
[[ -x "$bench" ]] || { echo "build $bench first (cmake --build $build --target wrtc_crypto_bench)" >&2; exit 1; }
seconds=${SECONDS_PER_SIZE:-1}  # whole seconds: openssl speed takes no fractions
sizes=(16 64 256 1024 1200 8192 16384)

ours=$(mktemp)
trap 'rm -f "$ours"' EXIT
"$bench" --benchmark_format=json --benchmark_min_time="$seconds" >"$ours"

declare -A openssl_rate
for size in "${sizes[@]}"; do
  # Machine-readable line "+F:<n>:AES-256-CTR:<bytes per second>".
  openssl_rate[$size]=$(openssl speed -mr -seconds "$seconds" -bytes "$size" -evp aes-256-ctr 2>/dev/null |
    awk -F: '/^\+F:/ {print $4}')
done

python3 - "$ours" "${sizes[@]}" <<PY
import json, sys
rates = {$(for s in "${sizes[@]}"; do printf '%s: %s, ' "$s" "${openssl_rate[$s]}"; done)}
results = json.load(open(sys.argv[1]))["benchmarks"]
print(f"{'benchmark':<24}{'bytes':>7}{'MB/s':>10}{'openssl MB/s':>14}{'ratio':>8}")
for r in results:
    name, size = r["name"].split("/")
    ours = r["bytes_per_second"] / 1e6
    theirs = rates[int(size)] / 1e6
    print(f"{name:<24}{size:>7}{ours:>10.0f}{theirs:>14.0f}{ours / theirs:>8.2f}")
PY
