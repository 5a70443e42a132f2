#!/bin/sh
# Builds brenvolt with AddressSanitizer and UndefinedBehaviorSanitizer into a private library and runs
# the test suite (and the gctorture check) under R with the ASan runtime preloaded.
#   tools/sanitize.sh [filter]      filter: a test file topic, as for tools/run-tests.R
# With BRENVOLT_SANITIZER=thread, ThreadSanitizer instead (data races of the worker threads); a run
# meant for the tests that drive the threads (filter "threads").
# Exits non-zero when a test fails or a sanitizer reports anything.
#
# R itself is not built with ASan, so the runtime has to be preloaded: an instrumented library loaded
# later into an uninstrumented program is refused. Leak detection is off (detect_leaks=0) because R
# frees little of its own memory before it exits and LeakSanitizer cannot tell those blocks from ours;
# leaks are measured by `make memcheck`, which attributes each lost block to its allocating stack.
# allocator_may_return_null=1 keeps malloc's contract that R relies on: a request too large fails with
# NULL (and R reports it) instead of stopping the process.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
filter=${1:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/brenvolt-sanitize.XXXXXX")
trap 'rm -rf "$work"' EXIT

mode=${BRENVOLT_SANITIZER:-address}
case $mode in
  address) runtime=libasan.so; flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
           links="-fsanitize=address,undefined" ;;
  thread) runtime=libtsan.so; flags="-fsanitize=thread"; links="-fsanitize=thread" ;;
  *) echo "tools/sanitize.sh: BRENVOLT_SANITIZER must be address or thread" >&2; exit 2 ;;
esac
cxx=$(R CMD config CXX17 | awk '{print $1}')
preload=$($cxx -print-file-name=$runtime)
if [ ! -e "$preload" ]; then
  echo "tools/sanitize.sh: $cxx has no $runtime (install the compiler's sanitizer runtime)" >&2
  exit 1
fi

cat >"$work/Makevars" <<MK
CXX17FLAGS = -g -O1 -fno-omit-frame-pointer $flags
LDFLAGS = $links
MK

# Build from a copy, so that no object lands in the shared tree.
mkdir "$work/brenvolt" "$work/lib"
(cd "$top" && tar --exclude=.git --exclude=.dev-lib --exclude='bench/data' --exclude=fuzz --exclude='*.o' --exclude='*.so' -cf - .) |
  (cd "$work/brenvolt" && tar -xf -)
# The load test of R CMD INSTALL would run without the preloaded runtime; the tests below load it.
R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --no-multiarch --no-test-load -l "$work/lib" "$work/brenvolt" \
  >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }

mkdir "$work/reports"
# Some tests run R as another user (where file permissions must stop it): let it load this library
# and write its reports.
chmod a+rx "$work" "$work/lib"
chmod 1777 "$work/reports"
status=0
run() {
  LD_PRELOAD="$preload" R_LIBS="$work/lib" \
    ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:log_path=$work/reports/asan:detect_stack_use_after_return=1" \
    UBSAN_OPTIONS="print_stacktrace=1:log_path=$work/reports/ubsan" \
    "$@" || status=1
}
# The shells R's front ends start do not run under ThreadSanitizer's runtime: R's environment is set
# up by `R CMD` and only R's own program gets the runtime (tools/run-tests.R keeps it from the
# programs R starts). R's signal handlers are not ours to judge; every report is written.
run_thread() {
  R_LIBS="$work/lib" \
    TSAN_OPTIONS="log_path=$work/reports/tsan:report_signal_unsafe=0:halt_on_error=0:allocator_may_return_null=1" \
    R CMD env LD_PRELOAD="$preload" "$(R RHOME)/bin/exec/R" --no-echo --no-restore --file="$1" --args $filter ||
    status=1
}
cd "$top"
if [ "$mode" = thread ]; then
  run_thread tools/run-tests.R
else
  run Rscript tools/run-tests.R $filter
  [ -n "$filter" ] || run Rscript tools/gctorture.R
fi

# A request malloc refuses (with allocator_may_return_null=1, a line of its own) is malloc's contract,
# and some tests make such requests on purpose; anything else is a finding.
cat "$work/reports"/* 2>/dev/null >"$work/all.txt" || true
grep -v 'WARNING: AddressSanitizer failed to allocate' "$work/all.txt" >"$work/findings.txt" || true
refused=$(grep -c 'WARNING: AddressSanitizer failed to allocate' "$work/all.txt" || true)
if [ -s "$work/findings.txt" ]; then
  echo "tools/sanitize.sh: the sanitizers reported:" >&2
  cat "$work/findings.txt" >&2
  status=1
else
  echo "sanitizers: no reports (${refused:-0} allocation(s) refused by malloc as asked)"
fi
exit $status
