#!/usr/bin/env bash
# What hostile callers can make quellar's memory cost, one row per kind of
# caller, each row in a fresh quellar process (session mode: a short token and a
# session cookie checked by a stand-in session backend; nginx answers as
# Prometheus at once with a static JSON document):
#   a   64 connections without a token, each sending 9 MiB of a 10 MiB POST body
#       to /api/v1/query, then holding for HOLD seconds
#   b   the same on a path that is not routed
#   c   one tenant: a 10 MiB form body query=label_join(up,"a","b","","",...)
#       (about 1.5 million arguments)
#   c4  four of those at once
#   d   one tenant: one selector with 300,000 regex matchers in a form body
#   e   5,000 connections with a half-sent request header, held HOLD seconds
#   f   64 authenticated callers, each with a token of its own, each holding 9 MiB
#       of a 10 MiB form body
#   g   big answers to slow readers: Prometheus answers 14 MiB of JSON, 64 callers
#       (SLOW_CALLERS) ask for it and read nothing for SLOW_SECONDS (beyond a 60 s
#       send timeout); the honest caller is of another project
#   h   7 callers with a garbage token each announce a 10 MiB + 1 form body and send
#       nothing; meanwhile an honest POST with a small form body (its time in the note)
#   i   150 connections, each a ~1 MB header of 120,000 small fields plus
#       Content-Length: 1, no body, no token
#   j   one tenant: a 10 MiB form body query=up& then a& 5.2 million times
#   j6  six of those at once (what the body budget admits)
#   k   40 callers at once, each a GET with a 1 MB URL of a&
#   l   one tenant: 9 MB of multipart parts
#   m   the identity service answers one caller 200 with a 300 MB body
#   n   four projects each leave nine 4 MiB answers unread (the budget's four
#       shares); a fifth project then asks for five 2 MiB answers, one after the
#       other (their times in the note). Backend: tests/peers/answer_backend.py
#   o   an answer whose chunked body never ends (the backend stops sending after
#       1.5 GiB without ending it): its status and time; the peak is its cost
# For each row: quellar's VmRSS before the load (idle), its VmHWM over the row
# (peak), the CPU seconds it spent during the load, its VmRSS 1 s, 2 s and 5 s after the load ended, whether an honest caller
# (a valid GET query with credentials of its own) got 200 during the load and
# after it, and what the hostile requests were answered (status x count; "none":
# no answer, "closed"/"reset": the proxy ended the connection without one).
#
# Usage: bench/memory/run-hostile.sh [QUELLAR_BIN]
#   (default BUILD_DIR/cmd/quellar/quellar, BUILD_DIR defaulting to build/release
#   in the repository; built there when missing)
# Environment:
#   ROWS ("a b c c4 d e f g h i j j6 k l m n o"), HOLD (5), SLOW_SECONDS (70), SLOW_CALLERS (64)
#   BUILD_DIR   where to find (or build) the binary when none is given
#   KEEP_LOGS=1 keeps the work directory (quellar's logs, raw results) and prints its path
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
source_dir="$(cd "$here/../.." && pwd)"
build_dir="${BUILD_DIR:-$source_dir/build/release}"
rows="${ROWS:-a b c c4 d e f g h i j j6 k l m n o}"
hold="${HOLD:-5}"
slow_seconds="${SLOW_SECONDS:-70}"
slow_callers="${SLOW_CALLERS:-64}"
peers="$source_dir/scripts/peers"
. "$peers/lib.sh"
small_body="$source_dir/tests/peers/data/prometheus-vector.json"

for tool in nginx python3 curl; do
  command -v "$tool" >/dev/null || { echo "$tool missing" >&2; exit 1; }
done

quellar_bin="${1:-$build_dir/cmd/quellar/quellar}"
if [[ -z ${1:-} && ! -x $quellar_bin ]]; then
  cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$build_dir" -j2 quellar >/dev/null
fi
[[ -x $quellar_bin ]] || { echo "no quellar binary at $quellar_bin" >&2; exit 1; }
quellar_bin="$(cd "$(dirname "$quellar_bin")" && pwd)/$(basename "$quellar_bin")"

# Row e holds 5,000 connections: quellar and the load generator inherit this.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if (($(ulimit -n) < 5200)) && [[ " $rows " == *" e "* ]]; then
  echo "warning: ulimit -n is $(ulimit -n); row e needs more than 5,000 descriptors" >&2
fi

work="$(mktemp -d)"
peers_cleanup_on_exit "$work"

# --- peers -----------------------------------------------------------------
# Not in a command substitution: the clean-up must see the directory.
backend_up() {  # backend_up NAME BODY_FILE
  "$peers/nginx-static-up" --dir "$work/$1" --body "$2" >"$work/$1.env"
  peers_track_nginx "$work/$1"
}
backend_port() { (. "$work/$1.env"; echo "$NGINX_PORT"); }
backend_up small "$small_body"
small_port=$(backend_port small)
big_port=""
if [[ " $rows " == *" g "* ]]; then
  # A range answer of about 14 MiB: one series with many points.
  python3 - "$work/big.json" <<'EOF'
import sys
# every point is '[TIMESTAMP,"D"],', 17 bytes
points = ",".join(f'[{1700000000 + i},"{i % 10}"]' for i in range(14 * 1024 * 1024 // 17))
with open(sys.argv[1], "w") as f:
    f.write('{"status":"success","data":{"resultType":"matrix","result":[{"metric":'
            '{"__name__":"up","project_id":"p1"},"values":[' + points + ']}]}}')
EOF
  backend_up big "$work/big.json"
  big_port=$(backend_port big)
  big_mib=$(awk -v b="$(stat -c %s "$work/big.json")" 'BEGIN {printf "%.1f", b / 1048576}')
fi

answers_port=""
if [[ " $rows " == *" n "* || " $rows " == *" o "* ]]; then
  answers_port=$(peers_free_port)
  python3 "$source_dir/tests/peers/answer_backend.py" "$answers_port" &
  peers_track_pid "$!"
  peers_wait_port "$answers_port"
fi

session_port=$(peers_free_port)
python3 "$source_dir/tests/peers/token_session_backend.py" "$session_port" "$work/validations.log" &
peers_track_pid "$!"
peers_wait_port "$session_port"

# --- rows ------------------------------------------------------------------
results="$work/results.jsonl"
: >"$results"
run_row() {  # run_row ROW
  local row=$1 port backend=$small_port qpid
  [[ $row == g ]] && backend=$big_port
  [[ $row == n || $row == o ]] && backend=$answers_port
  port=$(peers_free_port)
  "$quellar_bin" --listen-address="127.0.0.1:$port" --prometheus-address="127.0.0.1:$backend" \
    --backend-auth-url="http://127.0.0.1:$session_port/whoami" --cache-item-ttl=120 \
    >"$work/quellar-$row.out" 2>"$work/quellar-$row.err" &
  qpid=$!
  peers_track_pid "$qpid"
  peers_wait_port "$port"
  echo "row $row (quellar pid $qpid) ..." >&2
  local expect=()
  [[ $row == g ]] && expect=(--expect "$work/big.json")
  if ! python3 "$here/hostile_load.py" "$row" --port "$port" --pid "$qpid" \
         --hold "$hold" --slow-seconds "$slow_seconds" --callers "$slow_callers" "${expect[@]}" >>"$results"; then
    echo "{\"case\":\"$row\",\"note\":\"load generator failed\"}" >>"$results"
  fi
  if ! kill -0 "$qpid" 2>/dev/null; then
    echo "quellar exited during row $row: $(tail -n 3 "$work/quellar-$row.err")" >&2
  fi
  kill "$qpid" 2>/dev/null || true
  wait "$qpid" 2>/dev/null || true
}

start_load=$(cut -d' ' -f1-3 /proc/loadavg)
for row in $rows; do run_row "$row"; done
end_load=$(cut -d' ' -f1-3 /proc/loadavg)

# --- table -----------------------------------------------------------------
echo
echo "quellar: $quellar_bin"
echo "$(nproc) cores shared with the load generator; load average $start_load at start, $end_load at end"
echo "hold ${hold}s; slow readers ${slow_seconds}s${big_mib:+; big answer $big_mib MiB}"
python3 - "$results" <<'EOF'
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
yn = lambda v: "-" if v is None else v
fmt = "{:<4} {:>8} {:>8} {:>6} {:>8} {:>8} {:>8} {:>9} {:>9}  {:<14} {}"
print(fmt.format("case", "idle MiB", "peak MiB", "cpu s", "+1s MiB", "+2s MiB", "+5s MiB", "during", "after", "hostile",
                 "note"))
for r in rows:
    print(fmt.format(r["case"], r.get("idle", "-"), r.get("peak", "-"), r.get("cpu", "-"), r.get("rss1", "-"),
                     r.get("rss2", "-"), r.get("rss5", "-"),
                     yn(r.get("during")), yn(r.get("after")), r.get("result", "-"), r.get("note", "")))
EOF
echo "idle: VmRSS before the load; peak: VmHWM of the row's process; cpu s: its CPU time during the load; +1s/+2s/+5s: VmRSS after the load ended"
echo "during/after: an honest GET query answered 200 while the load was on / after it ended, and how long it took"
