#!/bin/sh
# Runs every libFuzzer target side by side for the same time and prints each
# one's closing line (executions, coverage, speed).
# Usage: run.sh BUILD_DIR SECONDS [TARGET...]
# New inputs go to BUILD_DIR/corpus/<target> (the committed seeds stay as
# they are); a crash leaves its input in BUILD_DIR/artifacts/<target>/, to be
# copied into tests/fuzz/regressions/<target>/ once it is fixed.
set -u
build=$1
seconds=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
targets=${*:-"framing process_requests log_reader http_request json_field query_param glob meta_flags"}
pids=""
for t in $targets; do
  mkdir -p "$build/corpus/$t" "$build/artifacts/$t" "$build/logs"
  dict=""
  [ -f "$here/$t.dict" ] && dict="-dict=$here/$t.dict"
  "$build/tests/fuzz/fuzz_$t" "$build/corpus/$t" "$here/corpus/$t" $dict \
    -max_total_time="$seconds" -rss_limit_mb=4096 -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$t/" >"$build/logs/$t.log" 2>&1 &
  pids="$pids $!:$t"
done
failed=0
for entry in $pids; do
  pid=${entry%%:*}
  t=${entry#*:}
  if wait "$pid"; then status=ok; else status=FAILED; failed=1; fi
  line=$(grep -E '^#[0-9]+' "$build/logs/$t.log" | tail -n 1)
  printf '%-13s %-6s %s\n' "$t" "$status" "$line"
done
[ "$failed" = 0 ] || echo "see $build/logs/ and $build/artifacts/" >&2
exit "$failed"
