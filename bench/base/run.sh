#!/usr/bin/env bash
# Runs the kit thread benchmark, which measures a kit thread and a Boost.Asio io_context thread
# on the same work in one run, and prints each rate with the kit's ratio to Asio's.
# Usage: bench/base/run.sh [build dir]   (default: build)
set -euo pipefail
# The build folder is taken relative to where the script was started, or absolute.
build=$(cd "${1:-$(dirname "$0")/../../build}" && pwd)
cd "$(dirname "$0")/../.."
bench="$build/bench/base/kit_base_bench"
[[ -x "$bench" ]] || { echo "build $bench first (cmake --build $build --target kit_base_bench)" >&2; exit 1; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$bench" --benchmark_format=json >"$out"
python3 - "$out" <<'PY'
import json, sys
rates = {r["name"].split("/")[0]: r["items_per_second"] for r in json.load(open(sys.argv[1]))["benchmarks"]}
print(f"{'work':<12}{'kit /s':>14}{'asio /s':>14}{'ratio':>8}")
for work in ("PostBatch", "RoundTrip"):
    kit, asio = rates[f"BM_{work}_Kit"], rates[f"BM_{work}_Asio"]
    print(f"{work:<12}{kit:>14.0f}{asio:>14.0f}{kit / asio:>8.2f}")
PY
