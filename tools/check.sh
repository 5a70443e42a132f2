#!/bin/sh
# Builds the package tarball from the working tree and runs R CMD check on it, in a directory of its
# own. Arguments go to R CMD check (the Makefile passes --no-manual, and --as-cran for check-cran).
# Exits non-zero when the check ends with an ERROR or a WARNING; NOTEs are printed but pass. The
# check directory is removed on success and kept (and named) on failure.
#   tools/check.sh [R CMD check options]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/brenvolt-check.XXXXXX")
cd "$work"
if ! R CMD build --no-build-vignettes "$top" >build.log 2>&1; then
  cat build.log
  echo "tools/check.sh: R CMD build failed (in $work)" >&2
  exit 1
fi
tarball=$(ls brenvolt_*.tar.gz)
# The tests of the CDISC sample files find them beside the repository, as in a source checkout.
if [ -z "${BRENVOLT_TESTDATA:-}" ] && [ -d "$top/../shared/testdata" ]; then
  BRENVOLT_TESTDATA=$(cd "$top/../shared/testdata" && pwd)
  export BRENVOLT_TESTDATA
fi
status=0
_R_CHECK_FORCE_SUGGESTS_=${_R_CHECK_FORCE_SUGGESTS_:-false} R CMD check "$@" "$tarball" >check.log 2>&1 || status=1
cat check.log
# R CMD check exits 0 on WARNINGs; they fail here as errors do.
if grep -q '^Status:.*\(ERROR\|WARNING\)' check.log; then status=1; fi
grep -q '^Status:' check.log || status=1
if [ "$status" -ne 0 ]; then
  echo "tools/check.sh: the check failed; its files are in $work" >&2
  exit 1
fi
cd /
rm -rf "$work"
