#!/usr/bin/env bash
# Quellar as a reverse proxy next to nginx, in one run on loopback, against
# the same static JSON backend (nginx serving a realistic Prometheus answer):
#   a  direct      wrk straight to the backend
#   b  nginx       nginx as a plain reverse proxy (upstream keepalive) to it
#   c  quellar     a dashboard query by GET with one X-Auth-Token whose
#                  identity is cached (session mode, a tiny stand-in backend
#                  answering {"project_id":"p1"}, TTL 120 s)
#   c1 quellar-lua the same through the wrk Lua script with one token (the
#                  load side's cost as in d, so d is compared with this)
#   d  quellar-20  20 distinct tokens rotated by the wrk Lua script; the
#                  stand-in must see exactly 20 validations
# Each case: wrk -t2 -c64 for WARMUP, then DURATION with --latency. For the
# quellar cases also CPU per request (utime+stime of the process over the
# measured run / requests), VmRSS sampled mid-run and VmHWM, and the
# connections quellar holds to the backend mid-run (keep-alive reuse).
#
# Usage: bench/proxy/run-comparison.sh [BUILD_DIR]   (default build/release of this tree)
# Environment:
#   DURATION (10s), WARMUP (2s), ROUNDS (1: the cases run in turn, ROUNDS times)
#   QUELLAR_BIN      the binary (default BUILD_DIR/cmd/quellar/quellar, built if missing)
#   QUELLAR_BASELINE another quellar binary; its c, c1, d run interleaved with ours
#   PROXY_WORKERS (2), BACKEND_WORKERS (1): nginx worker processes
#   KEEP_LOGS=1 keeps the work directory (wrk outputs, logs) and prints its path
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
source_dir="$(cd "$here/../.." && pwd)"
build_dir="${1:-$source_dir/build/release}"
duration="${DURATION:-10s}"
warmup="${WARMUP:-2s}"
rounds="${ROUNDS:-1}"
proxy_workers="${PROXY_WORKERS:-2}"
backend_workers="${BACKEND_WORKERS:-1}"
ttl=120
tokens=20
peers="$source_dir/scripts/peers"
. "$peers/lib.sh"
body_file="$source_dir/tests/integration/peers/prometheus-vector.json"
query='sum by (code) (rate(http_requests_total{job="app"}[5m]))'

for tool in wrk nginx python3 curl ss; do
  command -v "$tool" >/dev/null || { echo "$tool missing" >&2; exit 1; }
done

quellar_bin="${QUELLAR_BIN:-$build_dir/cmd/quellar/quellar}"
if [[ -z ${QUELLAR_BIN:-} && ! -x $quellar_bin ]]; then
  cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$build_dir" -j2 quellar >/dev/null
fi
[[ -x $quellar_bin ]] || { echo "no quellar binary at $quellar_bin" >&2; exit 1; }
baseline_bin="${QUELLAR_BASELINE:-}"
[[ -z $baseline_bin || -x $baseline_bin ]] || { echo "no quellar binary at $baseline_bin" >&2; exit 1; }

ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
work="$(mktemp -d)"
peers_cleanup_on_exit "$work"
clk_tck=$(getconf CLK_TCK)
cpu_ticks() {  # cpu_ticks PID... -> utime+stime summed, in clock ticks
  local total=0 pid stat
  for pid in "$@"; do
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    stat=${stat##*) }  # the fields after the command name
    set -- $stat
    total=$((total + ${12} + ${13}))
  done
  echo "$total"
}
# The TIME-WAIT sockets of connections with the backend, one line each (sorted):
# the ones that appear during a run are connections closed during it.
time_wait() {
  ss -Htn state time-wait "( dport = :$backend_port or sport = :$backend_port )" | awk '{print $(NF-1), $NF}' | sort
}
status_kib() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
urlencode() { python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$1"; }
validations() { wc -l <"$work/validations.log"; }

# --- peers -----------------------------------------------------------------
"$peers/nginx-static-up" --dir "$work/backend" --body "$body_file" --workers "$backend_workers" >"$work/backend.env"
peers_track_nginx "$work/backend"
backend_port=$(. "$work/backend.env"; echo "$NGINX_PORT")
"$peers/nginx-static-up" --dir "$work/proxy" --proxy-to "127.0.0.1:$backend_port" --workers "$proxy_workers" \
  >"$work/proxy.env"
peers_track_nginx "$work/proxy"
proxy_port=$(. "$work/proxy.env"; echo "$NGINX_PORT")
proxy_pid=$(. "$work/proxy.env"; echo "$NGINX_PID")

session_port=$(peers_free_port)
python3 "$here/session_backend.py" "$session_port" "$work/validations.log" &
peers_track_pid "$!"
peers_wait_port "$session_port"

declare -A qpid qport
start_quellar() {  # start_quellar NAME BINARY
  local port; port=$(peers_free_port)
  "$2" --listen-address="127.0.0.1:$port" --prometheus-address="127.0.0.1:$backend_port" \
    --backend-auth-url="http://127.0.0.1:$session_port/whoami" --cache-item-ttl="$ttl" \
    >"$work/$1.out" 2>"$work/$1.err" &
  qpid[$1]=$!
  qport[$1]=$port
  peers_track_pid "$!"
  peers_wait_port "$port"
}
start_quellar ours "$quellar_bin"
[[ -n $baseline_bin ]] && start_quellar base "$baseline_bin"

path="/api/v1/query?query=$(urlencode "$query")"

# The answers must be the backend's bytes, through every path.
expected=$(cat "$body_file")
check() {  # check URL [curl args...]
  local got; got=$(curl -fsS --max-time 5 "${@:2}" "$1") || { echo "request failed: $1" >&2; exit 1; }
  [[ $got == "$expected" ]] || { echo "unexpected answer from $1: $got" >&2; exit 1; }
}
check "http://127.0.0.1:$backend_port$path"
check "http://127.0.0.1:$proxy_port$path"
for name in "${!qport[@]}"; do check "http://127.0.0.1:${qport[$name]}$path" -H "X-Auth-Token: check-$name"; done

# --- one case --------------------------------------------------------------
results="$work/results"
: >"$results"
# run_case ROUND LABEL URL PIDS(comma-separated, "" for none) QUELLAR_PID wrk-args...
run_case() {
  local round=$1 label=$2 url=$3 cpu_pids=$4 qp=$5; shift 5
  local out="$work/wrk-$round-$label.txt" before after ticks v0 v1 rss="-" hwm="-" conns="-" tw
  local -a cpids=()
  local sampler=""
  [[ -n $cpu_pids ]] && IFS=, read -r -a cpids <<<"$cpu_pids"
  v0=$(validations)
  wrk -t2 -c64 -d"$warmup" "$url" "$@" >/dev/null
  time_wait >"$work/tw0"
  # Connections of other processes (nginx's upstream pool, the other quellar)
  # that are open now and may time out during the run are not this case's.
  ss -Htnp state established "( dport = :$backend_port )" | { [[ -n $qp ]] && grep -v "pid=$qp," || cat; } |
    awk '{print $3, $4}' >"$work/others"
  before=$(cpu_ticks "${cpids[@]}")
  if [[ -n $qp ]]; then
    (
      sleep "$(awk -v d="${duration%s}" 'BEGIN {print d / 2}')"
      status_kib "$qp" VmRSS >"$work/rss"
      ss -Htnp state established "( dport = :$backend_port )" | grep -c "pid=$qp," >"$work/conns" || true
    ) &
    sampler=$!
  fi
  wrk -t2 -c64 -d"$duration" --latency "$url" "$@" >"$out"
  after=$(cpu_ticks "${cpids[@]}")
  [[ -z $sampler ]] || wait "$sampler" 2>/dev/null || true
  time_wait >"$work/tw1"
  tw=$(comm -13 "$work/tw0" "$work/tw1" | { grep -v -x -F -f "$work/others" || true; } | wc -l)
  v1=$(validations)
  local requests rps p99 errors
  requests=$(awk '/requests in/ {print $1}' "$out")
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$out")
  p99=$(awk '$1 == "99%" {v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
                          m = (u == "us") ? 0.001 : (u == "ms") ? 1 : (u == "s") ? 1000 : 60000;
                          printf "%.2f", v * m}' "$out")
  errors=$(awk '/Non-2xx/ {n += $NF} /Socket errors/ {gsub(/,/, ""); n += $4 + $6 + $8 + $10} END {print n + 0}' "$out")
  ticks=$((after - before))
  local cpu="-"
  if ((${#cpids[@]})); then cpu=$(awk -v t="$ticks" -v h="$clk_tck" -v r="$requests" 'BEGIN {printf "%.1f", t / h * 1e6 / r}'); fi
  if [[ -n $qp ]]; then
    rss=$(awk '{printf "%.1f", $1 / 1024}' "$work/rss")
    hwm=$(status_kib "$qp" VmHWM | awk '{printf "%.1f", $1 / 1024}')
    conns=$(cat "$work/conns")
  fi
  local load; load=$(cut -d' ' -f1 /proc/loadavg)
  echo "$round $label $rps $p99 $cpu $rss $hwm $((v1 - v0)) $conns $tw $errors $load" >>"$results"
  printf '  round %s %-14s %10s req/s  p99 %8s ms  load %s\n' "$round" "$label" "$rps" "$p99" "$load" >&2
}

nginx_cpu_pids() { { echo "$proxy_pid"; pgrep -P "$proxy_pid"; } | paste -sd,; }

quellar_cases() {  # quellar_cases ROUND NAME SUFFIX
  local round=$1 name=$2 sfx=$3 url="http://127.0.0.1:${qport[$2]}$path" qp=${qpid[$2]}
  run_case "$round" "c$sfx" "$url" "$qp" "$qp" -H "X-Auth-Token: r$round-$name-single"
  run_case "$round" "c1$sfx" "$url" "$qp" "$qp" -s "$here/rotate-tokens.lua" -- 1 "r$round-$name-lua-"
  run_case "$round" "d$sfx" "$url" "$qp" "$qp" -s "$here/rotate-tokens.lua" -- "$tokens" "r$round-$name-rot-"
}

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
start_load=$(cut -d' ' -f1-3 /proc/loadavg)
for round in $(seq "$rounds"); do
  run_case "$round" a "http://127.0.0.1:$backend_port$path" "" ""
  run_case "$round" b "http://127.0.0.1:$proxy_port$path" "$(nginx_cpu_pids)" ""
  [[ -n $baseline_bin ]] && quellar_cases "$round" base "-base"
  quellar_cases "$round" ours ""
done
end_load=$(cut -d' ' -f1-3 /proc/loadavg)

# --- table -----------------------------------------------------------------
echo
echo "wrk -t2 -c64 -d$duration --latency (after $warmup warm-up) on loopback, $(nproc) cores shared by"
echo "wrk, backend, proxy (and other work); load average $start_load at start, $end_load at end"
echo "query: $query (GET, X-Auth-Token, session mode, TTL ${ttl}s)"
echo "a: direct to the backend   b: nginx proxy   c: quellar, cached identity"
echo "c1: as c through the wrk Lua script (one token)   d: as c1 with $tokens tokens rotated"
[[ -n $baseline_bin ]] && echo "-base: the baseline binary $baseline_bin"
awk '
  { round[NR] = $1; label[NR] = $2; rps[NR] = $3; key[$1 " " $2] = $3; line[NR] = $0 }
  END {
    printf "%-5s %-8s %10s %8s %8s %8s %9s %8s %6s %6s %6s %6s %6s %5s\n",
      "round", "case", "req/s", "p99 ms", "vs a", "vs b", "vs c1", "cpu us", "rss MiB", "hwm", "valid", "conns", "tw", "err"
    for (i = 1; i <= NR; i++) {
      split(line[i], f, " ")
      r = f[1]; l = f[2]; sfx = l; sub(/^[a-z]+1?/, "", sfx)
      va = key[r " a"] ? sprintf("%.2f", f[3] / key[r " a"]) : "-"
      vb = key[r " b"] ? sprintf("%.2f", f[3] / key[r " b"]) : "-"
      vc = (l ~ /^d/ && key[r " c1" sfx]) ? sprintf("%.3f", f[3] / key[r " c1" sfx]) : "-"
      printf "%-5s %-8s %10s %8s %8s %8s %9s %8s %6s %6s %6s %6s %6s %5s\n",
        r, l, f[3], f[4], va, vb, vc, f[5], f[6], f[7], f[8], f[9], f[10], f[11]
    }
  }' "$results"
echo "cpu us: CPU time per request of the proxy (quellar process; nginx master+workers for b)"
echo "rss: quellar VmRSS mid-run; hwm: VmHWM after the run; valid: validations the stand-in received"
echo "during the case (warm-up included); conns: quellar's established connections to the backend mid-run;"
echo "tw: connections with the backend closed during the measured run (new TIME-WAIT sockets; churn);"
echo "err: non-2xx answers + socket errors"
