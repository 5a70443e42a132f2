#!/bin/sh
# Installs the working tree into a private library (default: .dev-lib/<name>) from a copy, so that
# several builds can run side by side without sharing object files.
#   tools/dev-install.sh [libdir]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
lib=${1:-$top/.dev-lib/default}
mkdir -p "$lib"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/brenvolt"
(cd "$top" && tar --exclude=.git --exclude=.dev-lib --exclude='bench/data' --exclude='fuzz/build' --exclude='fuzz/corpus' --exclude='*.o' --exclude='*.so' -cf - .) |
  (cd "$tmp/brenvolt" && tar -xf -)
R CMD INSTALL --no-multiarch -l "$lib" "$tmp/brenvolt" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; exit 1; }
grep -i 'warning' "$tmp/install.log" || true
