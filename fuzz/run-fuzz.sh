#!/bin/sh
# Runs every fuzz target for its share of a total time.
# usage: fuzz/run-fuzz.sh BUILD_DIR TOTAL_SECONDS
# BUILD_DIR is a clang build configured with -DQUELLAR_BUILD_FUZZ=ON.
# Each line below: directory under fuzz/, target, dictionary, weight. The
# PromQL front end has the largest grammar and gets the largest share.
set -eu
if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_DIR TOTAL_SECONDS" >&2
  exit 2
fi
build=$1
total=$2
here=$(cd "$(dirname "$0")" && pwd)
targets='promql fuzz_promql_adjust promql.dict 3
http fuzz_http_inputs http.dict 1
query_string fuzz_query_string query_string.dict 1
identity fuzz_identity identity.dict 1'
weights=$(echo "$targets" | awk '{s += $4} END {print s}')
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "$targets" | while read -r dir target dict weight; do
  seconds=$((total * weight / weights))
  [ "$seconds" -ge 1 ] || seconds=1
  bin="$build/fuzz/$dir/$target"
  [ -x "$bin" ] || ninja -C "$build" "$target"
  # New inputs go to a scratch corpus; the checked-in seeds are only read.
  mkdir -p "$work/$dir/corpus"
  echo "fuzzing $target for ${seconds}s"
  "$bin" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -dict="$here/$dir/$dict" -artifact_prefix="$work/$dir/" "$work/$dir/corpus" "$here/$dir/corpus" || {
    status=$?
    for f in "$work/$dir"/crash-* "$work/$dir"/timeout-* "$work/$dir"/leak-* "$work/$dir"/oom-*; do
      [ -e "$f" ] && cp "$f" "$build/" && echo "saved $(basename "$f") of $target in $build" >&2
    done
    exit $status
  }
done
