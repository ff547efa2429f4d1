#!/usr/bin/env bash
# Quellar as a reverse proxy next to nginx, in one run on loopback, against
# the same static JSON backend (nginx serving a realistic Prometheus answer):
#   a  direct      wrk straight to the backend
#   b  nginx       nginx as a plain reverse proxy (upstream keepalive) to it
#   m  minimal     a relay on quellar's own stack (Asio coroutines, Beast, a
#                  worker per core, a pool per worker) that does nothing else
#                  (bench/proxy/minimal_proxy.cpp): what the stack itself costs
#   c  quellar     a dashboard query by GET with one X-Auth-Token whose
#                  identity is cached (session mode, a tiny stand-in backend
#                  answering {"project_id":"p1"}, TTL 120 s)
#   c1 quellar-lua the same through the wrk Lua script with one token (the
#                  load side's cost as in d, so d is compared with this)
#   d  quellar-20  20 distinct tokens rotated by the wrk Lua script; the
#                  stand-in must see exactly 20 validations
#   e  quellar-20p as d, each token of a project of its own: the load is 20
#                  tenants, so the bound on one project's queries in flight
#                  (15), which throttles c, c1 and d by design, is not reached
# Each case: wrk -t2 -cN for WARMUP, then DURATION with --latency, for every
# N in CALLERS; the cases run interleaved (every case at one N, then the next
# N), ROUNDS times. Figures per case: req/s, req/s / nginx (b of the same
# round and N), p99, CPU per request of the proxy split into user and kernel
# time (utime and stime of /proc/PID/stat over the measured run / requests),
# the connections the proxy holds to the backend mid-run (ss), the new
# connections the backend accepted during the measured run (nginx
# stub_status), validations the stand-in received, errors; for quellar also
# VmRSS mid-run and VmHWM.
#
# Pinning (machines with at least 8 CPUs; PIN=0 turns it off): every proxy
# under test (nginx's workers, each quellar) on the same two cores (2,3), the
# backend on core 4, wrk on cores 5-6, the stand-in identity backend on 7.
# A quellar started on two cores sizes its workers to them.
#
# Usage: bench/proxy/run-comparison.sh [BUILD_DIR]   (default build/release of this tree)
# Environment:
#   DURATION (10s), WARMUP (2s), ROUNDS (1), CALLERS ("8 64 256")
#   QUELLAR_BIN      the binary (default BUILD_DIR/cmd/quellar/quellar, built if missing)
#   QUELLAR_BASELINE another quellar binary; its c, c1, d run interleaved with ours
#   MINIMAL_BIN      the relay of case m (default BUILD_DIR/bench/proxy/minimal-proxy;
#                    the case is left out when there is none)
#   PROXY_WORKERS (2), BACKEND_WORKERS (1): nginx worker processes
#   PIN=0            no pinning
#   KEEP_LOGS=1 keeps the work directory (wrk outputs, logs) and prints its path
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
source_dir="$(cd "$here/../.." && pwd)"
build_dir="${1:-$source_dir/build/release}"
duration="${DURATION:-10s}"
warmup="${WARMUP:-2s}"
rounds="${ROUNDS:-1}"
callers="${CALLERS:-8 64 256}"
proxy_workers="${PROXY_WORKERS:-2}"
backend_workers="${BACKEND_WORKERS:-1}"
ttl=120
tokens=20
peers="$source_dir/scripts/peers"
. "$peers/lib.sh"
body_file="$source_dir/tests/peers/data/prometheus-vector.json"
query='sum by (code) (rate(http_requests_total{job="app"}[5m]))'

pin=1
[[ ${PIN:-1} == 0 ]] && pin=0
if ((pin)) && { ! command -v taskset >/dev/null || (($(nproc) < 8)); }; then
  echo "note: $(nproc) CPUs (or no taskset): nothing is pinned, and the figures share the cores" >&2
  pin=0
fi
proxy_cpus=2,3 backend_cpus=4 load_cpus=5,6 identity_cpus=7
# on CPUS COMMAND...: runs COMMAND on those CPUs (as it is, unpinned). For
# a process started in the background, whose pid is wanted, run_on CPUS
# sets the prefix "${run_prefix[@]}" instead (taskset execs the command).
on() { if ((pin)); then taskset -c "$1" "${@:2}"; else "${@:2}"; fi; }
run_on() { if ((pin)); then run_prefix=(taskset -c "$1"); else run_prefix=(); fi; }
# pin_pids CPUS PID...: moves running processes (all their threads) there.
pin_pids() {
  ((pin)) || return 0
  local cpus=$1 pid; shift
  for pid in "$@"; do taskset -a -p -c "$cpus" "$pid" >/dev/null; done
}

for tool in wrk nginx python3 curl ss; do
  command -v "$tool" >/dev/null || { echo "$tool missing" >&2; exit 1; }
done

quellar_bin="${QUELLAR_BIN:-$build_dir/cmd/quellar/quellar}"
if [[ -z ${QUELLAR_BIN:-} && ! -x $quellar_bin ]]; then
  cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$build_dir" -j2 quellar minimal-proxy >/dev/null
fi
[[ -x $quellar_bin ]] || { echo "no quellar binary at $quellar_bin" >&2; exit 1; }
baseline_bin="${QUELLAR_BASELINE:-}"
minimal_bin="${MINIMAL_BIN:-$build_dir/bench/proxy/minimal-proxy}"
[[ -x $minimal_bin ]] || { echo "note: no relay at $minimal_bin: case m is left out" >&2; minimal_bin=""; }
[[ -z $baseline_bin || -x $baseline_bin ]] || { echo "no quellar binary at $baseline_bin" >&2; exit 1; }

ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
work="$(mktemp -d)"
peers_cleanup_on_exit "$work"
clk_tck=$(getconf CLK_TCK)
cpu_ticks() {  # cpu_ticks PID... -> "utime stime" summed, in clock ticks
  local user=0 kernel=0 pid stat
  for pid in "$@"; do
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    stat=${stat##*) }  # the fields after the command name
    set -- $stat
    user=$((user + ${12})) kernel=$((kernel + ${13}))
  done
  echo "$user $kernel"
}
# Connections the backend has accepted so far (its stub_status; this
# request's own connection included, so a difference of two counts one extra).
accepted() { curl -fsS --max-time 5 "http://127.0.0.1:$backend_port/__status" | awk 'NR == 3 {print $1}'; }
# Established connections with the backend held by any of PIDS (comma-separated).
held() {
  local pattern; pattern=$(echo "$1" | sed 's/,/|/g')
  ss -Htnp state established "( dport = :$backend_port )" | grep -cE "pid=($pattern)," || true
}
status_kib() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
urlencode() { python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$1"; }
validations() { wc -l <"$work/validations.log"; }

# --- peers -----------------------------------------------------------------
"$peers/nginx-static-up" --dir "$work/backend" --body "$body_file" --workers "$backend_workers" >"$work/backend.env"
peers_track_nginx "$work/backend"
backend_port=$(. "$work/backend.env"; echo "$NGINX_PORT")
backend_pid=$(. "$work/backend.env"; echo "$NGINX_PID")
pin_pids "$backend_cpus" "$backend_pid" $(pgrep -P "$backend_pid")
"$peers/nginx-static-up" --dir "$work/proxy" --proxy-to "127.0.0.1:$backend_port" --workers "$proxy_workers" \
  >"$work/proxy.env"
peers_track_nginx "$work/proxy"
proxy_port=$(. "$work/proxy.env"; echo "$NGINX_PORT")
proxy_pid=$(. "$work/proxy.env"; echo "$NGINX_PID")
pin_pids "$proxy_cpus" "$proxy_pid" $(pgrep -P "$proxy_pid")

session_port=$(peers_free_port)
run_on "$identity_cpus"
"${run_prefix[@]}" python3 "$source_dir/tests/peers/token_session_backend.py" "$session_port" "$work/validations.log" &
peers_track_pid "$!"
peers_wait_port "$session_port"

# start_pinned NAME BINARY ARGS...: a proxy under test on the proxies' cores,
# listening on a free port of loopback; sets started_pid and started_port.
start_pinned() {
  local name=$1 binary=$2; shift 2
  started_port=$(peers_free_port)
  run_on "$proxy_cpus"
  "${run_prefix[@]}" "$binary" --listen-address="127.0.0.1:$started_port" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  started_pid=$!
  peers_track_pid "$started_pid"
  peers_wait_port "$started_port"
}
declare -A qpid qport
start_quellar() {  # start_quellar NAME BINARY
  start_pinned "$1" "$2" --prometheus-address="127.0.0.1:$backend_port" \
    --backend-auth-url="http://127.0.0.1:$session_port/whoami" --cache-item-ttl="$ttl"
  qpid[$1]=$started_pid
  qport[$1]=$started_port
}
start_quellar ours "$quellar_bin"
if [[ -n $minimal_bin ]]; then
  start_pinned minimal "$minimal_bin" --backend-address="127.0.0.1:$backend_port"
  minimal_pid=$started_pid minimal_port=$started_port
fi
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
[[ -z $minimal_bin ]] || check "http://127.0.0.1:$minimal_port$path"
for name in "${!qport[@]}"; do check "http://127.0.0.1:${qport[$name]}$path" -H "X-Auth-Token: check-$name"; done

# --- one case --------------------------------------------------------------
results="$work/results"
: >"$results"
# run_case N ROUND LABEL URL PIDS(comma-separated, "" for none) QUELLAR_PID wrk-args...
run_case() {
  local n=$1 round=$2 label=$3 url=$4 cpu_pids=$5 qp=$6; shift 6
  local out="$work/wrk-$n-$round-$label.txt" before after v0 v1 rss="-" hwm="-" conns="-" a0 a1
  local -a cpids=()
  local sampler=""
  [[ -n $cpu_pids ]] && IFS=, read -r -a cpids <<<"$cpu_pids"
  v0=$(validations)
  on "$load_cpus" wrk -t2 -c"$n" -d"$warmup" "$url" "$@" >/dev/null
  a0=$(accepted)
  before=$(cpu_ticks "${cpids[@]}")
  if [[ -n $cpu_pids ]]; then
    (
      sleep "$(awk -v d="${duration%s}" 'BEGIN {print d / 2}')"
      [[ -z $qp ]] || status_kib "$qp" VmRSS >"$work/rss"
      held "$cpu_pids" >"$work/conns"
    ) &
    sampler=$!
  fi
  on "$load_cpus" wrk -t2 -c"$n" -d"$duration" --latency "$url" "$@" >"$out"
  after=$(cpu_ticks "${cpids[@]}")
  a1=$(accepted)
  [[ -z $sampler ]] || wait "$sampler" 2>/dev/null || true
  v1=$(validations)
  local requests rps p99 errors
  requests=$(awk '/requests in/ {print $1}' "$out")
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$out")
  p99=$(awk '$1 == "99%" {v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
                          m = (u == "us") ? 0.001 : (u == "ms") ? 1 : (u == "s") ? 1000 : 60000;
                          printf "%.2f", v * m}' "$out")
  errors=$(awk '/Non-2xx/ {n += $NF} /Socket errors/ {gsub(/,/, ""); n += $4 + $6 + $8 + $10} END {print n + 0}' "$out")
  local user="-" kernel="-"
  if ((${#cpids[@]})); then
    read -r user kernel < <(awk -v b="$before" -v a="$after" -v h="$clk_tck" -v r="$requests" 'BEGIN {
      split(b, x, " "); split(a, y, " ")
      printf "%.1f %.1f\n", (y[1] - x[1]) / h * 1e6 / r, (y[2] - x[2]) / h * 1e6 / r }')
    conns=$(cat "$work/conns")
  fi
  if [[ -n $qp ]]; then
    rss=$(awk '{printf "%.1f", $1 / 1024}' "$work/rss")
    hwm=$(status_kib "$qp" VmHWM | awk '{printf "%.1f", $1 / 1024}')
  fi
  local load; load=$(cut -d' ' -f1 /proc/loadavg)
  # The second status request's own connection is not the proxy's.
  echo "$n $round $label $rps $p99 $user $kernel $rss $hwm $((v1 - v0)) $conns $((a1 - a0 - 1)) $errors $load" >>"$results"
  printf '  c=%-4s round %s %-8s %10s req/s  p99 %8s ms  load %s\n' "$n" "$round" "$label" "$rps" "$p99" "$load" >&2
}

nginx_cpu_pids() { { echo "$proxy_pid"; pgrep -P "$proxy_pid"; } | paste -sd,; }

quellar_cases() {  # quellar_cases N ROUND NAME SUFFIX
  local n=$1 round=$2 name=$3 sfx=$4 url="http://127.0.0.1:${qport[$3]}$path" qp=${qpid[$3]}
  local tag="c$n-r$round-$name"
  run_case "$n" "$round" "c$sfx" "$url" "$qp" "$qp" -H "X-Auth-Token: $tag-single"
  run_case "$n" "$round" "c1$sfx" "$url" "$qp" "$qp" -s "$here/rotate-tokens.lua" -- 1 "$tag-lua-"
  run_case "$n" "$round" "d$sfx" "$url" "$qp" "$qp" -s "$here/rotate-tokens.lua" -- "$tokens" "$tag-rot-"
  run_case "$n" "$round" "e$sfx" "$url" "$qp" "$qp" -s "$here/rotate-tokens.lua" -- "$tokens" "project-" "-$tag"
}

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
start_load=$(cut -d' ' -f1-3 /proc/loadavg)
for round in $(seq "$rounds"); do
  for n in $callers; do
    run_case "$n" "$round" a "http://127.0.0.1:$backend_port$path" "" ""
    run_case "$n" "$round" b "http://127.0.0.1:$proxy_port$path" "$(nginx_cpu_pids)" ""
    [[ -z $minimal_bin ]] || run_case "$n" "$round" m "http://127.0.0.1:$minimal_port$path" "$minimal_pid" ""
    [[ -n $baseline_bin ]] && quellar_cases "$n" "$round" base "-base"
    quellar_cases "$n" "$round" ours ""
  done
done
end_load=$(cut -d' ' -f1-3 /proc/loadavg)

# --- table -----------------------------------------------------------------
echo
echo "wrk -t2 -cN -d$duration --latency (after $warmup warm-up) on loopback, N in: $callers; $rounds round(s)"
if ((pin)); then
  echo "pinned: proxies under test on cores $proxy_cpus, backend on $backend_cpus, wrk on $load_cpus, identity stand-in on $identity_cpus"
else
  echo "not pinned: $(nproc) CPUs shared by wrk, backend, proxy (and other work)"
fi
echo "load average $start_load at start, $end_load at end"
echo "query: $query (GET, X-Auth-Token, session mode, TTL ${ttl}s)"
echo "a: direct to the backend   b: nginx proxy   m: a bare relay on quellar's stack   c: quellar, cached identity"
echo "c1: as c through the wrk Lua script (one token)   d: as c1 with $tokens tokens rotated"
echo "e: as d, each token of a project of its own ($tokens projects: no project reaches its bound in flight)"
[[ -n $baseline_bin ]] && echo "-base: the baseline binary $baseline_bin"
awk '
  { key[$1 " " $2 " " $3] = $4; line[NR] = $0 }
  END {
    fmt = "%5s %-5s %-8s %10s %7s %8s %8s %8s %8s %6s %6s %7s %6s %7s %5s\n"
    printf fmt, "N", "round", "case", "req/s", "/nginx", "p99 ms", "user us", "sys us", "cpu us",
      "conns", "new", "valid", "rss", "hwm", "err"
    for (i = 1; i <= NR; i++) {
      split(line[i], f, " ")
      b = key[f[1] " " f[2] " b"]
      vb = b ? sprintf("%.2f", f[4] / b) : "-"
      cpu = (f[6] == "-") ? "-" : sprintf("%.1f", f[6] + f[7])
      printf fmt, f[1], f[2], f[3], f[4], vb, f[5], f[6], f[7], cpu, f[11], f[12], f[10], f[8], f[9], f[13]
    }
  }' "$results"
echo
echo "Medians over the rounds (req/s, /nginx, p99 ms, cpu us):"
median() { sort -g | awk '{v[NR] = $1} END {if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
awk '{print $1, $3}' "$results" | awk '!seen[$0]++' | while read -r n label; do
  rows=$(awk -v n="$n" -v l="$label" '$1 == n && $3 == l' "$results")
  ratios=$(awk -v n="$n" -v l="$label" '$1 == n && $3 == "b" {b[$2] = $4} $1 == n && $3 == l {r[$2] = $4}
                END {for (k in r) if (b[k]) print r[k] / b[k]}' "$results")
  printf '  N=%-4s %-8s %10s %7s %8s %8s\n' "$n" "$label" \
    "$(echo "$rows" | awk '{print $4}' | median)" "$(echo "$ratios" | median | awk '{printf "%.2f", $1}')" \
    "$(echo "$rows" | awk '{print $5}' | median)" \
    "$(echo "$rows" | awk '$6 != "-" {print $6 + $7}' | median)"
done
echo
echo "/nginx: req/s of the case / req/s of b (same N and round); user/sys us: CPU time per request"
echo "of the proxy (quellar process; nginx master+workers for b), in user space and in the kernel;"
echo "conns: the proxy's established connections to the backend mid-run; new: connections the"
echo "backend accepted during the measured run (stub_status); valid: validations the stand-in"
echo "received during the case (warm-up included); rss: quellar VmRSS mid-run; hwm: VmHWM after;"
echo "err: non-2xx answers + socket errors"
