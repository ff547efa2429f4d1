#!/usr/bin/env bash
# Load and memory figures of the HTTP server, with nginx answering the same
# requests directly as the reference, all on loopback:
#   - requests/s of a 404 answer and of the routed query path (wrk, 2 threads,
#     64 connections, DURATION each), for the bench server and for nginx;
#   - RSS of an idle bench server, and with IDLE_CONNECTIONS keep-alive
#     connections open (one request each).
# Usage: bench/http/run-wrk.sh [BUILD_DIR]   (default build/release in the source tree)
# Environment: DURATION (10s), IDLE_CONNECTIONS (5000).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
source_dir="$(cd "$here/../.." && pwd)"
build_dir="${1:-$source_dir/build/release}"
duration="${DURATION:-10s}"
idle_connections="${IDLE_CONNECTIONS:-5000}"

ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if (( $(ulimit -n) < idle_connections + 100 )); then
  echo "need at least $((idle_connections + 100)) file descriptors, have $(ulimit -n)" >&2
  exit 1
fi

cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build_dir" -j2 http-bench-server >/dev/null
server_bin="$build_dir/bench/http/http-bench-server"

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
wait_port() {
  for _ in $(seq 100); do
    if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$1)).close()" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2; return 1
}
rate() {  # rate URL -> requests/s from wrk
  wrk -t2 -c64 -d"$duration" "$1" | tee -a "$work/wrk.log" | awk '/^Requests\/sec:/ {print $2}'
}

start_server() {
  local port; port="$(free_port)"
  "$server_bin" --listen-address="127.0.0.1:$port" >/dev/null 2>"$work/server.err" &
  server_pid=$!
  pids+=("$server_pid")
  wait_port "$port"
  server_port=$port
}

stop_pid() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

# Memory first, on a fresh server.
start_server
sleep 0.5
idle_rss=$(rss_kib "$server_pid")
mkfifo "$work/hold"
python3 "$source_dir/tests/peers/idle_clients.py" "$server_port" "$idle_connections" <"$work/hold" >"$work/idle.out" &
clients_pid=$!
pids+=("$clients_pid")
exec 3>"$work/hold"
for _ in $(seq 600); do grep -q '^ready' "$work/idle.out" 2>/dev/null && break; sleep 0.1; done
grep -q '^ready' "$work/idle.out" || { echo "idle clients did not get ready" >&2; exit 1; }
sleep 0.5
busy_rss=$(rss_kib "$server_pid")
exec 3>&-
stop_pid "$clients_pid"
stop_pid "$server_pid"

# Throughput.
start_server
ours_404=$(rate "http://127.0.0.1:$server_port/nowhere")
ours_routed=$(rate "http://127.0.0.1:$server_port/api/v1/query?query=up")
stop_pid "$server_pid"

nginx_port="$(free_port)"
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /api/v1/query {
      default_type application/json;
      return 200 '{"status":"success","data":{"resultType":"vector","result":[]}}';
    }
    location / { return 404; }
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" -g 'daemon off;' 2>"$work/nginx.err" &
nginx_pid=$!
pids+=("$nginx_pid")
wait_port "$nginx_port"
nginx_404=$(rate "http://127.0.0.1:$nginx_port/nowhere")
nginx_routed=$(rate "http://127.0.0.1:$nginx_port/api/v1/query?query=up")
stop_pid "$nginx_pid"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "wrk -t2 -c64 -d$duration on loopback, $(nproc) cores shared by client and server"
printf '%-28s %12s %12s %8s\n' "requests/s" "server" "nginx" "ratio"
printf '%-28s %12s %12s %8s\n' "404 answer" "$ours_404" "$nginx_404" "$(ratio "$ours_404" "$nginx_404")"
printf '%-28s %12s %12s %8s\n' "GET /api/v1/query" "$ours_routed" "$nginx_routed" "$(ratio "$ours_routed" "$nginx_routed")"
echo "RSS idle server:                  $((idle_rss / 1024)) MiB ($idle_rss KiB)"
echo "RSS with $idle_connections idle connections: $((busy_rss / 1024)) MiB ($busy_rss KiB), +$(((busy_rss - idle_rss) / 1024)) MiB, $(((busy_rss - idle_rss) * 1024 / idle_connections)) bytes each"
