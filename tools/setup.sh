#!/bin/sh
# Installs what building and testing brenvolt needs on a Debian-family machine.
# Idempotent: when everything is present it changes nothing and prints nothing.
#
# yyjson needs nothing here: the package builds its bundled copy unless the machine already has a
# system yyjson >= 0.12 (configure says which it used).
set -eu

need_root() {
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then echo sudo; else
      echo "tools/setup.sh: installing system packages needs root (or sudo)" >&2; exit 1
    fi
  fi
}

SUDO=$(need_root)
apt_updated=0
apt_install() {
  if [ "$apt_updated" -eq 0 ]; then
    $SUDO apt-get update -qq >/dev/null
    apt_updated=1
  fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

missing=""
dpkg -s r-base-dev >/dev/null 2>&1 || missing="$missing r-base-dev"
dpkg -s zlib1g-dev >/dev/null 2>&1 || missing="$missing zlib1g-dev"
dpkg -s pkg-config >/dev/null 2>&1 || missing="$missing pkg-config"
for p in r-cran-testthat r-cran-withr r-cran-jsonlite r-cran-data.table r-cran-haven r-cran-xml2 r-cran-bit64 r-cran-cli r-cran-roxygen2 r-cran-knitr r-cran-markdown r-cran-httpuv r-cran-curl python3-jsonschema; do
  dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "tools/setup.sh: installing$missing"
  # shellcheck disable=SC2086
  apt_install $missing
fi

# A Latin-1 locale for the test of file names in such a session (skipped without one).
if command -v localedef >/dev/null 2>&1 && ! locale -a 2>/dev/null | grep -qi '^en_US\.iso88591$'; then
  $SUDO localedef -i en_US -f ISO-8859-1 en_US.ISO-8859-1 >/dev/null 2>&1 || true
fi

