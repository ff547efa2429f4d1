#!/bin/sh
# Runs the PromQL adjust fuzzer for a bounded time.
# usage: fuzz/promql/run-fuzz.sh BUILD_DIR SECONDS
# BUILD_DIR is a clang build configured with -DQUELLAR_BUILD_FUZZ=ON.
set -eu
if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_DIR SECONDS" >&2
  exit 2
fi
build=$1
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
bin="$build/fuzz/promql/fuzz_promql_adjust"
[ -x "$bin" ] || ninja -C "$build" fuzz_promql_adjust
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# New inputs go to a scratch corpus; the checked-in seeds are only read.
exec_dir="$work/corpus"
mkdir -p "$exec_dir"
"$bin" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -dict="$here/promql.dict" -artifact_prefix="$work/" "$exec_dir" "$here/corpus" || {
  status=$?
  for f in "$work"/crash-* "$work"/timeout-* "$work"/leak-* "$work"/oom-*; do
    [ -e "$f" ] && cp "$f" "$build/" && echo "saved $(basename "$f") in $build" >&2
  done
  exit $status
}
