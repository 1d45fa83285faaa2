#!/usr/bin/env bash
# orvo-proxy's main job: start the broker, bind a view to a local port with a direct upstream,
# fetch a page through that view's proxy, list the bindings, and shut the broker down.
# Everything stays on 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/orvo-proxy/orvo-proxy
[[ -x "$bin" ]] || bin=$(find build -name orvo-proxy -type f -executable | head -1)
work=$(mktemp -d)
pids=()
cleanup() { kill "${pids[@]}" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() { for _ in $(seq 100); do "$@" >/dev/null 2>&1 && return 0; sleep 0.05; done; return 1; }

echo "<h1>hello through a view</h1>" >"$work/index.html"
site_port=$(free_port)
python3 -m http.server "$site_port" --bind 127.0.0.1 --directory "$work" >/dev/null 2>&1 &
pids+=($!)

control_port=$(free_port)
token=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
ORVO_PROXY_TOKEN=$token "$bin" -control-addr "127.0.0.1:$control_port" 2>"$work/broker.log" &
pids+=($!)
api="http://127.0.0.1:$control_port"
wait_for curl -sf "$api/health" || { echo "the broker did not start:" >&2; cat "$work/broker.log" >&2; exit 1; }
wait_for curl -sf "http://127.0.0.1:$site_port/" || { echo "the page server did not start" >&2; exit 1; }

echo "== health: $(curl -s "$api/health")"
echo "== bind view \"demo\" (direct upstream, any free port)"
reply=$(curl -s -X PUT -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
  --data '{"localPort":0,"upstream":{"protocol":"direct"}}' "$api/bindings/demo")
echo "   $reply"
view_port=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["localPort"])' "$reply")
echo "== fetch through the view's proxy on 127.0.0.1:$view_port"
curl -s --proxy "http://127.0.0.1:$view_port" "http://127.0.0.1:$site_port/index.html" || true
echo "== bindings: $(curl -s -H "Authorization: Bearer $token" "$api/bindings")"
echo "== without the token: $(curl -s "$api/bindings")"
echo "== shutdown: $(curl -s -X POST -H "Authorization: Bearer $token" "$api/shutdown")"
wait "${pids[1]}" || true
echo "== broker log"
sed 's/^/   /' "$work/broker.log"
