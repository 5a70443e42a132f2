#!/bin/sh
# Builds the fuzz targets into fuzz/build/ (or $FUZZ_BUILD): the package compiled by clang with
# AddressSanitizer, UndefinedBehaviorSanitizer and libFuzzer's coverage into a private library, and one
# libFuzzer executable per reading path (fuzz-json, fuzz-ndjson, fuzz-dsjc, fuzz-shape) and the
# differential check of decimal cells (fuzz-decimal), and the reading engine (fuzz-engine).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
out=${FUZZ_BUILD:-$top/fuzz/build}
clang=${CLANG:-clang++-14}
command -v "$clang" >/dev/null 2>&1 || { echo "fuzz/build.sh: $clang not found (make setup-dev)" >&2; exit 1; }
rhome=$(R RHOME)
work=$(mktemp -d "${TMPDIR:-/tmp}/brenvolt-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT

sanitize="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
cat >"$work/Makevars" <<MK
CXX17 = $clang
CXX17STD = -std=gnu++17
CXX17FLAGS = -g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer-no-link $sanitize
SHLIB_CXX17LD = $clang -std=gnu++17
LDFLAGS =
MK
mkdir "$work/brenvolt"
(cd "$top" && tar --exclude=.git --exclude=.dev-lib --exclude='bench/data' --exclude=fuzz --exclude='*.o' --exclude='*.so' -cf - .) |
  (cd "$work/brenvolt" && tar -xf -)
rm -rf "$out/lib"
mkdir -p "$out/lib"
# The sanitizer runtime lives in the fuzz executables; the library cannot be loaded without one.
R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --no-multiarch --no-test-load -l "$out/lib" "$work/brenvolt" \
  >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }

n=0
for target in json ndjson dsjc shape decimal engine; do
  n=$((n + 1))
  # shellcheck disable=SC2086
  "$clang" -std=gnu++17 -g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer $sanitize \
    -DFUZZ_TARGET=$n -DFUZZ_R_HOME="\"$rhome\"" -DFUZZ_CHECK_R="\"$top/fuzz/check.R\"" \
    $(R CMD config --cppflags) "$top/fuzz/fuzz_reader.cpp" -o "$out/fuzz-$target" \
    -L"$rhome/lib" -Wl,-rpath,"$rhome/lib" -lR -lz
done
