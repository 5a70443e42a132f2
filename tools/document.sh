#!/bin/sh
# Regenerates man/*.Rd and NAMESPACE from the roxygen comments in R/, working on a copy so that
# nothing is compiled in the shared tree. Needs roxygen2; building the package does not.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/brenvolt" "$tmp/brenvolt/man"
cp -r "$top/R" "$top/DESCRIPTION" "$tmp/brenvolt/"
Rscript -e "roxygen2::roxygenise('$tmp/brenvolt', load_code = roxygen2::load_source)" >"$tmp/log" 2>&1 ||
  { cat "$tmp/log"; exit 1; }
grep -v '^Writing\|^Loading\|^Setting' "$tmp/log" || true
rm -f "$top"/man/*.Rd
cp "$tmp/brenvolt/man/"*.Rd "$top/man/"
cp "$tmp/brenvolt/NAMESPACE" "$top/NAMESPACE"
