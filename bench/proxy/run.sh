#!/usr/bin/env bash
# Benchmark of orvo-proxy against tinyproxy and direct loopback, in one run, inside a private
# loopback-only network namespace. Usage: bench/proxy/run.sh [build-dir [section...]]
# (default: build, every section; the sections are listed by the benchmark's usage text).
# ORVO_PROXY=/path/to/orvo-proxy measures another build of the program with this benchmark.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
shift || true
cmake --build "$build" --target orvo-proxy orvo_proxy_bench >/dev/null

proxy=${ORVO_PROXY:-$build/orvo-proxy/orvo-proxy}

exec unshare -n -- bash -euo pipefail -c '
  build=$1 proxy=$2
  shift 2
  ip link set lo up
  ulimit -n 20000
  work=$(mktemp -d)
  pids=()
  trap "kill \${pids[*]} 2>/dev/null || true; rm -rf $work" EXIT
  free_port() { python3 -c "import socket; s=socket.socket(); s.bind((\"127.0.0.1\",0)); print(s.getsockname()[1])"; }
  wait_port() { for _ in $(seq 200); do (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0; sleep 0.025; done; echo "port $1 not up" >&2; exit 1; }

  control=$(free_port)
  "$proxy" -control-addr 127.0.0.1:$control 2>"$work/orvo.log" &
  orvo_pid=$!; pids+=($orvo_pid)
  wait_port $control
  view=$(curl -sS -X PUT -d "{\"localPort\":0,\"upstream\":{\"protocol\":\"direct\"}}" \
    http://127.0.0.1:$control/bindings/bench | sed -E "s/.*\"localPort\":([0-9]+).*/\1/")

  tiny=$(free_port)
  printf "Port %s\nListen 127.0.0.1\nTimeout 600\nMaxClients 4000\nLogLevel Critical\nDisableViaHeader Yes\n" \
    $tiny >"$work/tinyproxy.conf"
  tinyproxy -d -c "$work/tinyproxy.conf" &
  tiny_pid=$!; pids+=($tiny_pid)
  wait_port $tiny

  "$build/bench/proxy/orvo_proxy_bench" $view $orvo_pid $tiny $tiny_pid "$@"
' bash "$build" "$proxy" "$@"
