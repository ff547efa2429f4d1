#!/usr/bin/env bash
# What one proxied request costs quellar in user space, as counts rather than
# timings (which a shared machine makes noisy): user-space instructions and
# cycles (`perf stat -e instructions:u,cycles:u`) and calls of libc's malloc
# (a uprobe, `probe_libc:malloc`, when it has been set up with
# `perf probe -x <libc> malloc`) over one wrk run, each divided by the
# requests served. With `perf probe -x <libc> memalign` it also counts
# `probe_libc:memalign`: Asio takes coroutine frames that its per-thread
# cache cannot hold (more than 1,020 bytes, or none free) from memalign, so
# a frame that has outgrown the cache shows as about one call per request.
# Same set-up as run-profile.sh: the static JSON backend, cached identity,
# the same two-aggregation query, quellar on cores 2,3.
#
# Usage: bench/proxy/run-counts.sh [BUILD_DIR]   (default build/release of this tree)
# Environment: DURATION (4s), WARMUP (2s), CALLERS (64), ROUNDS (1),
#   QUELLAR_BIN (default BUILD_DIR/cmd/quellar/quellar), PIN=0 (no taskset)
#   STACKS=1  also records where the mallocs come from (perf record --call-graph
#             dwarf on the uprobe, over a short run) and prints the callers
#             that quellar's own code and Boost make, by count
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
source_dir="$(cd "$here/../.." && pwd)"
build_dir="${1:-$source_dir/build/release}"
duration="${DURATION:-4s}"
warmup="${WARMUP:-2s}"
callers="${CALLERS:-64}"
rounds="${ROUNDS:-1}"
for tool in wrk nginx python3 perf; do
  command -v "$tool" >/dev/null || { echo "$tool missing" >&2; exit 1; }
done
quellar_bin="${QUELLAR_BIN:-$build_dir/cmd/quellar/quellar}"
[[ -x $quellar_bin ]] || { echo "no quellar binary at $quellar_bin" >&2; exit 1; }
events=instructions:u,cycles:u
if perf stat -e probe_libc:malloc true >/dev/null 2>&1; then events+=,probe_libc:malloc; fi
if perf stat -e probe_libc:memalign true >/dev/null 2>&1; then events+=,probe_libc:memalign; fi

work="$(mktemp -d)"
. "$here/profiled-stack.sh"
wrk -t2 -c"$callers" -d"$warmup" "$quellar_url" "${token[@]}" >/dev/null

echo "== per request, user space (perf stat -e $events, wrk -t2 -c$callers -d$duration)"
for ((round = 1; round <= rounds; round++)); do
  # The counters span the whole wrk run (and a little idle time around it),
  # so every request served is counted.
  perf stat -x, -e "$events" -p "$quellar_pid" -o "$work/stat.txt" >/dev/null 2>&1 &
  counter=$!
  sleep 0.3
  wrk -t2 -c"$callers" -d"$duration" "$quellar_url" "${token[@]}" >"$work/wrk.txt"
  sleep 0.3
  kill -INT "$counter"
  wait "$counter" || true
  n=$(awk '/requests in/ {print $1}' "$work/wrk.txt")
  awk -F, -v n="$n" -v round="$round" '
    $3 != "" && $1 ~ /^[0-9]+$/ { v[$3] = $1 }
    END {
      printf "round %d: %d requests", round, n
      for (k in v) printf ", %s %.2f", k, v[k] / n
      printf "\n"
    }' "$work/stat.txt"
done

if [[ ${STACKS:-0} == 1 && $events == *probe_libc:malloc* ]]; then
  stack_event=probe_libc:malloc
  # With the size (`perf probe -x <libc> 'mallocsz=malloc size=%di:u64'`), the
  # sizes asked for by each caller are listed too.
  if perf stat -e probe_libc:mallocsz true >/dev/null 2>&1; then stack_event=probe_libc:mallocsz; fi
  perf record -e "$stack_event" --call-graph dwarf,16384 -p "$quellar_pid" -o "$work/malloc.data" -- sleep 1 \
    >/dev/null 2>&1 &
  recorder=$!
  wrk -t2 -c"$callers" -d1s "$quellar_url" "${token[@]}" >"$work/wrk-stacks.txt"
  wait "$recorder" || true
  echo
  echo "== where the mallocs come from (callers, by share of the calls)"
  perf report -i "$work/malloc.data" --no-children --stdio -G -g caller,0.5,callee,function,percent \
    --percent-limit 1 2>/dev/null | grep -v '^$' | head -"${TOP:-200}" | cut -c1-180
  if [[ $stack_event == probe_libc:mallocsz ]]; then
    echo
    echo "== sizes asked for, by the innermost caller of quellar's own or Boost's (calls in the sample)"
    perf script -i "$work/malloc.data" -F trace,sym 2>/dev/null | awk '
      /size=/ { if (size != "") count[size " " caller]++; size = $0; sub(/.*size=/, "", size); caller = "?"; found = 0; next }
      !found && NF && $0 !~ /malloc|operator new|thread_info_base|std::|__gnu_cxx/ { caller = $0; found = 1 }
      END { if (size != "") count[size " " caller]++; for (k in count) print count[k], k }' |
      sort -rn | head -40 | cut -c1-180
  fi
fi
