#!/bin/sh
# Compiles every source file in src/ (no link) as the platforms CRAN checks beyond Linux would:
#  - Windows, with the MinGW-w64 cross compiler (posix threads, as Rtools' gcc), against R's headers
#    with a minimal Windows Rconfig.h and zlib's headers (Rtools ships zlib);
#  - clang with libc++, the toolchain family of macOS.
# Both with -Wall -Wextra -pedantic -Werror on our own files; R's headers and the bundled yyjson
# are included as system headers, and yyjson's own source is compiled without -Werror (it is not
# ours to change). The bundled yyjson is used, as on Windows. Needs `make setup-dev`.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
src="$top/src"
mingw=${MINGW_CXX:-x86_64-w64-mingw32-g++-posix}
mingw_cc=${MINGW_CC:-x86_64-w64-mingw32-gcc-posix}
clangxx=${CLANG_CXX:-clang++-14}
clangc=${CLANG_CC:-clang-14}
for tool in "$mingw" "$mingw_cc" "$clangxx" "$clangc"; do
  command -v "$tool" >/dev/null 2>&1 || { echo "tools/cross-compile.sh: $tool is missing (make setup-dev)" >&2; exit 1; }
done
rinclude=$(Rscript -e 'cat(R.home("include"))')
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM

# R's headers for Windows: the platform's Rconfig.h in place of this machine's.
mkdir "$tmp/win-include"
cp -R "$rinclude"/. "$tmp/win-include/"
cat >"$tmp/win-include/Rconfig.h" <<'EOF'
#ifndef R_RCONFIG_H
#define R_RCONFIG_H
#ifndef R_CONFIG_H
#define HAVE_F77_UNDERSCORE 1
#define IEEE_754 1
#define SUPPORT_UTF8 1
#define SUPPORT_MBCS 1
#define ENABLE_NLS 1
#define SIZEOF_SIZE_T 8
#define HAVE_UINTPTR_T 1
#endif
#endif
EOF
zlib_dir=$(dirname "$(echo '#include <zlib.h>' | cc -E -H -x c - 2>&1 >/dev/null | sed -n 's/^\. //p' | head -n 1)")
mkdir "$tmp/win-zlib"
cp "$zlib_dir/zlib.h" "$zlib_dir/zconf.h" "$tmp/win-zlib/"

warn="-Wall -Wextra -pedantic -Werror"
common="-DNDEBUG -DBRENVOLT_BUNDLED_YYJSON -isystem $src/yyjson"
failed=0
# compile PLATFORM COMPILER FLAGS... FILE
compile() {
  platform=$1
  shift
  if ! "$@" -c -o "$tmp/unit.o" 2>"$tmp/log"; then
    echo "tools/cross-compile.sh: $platform: ${unit##*/} failed" >&2
    cat "$tmp/log" >&2
    failed=1
  elif [ -s "$tmp/log" ]; then
    cat "$tmp/log" >&2
  fi
}

for f in "$src"/*.cpp; do
  unit=$f
  # shellcheck disable=SC2086
  compile windows "$mingw" -std=gnu++17 -pthread $warn $common -isystem "$tmp/win-include" -isystem "$tmp/win-zlib" "$f"
  # shellcheck disable=SC2086
  compile clang-libc++ "$clangxx" -std=c++17 -stdlib=libc++ -pthread $warn $common -isystem "$rinclude" "$f"
done
# the bundled yyjson, through the unit that includes it
unit=bundled_yyjson.c
# shellcheck disable=SC2086
compile windows "$mingw_cc" -std=gnu11 -Wall -Wextra -pedantic $common -I"$src/yyjson" "$src/bundled_yyjson.c"
# shellcheck disable=SC2086
compile clang "$clangc" -std=gnu11 -Wall -Wextra -pedantic $common -I"$src/yyjson" "$src/bundled_yyjson.c"

if [ "$failed" -ne 0 ]; then
  echo "tools/cross-compile.sh: some sources do not compile for Windows or with clang and libc++" >&2
  exit 1
fi
echo "tools/cross-compile.sh: every source compiles for Windows (MinGW-w64) and with clang and libc++"
