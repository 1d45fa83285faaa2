#!/usr/bin/env bash
# Builds the project and runs its main job. For now: a self-check of what exists.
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
