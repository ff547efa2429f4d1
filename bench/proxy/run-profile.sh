#!/usr/bin/env bash
# Where a proxied request's cost goes, for quellar and for nginx as a plain
# reverse proxy, on loopback against the same static JSON backend as
# run-comparison.sh (same query, cached identity, wrk -t2 -c64 by default):
#   1. system calls per request: `strace -c -f` on the quellar process and on
#      the single nginx proxy worker, each over one wrk run of DURATION
#      (strace slows the traced process; the counts per request are the figure);
#   2. quellar's memory: VmRSS and RssAnon (private) idle after start,
#      sampled mid-run under load, and VmHWM after;
#   2b. the same at full speed, untraced: `perf stat -e 'syscalls:sys_enter_*'`
#      on the quellar process over one wrk run, with the failed reads
#      counted apart (sys_exit_recvfrom with ret < 0); skipped when perf
#      cannot count those tracepoints here, or PERF=0;
#   3. a CPU profile of quellar under load (`perf record -g`, skipped when
#      perf is missing or PERF=0): the top symbols and the split by object.
#
# Usage: bench/proxy/run-profile.sh [BUILD_DIR]   (default build/release of this tree)
# Environment:
#   DURATION (5s), WARMUP (2s), TOP (15 symbols), CALLERS (64: wrk connections)
#   QUELLAR_BIN  the binary (default BUILD_DIR/cmd/quellar/quellar)
#   PERF_RECORD_ARGS  how perf records (default -g; "--call-graph dwarf" for callers of libc)
#   PERF=0       no CPU profile and no perf counts of system calls
#   PIN=0        quellar is not started on cores 2,3 (it is by default with >= 8 CPUs,
#                as in run-comparison.sh, so that it sizes its workers to two cores)
#   KEEP_LOGS=1  keeps the work directory (strace tables, perf.data) and prints its path
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
source_dir="$(cd "$here/../.." && pwd)"
build_dir="${1:-$source_dir/build/release}"
duration="${DURATION:-5s}"
callers="${CALLERS:-64}"
warmup="${WARMUP:-2s}"
top="${TOP:-15}"
for tool in wrk nginx python3 strace; do
  command -v "$tool" >/dev/null || { echo "$tool missing" >&2; exit 1; }
done
profile=1
[[ ${PERF:-1} == 0 ]] && profile=0
command -v perf >/dev/null || profile=0

quellar_bin="${QUELLAR_BIN:-$build_dir/cmd/quellar/quellar}"
[[ -x $quellar_bin ]] || { echo "no quellar binary at $quellar_bin" >&2; exit 1; }

work="$(mktemp -d)"
. "$here/profiled-stack.sh"
"$peers/nginx-static-up" --dir "$work/proxy" --proxy-to "127.0.0.1:$backend_port" --workers 1 >"$work/proxy.env"
peers_track_nginx "$work/proxy"
proxy_port=$(. "$work/proxy.env"; echo "$NGINX_PORT")
proxy_worker=$(pgrep -P "$(. "$work/proxy.env"; echo "$NGINX_PID")" | head -1)

nginx_url="http://127.0.0.1:$proxy_port$path"
status_mib() { awk -v k="$2:" '$1 == k {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }
requests() { awk '/requests in/ {print $1}' "$1"; }

idle_rss=$(status_mib "$quellar_pid" VmRSS) idle_anon=$(status_mib "$quellar_pid" RssAnon)
wrk -t2 -c"$callers" -d"$warmup" "$quellar_url" "${token[@]}" >/dev/null
wrk -t2 -c"$callers" -d"$warmup" "$nginx_url" >/dev/null

# traced NAME PID URL [wrk args...]: system calls per request of PID over one wrk run.
traced() {
  local name=$1 pid=$2 url=$3 tracer; shift 3
  strace -c -f -p "$pid" -o "$work/strace-$name.txt" 2>/dev/null &
  tracer=$!
  sleep 0.5
  wrk -t2 -c"$callers" -d"$duration" "$url" "$@" >"$work/wrk-strace-$name.txt"
  sleep 0.2
  kill -INT "$tracer"
  wait "$tracer" || true
  local n; n=$(requests "$work/wrk-strace-$name.txt")
  awk -v n="$n" -v name="$name" '
    $NF == "total" { total = $4 + 0 }
    /^ *[0-9.]+ +[0-9.]+ +[0-9]+ +[0-9]+/ && $NF != "total" {
      calls[$NF] = $4; errors[$NF] = (NF == 6) ? $5 : 0; order[++k] = $NF
    }
    END {
      printf "%s: %.2f system calls per request (%d requests)\n", name, total / n, n
      for (i = 1; i <= k && i <= 8; i++) {
        s = order[i]
        printf "  %-16s %6.2f", s, calls[s] / n
        if (errors[s] > 0) printf "  (%.2f failed)", errors[s] / n
        printf "\n"
      }
    }' "$work/strace-$name.txt"
}

echo "== system calls per request (strace -c -f, wrk -t2 -c$callers -d$duration)"
traced quellar "$quellar_pid" "$quellar_url" "${token[@]}"
if ! kill -0 "$quellar_pid" 2>/dev/null; then
  wait "$quellar_pid" && status=0 || status=$?
  echo "quellar ended (status $status) while traced; its last words:" >&2
  tail -n 20 "$work/quellar.err" >&2
  exit 1
fi
traced nginx-worker "$proxy_worker" "$nginx_url"

if ((profile)) && perf stat -e 'syscalls:sys_enter_recvfrom' true >/dev/null 2>&1; then
  echo
  echo "== system calls per request at full speed (perf stat -e 'syscalls:sys_enter_*', wrk -t2 -c$callers -d$duration)"
  # The failed reads apart: on Boost 1.81's epoll reactor every read after
  # one that got bytes is tried at once, and fails when its bytes have not
  # come yet (the take-time peek fails on purpose).
  perf stat -x, -e 'syscalls:sys_enter_*' -e syscalls:sys_exit_recvfrom --filter 'ret < 0' \
    -p "$quellar_pid" -o "$work/perf-stat.txt" -- sleep "${duration%s}" >/dev/null 2>&1 &
  counter=$!
  wrk -t2 -c"$callers" -d"$duration" "$quellar_url" "${token[@]}" >"$work/wrk-perf-stat.txt"
  wait "$counter" || true
  awk -F, -v n="$(requests "$work/wrk-perf-stat.txt")" '
    $3 ~ /^syscalls:sys_enter_/ && $1 + 0 > 0 { name = $3; sub(/^syscalls:sys_enter_/, "", name); c[name] = $1; t += $1 }
    $3 == "syscalls:sys_exit_recvfrom" { failed = $1 + 0 }
    END {
      printf "quellar: %.2f system calls per request (%d requests)\n", t / n, n
      for (k in c) {
        if (c[k] / n < 0.01) continue
        printf "  %-16s %6.2f", k, c[k] / n
        if (k == "recvfrom") printf "  (%.2f failed)", failed / n
        printf "\n"
      }
    }' "$work/perf-stat.txt" | { read -r head; echo "$head"; sort -k2 -rn; }
fi

echo
echo "== quellar memory"
(
  sleep "$(awk -v d="${duration%s}" 'BEGIN {print d / 2}')"
  echo "$(status_mib "$quellar_pid" VmRSS) $(status_mib "$quellar_pid" RssAnon)" >"$work/load-rss"
) &
sampler=$!
if ((profile)); then
  perf record ${PERF_RECORD_ARGS:--g} -o "$work/perf.data" -p "$quellar_pid" -- sleep "${duration%s}" >/dev/null 2>&1 &
  recorder=$!
fi
wrk -t2 -c"$callers" -d"$duration" "$quellar_url" "${token[@]}" >"$work/wrk-load.txt"
wait "$sampler"
read -r load_rss load_anon <"$work/load-rss"
echo "idle:       VmRSS $idle_rss MiB, RssAnon $idle_anon MiB"
echo "under load: VmRSS $load_rss MiB, RssAnon $load_anon MiB ($(awk '/^Requests\/sec:/ {print $2}' "$work/wrk-load.txt") req/s)"
echo "peak:       VmHWM $(status_mib "$quellar_pid" VmHWM) MiB"

if ((profile)); then
  wait "$recorder" || true
  echo
  echo "== quellar CPU profile (perf record -g), by object"
  perf report -i "$work/perf.data" --no-children --sort dso --stdio -g none 2>/dev/null |
    awk '/^ +[0-9.]+%/' | head -6
  echo "== top $top symbols (self)"
  perf report -i "$work/perf.data" --no-children --sort sym --stdio -g none 2>/dev/null |
    awk '/^ +[0-9.]+%/' | head -"$top" | cut -c1-150
fi
