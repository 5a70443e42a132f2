#!/bin/sh
# Runs tools/memcheck.R (every entry point, error path and warning) under valgrind and judges the log:
# no invalid access, no use of uninitialised memory, and nothing "definitely lost" or "indirectly
# lost" whose allocating stack passes through brenvolt. R itself leaves some blocks "possibly lost"
# (and a few lost ones of its own) at exit; those are counted apart and do not fail the run.
#   tools/memcheck.sh [logfile]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/brenvolt-memcheck.XXXXXX")
trap 'rm -rf "$work"' EXIT
log=${1:-$work/valgrind.log}

command -v valgrind >/dev/null 2>&1 || { echo "tools/memcheck.sh: valgrind is not installed" >&2; exit 1; }
# Default flags keep -g, so valgrind's stacks name our functions and files.
"$top/tools/dev-install.sh" "$work/lib"

cd "$top"
status=0
R_LIBS="$work/lib" R --vanilla --no-echo \
  -d "valgrind --leak-check=full --errors-for-leak-kinds=definite --num-callers=60 --log-file=$log" \
  -f tools/memcheck.R || status=1

Rscript --vanilla tools/valgrind-summary.R "$log" || status=1
exit $status
