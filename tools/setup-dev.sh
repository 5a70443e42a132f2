#!/bin/sh
# Installs the developer-only tools of the reliability runs (make memcheck, make fuzz): valgrind, and
# clang with its sanitizer and libFuzzer runtimes; libc++ and the MinGW-w64 cross compiler, for the
# compile of the sources as macOS's and Windows' toolchains see them (make cross-compile); and
# checkbashisms (devscripts) and qpdf, which `R CMD check --as-cran` (make check-cran) runs on
# configure and cleanup and on the built vignette.
# Not needed to build, use or test the package.
# Idempotent: when everything is present it changes nothing and prints nothing.
set -eu
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 || { echo "tools/setup-dev.sh: installing needs root (or sudo)" >&2; exit 1; }
  SUDO=sudo
fi
missing=""
for p in valgrind clang-14 libclang-rt-14-dev libc++-14-dev libc++abi-14-dev g++-mingw-w64-x86-64 devscripts qpdf; do
  dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "tools/setup-dev.sh: installing$missing"
  $SUDO apt-get update -qq >/dev/null
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi
