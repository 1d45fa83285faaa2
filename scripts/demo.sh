#!/usr/bin/env bash
# Builds the project and runs the examples of what it does so far (examples/*.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build
for ex in examples/*.sh; do
  [[ -e "$ex" ]] || continue
  echo "== $ex"; bash "$ex"
done
echo "built: $(ls build | tr '\n' ' ')"
