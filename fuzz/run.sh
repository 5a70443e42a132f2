#!/bin/sh
# Runs the fuzz targets, each for FUZZ_SECONDS (default 60), niced, and prints the executions of each.
# Builds them first (fuzz/build.sh) unless FUZZ_NO_BUILD=1. Inputs that found something new are kept
# in fuzz/corpus/<target>/ for the next run; inputs that failed go to fuzz/crashes/.
#   FUZZ_SECONDS=600 FUZZ_TARGETS="json dsjc" fuzz/run.sh
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${FUZZ_SECONDS:-60}
targets=${FUZZ_TARGETS:-json ndjson dsjc shape decimal engine}
build=${FUZZ_BUILD:-$top/fuzz/build}
corpus=${FUZZ_CORPUS:-$top/fuzz/corpus}
crashes=$top/fuzz/crashes
cd "$top"
[ "${FUZZ_NO_BUILD:-0}" = 1 ] || sh fuzz/build.sh
seeds=$(mktemp -d "${TMPDIR:-/tmp}/brenvolt-seeds.XXXXXX")
logs=$(mktemp -d "${TMPDIR:-/tmp}/brenvolt-fuzzlog.XXXXXX")
trap 'rm -rf "$seeds" "$logs"' EXIT
Rscript fuzz/seeds.R "$seeds" "${BRENVOLT_TESTDATA:-}"
mkdir -p "$crashes"

status=0
total=0
for t in $targets; do
  mkdir -p "$corpus/$t"
  # R keeps much of its memory until it exits, which LeakSanitizer would take for leaks; leaks are
  # measured by make memcheck instead.
  R_LIBS="$build/lib" ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1" \
    nice -n 10 "$build/fuzz-$t" -max_total_time="$seconds" -max_len=16384 -timeout=20 -rss_limit_mb=4096 \
    -dict=fuzz/dsjson.dict -print_final_stats=1 -artifact_prefix="$crashes/$t-" \
    "$corpus/$t" "$seeds/$t" >"$logs/$t.log" 2>&1 || {
      status=1
      echo "fuzz $t: FAILED"
      grep -E "^fuzz:|ERROR: |SUMMARY: |runtime error|Test unit written" "$logs/$t.log" | head -20
    }
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$logs/$t.log")
  runs=${runs:-0}
  total=$((total + runs))
  echo "fuzz $t: $runs executions in ${seconds}s, corpus $(ls "$corpus/$t" | wc -l) inputs"
  [ -z "${FUZZ_KEEP_LOGS:-}" ] || cp "$logs/$t.log" "$FUZZ_KEEP_LOGS/$t.log"
done
echo "fuzz: $total executions in total"
exit $status
