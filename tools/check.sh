#!/bin/sh
# Builds the package tarball from the working tree (vignette included) and runs R CMD check on it, in a
# directory of its own. Arguments go to R CMD check (the Makefile passes --no-manual, and --as-cran for
# check-cran). The tests' CDISC samples ship in the tarball (tests/testthat/fixtures).
# With BRENVOLT_BUNDLED_YYJSON=1 the package is built with its bundled yyjson, and the check fails
# unless the installed shared library is free of any link to a system libyyjson.
# Exits non-zero when the check ends with an ERROR or a WARNING; NOTEs are printed but pass. The
# check directory is removed on success and kept (and named) on failure.
#   tools/check.sh [R CMD check options]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/brenvolt-check.XXXXXX")
cd "$work"
if ! R CMD build "$top" >build.log 2>&1; then
  cat build.log
  echo "tools/check.sh: R CMD build failed (in $work)" >&2
  exit 1
fi
tarball=$(ls brenvolt_*.tar.gz)
status=0
_R_CHECK_FORCE_SUGGESTS_=${_R_CHECK_FORCE_SUGGESTS_:-false} R CMD check "$@" "$tarball" >check.log 2>&1 || status=1
cat check.log
# R CMD check exits 0 on WARNINGs; they fail here as errors do.
if grep -q '^Status:.*\(ERROR\|WARNING\)' check.log; then status=1; fi
grep -q '^Status:' check.log || status=1
# Which yyjson the checked build used (configure's line), and with the bundled copy asked for, that
# the shared library needs no libyyjson.
grep '^brenvolt: ' brenvolt.Rcheck/00install.out || true
case "${BRENVOLT_BUNDLED_YYJSON:-}" in
  1 | yes | true | TRUE)
    so=brenvolt.Rcheck/brenvolt/libs/brenvolt.so
    if [ ! -f "$so" ]; then
      echo "tools/check.sh: no $so to inspect" >&2
      status=1
    elif readelf -d "$so" | grep 'NEEDED' | grep -q 'libyyjson'; then
      readelf -d "$so" | grep 'NEEDED' >&2
      echo "tools/check.sh: the bundled build links a system libyyjson" >&2
      status=1
    else
      echo "brenvolt.so needs: $(readelf -d "$so" | sed -n 's/.*NEEDED.*\[\(.*\)\]/\1/p' | tr '\n' ' ')(no libyyjson)"
    fi
    ;;
esac
if [ "$status" -ne 0 ]; then
  echo "tools/check.sh: the check failed; its files are in $work" >&2
  exit 1
fi
cd /
rm -rf "$work"
